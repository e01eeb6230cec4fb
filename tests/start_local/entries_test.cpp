// Both entries as the user starts them: the console entry's two lines, the
// desktop entry's port handling and modes, the browser launch, start-up
// failures on standard error, and the control window under a virtual display.
#include "child_process.hpp"
#include "http_client.hpp"
#include "time_scale.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::TempDir;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string NOTICE = "本机服务已启动。若浏览器未自动打开，请复制以下地址；不要分享此地址：";
const std::string REFUSAL = "本机服务无法启动，请关闭其他占用网络端口的程序后重试。";
const std::string SESSION_TOKEN = "session-token-for-tests-0123456789abcdefghi";

// A listening socket on a free loopback port; the port stays taken while it lives.
class TakenPort {
public:
    TakenPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 1);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~TakenPort() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// The program that opens the browser, faked first on PATH.
#if defined(__APPLE__)
constexpr const char* OPENER = "open";
#else
constexpr const char* OPENER = "xdg-open";
#endif

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(bin_dir());
        const std::string opener = bin_dir() + "/" + OPENER;
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << opened_file() << "\n";
        ::chmod(opener.c_str(), 0755);
    }

    std::string bin_dir() const { return scratch_.path() + "/bin"; }
    std::string opened_file() const { return scratch_.path() + "/opened"; }
    std::string state_home() const { return scratch_.path() + "/state"; }
    // The state directory of a start without LOCAL_TRANSLATOR_STATE_DIR:
    // macOS keeps it under the home directory (here state_home()) whatever
    // XDG_STATE_HOME says.
    std::string state_dir() const {
#if defined(__APPLE__)
        return state_home() + "/Library/Application Support/Corvantis";
#else
        return state_home() + "/velquor";
#endif
    }

    std::vector<std::string> opened() const {
        std::ifstream in(opened_file());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The environment of a clean start: own state directory, fake browser, no display.
    Env env(Env changes = {}) const {
        Env base{{"XDG_STATE_HOME", state_home()},
                 {"PATH", bin_dir() + ":" + std::getenv("PATH")},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"LOCAL_TRANSLATOR_SESSION_TOKEN", std::nullopt},
                 {"LOCAL_TRANSLATOR_STATE_DIR", std::nullopt},
                 {"LOCAL_TRANSLATOR_PORT", std::nullopt},
                 {"LOCAL_TRANSLATOR_HEADLESS_TEST", std::nullopt},
                 {"LOCAL_TRANSLATOR_NO_OPEN", std::nullopt},
                 {"LOCAL_TRANSLATOR_NETWORK_SELF_TEST", std::nullopt}};
#if defined(__APPLE__)
        base["HOME"] = state_home();
#endif
        for (auto& [name, value] : changes) base[name] = value;
        return base;
    }

    static unsigned short port_of(const std::string& address) {
        const auto start = address.find("127.0.0.1:") + 10;
        return static_cast<unsigned short>(std::stoi(address.substr(start, address.find('/', start) - start)));
    }

    TempDir scratch_;
};

TEST_F(EntryTest, ConsoleEntryPrintsItsTwoLinesThenServesUntilInterrupted) {
    ChildProcess console(QUILMAR_SERVER, env({{"LOCAL_TRANSLATOR_NO_OPEN", "1"}}));
    ASSERT_TRUE(console.wait_for_lines(2, 10s)) << console.err();
    const std::string out = console.out();
    const std::string address = out.substr(NOTICE.size() + 1, out.size() - NOTICE.size() - 2);
    EXPECT_EQ(out, NOTICE + "\n" + address + "\n");
    ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u);
    const std::string token = address.substr(address.find("/#") + 2);
    EXPECT_EQ(token.size(), 43u);
    const unsigned short port = port_of(address);
    EXPECT_NE(port, 0);

    const auto reply = test_support::send_raw(port, test_support::get_request(port, "/api/nothing", token));
    EXPECT_EQ(reply.status, 404);
    EXPECT_TRUE(std::filesystem::exists(state_dir() + "/obs-identity.json"));

    console.signal(SIGINT);
    EXPECT_EQ(console.wait(10s), 0);
    EXPECT_EQ(console.out(), out);
    EXPECT_TRUE(opened().empty());
}

