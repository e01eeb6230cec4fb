#include "obs_link/server_settings.hpp"

#include "json_text/json_text.hpp"
#include "platform/platform.hpp"

#include <boost/json.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

namespace obs_link {
namespace {

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > 1024 * 1024) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

bool ini_true(std::string_view value) {
    return value == "true" || value == "1";
}

std::optional<unsigned> parse_port(std::string_view value) {
    if (value.empty() || value.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    return port;
}

}  // namespace

System this_system() {
#if defined(_WIN32)
    return System::windows;
#elif defined(__APPLE__)
    return System::macos;
#else
    return System::linux_desktop;
#endif
}

std::vector<std::filesystem::path> settings_folders(System system, const EnvLookup& env) {
    std::vector<std::filesystem::path> folders;
    const auto home = env("HOME");
    switch (system) {
    case System::windows:
        if (const auto appdata = env("APPDATA")) folders.push_back(platform::path_from_utf8(*appdata) / "obs-studio");
        break;
    case System::macos:
        if (home) folders.push_back(platform::path_from_utf8(*home) / "Library" / "Application Support" / "obs-studio");
        break;
    case System::linux_desktop:
        if (const auto config = env("XDG_CONFIG_HOME"))
            folders.push_back(platform::path_from_utf8(*config) / "obs-studio");
        else if (home)
            folders.push_back(platform::path_from_utf8(*home) / ".config" / "obs-studio");
        if (home)
            folders.push_back(platform::path_from_utf8(*home) / ".var" / "app" / "com.obsproject.Studio" / "config" /
                              "obs-studio");
        break;
    }
    return folders;
}

std::optional<ServerSettings> parse_global_ini(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    ServerSettings settings;
    bool in_section = false;
    bool seen = false;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            in_section = line == "[OBSWebSocket]";
            continue;
        }
        if (!in_section) continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, equals));
        // The password is taken as written: blanks may belong to it.
        std::string_view value = line.substr(equals + 1);
        if (key == "ServerPassword") {
            settings.password = std::string(value);
            seen = true;
            continue;
        }
        value = trim(value);
        if (key == "ServerEnabled") settings.enabled = ini_true(value), seen = true;
        else if (key == "AuthRequired") settings.auth_required = ini_true(value), seen = true;
        else if (key == "ServerPort") {
            if (const auto port = parse_port(value)) settings.port = *port;
            seen = true;
        }
    }
    if (!seen) return std::nullopt;
    return settings;
}

std::optional<ServerSettings> parse_plugin_config(std::string_view text) {
    const auto value = json_text::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    const auto& object = value->as_object();
    ServerSettings settings;
    if (const auto* enabled = object.if_contains("server_enabled"); enabled && enabled->is_bool())
        settings.enabled = enabled->as_bool();
    if (const auto* auth = object.if_contains("auth_required"); auth && auth->is_bool())
        settings.auth_required = auth->as_bool();
    if (const auto* port = object.if_contains("server_port"); port && port->is_int64()) {
        const auto number = port->as_int64();
        if (number > 0 && number <= 65535) settings.port = static_cast<unsigned>(number);
    }
    if (const auto* password = object.if_contains("server_password"); password && password->is_string())
        settings.password = std::string(password->as_string());
    return settings;
}

std::optional<ServerSettings> read_server_settings(const std::filesystem::path& folder) {
    if (const auto json = read_small_file(folder / "plugin_config" / "obs-websocket" / "config.json"))
        if (auto settings = parse_plugin_config(*json)) return settings;
    if (const auto ini = read_small_file(folder / "global.ini")) return parse_global_ini(*ini);
    return std::nullopt;
}

std::optional<ServerSettings> find_server_settings() {
    const EnvLookup env = [](const char* name) -> std::optional<std::string> {
        auto value = platform::env_utf8(name);
        if (value && value->empty()) return std::nullopt;
        return value;
    };
    for (const auto& folder : settings_folders(this_system(), env))
        if (auto settings = read_server_settings(folder)) return settings;
    return std::nullopt;
}

}  // namespace obs_link
