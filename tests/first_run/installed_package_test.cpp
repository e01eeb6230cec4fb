// The Debian package: built from this build by scripts/package-deb.sh,
// unpacked with dpkg -x into a throwaway root, and its console entry started
// from there: it must answer /api/status and serve the page files installed
// beside it (not those of the source tree).
#include "child_process.hpp"
#include "http_client.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::TempDir;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string NOTICE = "本机服务已启动。若浏览器未自动打开，请复制以下地址；不要分享此地址：";
const std::string SESSION_TOKEN = "package-test-token-0123456789abcdefghijklmn";
const std::string DEB_NAME = std::string("orvessa_") + PACKAGE_VERSION + "_amd64.deb";

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The page files of src/quilmar/pages.txt, the one list every package takes.
std::set<std::string> listed_pages() {
    std::ifstream in(std::filesystem::path(SOURCE_DIR) / "src/quilmar/pages.txt");
    std::set<std::string> pages;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string file;
        if (words >> file && file[0] != '#') pages.insert(file);
    }
    return pages;
}

class InstalledPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* tool : {"/usr/bin/dpkg-deb", "/usr/bin/dpkg-shlibdeps", "/usr/bin/file", "/usr/bin/cpack"}) {
            if (::access(tool, X_OK) != 0) {
                skip_reason_ = std::string(tool) + " missing (dpkg-dev, file, cmake)";
                return;
            }
        }
        scratch_ = new TempDir;  // lives for the suite, removed in TearDownTestSuite
        ChildProcess build("/bin/bash", {{"ORVESSA_BUILD_DIR", BUILD_DIR}},
                           {std::string(SOURCE_DIR) + "/scripts/package-deb.sh", out_dir()});
        const auto status = build.wait(240s);
        build_output_ = build.out() + build.err();
        if (status != 0) return;
        ChildProcess unpack("/usr/bin/dpkg", {}, {"-x", deb().string(), root().string()});
        unpack.wait(60s);
    }

    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
    }

    void SetUp() override {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        ASSERT_TRUE(std::filesystem::exists(deb())) << build_output_;
        ASSERT_TRUE(std::filesystem::exists(root() / "usr/bin/quilmar_server")) << build_output_;
    }

    static std::filesystem::path out_dir() { return std::filesystem::path(scratch_->path()) / "out"; }
    static std::filesystem::path deb() { return out_dir() / DEB_NAME; }
    static std::filesystem::path root() { return std::filesystem::path(scratch_->path()) / "root"; }

    static std::string field(const std::string& name) {
        ChildProcess query("/usr/bin/dpkg-deb", {}, {"--field", deb().string(), name});
        query.wait(30s);
        std::string value = query.out();
        while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
        return value;
    }

    static inline TempDir* scratch_ = nullptr;
    static inline std::string skip_reason_;
    static inline std::string build_output_;
};

TEST_F(InstalledPackage, IsNamedAndDescribedForDebian) {
    EXPECT_EQ(field("Package"), "orvessa");
    EXPECT_EQ(field("Version"), PACKAGE_VERSION);
    EXPECT_EQ(field("Architecture"), "amd64");
    EXPECT_FALSE(field("Maintainer").empty());
    // The runtime libraries' packages, found by dpkg-shlibdeps.
    const std::string depends = field("Depends");
    for (const char* library : {"libc6", "libportaudio2", "libpulse0", "libssl3", "libwxgtk3.2"}) {
        EXPECT_NE(depends.find(library), std::string::npos) << library << " missing in: " << depends;
    }
}

