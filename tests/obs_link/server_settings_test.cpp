// OBS's WebSocket server settings as this user's OBS keeps them: global.ini
// (OBS 28/29) and plugin_config/obs-websocket/config.json (OBS 30+), the
// settings folders of each system, and the password's challenge answer.
#include "obs_link/auth_answer.hpp"
#include "obs_link/server_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace {
using obs_link::ServerSettings;

struct SettingsCase {
    const char* name;
    const char* text;
    bool found;
    bool enabled;
    unsigned port;
    bool auth_required;
    const char* password;
};

void expect_settings(const SettingsCase& c, const std::optional<ServerSettings>& settings) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(settings.has_value(), c.found);
    if (!settings) return;
    EXPECT_EQ(settings->enabled, c.enabled);
    EXPECT_EQ(settings->port, c.port);
    EXPECT_EQ(settings->auth_required, c.auth_required);
    EXPECT_EQ(settings->password, c.password);
}

TEST(ObsServerSettings, GlobalIniOfObs28And29) {
    const SettingsCase cases[] = {
        {"as OBS 29 writes it",
         "[General]\nPre19Defaults=false\nFirstRun=true\n\n[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\n"
         "ServerPort=4455\nAlertsEnabled=false\nAuthRequired=true\nServerPassword=aB3dE6gH9jK2mN5p\n",
         true, true, 4455, true, "aB3dE6gH9jK2mN5p"},
        {"CRLF line ends, a BOM, another port",
         "\xEF\xBB\xBF[OBSWebSocket]\r\nServerEnabled=true\r\nServerPort=4466\r\nAuthRequired=true\r\n"
         "ServerPassword=pw\r\n",
         true, true, 4466, true, "pw"},
        {"server off, no password", "[OBSWebSocket]\nServerEnabled=false\nAuthRequired=false\nServerPassword=\n",
         true, false, 4455, false, ""},
        {"keys of other sections are not taken",
         "[Other]\nServerPassword=nope\nServerPort=1\n[OBSWebSocket]\nServerEnabled=true\n[Later]\nServerPort=9\n",
         true, true, 4455, false, ""},
        {"a password with '=' and blanks inside", "[OBSWebSocket]\nServerPassword=a=b c\n", true, false, 4455, false,
         "a=b c"},
        {"a port out of range keeps the default", "[OBSWebSocket]\nServerPort=70000\n", true, false, 4455, false, ""},
        {"no [OBSWebSocket] section", "[General]\nFirstRun=true\n", false, false, 0, false, ""},
        {"empty file", "", false, false, 0, false, ""},
    };
    for (const auto& c : cases) expect_settings(c, obs_link::parse_global_ini(c.text));
}

TEST(ObsServerSettings, PluginConfigOfObs30AndLater) {
    const SettingsCase cases[] = {
        {"as OBS 30 writes it",
         R"({"alerts_enabled":false,"auth_required":true,"first_load":false,"server_enabled":true,)"
         R"("server_password":"Zx9Yw8Vu7Ts6","server_port":4455})",
         true, true, 4455, true, "Zx9Yw8Vu7Ts6"},
        {"another port, server off", R"({"server_enabled":false,"server_port":4460,"auth_required":false})", true,
         false, 4460, false, ""},
        {"fields of the wrong type are left at their defaults",
         R"({"server_enabled":"yes","server_port":"4455","server_password":7})", true, false, 4455, false, ""},
        {"not JSON", "server_password=x", false, false, 0, false, ""},
        {"not an object", "[1,2]", false, false, 0, false, ""},
    };
    for (const auto& c : cases) expect_settings(c, obs_link::parse_plugin_config(c.text));
}

TEST(ObsServerSettings, FoldersOfEachSystem) {
    using obs_link::System;
    const std::map<std::string, std::string> full{{"APPDATA", "C:\\Users\\zhu\\AppData\\Roaming"},
                                                  {"HOME", "/home/zhu"},
                                                  {"XDG_CONFIG_HOME", "/home/zhu/.cfg"}};
    const std::map<std::string, std::string> bare{{"HOME", "/home/zhu"}};
    const auto lookup = [](const std::map<std::string, std::string>& env) {
        return [&env](const char* name) -> std::optional<std::string> {
            const auto found = env.find(name);
            if (found == env.end()) return std::nullopt;
            return found->second;
        };
    };
    struct Case {
        System system;
        const std::map<std::string, std::string>* env;
        std::vector<std::filesystem::path> folders;
    };
    const Case cases[] = {
        {System::windows, &full, {std::filesystem::path("C:\\Users\\zhu\\AppData\\Roaming") / "obs-studio"}},
        {System::windows, &bare, {}},
        {System::macos, &full, {"/home/zhu/Library/Application Support/obs-studio"}},
        {System::linux_desktop, &full,
         {"/home/zhu/.cfg/obs-studio", "/home/zhu/.var/app/com.obsproject.Studio/config/obs-studio"}},
        {System::linux_desktop, &bare,
         {"/home/zhu/.config/obs-studio", "/home/zhu/.var/app/com.obsproject.Studio/config/obs-studio"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.system));
        EXPECT_EQ(obs_link::settings_folders(c.system, lookup(*c.env)), c.folders);
    }
}

class SettingsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("orvessa-obs-settings-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    void write(const std::filesystem::path& relative, const std::string& text) {
        std::filesystem::create_directories((folder_ / relative).parent_path());
        std::ofstream(folder_ / relative, std::ios::binary) << text;
    }
    std::filesystem::path folder_;
};

TEST_F(SettingsFolder, Obs30ConfigWinsOverTheGlobalIniItWasMigratedFrom) {
    EXPECT_FALSE(obs_link::read_server_settings(folder_));
    write("global.ini", "[OBSWebSocket]\nServerEnabled=true\nServerPort=4455\nAuthRequired=true\nServerPassword=old\n");
    auto settings = obs_link::read_server_settings(folder_);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->password, "old");
    write("plugin_config/obs-websocket/config.json",
          R"({"server_enabled":true,"server_port":4477,"auth_required":true,"server_password":"new"})");
    settings = obs_link::read_server_settings(folder_);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->password, "new");
    EXPECT_EQ(settings->port, 4477u);
}

TEST_F(SettingsFolder, AnUnreadableConfigFallsBackToTheGlobalIni) {
    write("global.ini", "[OBSWebSocket]\nServerPassword=ini\n");
    write("plugin_config/obs-websocket/config.json", "{broken");
    const auto settings = obs_link::read_server_settings(folder_);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->password, "ini");
}

TEST(ObsAuthAnswer, MatchesTheWorkedExampleOfTheProtocol) {
    EXPECT_EQ(obs_link::auth_answer("supersecretpassword", "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=",
                                    "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
              "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
}

}  // namespace
