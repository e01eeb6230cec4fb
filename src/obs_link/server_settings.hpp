// What this user's OBS settings say of OBS's WebSocket server: whether it is
// on, its port, whether it asks for a password, and the password. OBS 28 and
// 29 keep them in global.ini, section [OBSWebSocket]; OBS 30 and later in
// plugin_config/obs-websocket/config.json. Both lie in OBS's settings folder,
// which differs per system (and for the Flatpak build on Linux).
//
// The password is a secret like the gateway token: nothing here prints,
// logs or writes it, and it leaves this module only to answer OBS.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace obs_link {

inline constexpr unsigned DEFAULT_SERVER_PORT = 4455;

struct ServerSettings {
    bool enabled = false;
    unsigned port = DEFAULT_SERVER_PORT;
    bool auth_required = false;
    std::string password;  // secret
};

enum class System { windows, macos, linux_desktop };

// The system this program was built for.
System this_system();

// Reads an environment variable: its value when set and not empty.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// OBS's settings folders on `system`, the most likely first: %APPDATA%\obs-studio;
// ~/Library/Application Support/obs-studio; $XDG_CONFIG_HOME (or ~/.config)/obs-studio
// and the Flatpak's ~/.var/app/com.obsproject.Studio/config/obs-studio.
std::vector<std::filesystem::path> settings_folders(System system, const EnvLookup& env);

// The server settings kept in one settings folder: config.json when OBS 30 or
// later has written it, else global.ini's [OBSWebSocket]; nothing when the
// folder holds neither (or they are unreadable).
std::optional<ServerSettings> read_server_settings(const std::filesystem::path& folder);

// The two formats on their own, from a file's text.
std::optional<ServerSettings> parse_global_ini(std::string_view text);
std::optional<ServerSettings> parse_plugin_config(std::string_view text);

// The settings of the first folder of this system that holds them.
std::optional<ServerSettings> find_server_settings();

}  // namespace obs_link
