// The token store: the local access token in force for the process and the
// per-user file "obs-identity.json" that keeps it across restarts. The store
// is strict about where and how that file lies (no links, owner only) and
// never repairs, rewrites or deletes anything it finds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace local_identity {

// A refusal of the token store; what() is the user-facing message.
class TokenStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* UNSAFE_DIRECTORY = "本机配置目录权限不安全，请联系管理员。";
inline constexpr const char* UNSAFE_FILE = "本机配置文件权限不安全，请联系管理员。";
inline constexpr const char* DAMAGED_FILE = "本机 OBS 配置损坏，请联系管理员。";

inline constexpr const char* TOKEN_FILE_NAME = "obs-identity.json";
// Largest token file that is read at all.
inline constexpr std::size_t MAX_TOKEN_FILE = 512;
// Characters of a local access token: base64url of 32 bytes, no padding.
inline constexpr std::size_t TOKEN_LENGTH = 43;

// The per-user state directory. Creates and checks nothing. Throws
// std::runtime_error on Windows when LOCALAPPDATA is absent.
std::filesystem::path state_directory();

// The persisted token, creating the state directory and the token file when
// they are absent. Throws TokenStoreError for a refused or damaged directory
// or file, and std::system_error with the operating system's own error.
std::string obs_token();

// The token in force: LOCAL_TRANSLATOR_SESSION_TOKEN when set and not empty
// (used unchanged, nothing on disk touched), otherwise obs_token().
std::string resolve_token();

// True for exactly 43 characters of A-Z, a-z, 0-9, "_" and "-".
bool valid_local_token(std::string_view text);

}  // namespace local_identity
