// The platform room on Linux and macOS: what each function really does here.
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("platform-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// How many bytes of a thread name the system keeps.
#if defined(__APPLE__)
constexpr std::size_t NAME_BYTES = 63;
#else
constexpr std::size_t NAME_BYTES = 15;
#endif

TEST(ThreadName, NamesTheCallingThreadAndKeepsWhatTheSystemAllows) {
    const std::string receiver = "cloud-audio-receiver";
    const struct {
        std::string given;
        std::string kept;
    } cases[] = {
        {"local-control", "local-control"},
        {receiver, receiver.substr(0, NAME_BYTES)},  // Linux: "cloud-audio-rec"
        {std::string(70, 'n'), std::string(NAME_BYTES, 'n')},
    };
    for (const auto& c : cases) {
        std::string seen;
        std::thread([&] {
            platform::name_this_thread(c.given);
            seen = platform::this_thread_name();
        }).join();
        EXPECT_EQ(seen, c.kept) << c.given;
    }
}

TEST(UtcTime, GivesTheCalendarTimeInUtc) {
    const struct {
        std::time_t when;
        const char* text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00"},
        {784111777, "Sun, 06 Nov 1994 08:49:37"},
        {951825599, "Tue, 29 Feb 2000 11:59:59"},
    };
    for (const auto& c : cases) {
        const std::tm utc = platform::utc_time(c.when);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S", &utc);
        EXPECT_STREQ(text, c.text) << c.when;
    }
}

TEST(ExecutableDir, IsWhereThisTestProgramLies) {
    const fs::path dir = platform::executable_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(fs::exists(dir / "test_platform"));
}

TEST(EnvUtf8, TellsUnsetFromEmpty) {
    ::setenv("PLATFORM_TEST_VALUE", "用户", 1);
    EXPECT_EQ(platform::env_utf8("PLATFORM_TEST_VALUE"), std::optional<std::string>("用户"));
    ::setenv("PLATFORM_TEST_VALUE", "", 1);
    EXPECT_EQ(platform::env_utf8("PLATFORM_TEST_VALUE"), std::optional<std::string>(""));
    ::unsetenv("PLATFORM_TEST_VALUE");
    EXPECT_EQ(platform::env_utf8("PLATFORM_TEST_VALUE"), std::nullopt);
}

using NewFile = ScratchDir;

TEST_F(NewFile, IsCreatedWithItsContentAndTheAskedPermissions) {
    const mode_t old_mask = ::umask(022);
    const struct {
        platform::FileAccess access;
        mode_t mode;
    } cases[] = {{platform::FileAccess::owner_only, 0600}, {platform::FileAccess::everyone, 0644}};
    for (const auto& c : cases) {
        const fs::path file = dir_ / ("file-" + std::to_string(c.mode));
        const auto made = platform::write_new_file(file, "{\"token\": 1}", c.access);
        EXPECT_TRUE(made.created);
        EXPECT_FALSE(made.error) << made.error.message();
        EXPECT_EQ(read_all(file), "{\"token\": 1}");
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, c.mode);
    }
    ::umask(old_mask);
}

TEST_F(NewFile, RefusesAnyExistingNameAndChangesNothing) {
    const fs::path existing = dir_ / "existing";
    std::ofstream(existing) << "kept";
    const fs::path dangling = dir_ / "dangling";
    fs::create_symlink(dir_ / "nowhere", dangling);
    const fs::path link_to_file = dir_ / "link-to-file";
    fs::create_symlink(existing, link_to_file);

    for (const fs::path& name : {existing, dangling, link_to_file}) {
        const auto made = platform::write_new_file(name, "new", platform::FileAccess::owner_only);
        EXPECT_FALSE(made.created) << name;
        EXPECT_EQ(made.error, std::errc::file_exists) << name;
    }
    EXPECT_EQ(read_all(existing), "kept");
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(NewFile, TakesAUtf8PathWithChineseCharacters) {
    const std::string name = "张伟的目录";
    const fs::path folder = dir_ / platform::path_from_utf8(name);
    fs::create_directory(folder);
    const fs::path file = folder / platform::path_from_utf8("令牌.json");
    const auto made = platform::write_new_file(file, "内容", platform::FileAccess::owner_only);
    ASSERT_FALSE(made.error) << made.error.message();
    EXPECT_EQ(read_all(file), "内容");
    EXPECT_EQ(platform::path_to_utf8(file.parent_path().filename()), name);
    EXPECT_EQ(platform::path_to_utf8(platform::path_from_utf8(platform::path_to_utf8(file))),
              platform::path_to_utf8(file));
}

TEST(WaitSocket, WaitsForBytesUntilTheDeadline) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::wait_socket(server.native_handle(), false, 100ms), platform::SocketWait::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(platform::wait_socket(server.native_handle(), true, 100ms), platform::SocketWait::ready);

    asio::write(client, asio::buffer("x", 1));
    EXPECT_EQ(platform::wait_socket(server.native_handle(), false, 5s), platform::SocketWait::ready);
}

