// Forced into every test unit of the Windows build: the few POSIX process
// helpers the tests use (environment, scratch folders, process id), written
// over the C runtime. Values are UTF-8 and go through the wide API, so a
// folder name with Chinese characters reaches the file system intact.
#pragma once
#ifdef _WIN32

#define _USE_MATH_DEFINES  // M_PI, as on POSIX systems

#include <direct.h>
#include <process.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <string>

namespace windows_test_compat {

inline std::wstring wide(const char* text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring result(size > 0 ? static_cast<std::size_t>(size) : 1u, L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text, -1, result.data(), size);
    result.resize(result.size() - 1);
    return result;
}

}  // namespace windows_test_compat

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && _wgetenv(windows_test_compat::wide(name).c_str()) != nullptr) return 0;
    // An empty value removes the variable in the C runtime; keep it set in the
    // system's environment block as POSIX does.
    const std::wstring wide_name = windows_test_compat::wide(name);
    const std::wstring wide_value = windows_test_compat::wide(value);
    _wputenv_s(wide_name.c_str(), wide_value.c_str());
    return SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str()) ? 0 : -1;
}

inline int unsetenv(const char* name) {
    const std::wstring wide_name = windows_test_compat::wide(name);
    _wputenv_s(wide_name.c_str(), L"");
    return SetEnvironmentVariableW(wide_name.c_str(), nullptr) ? 0 : -1;
}

// Replaces the trailing "XXXXXX" and creates the folder.
inline char* mkdtemp(char* pattern) {
    const std::size_t length = strlen(pattern);
    if (length < 6) return nullptr;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned value = GetTickCount() ^ (static_cast<unsigned>(_getpid()) << 8) ^ (attempt * 7919u);
        for (std::size_t i = length - 6; i < length; ++i) {
            pattern[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[value % 36];
            value = value / 36 + 17 * (i + 1);
        }
        if (CreateDirectoryW(windows_test_compat::wide(pattern).c_str(), nullptr)) return pattern;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return nullptr;
    }
    return nullptr;
}

inline int getpid() { return _getpid(); }

#endif  // _WIN32
