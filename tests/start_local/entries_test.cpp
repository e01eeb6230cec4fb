// Both entries as the user starts them: the console entry's two lines, the
// desktop entry's port handling and modes, its second start, the browser
// launch, start-up failures on standard error, and the control window under a
// virtual display.
#include "child_process.hpp"
#include "http_client.hpp"
#include "posix_socket.hpp"
#include "time_scale.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::TempDir;
using Env = std::map<std::string, std::optional<std::string>>;

// The console entry prints this line and then the address. The tests cut the address out by the
// byte length of this text, so it must match the program's wording exactly.
const std::string NOTICE = "本机服务已启动。若浏览器未自动打开，请复制以下地址；不要分享此地址：";
// The desktop entry's whole standard error when its port is taken and the start is not handed
// over; the tests compare it together with its line break.
const std::string REFUSAL = "本机服务无法启动，请关闭其他占用网络端口的程序后重试。";
// Both fixed tokens have 43 characters, the length the tests also expect of a token the program
// makes itself.
const std::string SESSION_TOKEN = "session-token-for-tests-0123456789abcdefghi";
const std::string OTHER_TOKEN = "another-users-token-0123456789abcdefghijklm";

// A listening socket on a free loopback port; the port stays taken while it lives.
class TakenPort {
public:
    // The address leaves the port at 0, so the kernel picks a free one and getsockname reads back
    // which. Nothing here accepts connections: a client can connect through the backlog but gets
    // no answer, which is what the silent-listener case relies on.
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
    // May be called more than once, since the descriptor becomes -1 after the first close. port()
    // keeps its value, so a test can take a port, free it and pass the number to the program.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    unsigned short port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// An HTTP server that is not this program: every request is answered 200
// with a JSON object of its own.
class OtherServer {
public:
    OtherServer() : serving_([this] { serve(); }) {}
    ~OtherServer() {
        // The flag has to be set before the join or the thread would not leave its loop. The join
        // comes before the listener is destroyed, so the thread does not poll a closed socket.
        stop_ = true;
        serving_.join();
    }
    unsigned short port() const { return listener_.port(); }

private:
    void serve() {
        // Content-Length 11 is the length of {"ok":true}. Status 200 with valid JSON makes this a
        // plausible neighbour: the desktop entry must not take such an answer for its own program.
        const std::string reply =
            "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
        while (!stop_) {
            pollfd watch{listener_.fd(), POLLIN, 0};
            // The 50 ms limit lets the loop look at the stop flag regularly even when nobody
            // connects.
            if (::poll(&watch, 1, 50) <= 0) continue;
            const int connection = test_support::accept_connection(listener_.fd());
            if (connection < 0) continue;
            // The request is read but not looked at. Closing a TCP connection with unread input
            // can reset it and lose the reply on its way.
            char request[4096];
            ::recv(connection, request, sizeof request, 0);
            test_support::send_quietly(connection, reply.data(), reply.size());
            ::close(connection);
        }
    }

    TakenPort listener_;
    std::atomic<bool> stop_{false};
    // Declared last because it starts serving in the constructor; the listener and the flag must
    // already exist by then.
    std::thread serving_;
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
        // The script appends its first argument as a line, so launches add up in order. The
        // temporary stream closes at the end of the statement, before the file is made executable
        // and run.
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << opened_file() << "\n";
        ::chmod(opener.c_str(), 0755);
    }

    std::string bin_dir() const { return scratch_.path() + "/bin"; }
    std::string opened_file() const { return scratch_.path() + "/opened"; }
    // SetUp does not create this directory, so a test can tell from its absence that the program
    // wrote no state there.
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

