// The platform room on Windows. Paths and environment values are kept in
// UTF-16 and reach the system through its wide ("W") functions.
#include "platform/platform.hpp"

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#include <objbase.h>
#include <bcrypt.h>


#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                              nullptr);
    return out;
}

// SetThreadDescription and GetThreadDescription exist from Windows 10 1607 on.
template <class Function>
Function* kernel_function(const char* name) {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return nullptr;
    return reinterpret_cast<Function*>(reinterpret_cast<void*>(::GetProcAddress(kernel, name)));
}

// The console's control events, which the system delivers to a handler on
// a thread of its own: process-wide by nature.
struct ConsoleEvents {
    std::mutex mutex;
    std::condition_variable changed;
    bool interrupted = false;
    bool handled = false;  // the watcher's callback has returned
};

ConsoleEvents& console_events() {
    static ConsoleEvents events;
    return events;
}

BOOL WINAPI on_console_event(DWORD event) {
    ConsoleEvents& events = console_events();
    std::unique_lock lock(events.mutex);
    events.interrupted = true;
    events.changed.notify_all();
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process when this returns: give the callback its time.
        events.changed.wait_for(lock, std::chrono::seconds(4), [&] { return events.handled; });
    }
    return TRUE;
}

}  // namespace

// ---------------------------------------------------------------- threads

void name_this_thread(const std::string& name) {
    using Set = HRESULT WINAPI(HANDLE, PCWSTR);
    if (auto* set = kernel_function<Set>("SetThreadDescription")) set(::GetCurrentThread(), wide(name).c_str());
}

std::string this_thread_name() {
    using Get = HRESULT WINAPI(HANDLE, PWSTR*);
    auto* get = kernel_function<Get>("GetThreadDescription");
    PWSTR name = nullptr;
    if (get == nullptr || FAILED(get(::GetCurrentThread(), &name)) || name == nullptr) return {};
    std::string text = narrow(name);
    ::LocalFree(name);
    return text;
}

// ---------------------------------------------------------------- browser

namespace {

// The shell may hand a URL to a handler that it reaches through COM, so the
// calling thread needs an apartment for the call: a single-threaded one of its
// own, or the one it already has (the window toolkit's main thread has one).
class ShellApartment {
public:
    ShellApartment() : joined_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ShellApartment() {
        if (SUCCEEDED(joined_)) ::CoUninitialize();
    }
    ShellApartment(const ShellApartment&) = delete;
    ShellApartment& operator=(const ShellApartment&) = delete;

private:
    HRESULT joined_;  // RPC_E_CHANGED_MODE: the thread is in another apartment, left as it is
};

}  // namespace

void open_browser(const std::string& url) {
    const ShellApartment apartment;
    const std::wstring target = wide(url);
    SHELLEXECUTEINFOW launch{};
    launch.cbSize = sizeof launch;
    // Returns only once the launch is handed over: a second start of the
    // desktop entry ends right after it.
    launch.fMask = SEE_MASK_NOASYNC;
    launch.lpVerb = L"open";
    launch.lpFile = target.c_str();
    launch.nShow = SW_SHOWNORMAL;
    ::ShellExecuteExW(&launch);
}

// ---------------------------------------------------------------- failure notice

void show_failure(const std::string& title, const std::string& text) {
    ::MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// ---------------------------------------------------------------- interrupt

struct InterruptWatcher::State {};

InterruptWatcher::InterruptWatcher() : state_(std::make_shared<State>()) {
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

InterruptWatcher::~InterruptWatcher() = default;

void InterruptWatcher::watch(std::function<void()> on_interrupt) {
    std::thread([callback = std::move(on_interrupt)] {
        name_this_thread("interrupt-watch");
        ConsoleEvents& events = console_events();
        {
            std::unique_lock lock(events.mutex);
            events.changed.wait(lock, [&] { return events.interrupted; });
        }
        callback();
        std::lock_guard lock(events.mutex);
        events.handled = true;
        events.changed.notify_all();
    }).detach();
}

bool InterruptWatcher::interrupted() const {
    ConsoleEvents& events = console_events();
    std::lock_guard lock(events.mutex);
    return events.interrupted;
}

// ---------------------------------------------------------------- sockets

SocketWait wait_socket(SocketHandle socket, bool for_writing, std::chrono::milliseconds timeout) {
    using steady = std::chrono::steady_clock;
    const auto deadline = steady::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0) return SocketWait::timed_out;
        WSAPOLLFD watch{static_cast<SOCKET>(socket), static_cast<SHORT>(for_writing ? POLLWRNORM : POLLRDNORM), 0};
        const int ready = ::WSAPoll(&watch, 1, left > 60'000 ? 60'000 : static_cast<INT>(left));
        if (ready > 0) return SocketWait::ready;
        if (ready < 0) return SocketWait::failed;
    }
}

