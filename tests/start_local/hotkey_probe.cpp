// Windows only, for the desktop entry's lane test: tries to register the
// emergency stop's global hotkey, Ctrl+Alt+S, as another program would, and
// prints "registered" or "refused" with the system's error code. While the
// desktop entry holds the hotkey, the system refuses it to everyone else.
#include <windows.h>

#include <cstdio>

int main() {
    if (::RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'S')) {
        ::UnregisterHotKey(nullptr, 1);
        std::printf("registered\n");
        return 0;
    }
    std::printf("refused %lu\n", ::GetLastError());
    return 0;
}