TEST_F(EntryTest, BrowserOpensUnlessNoOpenIsExactlyOne) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true}, {"0", true}, {"yes", true}, {" 1", true}, {"1", false}};
    for (const auto& [value, opens] : cases) {
        SCOPED_TRACE(value.value_or("(absent)"));
        std::filesystem::remove(opened_file());
        ChildProcess console(QUILMAR_SERVER, env({{"LOCAL_TRANSLATOR_NO_OPEN", value}}));
        ASSERT_TRUE(console.wait_for_lines(2, 10s)) << console.err();
        const std::string out = console.out();
        const std::string address = out.substr(NOTICE.size() + 1, out.size() - NOTICE.size() - 2);
        std::this_thread::sleep_for(300ms);
        if (opens) EXPECT_EQ(opened(), std::vector<std::string>{address});
        else EXPECT_TRUE(opened().empty());
        console.signal(SIGINT);
        EXPECT_EQ(console.wait(10s), 0);
    }
}

TEST_F(EntryTest, SessionTokenIsUsedAndNothingIsWrittenToDisk) {
    ChildProcess console(QUILMAR_SERVER, env({{"LOCAL_TRANSLATOR_NO_OPEN", "1"},
                                              {"LOCAL_TRANSLATOR_SESSION_TOKEN", SESSION_TOKEN},
                                              {"LOCAL_TRANSLATOR_PORT", " 0 "}}));
    ASSERT_TRUE(console.wait_for_lines(2, 10s)) << console.err();
    EXPECT_TRUE(console.out().ends_with("/#" + SESSION_TOKEN + "\n"));
    EXPECT_FALSE(std::filesystem::exists(state_home()));
    console.signal(SIGINT);
    EXPECT_EQ(console.wait(10s), 0);
}

TEST_F(EntryTest, UnsafeStateDirectoryStopsStartUpBeforeAnyServer) {
    std::filesystem::create_directories(state_dir());
    ::chmod(state_dir().c_str(), 0755);
    for (const char* entry : {QUILMAR_SERVER, START_LOCAL}) {
        SCOPED_TRACE(entry);
        ChildProcess process(entry, env({{"LOCAL_TRANSLATOR_NO_OPEN", "1"}, {"LOCAL_TRANSLATOR_PORT", "0"}}));
        const auto status = process.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_NE(*status, 0);
        EXPECT_NE(process.err().find("本机配置目录权限不安全，请联系管理员。"), std::string::npos);
        EXPECT_EQ(process.out(), "");
    }
}

TEST_F(EntryTest, DesktopEntryRefusesAnOccupiedPortWithItsLineAndStatusOne) {
    TakenPort taken;
    ChildProcess desktop(START_LOCAL, env({{"LOCAL_TRANSLATOR_PORT", std::to_string(taken.port())},
                                           {"LOCAL_TRANSLATOR_HEADLESS_TEST", "1"}}));
    EXPECT_EQ(desktop.wait(10s), 1);
    EXPECT_EQ(desktop.err(), REFUSAL + "\n");
    EXPECT_EQ(desktop.out(), "");
}

TEST_F(EntryTest, DesktopEntryFailsOnPortValuesThatAreNoPort) {
    for (const char* value : {"", "abc", "70000", "-1", "80.5"}) {
        SCOPED_TRACE(value);
        ChildProcess desktop(START_LOCAL, env({{"LOCAL_TRANSLATOR_PORT", value}, {"LOCAL_TRANSLATOR_HEADLESS_TEST", "1"}}));
        const auto status = desktop.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_NE(*status, 0);
        EXPECT_NE(desktop.err().find("LOCAL_TRANSLATOR_PORT"), std::string::npos);
        EXPECT_EQ(desktop.err().find(REFUSAL), std::string::npos);
    }
}

