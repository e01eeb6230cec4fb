/*
 * Runs the token store against real files in a temporary directory and against environment
 * variables set for the length of a scope. A typical test prepares a directory or token file with
 * chosen mode, owner or content, points LOCAL_TRANSLATOR_STATE_DIR at it and calls obs_token or
 * resolve_token. It then compares the token or the error, and often also the bytes and modes left
 * on disk, since a refusal must not repair anything. The fixture has to set the mask and clear the
 * session token first, because both would change the outcome. The last part checks how the state
 * directory is chosen from the environment, partly without touching the disk.
 */
#include "local_identity/local_identity.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using local_identity::TokenStoreError;

namespace {

// A token of the right form, used to build file contents by hand.
const std::string GOOD = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Q";

// Sets or removes one environment variable for a scope.
class ScopedEnv {
public:
    // The old value is copied before apply runs, because setenv may invalidate the pointer that
    // getenv returned. The name is kept as a bare pointer, so it must outlive the object; a string
    // literal does.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        apply(value);
    }
    // Puts back the earlier value, or removes the variable if it was not set before. Nested scopes
    // for one name therefore unwind correctly when they end in reverse order.
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // An empty optional removes the variable, while an empty string sets it to "". The tests for
    // empty variables depend on that difference.
    void apply(const std::optional<std::string>& value) {
        if (value) ::setenv(name_, value->c_str(), 1);
        else ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

// A file that cannot be opened yields an empty string, not an error, so a comparison with
// non-empty text also proves that the file exists.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// O_EXCL makes this fail if the name is already taken, even by a symbolic link, so a test must
// remove the old file before writing it again. A failed ASSERT leaves this helper but not the test
// that called it.
void write_bytes(const fs::path& path, const std::string& content, mode_t mode = 0600) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // The mask applies to the mode given to open: with 022, 0666 would arrive as 0644. fchmod
    // ignores the mask and sets the exact bits.
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
}

// lstat reports on a link itself and not on its target. The mask 07777 drops the file type and
// keeps the permission, set-id and sticky bits.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Names each parameterized case after its mode, 0755 giving "Mode0755". The names must be unique
// within a suite and hold just letters, digits and underscores.
std::string octal_name(const ::testing::TestParamInfo<mode_t>& info) {
    std::ostringstream out;
    out << "Mode0" << std::oct << info.param;
    return out.str();
}

// The exact text the store writes: 11 characters before the token and 2 after it. The token goes
// in unescaped, so it must hold no quote or backslash.
std::string token_text(const std::string& token) { return "{\"token\": \"" + token + "\"}"; }

// Each test gets its own temporary root, a usual file-creation mask, a state
// directory below two missing parents, and no session token.
class TokenStore : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's inside this string, so the buffer must be writable and is read
        // back afterwards as the root's path.
        std::string pattern = (fs::temp_directory_path() / "token-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        state_ = root_ / "parent" / "child" / "velquor";
        // With 022 a directory created with 0777 ends up as 0755, which the tests expect of the
        // missing parents, whatever mask the test run started with.
        old_mask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(old_mask_);
        // With an error code remove_all reports failure without throwing, so a failed clean-up
        // does not fail the test.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // The state directory, ready made with the given mode.
    fs::path make_state(mode_t mode = 0700) {
        // The parent must exist already, so tests call create_directories on it first. The chmod
        // after it sets bits such as 0777 that the mask would have cut from mkdir.
        EXPECT_EQ(::mkdir(state_.c_str(), 0700), 0);
        EXPECT_EQ(::chmod(state_.c_str(), mode), 0);
        return state_;
    }
    fs::path token_file() const { return state_ / "obs-identity.json"; }

    fs::path root_;
    fs::path state_;
    mode_t old_mask_ = 0;
    // Built before SetUp and destroyed after TearDown, so the variable is absent during the whole
    // test unless a test sets its own value in an inner scope.
    ScopedEnv session_{"LOCAL_TRANSLATOR_SESSION_TOKEN", std::nullopt};
    std::optional<ScopedEnv> state_env_;

    // On a second call emplace first destroys the held ScopedEnv, which restores the original
    // value, and then builds the new one. The value saved is thus the one from before the test and
    // not the previous path.
    void use_state(const fs::path& path) { state_env_.emplace("LOCAL_TRANSLATOR_STATE_DIR", path.string()); }
};

// ---------------------------------------------------------------------------
// Creation and reuse

TEST_F(TokenStore, FirstStartCreatesDirectoryParentsAndFile) {
    use_state(state_);
    const std::string token = local_identity::obs_token();

    EXPECT_TRUE(local_identity::valid_local_token(token)) << token;
    EXPECT_EQ(read_bytes(token_file()), token_text(token));
    // 11 + 43 + 2 = 56 bytes, so the file ends without a line break.
    EXPECT_EQ(fs::file_size(token_file()), 56u);
    EXPECT_EQ(mode_of(token_file()), 0600);
    EXPECT_EQ(mode_of(state_), 0700);
    // Parents get the ordinary 0777 less the mask; the private 0700 is for the state directory
    // alone.
    EXPECT_EQ(mode_of(root_ / "parent"), 0755);
    EXPECT_EQ(mode_of(root_ / "parent" / "child"), 0755);
}

// A user name in Chinese in the state path (on Windows it reaches the
// system through the wide API).
TEST_F(TokenStore, ChineseCharactersInTheStatePathWork) {
    const fs::path state = root_ / "用户张伟" / "状态";
    use_state(state);
    const std::string token = local_identity::obs_token();
    EXPECT_EQ(read_bytes(state / "obs-identity.json"), token_text(token));
    EXPECT_EQ(local_identity::obs_token(), token);
}

TEST_F(TokenStore, NewTokensDiffer) {
    use_state(root_ / "one");
    const std::string first = local_identity::obs_token();
    // A directory of its own, as a second call on the first one would return the stored token.
    use_state(root_ / "two");
    const std::string second = local_identity::obs_token();
    EXPECT_NE(first, second);
}

TEST_F(TokenStore, SecondStartReturnsSameTokenAndLeavesFileAlone) {
    use_state(state_);
    const std::string first = local_identity::obs_token();
    const std::string bytes = read_bytes(token_file());
    // Equal bytes would not reveal a rewrite with the same token. The inode changes if a new file
    // is renamed into place, and the modification time changes if the old one is written again.
    struct stat before {};
    ASSERT_EQ(::stat(token_file().c_str(), &before), 0);

    EXPECT_EQ(local_identity::obs_token(), first);

    struct stat after {};
    ASSERT_EQ(::stat(token_file().c_str(), &after), 0);
    EXPECT_EQ(read_bytes(token_file()), bytes);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(TokenStore, TrailingSeparatorNamesTheSameDirectory) {
    use_state(state_.string() + "/");
    const std::string token = local_identity::obs_token();
    EXPECT_EQ(read_bytes(token_file()), token_text(token));
}

TEST_F(TokenStore, StatePathThatIsAFileFailsWithTheSystemError) {
    fs::create_directories(state_.parent_path());
    write_bytes(state_, "not a directory");
    use_state(state_);
    try {
        local_identity::obs_token();
        FAIL() << "expected a system error";
    } catch (const std::system_error& error) {
        // Here the error is the system's "file exists" from creating the directory, and the file
        // in the way keeps its content.
        EXPECT_EQ(error.code(), std::errc::file_exists);
    }
    EXPECT_EQ(read_bytes(state_), "not a directory");
}

// ---------------------------------------------------------------------------
// The session token from the environment

TEST_F(TokenStore, SessionTokenIsUsedUnchangedAndTouchesNothing) {
    use_state(state_);
    ScopedEnv session("LOCAL_TRANSLATOR_SESSION_TOKEN", " any text, no form check ");
    EXPECT_EQ(local_identity::resolve_token(), " any text, no form check ");
    // The first missing parent is still missing, so the store created nothing on the way to its
    // answer.
    EXPECT_FALSE(fs::exists(root_ / "parent"));
}

TEST_F(TokenStore, SessionTokenIgnoresAnUnsafeDirectory) {
    fs::create_directories(state_.parent_path());
    // obs_token refuses a directory with mode 0755, so getting the session token back shows that
    // the directory's state has no say here.
    make_state(0755);
    use_state(state_);
    ScopedEnv session("LOCAL_TRANSLATOR_SESSION_TOKEN", "session");
    EXPECT_EQ(local_identity::resolve_token(), "session");
    EXPECT_FALSE(fs::exists(token_file()));
    EXPECT_EQ(mode_of(state_), 0755);
}

TEST_F(TokenStore, EmptySessionTokenFallsBackToTheFile) {
    use_state(state_);
    // Set but empty counts as not set, so a token is created in the file as on a first start.
    ScopedEnv session("LOCAL_TRANSLATOR_SESSION_TOKEN", "");
    const std::string token = local_identity::resolve_token();
    EXPECT_EQ(read_bytes(token_file()), token_text(token));
}

// ---------------------------------------------------------------------------
// The directory's checks

class UnsafeDirectoryMode : public TokenStore, public ::testing::WithParamInterface<mode_t> {};

TEST_P(UnsafeDirectoryMode, IsRefusedAndLeftAsItIs) {
    fs::create_directories(state_.parent_path());
    make_state(GetParam());
    use_state(state_);
    try {
        local_identity::obs_token();
        FAIL() << "expected a refusal";
    } catch (const TokenStoreError& error) {
        // The message is spelled out here, while other tests compare with the constant
        // UNSAFE_DIRECTORY. A changed wording fails in this place even if the constant changes
        // along with it.
        EXPECT_STREQ(error.what(), "本机配置目录权限不安全，请联系管理员。");
    }
    EXPECT_EQ(mode_of(state_), GetParam());
    EXPECT_FALSE(fs::exists(token_file()));
}

// Each mode keeps full owner access and adds at least one bit for group or others; a lone execute
// bit, as in 0710 or 0701, is enough for a refusal.
INSTANTIATE_TEST_SUITE_P(GroupOrOthers, UnsafeDirectoryMode,
                         ::testing::Values(0755, 0750, 0710, 0705, 0701, 0770, 0707, 0777), octal_name);

TEST_F(TokenStore, SymlinkedDirectoryIsRefused) {
    const fs::path real = root_ / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    const fs::path link = root_ / "link";
    fs::create_directory_symlink(real, link);

    // With a trailing slash the system resolves the link, and lstat would describe the real 0700
    // directory behind it. The second form passes only if the store still notices the link.
    for (const std::string& chosen : {link.string(), link.string() + "/"}) {
        SCOPED_TRACE(chosen);
        use_state(chosen);
        // The inner block checks the text and throws again, so that EXPECT_THROW can check the
        // type and also fail when nothing is thrown.
        EXPECT_THROW(
            {
                try {
                    local_identity::obs_token();
                } catch (const TokenStoreError& error) {
                    EXPECT_STREQ(error.what(), local_identity::UNSAFE_DIRECTORY);
                    throw;
                }
            },
            TokenStoreError);
    }
    EXPECT_TRUE(fs::is_empty(real));
}

// ---------------------------------------------------------------------------
// The file's checks

TEST_F(TokenStore, SymlinkedFileFailsWithTheSystemError) {
    fs::create_directories(state_.parent_path());
    make_state();
    const fs::path real = state_ / "real.json";
    // The target is a valid token file with mode 0600, which leaves the link itself as the reason
    // for the failure.
    write_bytes(real, token_text(GOOD));
    fs::create_symlink(real, token_file());
    use_state(state_);
    try {
        local_identity::obs_token();
        FAIL() << "expected a system error";
    } catch (const TokenStoreError&) {
        FAIL() << "expected the system's own error";
    } catch (const std::system_error& error) {
        // ELOOP is what an open with O_NOFOLLOW gives when the last part of the path is a link. A
        // TokenStoreError is caught ahead of this, so a refusal by the store cannot pass for it.
        EXPECT_EQ(error.code().value(), ELOOP);
    }
    EXPECT_EQ(read_bytes(real), token_text(GOOD));
}

TEST_F(TokenStore, DanglingSymlinkIsNotFollowedForCreation) {
    fs::create_directories(state_.parent_path());
    make_state();
    const fs::path target = state_ / "elsewhere.json";
    // A check that follows links would call this file missing, and a plain create would then make
    // the target. The target must stay absent and the link must stay in place.
    fs::create_symlink(target, token_file());
    use_state(state_);
    try {
        local_identity::obs_token();
        FAIL() << "expected a system error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ELOOP);
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(token_file()));
}

TEST_F(TokenStore, SizeLimitIs512Bytes) {
    fs::create_directories(state_.parent_path());
    make_state();
    use_state(state_);

    std::string content = token_text(GOOD);
    // 56 bytes of JSON and 456 trailing blanks make exactly 512, the largest size accepted; blanks
    // after the value are valid JSON.
    content.resize(512, ' ');
    write_bytes(token_file(), content);
    EXPECT_EQ(local_identity::obs_token(), GOOD);

    // write_bytes refuses an existing name, so the 512-byte file has to go before the one with
    // 513.
    fs::remove(token_file());
    content.push_back(' ');
    write_bytes(token_file(), content);
    try {
        local_identity::obs_token();
        FAIL() << "expected a refusal";
    } catch (const TokenStoreError& error) {
        EXPECT_STREQ(error.what(), "本机配置文件权限不安全，请联系管理员。");
    }
    EXPECT_EQ(read_bytes(token_file()), content);
}

TEST_F(TokenStore, SizeIsTestedBeforeTheContent) {
    fs::create_directories(state_.parent_path());
    make_state();
    use_state(state_);
    // This content is both too long and not JSON. The expected text is that for an unsafe file and
    // not that for damage, which shows which test comes first.
    write_bytes(token_file(), std::string(600, 'x'));
    EXPECT_THROW(
        {
            try {
                local_identity::obs_token();
            } catch (const TokenStoreError& error) {
                EXPECT_STREQ(error.what(), local_identity::UNSAFE_FILE);
                throw;
            }
        },
        TokenStoreError);
}

class FileMode : public TokenStore, public ::testing::WithParamInterface<mode_t> {};

TEST_P(FileMode, GroupOrOthersBitsAreRefused) {
    fs::create_directories(state_.parent_path());
    make_state();
    use_state(state_);
    // The content is valid, so the mode alone decides; write_bytes sets it exactly, past the mask.
    write_bytes(token_file(), token_text(GOOD), GetParam());
    try {
        local_identity::obs_token();
        FAIL() << "expected a refusal";
    } catch (const TokenStoreError& error) {
        EXPECT_STREQ(error.what(), local_identity::UNSAFE_FILE);
    }
    EXPECT_EQ(mode_of(token_file()), GetParam());
}

// The owner keeps read and write in each mode, and one bit for group or others is enough: 0610
// adds execute for the group, 0602 write for others.
INSTANTIATE_TEST_SUITE_P(GroupOrOthers, FileMode, ::testing::Values(0644, 0640, 0620, 0610, 0604, 0602, 0601, 0666), octal_name);

TEST_F(TokenStore, OwnerReadOnlyFileIsAccepted) {
    fs::create_directories(state_.parent_path());
    make_state();
    use_state(state_);
    // The rule concerns the bits of group and others, not an exact 0600: a file that its owner can
    // merely read still serves as the store.
    write_bytes(token_file(), token_text(GOOD), 0400);
    EXPECT_EQ(local_identity::obs_token(), GOOD);
}

TEST_F(TokenStore, NonRegularFilesAreRefused) {
    fs::create_directories(state_.parent_path());
    make_state();
    use_state(state_);

    ASSERT_EQ(::mkdir(token_file().c_str(), 0700), 0);
    EXPECT_THROW(local_identity::obs_token(), TokenStoreError);
    // The directory is empty, so remove can take it away and free the name for the FIFO.
    fs::remove(token_file());

    // A FIFO must neither hang the start nor be read.
    ASSERT_EQ(::mkfifo(token_file().c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, and none exists here. A store that
    // opened it in blocking mode would hang in this call instead of failing.
    try {
        local_identity::obs_token();
        FAIL() << "expected a refusal";
    } catch (const TokenStoreError& error) {
        EXPECT_STREQ(error.what(), local_identity::UNSAFE_FILE);
    }
}

TEST_F(TokenStore, OtherOwnerIsRefused) {
    // Root can open files whatever their owner and mode, so the refusals below come from the
    // store's own comparison and not from a permission error.
    if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
    fs::create_directories(state_.parent_path());
    make_state();
    use_state(state_);
    write_bytes(token_file(), token_text(GOOD));
    // It needs to differ from 0, the effective user at this point. No such account has to exist,
    // because chown takes plain numbers.
    constexpr uid_t other = 4242;

    ASSERT_EQ(::chown(token_file().c_str(), other, other), 0);
    try {
        local_identity::obs_token();
        FAIL() << "expected a refusal";
    } catch (const TokenStoreError& error) {
        EXPECT_STREQ(error.what(), local_identity::UNSAFE_FILE);
    }

    // The file goes back to root first, so that the directory's owner is the one remaining reason
    // to refuse.
    ASSERT_EQ(::chown(token_file().c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(state_.c_str(), other, other), 0);
    try {
        local_identity::obs_token();
        FAIL() << "expected a refusal";
    } catch (const TokenStoreError& error) {
        EXPECT_STREQ(error.what(), local_identity::UNSAFE_DIRECTORY);
    }
}

// ---------------------------------------------------------------------------
// The file's content

struct ContentCase {
    // Also serves as the test's name, so it must be unique in its suite and hold just letters,
    // digits and underscores.
    const char* name;
    std::string content;
};

// GoogleTest prints a failing case through this operator; without it the struct would appear as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const ContentCase& c) { return out << c.name; }

class DamagedContent : public TokenStore, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(DamagedContent, IsRefusedAndNeverRepaired) {
    fs::create_directories(state_.parent_path());
    make_state();
    use_state(state_);
    write_bytes(token_file(), GetParam().content);
    try {
        local_identity::obs_token();
        FAIL() << "expected a refusal";
    } catch (const TokenStoreError& error) {
        EXPECT_STREQ(error.what(), "本机 OBS 配置损坏，请联系管理员。");
    }
    // The bytes must be the same after the refusal: a damaged file is not replaced by one with a
    // new token.
    EXPECT_EQ(read_bytes(token_file()), GetParam().content);
}

// One character below the valid length. Adding a single wrong character gives 43 again, so such a
// case fails on the character and not on the length. It is built from GOOD and must stay below it,
// as these constants are initialized in order of definition.
const std::string SHORT = GOOD.substr(0, 42);

// The cases break the length, the alphabet, the JSON or the place of the token. "Slash" has 20 + 1
// + 22 = 43 characters, so its length is right. "InvalidUtf8" holds a good token and is refused
// for the bytes in another member.
INSTANTIATE_TEST_SUITE_P(
    Contents, DamagedContent,
    ::testing::Values(ContentCase{"Chars42", token_text(SHORT)},
                      ContentCase{"Chars44", token_text(GOOD + "A")},
                      ContentCase{"TrailingEquals", token_text(SHORT + "=")},
                      ContentCase{"Plus", token_text("+" + SHORT)},
                      ContentCase{"Slash", token_text(SHORT.substr(0, 20) + "/" + SHORT.substr(20))},
                      ContentCase{"Blank", token_text(SHORT + " ")},
                      ContentCase{"Empty", ""},
                      ContentCase{"CutShort", token_text(GOOD).substr(0, 30)},
                      ContentCase{"ByteOrderMark", "\xEF\xBB\xBF" + token_text(GOOD)},
                      ContentCase{"Array", "[\"" + GOOD + "\"]"},
                      ContentCase{"BareString", "\"" + GOOD + "\""},
                      ContentCase{"NoToken", "{\"tok\": \"" + GOOD + "\"}"},
                      ContentCase{"CapitalName", "{\"Token\": \"" + GOOD + "\"}"},
                      ContentCase{"Number", "{\"token\": 12345}"},
                      ContentCase{"Null", "{\"token\": null}"},
                      ContentCase{"Nested", "{\"token\": {\"token\": \"" + GOOD + "\"}}"},
                      ContentCase{"InvalidUtf8", "{\"token\": \"" + GOOD + "\", \"note\": \"\xFF\xFE\"}"},
                      ContentCase{"NotJson", "token=" + GOOD}),
    [](const ::testing::TestParamInfo<ContentCase>& info) { return std::string(info.param.name); });

class AcceptedContent : public TokenStore, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(AcceptedContent, YieldsTheTokenAndStaysUnchanged) {
    fs::create_directories(state_.parent_path());
    make_state();
    use_state(state_);
    write_bytes(token_file(), GetParam().content);
    EXPECT_EQ(local_identity::obs_token(), GOOD);
    // Other members and spacing survive, so reading does not rewrite the file into the form that
    // the store itself writes.
    EXPECT_EQ(read_bytes(token_file()), GetParam().content);
}

// The token is found by its name, whatever members stand before or after it, and blanks around or
// inside the object do not matter.
INSTANTIATE_TEST_SUITE_P(
    Contents, AcceptedContent,
    ::testing::Values(ContentCase{"AsWritten", token_text(GOOD)},
                      ContentCase{"FurtherMembers", "{\"port\": 8774, \"token\": \"" + GOOD + "\", \"x\": [1, {}]}"},
                      ContentCase{"BlanksAndLineBreaks", "\n  {\"token\":\"" + GOOD + "\"}\r\n"},
                      ContentCase{"NonAsciiMember", "{\"名字\": \"值\", \"token\": \"" + GOOD + "\"}"}),
    [](const ::testing::TestParamInfo<ContentCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Where the state directory lies

struct DirectoryCase {
    const char* name;
    // No value means that the variable is removed, "" that it is set but empty; the table has rows
    // for both.
    std::optional<std::string> state_dir;
    std::optional<std::string> xdg_state_home;
    std::string expected;        // "~" stands for $HOME
    std::string expected_macos;  // macOS keeps to its own folder whatever XDG_STATE_HOME says
};

std::ostream& operator<<(std::ostream& out, const DirectoryCase& c) { return out << c.name; }

// The rows for macOS and for the systems other than macOS and Windows.
class StateDirectory : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(StateDirectory, FollowsTheEnvironment) {
    const DirectoryCase& c = GetParam();
    // A fixed home makes the expected paths the same on every machine. The folder is not created
    // here, so the answer has to come from the variables alone.
    ScopedEnv home("HOME", "/home/someone");
    ScopedEnv state("LOCAL_TRANSLATOR_STATE_DIR", c.state_dir);
    ScopedEnv xdg("XDG_STATE_HOME", c.xdg_state_home);
#if defined(__APPLE__)
    std::string expected = c.expected_macos;
#else
    std::string expected = c.expected;
#endif
    // substr(1) keeps the slash: "~/.local/state/velquor" becomes
    // "/home/someone/.local/state/velquor". Paths without a leading "~", such as "/srv/state",
    // stay as they are.
    if (expected.starts_with("~")) expected = "/home/someone" + expected.substr(1);
    EXPECT_EQ(local_identity::state_directory(), fs::path(expected));
}

constexpr const char* MACOS_STATE = "~/Library/Application Support/Corvantis";

// The order of choice is LOCAL_TRANSLATOR_STATE_DIR, then "velquor" under XDG_STATE_HOME, then the
// default under HOME. An empty variable is passed over like a missing one, and a relative choice
// stays relative.
INSTANTIATE_TEST_SUITE_P(
    Table, StateDirectory,
    ::testing::Values(DirectoryCase{"Chosen", "/srv/state", "/xdg", "/srv/state", "/srv/state"},
                      DirectoryCase{"ChosenRelative", "rel/state", std::nullopt, "rel/state", "rel/state"},
                      DirectoryCase{"ChosenEmptyUsesXdg", "", "/xdg", "/xdg/velquor", MACOS_STATE},
                      DirectoryCase{"Xdg", std::nullopt, "/xdg", "/xdg/velquor", MACOS_STATE},
                      DirectoryCase{"XdgEmptyUsesHome", "", "", "~/.local/state/velquor", MACOS_STATE},
                      DirectoryCase{"NothingSet", std::nullopt, std::nullopt, "~/.local/state/velquor", MACOS_STATE}),
    [](const ::testing::TestParamInfo<DirectoryCase>& info) { return std::string(info.param.name); });

// The default folder under the home directory, and the first folder of it
// that the store creates with the system's default permissions.
#if defined(__APPLE__)
const fs::path DEFAULT_STATE = fs::path("Library") / "Application Support" / "Corvantis";
const fs::path DEFAULT_PARENT = "Library";
#else
const fs::path DEFAULT_STATE = fs::path(".local") / "state" / "velquor";
// Must remain the first part of DEFAULT_STATE, because the test below expects the store to create
// it with 0755.
const fs::path DEFAULT_PARENT = ".local";
#endif

TEST_F(TokenStore, EmptyVariablesFallBackToTheDefaultUnderHome) {
    // The temporary root plays the home directory, so the default path is really created but goes
    // away in TearDown. The session token is already removed by the fixture, which sends
    // resolve_token to the file.
    ScopedEnv home("HOME", root_.string());
    ScopedEnv state("LOCAL_TRANSLATOR_STATE_DIR", "");
    ScopedEnv xdg("XDG_STATE_HOME", "");
    const std::string token = local_identity::resolve_token();
    const fs::path directory = root_ / DEFAULT_STATE;
    EXPECT_EQ(read_bytes(directory / "obs-identity.json"), token_text(token));
    EXPECT_EQ(mode_of(directory), 0700);
    EXPECT_EQ(mode_of(root_ / DEFAULT_PARENT), 0755);
}

}  // namespace
