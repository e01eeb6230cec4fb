// The token store on Windows: the state directory is "Corvantis" under
// LOCALAPPDATA, reached through the wide file API, so a user folder whose
// name has Chinese characters works; without LOCALAPPDATA start-up fails.
#include "local_identity/local_identity.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using local_identity::TokenStoreError;

namespace {

std::string utf8(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

class WindowsTokenStore : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "orvessa-store-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = fs::absolute(pattern);
        local_ = root_ / L"用户 测试" / L"AppData" / L"Local";
        fs::create_directories(local_);
        unsetenv("LOCAL_TRANSLATOR_STATE_DIR");
        unsetenv("LOCAL_TRANSLATOR_SESSION_TOKEN");
        setenv("LOCALAPPDATA", utf8(local_).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("LOCALAPPDATA");
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path root_;
    fs::path local_;
};

TEST_F(WindowsTokenStore, FirstStartCreatesTheTokenFileUnderCorvantis) {
    EXPECT_EQ(fs::weakly_canonical(local_identity::state_directory()), fs::weakly_canonical(local_ / "Corvantis"));
    const std::string token = local_identity::obs_token();
    EXPECT_TRUE(local_identity::valid_local_token(token)) << token;
    const fs::path file = local_ / "Corvantis" / local_identity::TOKEN_FILE_NAME;
    ASSERT_TRUE(fs::is_regular_file(file));
    std::ifstream in(file, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(content.find(token), std::string::npos);
    EXPECT_EQ(local_identity::obs_token(), token);  // the next start reads the same token
    EXPECT_EQ(local_identity::resolve_token(), token);
}

TEST_F(WindowsTokenStore, ADamagedTokenFileStopsTheStart) {
    fs::create_directories(local_ / "Corvantis");
    std::ofstream(local_ / "Corvantis" / local_identity::TOKEN_FILE_NAME, std::ios::binary) << "{not json";
    try {
        local_identity::obs_token();
        ADD_FAILURE() << "a damaged file was accepted";
    } catch (const TokenStoreError& error) {
        EXPECT_STREQ(error.what(), local_identity::DAMAGED_FILE);
    }
}

TEST_F(WindowsTokenStore, WithoutLocalAppDataTheStartFails) {
    unsetenv("LOCALAPPDATA");
    EXPECT_THROW(local_identity::state_directory(), std::runtime_error);
    EXPECT_THROW(local_identity::obs_token(), std::runtime_error);
    EXPECT_FALSE(fs::exists(local_ / "Corvantis"));
}

}  // namespace