TEST_F(EntryTest, HeadlessModeServesSilentlyAndEndsWithStatusZeroOnInterrupt) {
    TakenPort free_port;
    const unsigned short port = free_port.port();
    free_port.release();
    ChildProcess desktop(START_LOCAL, env({{"LOCAL_TRANSLATOR_PORT", std::to_string(port)},
                                           {"LOCAL_TRANSLATOR_HEADLESS_TEST", "1"},
                                           {"LOCAL_TRANSLATOR_SESSION_TOKEN", SESSION_TOKEN}}));
    test_support::RawResponse reply;
    for (int attempt = 0; attempt < 100 && !reply.received; ++attempt) {
        std::this_thread::sleep_for(50ms);
        try {
            reply = test_support::send_raw(port, test_support::get_request(port, "/api/nothing", SESSION_TOKEN));
        } catch (const std::exception&) {
        }
    }
    EXPECT_EQ(reply.status, 404);
    desktop.signal(SIGINT);
    EXPECT_EQ(desktop.wait(10s), 0);
    EXPECT_EQ(desktop.out(), "");
    EXPECT_EQ(desktop.err(), "");
    EXPECT_TRUE(opened().empty());
}

TEST_F(EntryTest, HeadlessFlagOtherThanOneMeansTheWindowMode) {
    // Without a display the window cannot open, so the entry fails instead of serving.
    ChildProcess desktop(START_LOCAL, env({{"LOCAL_TRANSLATOR_PORT", "0"}, {"LOCAL_TRANSLATOR_HEADLESS_TEST", "true"}}));
    const auto status = desktop.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(desktop.err().find("window"), std::string::npos);
}

