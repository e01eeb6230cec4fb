// process_figures on Linux: /proc/<pid>/status, smaps and smaps_rollup.
#include "process_figures.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads what /proc tells as text about another process. `status_field` returns the number after
// the first line that starts with the name and a colon, or -1 if the file cannot be read or has no
// such line; both getters at the end rest on it. The memory breakdown walks smaps, where a header
// line names a mapping and the Rss line after it is added under that name, then prints the sums
// and picked lines of the kernel's own rollup.
long status_field(pid_t child, const char* name) {
    std::ifstream in("/proc/" + std::to_string(child) + "/status");
    std::string line;
    const std::string prefix = std::string(name) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

}  // namespace

// Resident kB per mapping name: a library's file name, [heap], [stack],
// "thread stacks and guard" (anonymous mappings right after a guard page) and
// "other anonymous".
void print_memory_detail(pid_t child) {
    std::ifstream in("/proc/" + std::to_string(child) + "/smaps");
    std::map<std::string, long> rss;
    std::string line, current;
    bool after_guard = false;
    while (std::getline(in, line)) {
        // Mapping headers start with a hex address range, whose dash comes after at most 16
        // digits. The dash is needed to tell them from fields such as "AnonHugePages:", which also
        // begins with a hex digit.
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode, path;
            fields >> range >> perms >> offset >> device >> inode;
            std::getline(fields, path);
            path.erase(0, path.find_first_not_of(' '));
            const bool guard = perms.rfind("---", 0) == 0 && path.empty();
            if (!path.empty()) {
                // /usr/lib/libc.so.6 becomes libc.so.6; [heap] has no slash, so `npos + 1` is 0
                // and keeps it whole.
                current = path.substr(path.rfind('/') + 1);
            } else if (after_guard) {
                current = "[thread stacks]";
            } else {
                current = guard ? "[guard pages]" : "[other anonymous]";
            }
            after_guard = guard;
        } else if (line.rfind("Rss:", 0) == 0) {
            rss[current] += std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    std::vector<std::pair<long, std::string>> sorted;
    for (const auto& [name, kb] : rss)
        if (kb > 0) sorted.emplace_back(kb, name);
    // Sorting through reverse iterators puts the largest first.
    std::sort(sorted.rbegin(), sorted.rend());
    for (const auto& [kb, name] : sorted) std::printf("rss_detail %6ld kB  %s\n", kb, name.c_str());
    std::ifstream rollup("/proc/" + std::to_string(child) + "/smaps_rollup");
    while (std::getline(rollup, line))
        if (line.rfind("Rss:", 0) == 0 || line.rfind("Pss", 0) == 0 || line.rfind("Anonymous:", 0) == 0 ||
            line.rfind("Shared_Clean:", 0) == 0 || line.rfind("Private_Clean:", 0) == 0 ||
            line.rfind("Private_Dirty:", 0) == 0)
            std::printf("rollup %s\n", line.c_str());
}

long resident_kb(pid_t process) {
    return status_field(process, "VmRSS");
}

long thread_count(pid_t process) {
    return status_field(process, "Threads");
}