TEST_F(InstalledPackage, HoldsBothEntriesThePagesTheDesktopEntryAndTheIcon) {
    for (const char* program : {"usr/bin/quilmar_server", "usr/bin/start_local"}) {
        struct stat info{};
        ASSERT_EQ(::stat((root() / program).c_str(), &info), 0) << program;
        EXPECT_TRUE(info.st_mode & S_IXOTH) << program;
    }
    // Every page of the list, as it is in the source, and nothing else.
    const std::set<std::string> pages = listed_pages();
    ASSERT_TRUE(pages.count("index.html")) << "pages.txt not read";
    std::set<std::string> packaged;
    for (const auto& entry : std::filesystem::directory_iterator(root() / "usr/share/orvessa/quilmar"))
        packaged.insert(entry.path().filename().string());
    EXPECT_EQ(packaged, pages);
    for (const std::string& page : pages) {
        EXPECT_EQ(read_text(root() / "usr/share/orvessa/quilmar" / page),
                  read_text(std::filesystem::path(SOURCE_DIR) / "src/quilmar" / page))
            << page;
    }
    const std::string entry = read_text(root() / "usr/share/applications/orvessa.desktop");
    EXPECT_NE(entry.find("\nName=Orvessa翻译\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nExec=start_local\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=orvessa\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nCategories=AudioVideo;"), std::string::npos) << entry;
    // The menus of a Chinese desktop say what it is in Chinese.
    EXPECT_NE(entry.find("\nGenericName[zh_CN]=直播中译英语音翻译\n"), std::string::npos) << entry;
    const std::string icon = read_text(root() / "usr/share/icons/hicolor/scalable/apps/orvessa.svg");
    EXPECT_NE(icon.find("<svg"), std::string::npos);
    // Nothing of the tests or tools comes along.
    EXPECT_FALSE(std::filesystem::exists(root() / "usr/bin/local_gateway"));
}

TEST_F(InstalledPackage, CopyrightFileNamesWhatTheProgramsAreMadeOf) {
    const std::string copyright = read_text(root() / "usr/share/doc/orvessa/copyright");
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
    // The libraries linked dynamically come with their own packages; the
    // header-only Boost code compiled in is covered here, with its licence.
    for (const char* library : {"libssl3", "libportaudio2", "libwxgtk3.2-1", "libpulse0", "libboost-json1.81.0"})
        EXPECT_NE(copyright.find(library), std::string::npos) << library;
    EXPECT_NE(copyright.find("Files: usr/bin/start_local usr/bin/quilmar_server\n"), std::string::npos);
    EXPECT_NE(copyright.find("\nLicense: BSL-1.0\n Boost Software License - Version 1.0"), std::string::npos);
}

TEST_F(InstalledPackage, ConsoleEntryAnswersStatusAndServesThePagesInstalledBesideIt) {
    // A mark in the unpacked copy shows which page directory is served.
    std::ofstream(root() / "usr/share/orvessa/quilmar/obs.js", std::ios::app) << "\n// unpacked copy\n";
    const std::string state_dir = scratch_->path() + "/state";
    ChildProcess console((root() / "usr/bin/quilmar_server").string(),
                         Env{{"LOCAL_TRANSLATOR_NO_OPEN", "1"},
                             {"LOCAL_TRANSLATOR_SESSION_TOKEN", SESSION_TOKEN},
                             {"LOCAL_TRANSLATOR_STATE_DIR", state_dir},
                             {"LOCAL_TRANSLATOR_PORT", std::nullopt},
                             {"DISPLAY", std::nullopt}});
    ASSERT_TRUE(console.wait_for_lines(2, 10s)) << console.err();
    const std::string out = console.out();
    ASSERT_EQ(out.rfind(NOTICE + "\n", 0), 0u) << out;
    const std::string address = out.substr(NOTICE.size() + 1);
    const auto start = address.find("127.0.0.1:") + 10;
    const auto port = static_cast<unsigned short>(std::stoi(address.substr(start, address.find('/', start) - start)));

    const auto status = test_support::send_raw(port, test_support::get_request(port, "/api/status", SESSION_TOKEN));
    EXPECT_EQ(status.status, 200) << status.raw;
    EXPECT_EQ(status.body.rfind("{\"state\": \"已停止\", ", 0), 0u) << status.body;
    const auto refused = test_support::send_raw(port, test_support::get_request(port, "/api/status", ""));
    EXPECT_EQ(refused.status, 403);

    const auto index = test_support::send_raw(port, test_support::get_request(port, "/", ""));
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("Orvessa翻译"), std::string::npos);
    const auto obs_script = test_support::send_raw(port, test_support::get_request(port, "/obs.js", ""));
    EXPECT_NE(obs_script.body.find("// unpacked copy"), std::string::npos);

    console.signal(SIGINT);
    EXPECT_EQ(console.wait(10s), 0);
}

}  // namespace
