// The local control server over real sockets: the gate's refusals, the
// dispatch order, the reply layout, page files and one request per connection.
#include "http_client.hpp"
#include "platform/platform.hpp"
#include "quilmar/server/local_server.hpp"
#include "quilmar/server/page_routes.hpp"
#include "quilmar/server/request_head.hpp"
#include "request_error/request_error.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

using namespace quilmar::server;
using test_support::send_raw;
using test_support::get_request;
using test_support::post_request;

const std::string TOKEN = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        page_dir_ = std::filesystem::temp_directory_path() /
                    ("orvessa-pages-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(page_dir_);
        for (const char* name : {"index.html", "app.js", "style.css", "obs.html", "obs.js", "captions.html", "captions.js"}) {
            write_page(name, std::string("content of ") + name);
        }
        Site site;
        site.token = TOKEN;
        site.page_dir = page_dir_;
        site.routes.status = [] { return json_reply(200, boost::json::object{{"state", "已停止"}}); };
        site.routes.obs_playout_report = [] { return json_reply(200, boost::json::object{{"fresh", false}}); };
        site.routes.echo_guard = [] { return json_reply(200, boost::json::object{{"listening", false}}); };
        for (auto [name, slot] : std::initializer_list<std::pair<const char*, PostRoute*>>{
                 {"obs-metrics", &site.routes.obs_metrics}, {"obs-error", &site.routes.obs_error},
                 {"stop", &site.routes.stop}, {"emergency-stop", &site.routes.emergency_stop},
                 {"usage", &site.routes.usage}, {"start", &site.routes.start}}) {
            *slot = [this, name = std::string(name)](const boost::json::object& body) {
                std::lock_guard lock(mutex_);
                calls_.push_back(name + " " + boost::json::serialize(body));
                if (body.contains("refuse")) throw RequestError("翻译已在运行");
                if (body.contains("crash")) throw std::runtime_error("route failed");
                return ok_reply();
            };
        }
        server_ = std::make_unique<LocalServer>("127.0.0.1", 0, std::move(site));
        port_ = server_->port();
        loop_ = std::thread([this] { server_->serve_forever(); });
    }

    void TearDown() override {
        server_->shutdown();
        server_->close();
        loop_.join();
        std::filesystem::remove_all(page_dir_);
    }

    void write_page(const std::string& name, const std::string& content) {
        std::ofstream(page_dir_ / name, std::ios::binary) << content;
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    static inline int counter_ = 0;
    std::filesystem::path page_dir_;
    std::unique_ptr<LocalServer> server_;
    std::thread loop_;
    unsigned short port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

struct GateCase {
    const char* name;
    // Builds the raw request for the bound port.
    std::function<std::string(unsigned short)> request;
    int status;
    std::string body;
};

std::string raw_post(unsigned short port, const std::string& target, const std::string& headers, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers + "\r\n" + body;
}

std::string good_post_headers(unsigned short port) {
    return "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\nX-Local-Token: " + TOKEN + "\r\n";
}

TEST_F(ServerTest, GateAnswersEachRequestWithItsStatusAndError) {
    const std::string bad_address = R"({"error": "无效地址"})";
    const std::string unauthorised = R"({"error": "未授权"})";
    const std::string not_found = R"({"error": "不存在"})";
    const std::string malformed = R"({"error": "请求格式错误"})";
    const std::string bad_size = R"({"error": "请求大小无效"})";
    const std::string ok = R"({"ok": true})";
    const std::string big_body = "{\"a\": \"" + std::string(32768 - 9, 'x') + "\"}";
    ASSERT_EQ(big_body.size(), 32768u);

    const std::vector<GateCase> cases = {
        {"page with localhost host", [](unsigned short p) { return "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(p) + "\r\n\r\n"; }, 403, bad_address},
        {"page with bare address", [](unsigned short) { return std::string("GET /obs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); }, 403, bad_address},
        {"page without token", [](unsigned short p) { return get_request(p, "/", ""); }, 200, "content of index.html"},
        {"page with query", [](unsigned short p) { return get_request(p, "/?v=2", ""); }, 200, "content of index.html"},
        {"obs page", [](unsigned short p) { return get_request(p, "/obs", ""); }, 200, "content of obs.html"},
        {"obs page with slash", [](unsigned short p) { return get_request(p, "/obs/", ""); }, 403, unauthorised},
        {"captions page with parameters", [](unsigned short p) { return get_request(p, "/captions?size=72&lines=1", ""); }, 200, "content of captions.html"},
        {"captions page with slash", [](unsigned short p) { return get_request(p, "/captions/", ""); }, 403, unauthorised},
        {"captions.html with token", [](unsigned short p) { return get_request(p, "/captions.html", TOKEN); }, 404, not_found},
        {"index.html without token", [](unsigned short p) { return get_request(p, "/index.html", ""); }, 403, unauthorised},
        {"index.html with token", [](unsigned short p) { return get_request(p, "/index.html", TOKEN); }, 404, not_found},
        {"status without token", [](unsigned short p) { return get_request(p, "/api/status", ""); }, 403, unauthorised},
        {"status with wrong token", [](unsigned short p) { return get_request(p, "/api/status", TOKEN.substr(1) + "x"); }, 403, unauthorised},
        {"status with longer token", [](unsigned short p) { return get_request(p, "/api/status", TOKEN + "x"); }, 403, unauthorised},
        {"status with non-ascii token", [](unsigned short p) { return get_request(p, "/api/status", TOKEN.substr(0, 41) + "\xc3\xa9"); }, 403, unauthorised},
        {"status with query", [](unsigned short p) { return get_request(p, "/api/status?x=1", TOKEN); }, 200, R"({"state": "已停止"})"},
        {"status in absolute form", [](unsigned short p) { return get_request(p, "http://127.0.0.1/api/status", TOKEN); }, 200, R"({"state": "已停止"})"},
        {"unknown api path with token", [](unsigned short p) { return get_request(p, "/api/nothing", TOKEN); }, 404, not_found},
        {"unknown api path without token", [](unsigned short p) { return get_request(p, "/api/nothing", ""); }, 403, unauthorised},
        {"route not yet served", [](unsigned short p) { return get_request(p, "/api/audio-safety", TOKEN); }, 404, not_found},
        {"playout report with token", [](unsigned short p) { return get_request(p, "/api/obs-playout", TOKEN); }, 200, R"({"fresh": false})"},
        {"playout report without token", [](unsigned short p) { return get_request(p, "/api/obs-playout", ""); }, 403, unauthorised},
        {"echo guard with token", [](unsigned short p) { return get_request(p, "/api/echo-guard", TOKEN); }, 200, R"({"listening": false})"},
        {"echo guard without token", [](unsigned short p) { return get_request(p, "/api/echo-guard", ""); }, 403, unauthorised},
        {"post without origin", [](unsigned short p) { return raw_post(p, "/api/stop", "X-Local-Token: " + TOKEN + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n", "{}"); }, 403, unauthorised},
        {"post with localhost host", [](unsigned short p) { return "POST /api/stop HTTP/1.1\r\nHost: localhost:" + std::to_string(p) + "\r\n" + good_post_headers(p) + "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"; }, 403, unauthorised},
        {"post with foreign origin", [](unsigned short p) { return raw_post(p, "/api/stop", "Origin: http://evil.example\r\nX-Local-Token: " + TOKEN + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n", "{}"); }, 403, unauthorised},
        {"post without token", [](unsigned short p) { return post_request(p, "/api/stop", "", "{}"); }, 403, unauthorised},
        {"json with charset", [](unsigned short p) { return raw_post(p, "/api/stop", good_post_headers(p) + "Content-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n", "{}"); }, 200, ok},
        {"text/plain", [](unsigned short p) { return raw_post(p, "/api/stop", good_post_headers(p) + "Content-Type: text/plain\r\nContent-Length: 2\r\n", "{}"); }, 415, malformed},
        {"capitalised media type", [](unsigned short p) { return raw_post(p, "/api/stop", good_post_headers(p) + "Content-Type: Application/JSON\r\nContent-Length: 2\r\n", "{}"); }, 415, malformed},
        {"no content type", [](unsigned short p) { return raw_post(p, "/api/stop", good_post_headers(p) + "Content-Length: 2\r\n", "{}"); }, 415, malformed},
        {"largest body", [big_body](unsigned short p) { return post_request(p, "/api/stop", TOKEN, big_body); }, 200, ok},
        {"body one byte too large", [](unsigned short p) { return raw_post(p, "/api/stop", good_post_headers(p) + "Content-Type: application/json\r\nContent-Length: 32769\r\n", ""); }, 400, bad_size},
        {"zero length", [](unsigned short p) { return raw_post(p, "/api/stop", good_post_headers(p) + "Content-Type: application/json\r\nContent-Length: 0\r\n", ""); }, 400, bad_size},
        {"negative length", [](unsigned short p) { return raw_post(p, "/api/stop", good_post_headers(p) + "Content-Type: application/json\r\nContent-Length: -5\r\n", ""); }, 400, bad_size},
        {"no length", [](unsigned short p) { return raw_post(p, "/api/stop", good_post_headers(p) + "Content-Type: application/json\r\n", ""); }, 400, bad_size},
        {"length with sign and blanks", [](unsigned short p) { return raw_post(p, "/api/stop", good_post_headers(p) + "Content-Type: application/json\r\nContent-Length:  +2 \r\n", "{}"); }, 200, ok},
        {"length not an integer", [](unsigned short p) { return raw_post(p, "/api/stop", good_post_headers(p) + "Content-Type: application/json\r\nContent-Length: two\r\n", "{}"); }, 400, bad_size},
        {"unknown target with object", [](unsigned short p) { return post_request(p, "/api/nothing", TOKEN, "{}"); }, 404, not_found},
        {"unknown target with array", [](unsigned short p) { return post_request(p, "/api/nothing", TOKEN, "[]"); }, 400, malformed},
        {"incomplete json", [](unsigned short p) { return post_request(p, "/api/nothing", TOKEN, "{"); }, 400, malformed},
        {"invalid utf-8", [](unsigned short p) { return post_request(p, "/api/stop", TOKEN, "{\"a\": \"\xff\"}"); }, 400, malformed},
        {"deep nesting", [](unsigned short p) { return post_request(p, "/api/stop", TOKEN, std::string(16000, '[') + std::string(16000, ']')); }, 400, malformed},
        {"target with query", [](unsigned short p) { return post_request(p, "/api/stop?now=1", TOKEN, "{}"); }, 404, not_found},
        {"route not yet served", [](unsigned short p) { return post_request(p, "/api/check-cloud", TOKEN, "{}"); }, 404, not_found},
        {"two host fields", [](unsigned short p) { return "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) + "\r\nHost: evil.example\r\nX-Local-Token: " + TOKEN + "\r\n\r\n"; }, 400, ""},
        {"two token fields", [](unsigned short p) { return get_request(p, "/api/status", TOKEN, "X-Local-Token: other\r\n"); }, 400, ""},
        {"two origin fields", [](unsigned short p) { return post_request(p, "/api/stop", TOKEN, "{}", "Origin: http://evil.example\r\n"); }, 400, ""},
        {"conflicting lengths", [](unsigned short p) { return raw_post(p, "/api/stop", good_post_headers(p) + "Content-Type: application/json\r\nContent-Length: 2\r\nContent-Length: 40000\r\n", "{}"); }, 400, ""},
        {"repeated equal lengths", [](unsigned short p) { return raw_post(p, "/api/stop", good_post_headers(p) + "Content-Type: application/json\r\nContent-Length: 2\r\ncontent-length: 2\r\n", "{}"); }, 200, ok},
        {"request error of a route", [](unsigned short p) { return post_request(p, "/api/start", TOKEN, R"({"refuse": 1})"); }, 400, R"({"error": "翻译已在运行"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = send_raw(port_, c.request(port_));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
    }
    // None of the refused or unmatched POSTs reached the stop route's body check twice.
    for (const auto& call : calls()) EXPECT_EQ(call.find("now"), std::string::npos);
}

TEST_F(ServerTest, PostTargetsReachTheirRoutesInDispatchOrder) {
    for (const char* target : {"obs-metrics", "obs-error", "stop", "emergency-stop", "usage", "start"}) {
        const auto response = send_raw(port_, post_request(port_, std::string("/api/") + target, TOKEN, R"({"n": 1})"));
        EXPECT_EQ(response.status, 200) << target;
    }
    EXPECT_EQ(calls(), (std::vector<std::string>{"obs-metrics {\"n\":1}", "obs-error {\"n\":1}", "stop {\"n\":1}",
                                                 "emergency-stop {\"n\":1}", "usage {\"n\":1}", "start {\"n\":1}"}));
}

TEST_F(ServerTest, OtherMethodsAreRefusedByTheHttpLayer) {
    for (const char* method : {"PUT", "DELETE", "HEAD", "OPTIONS"}) {
        const auto response = send_raw(port_, std::string(method) + " / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
        EXPECT_EQ(response.status, 501) << method;
    }
}

TEST_F(ServerTest, ReplyHasItsHeadersInOrderAndCountsBytes) {
    const auto response = send_raw(port_, get_request(port_, "/api/status", TOKEN));
    EXPECT_EQ(response.status_line, "HTTP/1.0 200 OK");
    std::vector<std::string> names;
    for (const auto& [name, value] : response.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Cache-Control", "X-Content-Type-Options",
                                               "Content-Security-Policy", "Referrer-Policy", "Content-Type",
                                               "Content-Length"}));
    EXPECT_EQ(response.header("Server").rfind("LocalTranslator ", 0), 0u);
    EXPECT_TRUE(response.header("Date").ends_with(" GMT"));
    EXPECT_EQ(response.header("Cache-Control"), "no-store");
    EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(response.header("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; base-uri 'none'; frame-ancestors 'none'");
    EXPECT_EQ(response.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(response.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(response.body, "{\"state\": \"已停止\"}");
    EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size()));
    EXPECT_EQ(response.body.size(), 22u);  // 3 Chinese characters are 9 bytes

    const auto refused = send_raw(port_, get_request(port_, "/api/status", ""));
    EXPECT_EQ(refused.status_line, "HTTP/1.0 403 Forbidden");
    const auto unsupported = send_raw(port_, raw_post(port_, "/api/stop", good_post_headers(port_) + "Content-Type: text/plain\r\nContent-Length: 2\r\n", "{}"));
    EXPECT_EQ(unsupported.status_line, "HTTP/1.0 415 Unsupported Media Type");
}

TEST_F(ServerTest, PageFilesCarryTheirTypesAndAreReadAnewEachTime) {
    const std::pair<const char*, const char*> pages[] = {
        {"/", "text/html; charset=utf-8"}, {"/app.js", "text/javascript; charset=utf-8"},
        {"/style.css", "text/css; charset=utf-8"}, {"/obs", "text/html; charset=utf-8"},
        {"/obs.js", "text/javascript; charset=utf-8"}, {"/captions", "text/html; charset=utf-8"},
        {"/captions.js", "text/javascript; charset=utf-8"}};
    for (const auto& [path, type] : pages) {
        EXPECT_EQ(send_raw(port_, get_request(port_, path, "")).header("Content-Type"), type) << path;
    }
    write_page("app.js", "changed");
    EXPECT_EQ(send_raw(port_, get_request(port_, "/app.js", "")).body, "changed");

    std::filesystem::remove(page_dir_ / "obs.js");
    const auto missing = send_raw(port_, get_request(port_, "/obs.js", ""));
    EXPECT_FALSE(missing.received);
}

TEST_F(ServerTest, KeepAliveRequestGetsOneResponseThenTheConnectionCloses) {
    const std::string one = get_request(port_, "/api/status", TOKEN, "Connection: keep-alive\r\n");
    const auto start = std::chrono::steady_clock::now();
    const auto response = send_raw(port_, one + one, std::chrono::seconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));  // closed, not timed out
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.raw.find("HTTP/1.0", 1), std::string::npos);
    EXPECT_TRUE(response.header("Connection").empty());
}

TEST_F(ServerTest, OversizedBodyIsRefusedBeforeAnyBodyByteArrives) {
    // The body never comes; the refusal must not wait for it.
    const auto response = send_raw(port_, raw_post(port_, "/api/stop", good_post_headers(port_) + "Content-Type: application/json\r\nContent-Length: 40000\r\n", ""),
                                   std::chrono::seconds(3));
    EXPECT_EQ(response.status, 400);
    EXPECT_TRUE(calls().empty());
}

TEST_F(ServerTest, RouteFailureOutsideTheMappingClosesWithoutReply) {
    const auto response = send_raw(port_, post_request(port_, "/api/start", TOKEN, R"({"crash": 1})"));
    EXPECT_FALSE(response.received);
    // The server goes on serving.
    EXPECT_EQ(send_raw(port_, get_request(port_, "/", "")).status, 200);
}

// The layouts a program finds its pages in: installed (bin/ beside
// share/orvessa/quilmar/), the macOS bundle (Contents/MacOS/ beside
// Contents/Resources/quilmar/), the source tree for a program in the build
// folder, and a clear failure for a program copied away from its pages.
TEST(PageDir, IsFoundBesideTheProgramInEveryLayout) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("orvessa-layouts-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const struct {
        const char* name;
        const char* program_dir;
        const char* pages;  // relative to root; empty: no pages beside the program
    } cases[] = {
        {"installed", "usr/bin", "usr/share/orvessa/quilmar"},
        {"bundle", "Orvessa翻译.app/Contents/MacOS", "Orvessa翻译.app/Contents/Resources/quilmar"},
        {"bundle without pages", "Empty.app/Contents/MacOS", ""},
        {"copied away from its pages", "Downloads", ""},
    };
    for (const auto& c : cases) {
        fs::create_directories(root / c.program_dir);
        if (*c.pages != '\0') {
            fs::create_directories(root / c.pages);
            std::ofstream(root / c.pages / "index.html") << "page";
        }
        const fs::path found = find_page_dir(root / c.program_dir);
        if (*c.pages != '\0') {
            EXPECT_EQ(found, (root / c.pages).lexically_normal()) << c.name;
        } else {
            // Outside the build folder the source tree is no fallback: the
            // folder named holds no pages, and the check says so in Chinese.
            EXPECT_FALSE(fs::exists(found / "index.html")) << c.name;
            try {
                check_page_dir(found);
                ADD_FAILURE() << c.name << ": no failure";
            } catch (const std::runtime_error& failure) {
                EXPECT_EQ(std::string(failure.what()).rfind(PAGES_MISSING, 0), 0u) << c.name;
            }
        }
    }
    // A program in the build folder (this test) serves the source tree's pages.
    const fs::path built = find_page_dir(platform::executable_dir());
    EXPECT_NO_THROW(check_page_dir(built));
    EXPECT_EQ(built.filename(), "quilmar");
    fs::remove_all(root);
}

// The start-up check and the routes take src/quilmar/pages.txt, the list
// the packages take too: a folder that lacks any one of its files is refused,
// and every file of it is served at its path.
TEST(PageDir, TheStartUpCheckAndTheRoutesTakeEveryPageOfTheList) {
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, std::string>> listed;  // file, path
    // The checkout's list; on a computer other than the build's (the hosted
    // Windows runner) ORVESSA_PAGE_LIST names it.
    const char* named = std::getenv("ORVESSA_PAGE_LIST");
    const std::string list_path = named != nullptr ? named : PAGE_LIST;
    std::ifstream list(list_path);
    for (std::string line; std::getline(list, line);) {
        std::istringstream words(line);
        std::string file, path;
        if (words >> file >> path && file[0] != '#') listed.emplace_back(file, path);
    }
    ASSERT_GE(listed.size(), 7u) << list_path;
    const fs::path dir = fs::temp_directory_path() / ("orvessa-page-list-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& [file, path] : listed) std::ofstream(dir / file) << "page " << file;
    EXPECT_NO_THROW(check_page_dir(dir));
    for (const auto& [file, path] : listed) {
        const auto reply = page_reply(dir, path);
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->body, "page " + file) << path;
    }
    for (const auto& [file, path] : listed) {
        fs::rename(dir / file, dir / (file + ".away"));
        try {
            check_page_dir(dir);
            ADD_FAILURE() << "no failure without " << file;
        } catch (const std::runtime_error& failure) {
            EXPECT_EQ(std::string(failure.what()), PAGES_MISSING + platform::path_to_utf8(dir)) << file;
        }
        fs::rename(dir / (file + ".away"), dir / file);
    }
    fs::remove_all(dir);
}

TEST(RequestPath, TakesThePathComponentOfAReference) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/"}, {"/?v=2", "/"}, {"/api/status?x=1", "/api/status"}, {"/obs#frag", "/obs"},
        {"http://127.0.0.1:8774/obs?x", "/obs"}, {"//host/app.js", "/app.js"}, {"/a%2Fb", "/a%2Fb"},
        {"/obs/", "/obs/"}, {"*", "*"}};
    for (const auto& [target, path] : cases) EXPECT_EQ(path_of(target), path) << target;
}

TEST(LocalServerLifecycle, OccupiedPortFailsAtCreationAndShutdownEndsTheLoop) {
    LocalServer first("127.0.0.1", 0, Site{TOKEN, ".", {}});
    EXPECT_THROW(LocalServer("127.0.0.1", first.port(), Site{TOKEN, ".", {}}), boost::system::system_error);

    std::atomic<bool> ended{false};
    std::thread loop([&] { first.serve_forever(); ended = true; });
    EXPECT_EQ(send_raw(first.port(), get_request(first.port(), "/api/x", "")).status, 403);
    first.shutdown();  // returns once the loop has ended
    loop.join();
    EXPECT_TRUE(ended);
    first.close();
}

// As when the window fails to build while the loop already serves: the
// server goes out of scope with its loop running on another thread. The
// loop ends before the object is gone, and the port is closed.
TEST(LocalServerLifecycle, DestroyingAServingServerEndsItsLoopFirst) {
    auto server = std::make_unique<LocalServer>("127.0.0.1", 0, Site{TOKEN, ".", {}});
    const unsigned short port = server->port();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread([&serving = *server, ended] {
        serving.serve_forever();
        *ended = true;
    }).detach();
    ASSERT_EQ(send_raw(port, get_request(port, "/api/x", "")).status, 403);  // the loop serves

    server.reset();
    for (int i = 0; i < 100 && !*ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(*ended);
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket probe(context);
    boost::system::error_code ec;
    probe.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

// Polls until `done` holds or five seconds pass.
template <typename Condition>
bool eventually(Condition done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Connections offered one by one, as a listening socket offers them to the
// threads waiting in accept; closing it wakes them all.
class OfferedConnections {
public:
    void offer(ConnectionThreads::Job job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        changed_.notify_one();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    std::optional<ConnectionThreads::Job> accept() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (closed_) return std::nullopt;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ConnectionThreads::Job> jobs_;
    bool closed_ = false;
};

TEST(ConnectionThreadsReuse, ThreadsServeWhatTheyAcceptAndIdleOnesBeyondAFewEnd) {
    using namespace std::chrono_literals;
    OfferedConnections offered;
    std::atomic<int> starts{0};
    ConnectionThreads threads([&] { return offered.accept(); },
                              [&](std::function<void()> body) {
                                  ++starts;
                                  std::thread(std::move(body)).detach();
                              });
    std::thread loop([&] { threads.serve(); });

    // One connection at a time: the thread that accepts it serves it, and
    // goes back to accepting; at most one more is made to wait in accept
    // while it serves.
    for (int i = 0; i < 20; ++i) {
        std::promise<std::thread::id> served;
        offered.offer([&] { served.set_value(std::this_thread::get_id()); });
        EXPECT_NE(served.get_future().get(), loop.get_id());
        EXPECT_TRUE(eventually([&] {
            const auto counts = threads.counts();
            return counts.idle > 0 && counts.idle == counts.threads;
        }));
    }
    EXPECT_LE(starts, 2);
    EXPECT_FALSE(threads.counts().loop_in_accept);

    // Ten at once, each waiting for all ten: ten threads; once they are done,
    // all but a few end.
    constexpr int AT_ONCE = 10;
    std::mutex mutex;
    std::condition_variable arrived;
    int inside = 0;
    std::atomic<int> together{0};
    for (int i = 0; i < AT_ONCE; ++i) {
        offered.offer([&] {
            std::unique_lock lock(mutex);
            ++inside;
            arrived.notify_all();
            if (arrived.wait_for(lock, 5s, [&] { return inside == AT_ONCE; })) ++together;
        });
    }
    EXPECT_TRUE(eventually([&] { return together == AT_ONCE; }));
    EXPECT_TRUE(eventually([&] { return threads.counts().threads == ConnectionThreads::KEEP_IDLE; }));
    EXPECT_EQ(threads.counts().idle, ConnectionThreads::KEEP_IDLE);

    // Stopped, the loop returns once the threads in accept are woken.
    threads.stop();
    EXPECT_FALSE(threads.wait_until_done_accepting(50ms));
    offered.close();
    EXPECT_TRUE(threads.wait_until_done_accepting(5s));
    loop.join();
    EXPECT_TRUE(eventually([&] { return threads.counts().threads == 0; }));
}

// A connection that no thread can be made for is closed with a diagnostic
// line, and serving goes on: first with no thread at all, then when every
// connection thread is busy and another cannot be made.
TEST(LocalServerThreads, ConnectionWithoutAThreadIsClosedAndServingGoesOn) {
    std::atomic<bool> refuse{true};
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    bool release = false;
    Site site{TOKEN, ".", {}};
    site.routes.status = [] { return ok_reply(); };
    site.routes.devices = [&] {  // holds its connection thread until released
        std::unique_lock lock(mutex);
        ++held;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return ok_reply();
    };
    LocalServer server("127.0.0.1", 0, std::move(site), [&](std::function<void()> body) {
        if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(std::move(body)).detach();
    });
    testing::internal::CaptureStderr();
    std::thread loop([&] { server.serve_forever(); });
    const unsigned short port = server.port();
    auto status = [&] { return send_raw(port, get_request(port, "/api/status", TOKEN)).status; };

    EXPECT_EQ(status(), 0);  // closed without a reply
    refuse = false;
    EXPECT_EQ(status(), 200);

    // Connections held one after another, while no thread can be made: the
    // threads there are take them, until one finds none and is closed.
    refuse = true;
    std::vector<std::future<int>> holders;
    bool closed_one = false;
    for (int i = 1; i <= 10 && !closed_one; ++i) {
        holders.push_back(std::async(std::launch::async, [&] {
            return send_raw(port, get_request(port, "/api/devices", TOKEN)).status;
        }));
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return held == i || holders.back().wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        std::lock_guard lock(mutex);
        closed_one = held < i;
    }
    ASSERT_TRUE(closed_one);
    EXPECT_EQ(holders.back().get(), 0);
    holders.pop_back();
    refuse = false;
    EXPECT_EQ(status(), 200);
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    for (auto& holder : holders) EXPECT_EQ(holder.get(), 200);
    server.shutdown();
    loop.join();
    server.close();

    const std::string line = "local-control: connection closed, no thread to serve it: ";
    std::size_t lines = 0;
    for (auto at = diagnostics.find(line); at != std::string::npos; at = diagnostics.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 2u) << diagnostics;
}

// Handler::respond runs a connection's steps on bytes held in memory: the
// reply bytes are the ones a client gets over a socket (but for the Date).
TEST(HandlerRespond, GivesTheBytesAConnectionGets) {
    Site site{TOKEN, ".", {}};
    site.routes.status = [] { return json_reply(200, boost::json::object{{"state", "已停止"}}); };
    site.routes.stop = [](const boost::json::object& body) { return json_reply(200, body); };
    LocalServer server("127.0.0.1", 0, site);
    std::thread loop([&] { server.serve_forever(); });
    const unsigned short port = server.port();
    const Handler handler(site, port);
    const auto without_date = [](std::string raw) {
        const auto at = raw.find("\r\nDate: ");
        if (at != std::string::npos) raw.erase(at, raw.find("\r\n", at + 2) - at);
        return raw;
    };
    const std::string requests[] = {
        get_request(port, "/api/status", TOKEN),
        get_request(port, "/api/status", "wrong"),
        post_request(port, "/api/stop", TOKEN, R"({"n": [1, "二"]})"),
        post_request(port, "/api/stop", TOKEN, "{oops"),
        "BREW / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "no head at all\r\n\r\n",
    };
    for (const auto& request : requests) {
        const std::string in_memory = handler.respond(request);
        EXPECT_FALSE(in_memory.empty()) << request;
        EXPECT_EQ(without_date(in_memory), without_date(send_raw(port, request).raw)) << request;
    }
    // A body shorter than its Content-Length: the client went away, no reply.
    const std::string cut = post_request(port, "/api/stop", TOKEN, R"({"n": 1})");
    EXPECT_EQ(handler.respond(cut.substr(0, cut.size() - 2)), "");
    server.shutdown();
    loop.join();
    server.close();
}

}  // namespace