// What a peer that reads nothing leaves in the sender's socket, and how it
// drains once the peer reads.
TEST(UnacknowledgedSendBytes, GrowWhileThePeerReadsNothingAndDrainWhenItReads) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    EXPECT_EQ(platform::unacknowledged_send_bytes(client.native_handle()), std::optional<std::size_t>(0));

    // Far more than the peer's receive buffer takes: the rest stays here.
    client.non_blocking(true);
    const std::string chunk(64 * 1024, 'a');
    std::size_t written = 0;
    boost::system::error_code ec;
    for (int i = 0; i < 64 && !ec; ++i) written += client.write_some(asio::buffer(chunk), ec);
    const auto held = platform::unacknowledged_send_bytes(client.native_handle());
    ASSERT_TRUE(held.has_value());
    EXPECT_GT(*held, 0u);
    EXPECT_LE(*held, written);

    std::vector<char> sink(written);
    asio::read(server, asio::buffer(sink));
    std::optional<std::size_t> left;
    for (int i = 0; i < 200 && left != std::optional<std::size_t>(0); ++i) {
        std::this_thread::sleep_for(5ms);
        left = platform::unacknowledged_send_bytes(client.native_handle());
    }
    EXPECT_EQ(left, std::optional<std::size_t>(0));
}

// A port whose last connection the server closed first (so it lingers in
// TIME_WAIT) can be listened on again at once, but never twice at a time.
TEST(ReuseAddress, RebindsAPortInTimeWaitButNeverSharesIt) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    asio::io_context context;
    const auto listen_on = [&](unsigned short port, boost::system::error_code& ec) {
        auto acceptor = std::make_unique<tcp::acceptor>(context);
        acceptor->open(tcp::v4());
        EXPECT_FALSE(platform::reuse_address(acceptor->native_handle()));
        acceptor->bind({asio::ip::address_v4::loopback(), port}, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        return acceptor;
    };
    boost::system::error_code ec;
    auto first = listen_on(0, ec);
    ASSERT_FALSE(ec);
    const unsigned short port = first->local_endpoint().port();
    {
        tcp::socket client(context);
        client.connect(first->local_endpoint());
        tcp::socket served = first->accept();
        served.close();  // the server side closes first and keeps TIME_WAIT
        std::this_thread::sleep_for(50ms);
    }
    listen_on(port, ec);
    EXPECT_EQ(ec, asio::error::address_in_use);  // not while the first one listens
    first->close();
    auto again = listen_on(port, ec);
    EXPECT_FALSE(ec) << ec.message();
}

// The opener gets the URL as one argument, never through a shell: a fake
// opener first on PATH records what it was given.
#if defined(__APPLE__)
constexpr const char* OPENER = "open";
#else
constexpr const char* OPENER = "xdg-open";
#endif

using Browser = ScratchDir;

TEST_F(Browser, OpenerGetsTheUrlAsOneArgument) {
    const fs::path opener = dir_ / OPENER;
    const fs::path record = dir_ / "record";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " << record.string() << ".part\nmv "
                          << record.string() << ".part " << record.string() << "\n";
    fs::permissions(opener, fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":" + old_path).c_str(), 1);
    const std::string url = "http://127.0.0.1:8774/#a b;touch $(echo hacked)'\"";
    platform::open_browser(url);
    ::setenv("PATH", old_path.c_str(), 1);

    for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(read_all(record), "1|" + url + "|");
    EXPECT_FALSE(fs::exists(dir_ / "hacked"));
}

TEST(SystemErrorCategory, KeepsTheSystemsConditionsAndGivesUtf8Text) {
    const std::error_code code(EACCES, platform::system_error_category());
    EXPECT_EQ(code, std::errc::permission_denied);
    const std::string text = code.message();
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(std::string(std::system_error(code, "open").what()).find(text), std::string::npos);
}

}  // namespace