TEST_F(EntryTest, InstalledProgramServesThePagesInstalledBesideIt) {
    const std::string prefix = scratch_.path() + "/prefix";
    ChildProcess install(CMAKE_COMMAND, env(), {"--install", BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(install.wait(60s), 0) << install.err();
    const std::string page_dir = prefix + "/share/orvessa/quilmar";
    std::ofstream(page_dir + "/obs.js") << "installed copy";

    ChildProcess console(prefix + "/bin/quilmar_server", env({{"LOCAL_TRANSLATOR_NO_OPEN", "1"}}));
    ASSERT_TRUE(console.wait_for_lines(2, 10s)) << console.err();
    const std::string out = console.out();
    const unsigned short port = port_of(out.substr(NOTICE.size() + 1));
    EXPECT_EQ(test_support::send_raw(port, test_support::get_request(port, "/obs.js", "")).body, "installed copy");
    const auto index = test_support::send_raw(port, test_support::get_request(port, "/", ""));
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("<html"), std::string::npos);
    console.signal(SIGINT);
    EXPECT_EQ(console.wait(10s), 0);
}

// The process-wide objects outlive every thread, also at an exit() path
// (macOS ends the application with exit() after its will-terminate notice):
// nothing destroys them while a thread still uses them.
TEST_F(EntryTest, ProcessWideObjectsSurviveExitWhileAThreadUsesThem) {
    for (int round = 0; round < 3; ++round) {
        ChildProcess probe(PROCESS_EXIT_PROBE, env({{"LOCAL_TRANSLATOR_SESSION_TOKEN", SESSION_TOKEN}}));
        EXPECT_EQ(probe.wait(20s), 0) << probe.err();
        EXPECT_EQ(probe.out(), "alive 0\n");
    }
}

TEST_F(EntryTest, ProgramCopiedAwayFromItsPagesFailsAtStartWithAClearText) {
    const std::string away = scratch_.path() + "/away";
    std::filesystem::create_directories(away);
    for (const char* entry : {QUILMAR_SERVER, START_LOCAL}) {
        SCOPED_TRACE(entry);
        const std::string copy = away + "/" + std::filesystem::path(entry).filename().string();
        std::filesystem::copy_file(entry, copy);
        ChildProcess process(copy, env({{"LOCAL_TRANSLATOR_NO_OPEN", "1"},
                                        {"LOCAL_TRANSLATOR_PORT", "0"},
                                        {"LOCAL_TRANSLATOR_HEADLESS_TEST", "1"},
                                        {"LOCAL_TRANSLATOR_SESSION_TOKEN", SESSION_TOKEN}}));
        // The status of every other start-up failure.
        EXPECT_EQ(process.wait(10s), 2);
        EXPECT_NE(process.err().find("找不到控制页面文件，请从完整的程序文件夹运行本程序"), std::string::npos)
            << process.err();
        EXPECT_EQ(process.out(), "");
    }
}

// The window on a virtual display: the open-page button and the quit button.
class WindowTest : public EntryTest {
protected:
    void SetUp() override {
        EntryTest::SetUp();
        if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0) {
            GTEST_SKIP() << "Xvfb or xdotool missing";
        }
        int number = 90 + ::getpid() % 100;
        while (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) ++number;  // taken
        display_ = ":" + std::to_string(number);
        xvfb_ = std::make_unique<ChildProcess>("/usr/bin/Xvfb", Env{},
                                               std::vector<std::string>{display_, "-screen", "0", "800x600x24", "-nolisten", "tcp"});
        // The display is there once the server's socket is.
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(10s);
        while (!std::filesystem::exists(socket) && xvfb_->running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(std::filesystem::exists(socket)) << "Xvfb " << display_ << ": " << xvfb_->err();
    }

    void TearDown() override {
        // Ended by SIGTERM, the X server removes its lock and socket.
        if (xvfb_) {
            xvfb_->signal(SIGTERM);
            xvfb_->wait(3s);
        }
        EntryTest::TearDown();
    }

    int xdotool(const std::vector<std::string>& args) {
        ChildProcess tool("/usr/bin/xdotool", Env{{"DISPLAY", display_}}, args);
        return tool.wait(10s).value_or(-1);
    }

    std::string display_;
    std::unique_ptr<ChildProcess> xvfb_;
};

TEST_F(WindowTest, OpenPageButtonOpensTheAddressEachTimeAndQuitEndsWithZero) {
    ChildProcess desktop(START_LOCAL, env({{"DISPLAY", display_},
                                           {"LOCAL_TRANSLATOR_PORT", "0"},
                                           {"LOCAL_TRANSLATOR_NO_OPEN", "1"},
                                           {"LOCAL_TRANSLATOR_SESSION_TOKEN", SESSION_TOKEN}}));
    ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--class", "start_local"}), 0) << desktop.err();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(opened().empty());
    // Without a window manager the window sits at the top left; the buttons
    // stand in the bottom row, the open-page button left of the quit button.
    for (int press = 0; press < 2; ++press) {
        xdotool({"mousemove", "160", "131", "click", "1"});
        std::this_thread::sleep_for(400ms);
    }
    const auto launches = opened();
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0], launches[1]);
    EXPECT_TRUE(launches[0].starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(launches[0].ends_with("/#" + SESSION_TOKEN));

    xdotool({"mousemove", "296", "131", "click", "1"});
    EXPECT_EQ(desktop.wait(10s), 0);
}

// Ctrl-C and SIGTERM end the window mode as the quit button does.
TEST_F(WindowTest, InterruptQuitsTheWindowModeWithZero) {
    for (const int signo : {SIGINT, SIGTERM}) {
        ChildProcess desktop(START_LOCAL, env({{"DISPLAY", display_},
                                               {"LOCAL_TRANSLATOR_PORT", "0"},
                                               {"LOCAL_TRANSLATOR_NO_OPEN", "1"},
                                               {"LOCAL_TRANSLATOR_SESSION_TOKEN", SESSION_TOKEN}}));
        ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--class", "start_local"}), 0) << desktop.err();
        desktop.signal(signo);
        EXPECT_EQ(desktop.wait(10s), 0) << "signal " << signo << ": " << desktop.err();
    }
}

}  // namespace
