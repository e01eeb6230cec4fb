#include "local_identity/local_identity.hpp"

#include "json_text/json_text.hpp"
#include "platform/platform.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace local_identity {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_os_error(int error, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), platform::path_to_utf8(path));
}

// Owns one file descriptor; closes it on every path.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    bool valid() const noexcept { return fd_ >= 0; }
    int get() const noexcept { return fd_; }

    // Closes now and reports the close's own error (0 when it succeeded).
    int close_checked() noexcept {
        const int fd = std::exchange(fd_, -1);
        if (fd < 0) return 0;
#if defined(_WIN32)
        return ::_close(fd) == 0 ? 0 : errno;
#else
        return ::close(fd) == 0 ? 0 : errno;
#endif
    }

private:
    void reset() noexcept { (void)close_checked(); }

    int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Randomness and the token's text form

// RFC 4648 section 5 alphabet, no padding.
std::string base64url(const unsigned char* data, std::size_t size) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (const std::size_t rest = size - i; rest > 0) {
        std::uint32_t n = std::uint32_t{data[i]} << 16;
        if (rest == 2) n |= std::uint32_t{data[i + 1]} << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (rest == 2) out += alphabet[(n >> 6) & 63];
    }
    return out;
}

std::string new_token() {
    std::array<unsigned char, 32> bytes{};
    platform::secure_random(bytes.data(), bytes.size());
    std::string token = base64url(bytes.data(), bytes.size());
    bytes.fill(0);
    return token;
}

// The token file exactly as this program writes it: 56 bytes, no line break.
std::string token_file_text(const std::string& token) {
    return "{\"token\": \"" + token + "\"}";
}

std::string token_from_content(const std::string& content) {
    const auto parsed = json_text::parse(content);
    if (!parsed || !parsed->is_object()) throw TokenStoreError(DAMAGED_FILE);
    const boost::json::value* member = parsed->as_object().if_contains("token");
    if (member == nullptr || !member->is_string()) throw TokenStoreError(DAMAGED_FILE);
    const auto& text = member->get_string();
    const std::string_view token(text.data(), text.size());
    if (!valid_local_token(token)) throw TokenStoreError(DAMAGED_FILE);
    return std::string(token);
}

