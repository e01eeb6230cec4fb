// The platform room on Windows. Paths and environment values are kept in
// UTF-16 and reach the system through its wide ("W") functions.
#include "platform/platform.hpp"

#include <winsock2.h>  // before windows.h, which would bring the old winsock.h
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <objbase.h>
#include <bcrypt.h>

#include "platform/windows_security.hpp"

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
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

// Owns one kernel handle (a file, a token) and closes it.
class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE handle = INVALID_HANDLE_VALUE) noexcept : handle_(handle) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { (void)close(); }

    bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE get() const noexcept { return handle_; }
    HANDLE* put() noexcept {
        (void)close();
        return &handle_;
    }
    // Closes now; false when the close itself failed (GetLastError tells).
    bool close() noexcept {
        if (!valid()) return true;
        return ::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != FALSE;
    }

private:
    HANDLE handle_;
};

std::error_code last_error() {
    return std::error_code(static_cast<int>(::GetLastError()), system_error_category());
}

[[noreturn]] void throw_last_error(const char* what) {
    throw std::system_error(last_error(), what);
}

// COM on the calling thread as a single-threaded apartment for as long as
// this lives. A thread that already has one keeps it (the call only counts
// and is undone); a thread of the multithreaded apartment is left as it is.
class SingleThreadedApartment {
public:
    SingleThreadedApartment() noexcept
        : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    SingleThreadedApartment(const SingleThreadedApartment&) = delete;
    SingleThreadedApartment& operator=(const SingleThreadedApartment&) = delete;
    ~SingleThreadedApartment() {
        if (SUCCEEDED(result_)) ::CoUninitialize();
    }

    bool multithreaded() const noexcept { return result_ == RPC_E_CHANGED_MODE; }

private:
    HRESULT result_;
};

bool shell_open(const std::wstring& url) {
    SHELLEXECUTEINFOW launch{};
    launch.cbSize = sizeof launch;
    // Returns only once the launch is handed over: a second start of the
    // desktop entry ends right after it.
    launch.fMask = SEE_MASK_NOASYNC;
    launch.lpVerb = L"open";
    launch.lpFile = url.c_str();
    launch.nShow = SW_SHOWNORMAL;
    return ::ShellExecuteExW(&launch) != FALSE;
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

// The shell may hand the URL to extensions that need a single-threaded
// apartment: Microsoft asks callers of ShellExecute to initialise COM that
// way (apartment-threaded, OLE1 DDE off). The window thread has one already
// (PortAudio's start-up and wx's OLE set it up there): the call only counts.
// A thread of the multithreaded apartment cannot switch, so the shell gets
// a short-lived thread of its own.
void open_browser(const std::string& url) {
    open_browser(url, nullptr);
}

void open_browser(const std::string& url, std::function<void(bool opened)> outcome) {
    const std::wstring target = wide(url);
    bool opened = false;
    {
        const SingleThreadedApartment apartment;
        if (!apartment.multithreaded()) {
            opened = shell_open(target);
            if (outcome) outcome(opened);
            return;
        }
    }
    try {
        std::thread([&target, &opened] {
            const SingleThreadedApartment apartment;
            opened = shell_open(target);
        }).join();
    } catch (const std::system_error&) {
        // No thread to be had: a browser that does not open is no failure.
    }
    if (outcome) outcome(opened);
}

// ---------------------------------------------------------------- failure notice

void show_failure(const std::string& title, const std::string& text) {
    ::MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// ---------------------------------------------------------------- clipboard

bool copy_text(const std::string& text) {
    const std::wstring converted = wide(text);
    const std::size_t bytes = (converted.size() + 1) * sizeof(wchar_t);
    if (!::OpenClipboard(nullptr)) return false;
    bool copied = false;
    if (::EmptyClipboard()) {
        // Once SetClipboardData takes the memory, the system owns it.
        if (HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes)) {
            if (void* target = ::GlobalLock(memory)) {
                std::memcpy(target, converted.c_str(), bytes);
                ::GlobalUnlock(memory);
                copied = ::SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
            }
            if (!copied) ::GlobalFree(memory);
        }
    }
    ::CloseClipboard();
    return copied;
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

// Winsock does not tell (see the header).
std::optional<std::size_t> unacknowledged_send_bytes(SocketHandle) {
    return std::nullopt;
}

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

// ---------------------------------------------------------------- owner-only files

OwnerOnlySecurity::OwnerOnlySecurity() {
    UniqueHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) throw_last_error("OpenProcessToken");
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) throw_last_error("GetTokenInformation");
    token_user_.resize(size);
    if (!::GetTokenInformation(token.get(), TokenUser, token_user_.data(), size, &size))
        throw_last_error("GetTokenInformation");

    const PSID sid = user();
    // One ACE: its header and mask, then the SID in place of SidStart.
    const DWORD acl_size = static_cast<DWORD>(sizeof(ACL) + offsetof(ACCESS_ALLOWED_ACE, SidStart) +
                                              ::GetLengthSid(sid) + sizeof(DWORD) - 1) &
                           ~DWORD{sizeof(DWORD) - 1};
    acl_.resize(acl_size);
    const auto acl = reinterpret_cast<PACL>(acl_.data());
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION)) throw_last_error("InitializeAcl");
    if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, 0, FILE_ALL_ACCESS, sid)) throw_last_error("AddAccessAllowedAceEx");

    if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION))
        throw_last_error("InitializeSecurityDescriptor");
    if (!::SetSecurityDescriptorOwner(&descriptor_, sid, FALSE)) throw_last_error("SetSecurityDescriptorOwner");
    if (!::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) throw_last_error("SetSecurityDescriptorDacl");
    if (!::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        throw_last_error("SetSecurityDescriptorControl");
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
}

PSID OwnerOnlySecurity::user() const noexcept {
    return reinterpret_cast<const TOKEN_USER*>(token_user_.data())->User.Sid;
}

NewFile write_new_file(const std::filesystem::path& path, std::string_view content, FileAccess access) {
    NewFile result;
    std::optional<OwnerOnlySecurity> owner_only;
    if (access == FileAccess::owner_only) {
        try {
            owner_only.emplace();
        } catch (const std::system_error& failure) {
            result.error = failure.code();
            return result;
        }
    }
    // CREATE_NEW refuses any existing name; a reparse point (link) is not
    // followed. An owner-only file gets its access list at creation, so it
    // is never readable by others, not even for a moment.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, owner_only ? owner_only->attributes() : nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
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
        if (!::WriteFile(file.get(), content.data() + written, chunk, &put, nullptr) || put == 0) {
            result.error = last_error();
            return result;  // the handle closes on the way out
        }
        written += put;
    }
    if (!file.close()) result.error = last_error();
    return result;
}

}  // namespace platform