std::error_code reuse_address(SocketHandle listening) {
    const BOOL on = TRUE;
    if (::setsockopt(static_cast<SOCKET>(listening), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return std::error_code(::WSAGetLastError(), system_error_category());
    return {};
}

// No deferred accept here: connections are handed over as they come.
void accept_when_data_arrives(SocketHandle) {}

// ---------------------------------------------------------------- console

Utf8Console::Utf8Console() : output_(::GetConsoleOutputCP()), input_(::GetConsoleCP()) {
    // Without a console (the desktop entry) both are 0 and stay untouched.
    if (output_ != 0) ::SetConsoleOutputCP(CP_UTF8);
    if (input_ != 0) ::SetConsoleCP(CP_UTF8);
}

void Utf8Console::restore() {
    if (output_ != 0) ::SetConsoleOutputCP(output_);
    if (input_ != 0) ::SetConsoleCP(input_);
    output_ = input_ = 0;
}

namespace {

// The system's message for an error number, through the wide API, as UTF-8.
class SystemErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "system"; }
    std::string message(int code) const override {
        wchar_t* text = nullptr;
        const DWORD size = ::FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
            static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        std::wstring message(text != nullptr ? text : L"", size);
        if (text != nullptr) ::LocalFree(text);
        while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
            message.pop_back();
        return message.empty() ? "error " + std::to_string(code) : narrow(message);
    }
    std::error_condition default_error_condition(int code) const noexcept override {
        return std::system_category().default_error_condition(code);
    }
};

}  // namespace

const std::error_category& system_error_category() {
    static const SystemErrorCategory category;
    return category;
}

// ---------------------------------------------------------------- randomness

void secure_random(unsigned char* data, std::size_t size) {
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, data, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) throw std::system_error(EIO, std::generic_category(), "BCryptGenRandom");
}

// ---------------------------------------------------------------- time

std::tm utc_time(std::time_t when) {
    std::tm utc{};
    ::gmtime_s(&utc, &when);
    return utc;
}

// ---------------------------------------------------------------- microphone, busy work

MicrophoneAccess microphone_access(std::chrono::seconds) {
    return MicrophoneAccess::granted;
}

// Windows has no App Nap.
BusyActivity::BusyActivity(const char*) {}
BusyActivity::~BusyActivity() = default;

// ---------------------------------------------------------------- files

std::filesystem::path executable_dir() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (size == 0) return {};
        if (size < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), size)).parent_path();
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(wide(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return narrow(path.native());
}

std::optional<std::string> env_utf8(const char* name) {
    const std::wstring key = wide(name);
    const DWORD size = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (size == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(key.c_str(), value.data(), size);
    value.resize(got < size ? got : 0);
    return narrow(value);
}

NewFile write_new_file(const std::filesystem::path& path, std::string_view content, FileAccess) {
    NewFile result;
    // CREATE_NEW refuses any existing name; a reparse point (link) is not followed.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        result.error = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS
                           ? std::make_error_code(std::errc::file_exists)
                           : std::error_code(static_cast<int>(error), system_error_category());
        return result;
    }
    result.created = true;
    std::size_t written = 0;
    while (written < content.size()) {
        DWORD put = 0;
        const DWORD chunk = static_cast<DWORD>(content.size() - written > 1u << 20 ? 1u << 20 : content.size() - written);
        if (!::WriteFile(file, content.data() + written, chunk, &put, nullptr) || put == 0) {
            result.error = std::error_code(static_cast<int>(::GetLastError()), system_error_category());
            ::CloseHandle(file);
            return result;
        }
        written += put;
    }
    if (!::CloseHandle(file)) result.error = std::error_code(static_cast<int>(::GetLastError()), system_error_category());
    return result;
}

}  // namespace platform