// "a/b/" names the same directory as "a/b", but a trailing separator would
// make a status read follow a final link; work with the bare name.
fs::path without_trailing_separator(fs::path path) {
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

// The variable's value as UTF-8; empty when it is not set.
std::string environment(const char* name) {
    return platform::env_utf8(name).value_or(std::string());
}

// ---------------------------------------------------------------------------
// The file-system steps, per platform

#if defined(_WIN32)

void ensure_directory(const fs::path& directory) {
    std::error_code ec;
    if (fs::is_directory(directory, ec)) return;
    fs::create_directories(directory, ec);
    if (ec && !fs::is_directory(directory)) throw std::system_error(ec, platform::path_to_utf8(directory));
}

// The directory itself, not what a link would lead to: the attributes of a
// junction or a symbolic link are its own, so any reparse point is refused
// even when it leads to a directory, as a symbolic link is elsewhere. Only
// the kind is checked: Windows has no owner-only mode bits, and a folder
// that other users may read is what Windows usually hands out.
void check_directory(const fs::path& directory) {
    const DWORD attributes = ::GetFileAttributesW(directory.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        throw std::system_error(static_cast<int>(::GetLastError()), platform::system_error_category(),
                                platform::path_to_utf8(directory));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        throw TokenStoreError(UNSAFE_DIRECTORY);
}

// An existing file is accepted whatever its access list says: files made by
// hand or copied in take their folder's list, which lets SYSTEM and the
// administrators read, so a rule like the owner-only test elsewhere would
// refuse what Windows users normally have. The file this store creates
// lets only the current user in (platform::write_new_file, owner_only).
std::string read_token_file(const fs::path& file) {
    int fd = -1;
    const errno_t error = ::_wsopen_s(&fd, file.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0);
    if (error != 0) throw_os_error(error, file);
    FileDescriptor handle(fd);
    struct _stat64 status {};
    if (::_fstat64(handle.get(), &status) != 0) throw_os_error(errno, file);
    if ((status.st_mode & _S_IFMT) != _S_IFREG) throw TokenStoreError(UNSAFE_FILE);
    if (status.st_size > static_cast<__int64>(MAX_TOKEN_FILE)) throw TokenStoreError(UNSAFE_FILE);
    std::string content(MAX_TOKEN_FILE + 1, '\0');
    std::size_t size = 0;
    while (size < content.size()) {
        const int got = ::_read(handle.get(), content.data() + size, static_cast<unsigned>(content.size() - size));
        if (got < 0) throw_os_error(errno, file);
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    if (size > MAX_TOKEN_FILE) throw TokenStoreError(UNSAFE_FILE);
    content.resize(size);
    return content;
}

#else

bool is_directory_following_links(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// mkdir that accepts a directory (or a link to one) already in place.
void make_directory(const fs::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) return;
    const int error = errno;
    if (error == EEXIST && is_directory_following_links(path)) return;
    throw_os_error(error, path);
}

// Missing parents get the system's default permissions (0777 narrowed by
// the file-creation mask).
void make_parents(const fs::path& path) {
    if (path.empty() || is_directory_following_links(path)) return;
    const fs::path parent = without_trailing_separator(path.parent_path());
    if (parent != path) make_parents(parent);
    make_directory(path, 0777);
}

void ensure_directory(const fs::path& directory) {
    if (is_directory_following_links(directory)) return;
    make_parents(without_trailing_separator(directory.parent_path()));
    make_directory(directory, 0700);
}

// The directory itself, not what a link would lead to.
void check_directory(const fs::path& directory) {
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0) throw_os_error(errno, directory);
    if (!S_ISDIR(status.st_mode)) throw TokenStoreError(UNSAFE_DIRECTORY);
    if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) throw TokenStoreError(UNSAFE_DIRECTORY);
}

std::string read_token_file(const fs::path& file) {
    // O_NONBLOCK keeps a FIFO under that name from holding the start; the
    // handle's status check below refuses it.
    FileDescriptor handle(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!handle.valid()) throw_os_error(errno, file);

    struct stat status {};
    if (::fstat(handle.get(), &status) != 0) throw_os_error(errno, file);
    if (!S_ISREG(status.st_mode)) throw TokenStoreError(UNSAFE_FILE);
    if (status.st_size > static_cast<off_t>(MAX_TOKEN_FILE)) throw TokenStoreError(UNSAFE_FILE);
    if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) throw TokenStoreError(UNSAFE_FILE);

    // One byte more than allowed, so that a file grown since the status read
    // is still refused by its size.
    std::string content(MAX_TOKEN_FILE + 1, '\0');
    std::size_t size = 0;
    while (size < content.size()) {
        const ssize_t got = ::read(handle.get(), content.data() + size, content.size() - size);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, file);
        }
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    if (size > MAX_TOKEN_FILE) throw TokenStoreError(UNSAFE_FILE);
    content.resize(size);
    return content;
}

fs::path home_directory() {
    if (std::string home = environment("HOME"); !home.empty()) return platform::path_from_utf8(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0') {
        throw std::system_error(error != 0 ? error : ENOENT, std::generic_category(), "home directory");
    }
    return fs::path(entry.pw_dir);
}

#endif

// Exclusive creation: anything already under that name, a dangling link
// included, is left alone and the existing content is read instead.
void create_token_file(const fs::path& file) {
    const auto written =
        platform::write_new_file(file, token_file_text(new_token()), platform::FileAccess::owner_only);
    if (written.error == std::errc::file_exists) return;
    if (written.error) throw std::system_error(written.error, platform::path_to_utf8(file));
}

}  // namespace

bool valid_local_token(std::string_view text) {
    if (text.size() != TOKEN_LENGTH) return false;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

fs::path state_directory() {
    if (std::string chosen = environment("LOCAL_TRANSLATOR_STATE_DIR"); !chosen.empty())
        return platform::path_from_utf8(chosen);
#if defined(__APPLE__)
    return home_directory() / "Library" / "Application Support" / "Corvantis";
#elif defined(_WIN32)
    const auto local = platform::env_utf8("LOCALAPPDATA");
    if (!local) throw std::runtime_error("LOCALAPPDATA is not set");
    return platform::path_from_utf8(*local) / "Corvantis";
#else
    if (std::string xdg = environment("XDG_STATE_HOME"); !xdg.empty())
        return platform::path_from_utf8(xdg) / "velquor";
    return home_directory() / ".local" / "state" / "velquor";
#endif
}

std::string obs_token() {
    const fs::path directory = without_trailing_separator(state_directory());
    ensure_directory(directory);
    check_directory(directory);
    const fs::path file = directory / TOKEN_FILE_NAME;
    create_token_file(file);
    return token_from_content(read_token_file(file));
}

std::string resolve_token() {
    if (std::string session = environment("LOCAL_TRANSLATOR_SESSION_TOKEN"); !session.empty()) return session;
    return obs_token();
}

}  // namespace local_identity