    // A missing record reads as an empty list, which is how the tests see that no browser was
    // launched.
    std::vector<std::string> opened() const {
        std::ifstream in(opened_file());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The browser launches once `count` of them have been recorded (the
    // opener runs beside the program and may finish after it).
    std::vector<std::string> wait_for_opened(std::size_t count) const {
        // Returns what is there when the time is up, possibly fewer than asked for, so callers
        // check the number themselves.
        const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(10s);
        while (opened().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return opened();
    }

    // The status of the answer to GET /api/status with `token`, once the
    // program on `port` has come up; 0 when it never answers.
    static int status_answer(unsigned short port, const std::string& token) {
        // A refused connection or an empty answer means "not up yet" and is tried again after 50
        // ms. The first answer received ends the wait, whatever its status, so 403 is a result and
        // not a reason to go on.
        const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(10s);
        while (std::chrono::steady_clock::now() < deadline) {
            try {
                const auto reply =
                    test_support::send_raw(port, test_support::get_request(port, "/api/status", token));
                if (reply.received) return reply.status;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }

    // The environment of a clean start: own state directory, fake browser, no display.
    Env env(Env changes = {}) const {
        // No session bus here, and an address with nothing behind it: without
        // any address, the toolkit's accessibility bridge has D-Bus fork
        // dbus-launch from the window's thread while the program's other
        // threads run, and in the sanitized build that child can hang before
        // its exec, with the window's start-up waiting on it for ever. A
        // desktop session always names its bus.
        Env base{{"XDG_STATE_HOME", state_home()},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + scratch_.path() + "/no-session-bus"},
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

    // The test framework builds a new fixture object per test, so records and state don't carry
    // over from one test to the next.
    TempDir scratch_;
};

TEST_F(EntryTest, ConsoleEntryPrintsItsTwoLinesThenServesUntilInterrupted) {
    ChildProcess console(QUILMAR_SERVER, env({{"LOCAL_TRANSLATOR_NO_OPEN", "1"}}));
    ASSERT_TRUE(console.wait_for_lines(2, 10s)) << console.err();
    const std::string out = console.out();
    // The output is notice, line break, address, line break. Skipping the notice and one break,
    // and leaving two breaks out of the length, gives the bare address.
    const std::string address = out.substr(NOTICE.size() + 1, out.size() - NOTICE.size() - 2);
    EXPECT_EQ(out, NOTICE + "\n" + address + "\n");
    ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u);
    // The token follows the two characters "/#". A third output line would end up inside the
    // address and show here as a wrong length.
    const std::string token = address.substr(address.find("/#") + 2);
    EXPECT_EQ(token.size(), 43u);
    const unsigned short port = port_of(address);
    EXPECT_NE(port, 0);

    // Status 404 for an unknown path shows that the printed address leads to a server that is
    // already answering.
    const auto reply = test_support::send_raw(port, test_support::get_request(port, "/api/nothing", token));
    EXPECT_EQ(reply.status, 404);
    EXPECT_TRUE(std::filesystem::exists(state_dir() + "/obs-identity.json"));

    console.signal(SIGINT);
    EXPECT_EQ(console.wait(10s), 0);
    // Comparing the whole output again after the exit shows that serving and stopping printed
    // nothing more.
    EXPECT_EQ(console.out(), out);
    EXPECT_TRUE(opened().empty());
}

TEST_F(EntryTest, BrowserOpensUnlessNoOpenIsExactlyOne) {
    // The flag is compared exactly: "0", "yes" and even "1" with a blank before it still open the
    // browser.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true}, {"0", true}, {"yes", true}, {" 1", true}, {"1", false}};
    for (const auto& [value, opens] : cases) {
        SCOPED_TRACE(value.value_or("(absent)"));
        // The opener appends to its record, so a launch from the previous case has to be removed
        // first.
        std::filesystem::remove(opened_file());
        ChildProcess console(QUILMAR_SERVER, env({{"LOCAL_TRANSLATOR_NO_OPEN", value}}));
        ASSERT_TRUE(console.wait_for_lines(2, 10s)) << console.err();
        const std::string out = console.out();
        const std::string address = out.substr(NOTICE.size() + 1, out.size() - NOTICE.size() - 2);
        // The opener runs beside the program, so it gets a moment to write its record. For the
        // case without a browser there is no event to wait for, and a late launch would be missed
        // without this pause.
        std::this_thread::sleep_for(300ms);
        if (opens) EXPECT_EQ(opened(), std::vector<std::string>{address});
        else EXPECT_TRUE(opened().empty());
        console.signal(SIGINT);
        EXPECT_EQ(console.wait(10s), 0);
    }
}

TEST_F(EntryTest, SessionTokenIsUsedAndNothingIsWrittenToDisk) {
    // With the token given in the environment the program has no need of a stored one, and the
    // state home must not even be created.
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
    // The mode is set explicitly because the one from create_directories depends on the umask.
    // Mode 0755 lets other users read the directory, which both entries must refuse.
    std::filesystem::create_directories(state_dir());
    ::chmod(state_dir().c_str(), 0755);
    for (const char* entry : {QUILMAR_SERVER, START_LOCAL}) {
        SCOPED_TRACE(entry);
        ChildProcess process(entry, env({{"LOCAL_TRANSLATOR_NO_OPEN", "1"}, {"LOCAL_TRANSLATOR_PORT", "0"}}));
        const auto status = process.wait(10s);
        // The wait yields no value when the program is still running after its limit, so this is
        // checked before the status is read.
        ASSERT_TRUE(status);
        EXPECT_NE(*status, 0);
        // The desktop entry could also fail here for want of a display. The text ties the failure
        // to the directory, and the empty output shows that no address was given out.
        EXPECT_NE(process.err().find("本机配置目录权限不安全，请联系管理员。"), std::string::npos);
        EXPECT_EQ(process.out(), "");
    }
}

TEST_F(EntryTest, DesktopEntryRefusesAnOccupiedPortWithItsLineAndStatusOne) {
    // Holds the port until the end of the test and answers nothing, so the desktop entry finds it
    // occupied by something that is not this program.
    TakenPort taken;
    ChildProcess desktop(START_LOCAL, env({{"LOCAL_TRANSLATOR_PORT", std::to_string(taken.port())},
                                           {"LOCAL_TRANSLATOR_HEADLESS_TEST", "1"}}));
    EXPECT_EQ(desktop.wait(10s), 1);
    EXPECT_EQ(desktop.err(), REFUSAL + "\n");
    EXPECT_EQ(desktop.out(), "");
}

// A second start of the desktop entry on a port that is taken: only this
// program, answering for the same user's token, gets the start handed over
// (its control page opened, status 0); anything else on the port keeps the
// refusal. The token comes from the token store, as for a user's starts.
TEST_F(EntryTest, SecondStartHandsOverOnlyToThisProgramWithThisUsersToken) {
    // Chooses what holds the port before the start under test. The two cases with this program
    // differ in the token the first one serves with.
    enum class Occupant { this_program, this_program_other_token, silent_listener, other_server };
    struct Case {
        const char* name;
        Occupant occupant;
        std::optional<std::string> no_open;
        int status;
        bool opens;
    };
    const Case cases[] = {
        {"this program, this user's token", Occupant::this_program, std::nullopt, 0, true},
        {"this program, no browser asked for", Occupant::this_program, "1", 0, false},
        {"this program with another token", Occupant::this_program_other_token, std::nullopt, 1, false},
        {"a listener that never answers", Occupant::silent_listener, std::nullopt, 1, false},
        {"another HTTP server", Occupant::other_server, std::nullopt, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(opened_file());
        // The occupant has to live until the end of the round; one of the three is filled,
        // depending on the case.
        std::optional<TakenPort> listener;
        std::optional<OtherServer> other;
        std::unique_ptr<ChildProcess> first;
        unsigned short port = 0;
        switch (c.occupant) {
            case Occupant::this_program:
            case Occupant::this_program_other_token: {
                // Finds a free port number and lets go of it before the first program is started
                // on it.
                TakenPort free_port;
                port = free_port.port();
                free_port.release();
                const bool other_token = c.occupant == Occupant::this_program_other_token;
                // Runs headless, so the first program opens no browser and a recorded launch can
                // come from the second start alone. Without a given token it uses the store under
                // the shared state home, where the second start finds the same one.
                first = std::make_unique<ChildProcess>(
                    START_LOCAL, env({{"LOCAL_TRANSLATOR_PORT", std::to_string(port)},
                                      {"LOCAL_TRANSLATOR_HEADLESS_TEST", "1"},
                                      {"LOCAL_TRANSLATOR_SESSION_TOKEN",
                                       other_token ? std::optional<std::string>(OTHER_TOKEN) : std::nullopt}}));
                // Up: it refuses a request without its token.
                ASSERT_EQ(status_answer(port, ""), 403) << first->err();
                break;
            }
            case Occupant::silent_listener:
                listener.emplace();
                port = listener->port();
                break;
            case Occupant::other_server:
                other.emplace();
                port = other->port();
                break;
        }

        // Has neither a display nor the headless flag, so it could not serve by itself; status 0
        // therefore means the start was handed over.
        ChildProcess second(START_LOCAL, env({{"LOCAL_TRANSLATOR_PORT", std::to_string(port)},
                                              {"LOCAL_TRANSLATOR_NO_OPEN", c.no_open}}));
        // The limit is longer than elsewhere because a listener that never answers has to be given
        // up on first.
        EXPECT_EQ(second.wait(20s), c.status) << second.err();
        EXPECT_EQ(second.out(), "");
        if (c.status == 0) {
            EXPECT_EQ(second.err(), "");
        } else {
            EXPECT_EQ(second.err(), REFUSAL + "\n");
        }
        if (c.opens) {
            // The second start may end before the opener has written its line, so the record is
            // waited for.
            const auto launches = wait_for_opened(1);
            ASSERT_EQ(launches.size(), 1u);
            const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/#";
            ASSERT_TRUE(launches[0].starts_with(prefix)) << launches[0];
            // The address carries the token the running program accepts.
            const std::string token = launches[0].substr(prefix.size());
            EXPECT_EQ(token.size(), 43u);
            // Checks the token against the running program itself: 200 here, where the same path
            // without a token answered 403.
            EXPECT_EQ(test_support::send_raw(port, test_support::get_request(port, "/api/status", token)).status, 200);
        } else {
            EXPECT_TRUE(opened().empty());
        }
        if (first) {
            // The running program goes on serving, untouched by the second start.
            EXPECT_TRUE(first->running());
            // Ended within its round; status 0 shows that it still shuts down normally after the
            // second start.
            first->signal(SIGINT);
            EXPECT_EQ(first->wait(10s), 0);
        }
    }
}

TEST_F(EntryTest, DesktopEntryFailsOnPortValuesThatAreNoPort) {
    // An empty value counts as set and wrong, unlike an absent variable. 70000 is above the
    // highest port, 65535, and "80.5" begins with a valid number but does not end there.
    for (const char* value : {"", "abc", "70000", "-1", "80.5"}) {
        SCOPED_TRACE(value);
        ChildProcess desktop(START_LOCAL, env({{"LOCAL_TRANSLATOR_PORT", value}, {"LOCAL_TRANSLATOR_HEADLESS_TEST", "1"}}));
        const auto status = desktop.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_NE(*status, 0);
        EXPECT_NE(desktop.err().find("LOCAL_TRANSLATOR_PORT"), std::string::npos);
        // The refusal line speaks of an occupied port, so a malformed value has to be reported
        // differently, by the variable's name.
        EXPECT_EQ(desktop.err().find(REFUSAL), std::string::npos);
    }
}

TEST_F(EntryTest, HeadlessModeServesSilentlyAndEndsWithStatusZeroOnInterrupt) {
    // Headless mode prints no address, so the test has to choose the port and know it beforehand.
    TakenPort free_port;
    const unsigned short port = free_port.port();
    free_port.release();
    ChildProcess desktop(START_LOCAL, env({{"LOCAL_TRANSLATOR_PORT", std::to_string(port)},
                                           {"LOCAL_TRANSLATOR_HEADLESS_TEST", "1"},
                                           {"LOCAL_TRANSLATOR_SESSION_TOKEN", SESSION_TOKEN}}));
    test_support::RawResponse reply;
    // Up to 100 attempts with 50 ms between them, about 5 seconds, until an answer arrives. A
    // refused connection throws and just leads to the next attempt.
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
    // No-open is not set in this environment, so the headless flag alone must keep the browser
    // closed.
    EXPECT_TRUE(opened().empty());
}

TEST_F(EntryTest, HeadlessFlagOtherThanOneMeansTheWindowMode) {
    // Without a display the window cannot open, so the entry fails instead of serving.
    ChildProcess desktop(START_LOCAL, env({{"LOCAL_TRANSLATOR_PORT", "0"}, {"LOCAL_TRANSLATOR_HEADLESS_TEST", "true"}}));
    const auto status = desktop.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    // The word in the error text tells which mode was taken: headless mode would have gone on
    // serving without a display.
    EXPECT_NE(desktop.err().find("window"), std::string::npos);
}

TEST_F(EntryTest, InstalledProgramServesThePagesInstalledBesideIt) {
    const std::string prefix = scratch_.path() + "/prefix";
    // Runs the real install step into the scratch directory, so the test covers the installed
    // layout and not the build tree.
    ChildProcess install(CMAKE_COMMAND, env(), {"--install", BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(install.wait(60s), 0) << install.err();
    const std::string page_dir = prefix + "/share/orvessa/quilmar";
    // Overwrites one installed page with a marker. If the program served pages from any other
    // place, the body below would differ.
    std::ofstream(page_dir + "/obs.js") << "installed copy";

    ChildProcess console(prefix + "/bin/quilmar_server", env({{"LOCAL_TRANSLATOR_NO_OPEN", "1"}}));
    ASSERT_TRUE(console.wait_for_lines(2, 10s)) << console.err();
    const std::string out = console.out();
    const unsigned short port = port_of(out.substr(NOTICE.size() + 1));
    // The token is empty here and for the index page: the pages themselves are served without one.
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
    // Whether a thread is using the objects at the moment of exit is a matter of timing, so one
    // passing round would show little; three give a clash more chances to appear.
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
        // The copy keeps its file name but stands in a directory without the pages beside it.
        const std::string copy = away + "/" + std::filesystem::path(entry).filename().string();
        std::filesystem::copy_file(entry, copy);
        // Port, token and headless flag are all given, so neither an occupied port, nor the state
        // directory, nor a missing display can be what stops the start.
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
        // The fake opener has to be in place first, as the window tests read its record too.
        EntryTest::SetUp();
        if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0) {
            GTEST_SKIP() << "Xvfb or xdotool missing";
        }
        // Starts between 90 and 189 by process id, so test processes running side by side seldom
        // want the same display. Process 4321 begins at 111 and moves up while a lock file exists.
        int number = 90 + ::getpid() % 100;
        while (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) ++number;  // taken
        display_ = ":" + std::to_string(number);
        xvfb_ = std::make_unique<ChildProcess>("/usr/bin/Xvfb", Env{},
                                               std::vector<std::string>{display_, "-screen", "0", "800x600x24", "-nolisten", "tcp"});
        // The display is there once the server's socket is.
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(10s);
        // Also ends when the X server has died, so that its error text is shown at once and not
        // after the full limit.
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
        // A tool that hangs past the limit gives -1, so a comparison with 0 fails for it as for an
        // error status.
        return tool.wait(10s).value_or(-1);
    }

    // Waits for the program's window to be shown (30 s, stretched in the slow
    // builds), polling, and fails at once when the program ends. A window that
    // never comes fails with the stacks of the program's threads, so that the
    // next such failure names its cause.
    testing::AssertionResult window_shown(ChildProcess& desktop) {
        const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(30s);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!desktop.running()) return testing::AssertionFailure() << "the program ended: " << desktop.err();
            if (xdotool({"search", "--onlyvisible", "--class", "start_local"}) == 0) return testing::AssertionSuccess();
            std::this_thread::sleep_for(200ms);
        }
        return testing::AssertionFailure() << "no window within the limit; standard error: " << desktop.err()
                                           << "\n" << threads_of(desktop.pid());
    }

    // The program's threads and their stacks, where gdb is installed.
    static std::string threads_of(pid_t pid) {
        if (::access("/usr/bin/gdb", X_OK) != 0) return "(no gdb for the threads' stacks)";
        ChildProcess gdb("/usr/bin/gdb", Env{}, {"-batch", "-p", std::to_string(pid), "-ex", "thread apply all bt"});
        gdb.wait(60s);
        return gdb.out();
    }

    std::string display_;
    std::unique_ptr<ChildProcess> xvfb_;
};

TEST_F(WindowTest, OpenPageButtonOpensTheAddressEachTimeAndQuitEndsWithZero) {
    ChildProcess desktop(START_LOCAL, env({{"DISPLAY", display_},
                                           {"LOCAL_TRANSLATOR_PORT", "0"},
                                           {"LOCAL_TRANSLATOR_NO_OPEN", "1"},
                                           {"LOCAL_TRANSLATOR_SESSION_TOKEN", SESSION_TOKEN}}));
    ASSERT_TRUE(window_shown(desktop));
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
    // The way in, printed as the console entry prints it.
    EXPECT_EQ(desktop.out(), std::string("本机服务已启动。若浏览器未自动打开，请复制以下地址；不要分享此地址：\n") +
                                 launches[0] + "\n");
}

// The way in without the browser: the address row's copy button puts the
// whole control address, token included, on the clipboard, while the window
// shows it with the token hidden. Read back with xclip.
TEST_F(WindowTest, CopyButtonPutsTheWholeControlAddressOnTheClipboard) {
    if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip missing";
    ChildProcess desktop(START_LOCAL, env({{"DISPLAY", display_},
                                           {"LOCAL_TRANSLATOR_PORT", "0"},
                                           {"LOCAL_TRANSLATOR_NO_OPEN", "1"},
                                           {"LOCAL_TRANSLATOR_SESSION_TOKEN", SESSION_TOKEN}}));
    ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--class", "start_local"}), 0) << desktop.err();
    ASSERT_TRUE(desktop.wait_for_lines(2, 10s)) << desktop.err();
    const std::string out = desktop.out();
    const std::string address = out.substr(out.find('\n') + 1, out.size() - out.find('\n') - 2);
    ASSERT_TRUE(address.ends_with("/#" + SESSION_TOKEN)) << out;
    std::this_thread::sleep_for(500ms);
    // The copy button stands at the right end of the address row, under the quit button.
    xdotool({"mousemove", "383", "177", "click", "1"});
    std::this_thread::sleep_for(400ms);
    ChildProcess reader("/usr/bin/xclip", Env{{"DISPLAY", display_}}, {"-selection", "clipboard", "-o"});
    EXPECT_EQ(reader.wait(10s), 0) << reader.err();
    EXPECT_EQ(reader.out(), address);
    xdotool({"mousemove", "296", "131", "click", "1"});
    EXPECT_EQ(desktop.wait(10s), 0);
}

// A browser that does not open (the opener fails) leaves a red line in the
// window that says what to do; a browser that opens leaves none. Told by the
// line's red in a picture of the screen (ImageMagick).
TEST_F(WindowTest, BrowserThatDoesNotOpenIsSaidInTheWindow) {
    if (::access("/usr/bin/import", X_OK) != 0 || ::access("/usr/bin/convert", X_OK) != 0)
        GTEST_SKIP() << "ImageMagick missing";
    const auto red_pixels = [&] {
        ChildProcess shot("/bin/sh", Env{{"DISPLAY", display_}},
                          {"-c", R"(import -window root png:- | convert png:- -crop 440x400+0+0 -depth 8 txt:- |
                                    sed -n 's/^[^(]*(\([0-9.]*\),\([0-9.]*\),\([0-9.]*\).*/\1 \2 \3/p' |
                                    awk '$1 >= 150 && $2 <= 90 && $3 <= 90 { n++ } END { print n + 0 }')"});
        shot.wait(20s);
        return std::atoi(shot.out().c_str());
    };
    for (const bool opens : {true, false}) {
        const std::string opener = bin_dir() + "/" + OPENER;
        std::ofstream(opener) << (opens ? "#!/bin/sh\nexit 0\n" : "#!/bin/sh\nexit 3\n");
        ::chmod(opener.c_str(), 0755);
        ChildProcess desktop(START_LOCAL, env({{"DISPLAY", display_},
                                               {"LOCAL_TRANSLATOR_PORT", "0"},
                                               {"LOCAL_TRANSLATOR_SESSION_TOKEN", SESSION_TOKEN}}));
        ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--class", "start_local"}), 0) << desktop.err();
        ASSERT_TRUE(desktop.wait_for_lines(2, 10s)) << desktop.err();
        std::this_thread::sleep_for(1500ms);  // the opener has ended and the window has drawn the outcome
        if (opens) EXPECT_LT(red_pixels(), 10) << "a red line although the browser opened";
        else EXPECT_GT(red_pixels(), 100) << "no red line although the browser did not open";
        xdotool({"mousemove", "296", "131", "click", "1"});
        EXPECT_EQ(desktop.wait(10s), 0);
    }
}

// A start on a free port is the normal start, window and browser; a second
// start while it runs opens the same control address and ends with 0, and
// the first one goes on.
TEST_F(WindowTest, SecondStartOpensTheFirstOnesControlAddress) {
    TakenPort free_port;
    const unsigned short port = free_port.port();
    free_port.release();
    const Env start_env = env({{"DISPLAY", display_}, {"LOCAL_TRANSLATOR_PORT", std::to_string(port)}});
    ChildProcess first(START_LOCAL, start_env);
    ASSERT_TRUE(window_shown(first));
    const auto at_start = wait_for_opened(1);
    ASSERT_EQ(at_start.size(), 1u);
    EXPECT_TRUE(at_start[0].starts_with("http://127.0.0.1:" + std::to_string(port) + "/#"));

    ChildProcess second(START_LOCAL, start_env);
    EXPECT_EQ(second.wait(20s), 0) << second.err();
    EXPECT_EQ(second.err(), "");
    EXPECT_EQ(wait_for_opened(2), (std::vector<std::string>{at_start[0], at_start[0]}));

    EXPECT_TRUE(first.running());
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(10s), 0) << first.err();
}

// Ctrl-C and SIGTERM end the window mode as the quit button does.
TEST_F(WindowTest, InterruptQuitsTheWindowModeWithZero) {
    for (const int signo : {SIGINT, SIGTERM}) {
        ChildProcess desktop(START_LOCAL, env({{"DISPLAY", display_},
                                               {"LOCAL_TRANSLATOR_PORT", "0"},
                                               {"LOCAL_TRANSLATOR_NO_OPEN", "1"},
                                               {"LOCAL_TRANSLATOR_SESSION_TOKEN", SESSION_TOKEN}}));
        ASSERT_TRUE(window_shown(desktop));
        desktop.signal(signo);
        EXPECT_EQ(desktop.wait(10s), 0) << "signal " << signo << ": " << desktop.err();
    }
}

}  // namespace
