// process_figures on macOS: the task information of libproc. Never compiled
// or run so far.
#include "process_figures.hpp"

#include <libproc.h>
#include <sys/proc_info.h>

#include <cstdio>

namespace {

bool task_info(pid_t process, proc_taskinfo& info) {
    return proc_pidinfo(process, PROC_PIDTASKINFO, 0, &info, sizeof info) == static_cast<int>(sizeof info);
}

}  // namespace

long resident_kb(pid_t process) {
    proc_taskinfo info{};
    return task_info(process, info) ? static_cast<long>(info.pti_resident_size / 1024) : -1;
}

long thread_count(pid_t process) {
    proc_taskinfo info{};
    return task_info(process, info) ? static_cast<long>(info.pti_threadnum) : -1;
}

void print_memory_detail(pid_t process) {
    std::printf("rss_detail not read on macOS: vmmap --summary %d shows it\n", static_cast<int>(process));
}
