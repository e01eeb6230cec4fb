// Linked into every test program of the Windows build: a crash (access
// violation, stack overflow, an exception escaping a thread) ends the
// process with a failure status and one line on standard error. Without it a
// crash under Wine's default handler may end with status 0.
#ifdef _WIN32
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI fail_on_crash(EXCEPTION_POINTERS* info) {
    const DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
    std::fprintf(stderr, "test program crashed: exception 0x%08lx\n", static_cast<unsigned long>(code));
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

const bool installed = [] {
    SetUnhandledExceptionFilter(fail_on_crash);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    return true;
}();

}  // namespace
#endif
