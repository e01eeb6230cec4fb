// The token store on Windows: the state directory is "Corvantis" under
// LOCALAPPDATA, reached through the wide file API, so a user folder whose
// name has Chinese characters works; without LOCALAPPDATA start-up fails.
// A state directory that is a junction or a symbolic link is refused, and
// the token file is created with an access list for the current user alone.
//
// What Wine 8 cannot show: it makes no junctions (FSCTL_SET_REPARSE_POINT
// answers ERROR_NOT_SUPPORTED) and CreateSymbolicLinkW makes nothing, so a
// symbolic link is made as a Unix one, which Wine reports as a reparse
// point; and it keeps no access list on a file but derives one from the
// Unix mode bits (SYSTEM and the owner, plus Everyone when others may
// read). Under Wine the junction case is skipped, and the token file's list
// is checked for what the mode bits can carry; the descriptor handed to the
// creation is checked in full.
#include "local_identity/local_identity.hpp"
#include "platform/windows_security.hpp"
#include "time_scale.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using local_identity::TokenStoreError;

namespace {

std::string utf8(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};

// One entry of an access list, as GetExplicitEntriesFromAclW tells it.
struct Entry {
    std::string sid;  // string form, "S-1-5-..."
    ACCESS_MODE mode;
    DWORD permissions;
    DWORD inheritance;
};

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "?";
    std::unique_ptr<void, LocalFreer> owned(text);
    return std::string(text, text + wcslen(text));
}

std::vector<Entry> entries_of(PACL acl) {
    std::vector<Entry> entries;
    ULONG count = 0;
    PEXPLICIT_ACCESS_W list = nullptr;
    EXPECT_EQ(GetExplicitEntriesFromAclW(acl, &count, &list), DWORD{ERROR_SUCCESS});
    std::unique_ptr<void, LocalFreer> owned(list);
    for (ULONG i = 0; i < count; ++i) {
        EXPECT_EQ(list[i].Trustee.TrusteeForm, TRUSTEE_IS_SID);
        entries.push_back(Entry{sid_text(reinterpret_cast<PSID>(list[i].Trustee.ptstrName)), list[i].grfAccessMode,
                                list[i].grfAccessPermissions, list[i].grfInheritance});
    }
    return entries;
}

// The current user's SID, read from the process token here and not through
// the code under test.
std::string current_user() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "no token";
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    const BOOL read = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    return read ? sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) : "unreadable";
}

// A file's owner, access list and whether the list is protected, read
// through a handle of its own.
struct FileSecurity {
    std::string owner;
    bool is_protected = false;
    std::vector<Entry> entries;
};

FileSecurity security_of(const fs::path& file) {
    FileSecurity result;
    const HANDLE handle = CreateFileW(file.c_str(), READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
    if (handle == INVALID_HANDLE_VALUE) return result;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        &owner, nullptr, &dacl, nullptr, &descriptor);
    CloseHandle(handle);
    EXPECT_EQ(error, DWORD{ERROR_SUCCESS});
    if (error != ERROR_SUCCESS) return result;
    std::unique_ptr<void, LocalFreer> owned(descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    result.owner = owner ? sid_text(owner) : "";
    result.is_protected = (control & SE_DACL_PROTECTED) != 0;
    if (dacl != nullptr) result.entries = entries_of(dacl);
    return result;
}

constexpr const char* LOCAL_SYSTEM = "S-1-5-18";
constexpr const char* EVERYONE = "S-1-1-0";

// A junction (mount point) at `link`, leading to `target`. False where the
// file system cannot make one; `why` says what it answered.
bool make_junction(const fs::path& link, const fs::path& target, std::string& why) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) {
        why = "CreateDirectoryW " + std::to_string(GetLastError());
        return false;
    }
    const HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        why = "open " + std::to_string(GetLastError());
        return false;
    }
    // The mount-point reparse data: tag, data length, reserved, then the
    // offsets and lengths (bytes) of the substitute name ("\??\" and the
    // absolute target) and the print name, then both names, each ended by a
    // zero.
    const std::wstring substitute = L"\\??\\" + fs::absolute(target).native();
    const std::wstring print = fs::absolute(target).native();
    const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<unsigned char> data(8 + 8 + names);
    const auto put16 = [&](std::size_t at, std::size_t value) {
        const auto v = static_cast<USHORT>(value);
        std::memcpy(&data[at], &v, sizeof v);
    };
    const ULONG tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(&data[0], &tag, sizeof tag);
    put16(4, data.size() - 8);
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    std::memcpy(&data[16], substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(&data[16 + (substitute.size() + 1) * sizeof(wchar_t)], print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    const BOOL made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()),
                                      nullptr, 0, &returned, nullptr);
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!made) {
        why = "FSCTL_SET_REPARSE_POINT answered " + std::to_string(error);
        RemoveDirectoryW(link.c_str());
    }
    return made;
}

bool is_reparse_point(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Waits until `done` holds or the (scaled) limit has passed; `done` at the end.
template <class Condition>
bool wait_for(Condition done) {
    const auto limit = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(10));
    while (!done() && std::chrono::steady_clock::now() < limit) Sleep(20);
    return done();
}

// Starts a Unix program under Wine (Wine starts it by its Z: path). Wine's
// handle of a Unix program tells neither its end nor its status: the caller
// waits for what it does.
void run_unix(const std::wstring& command) {
    std::wstring line = command;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return;
    WaitForSingleObject(process.hProcess, 20000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

// A path as Wine's Unix side names it; empty outside Wine.
std::wstring unix_path(const fs::path& path) {
    using UnixName = char* CDECL(LPCWSTR);
    const auto unix_name = reinterpret_cast<UnixName*>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unix_name == nullptr) return {};
    // The folder's name, so that a final link is named and not followed.
    char* folder = unix_name(fs::absolute(path).parent_path().c_str());
    const std::string text = folder ? folder : "";
    HeapFree(GetProcessHeap(), 0, folder);
    if (text.empty()) return {};
    return std::wstring(text.begin(), text.end()) + L"/" + path.filename().native();
}

// A symbolic link to a directory: CreateSymbolicLinkW where the system
// makes one (Windows in developer mode or with the privilege), otherwise,
// under Wine, a Unix link.
bool make_directory_symlink(const fs::path& link, const fs::path& target, std::string& why) {
    const DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (CreateSymbolicLinkW(link.c_str(), fs::absolute(target).c_str(), flags) && is_reparse_point(link)) return true;
    why = "CreateSymbolicLinkW answered " + std::to_string(GetLastError());
    if (!under_wine()) return false;
    run_unix(L"Z:\\usr\\bin\\ln -s \"" + unix_path(target) + L"\" \"" + unix_path(link) + L"\"");
    if (wait_for([&] { return is_reparse_point(link); })) return true;
    why += "; no Unix link either";
    return false;
}

// Removes a junction or a directory link, never what it leads to. Wine
// follows the link in RemoveDirectoryW and the standard library's
// remove_all (which then empties the target and never ends), so there the
// Unix link goes through rm.
void remove_link(const fs::path& link) {
    if (GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    if (under_wine()) {
        run_unix(L"Z:\\usr\\bin\\rm -f \"" + unix_path(link) + L"\"");
        wait_for([&] { return GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES; });
    } else {
        RemoveDirectoryW(link.c_str());
    }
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
        unsetenv("LOCAL_TRANSLATOR_STATE_DIR");
        for (const fs::path& link : links_) remove_link(link);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path root_;
    fs::path local_;
    std::vector<fs::path> links_;  // removed before the rest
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

// The state directory named by LOCAL_TRANSLATOR_STATE_DIR is `link`, which
// leads to a proper directory: refused with the directory text, and nothing
// is created behind it.
void expect_link_refused(const fs::path& link, const fs::path& target) {
    setenv("LOCAL_TRANSLATOR_STATE_DIR", utf8(link).c_str(), 1);
    try {
        local_identity::obs_token();
        ADD_FAILURE() << "a state directory that is a link was accepted";
    } catch (const TokenStoreError& error) {
        EXPECT_STREQ(error.what(), local_identity::UNSAFE_DIRECTORY);
    }
    unsetenv("LOCAL_TRANSLATOR_STATE_DIR");
    EXPECT_FALSE(fs::exists(target / local_identity::TOKEN_FILE_NAME));
}

TEST_F(WindowsTokenStore, AStateDirectoryThatIsAJunctionIsRefused) {
    const fs::path target = root_ / "real";
    fs::create_directories(target);
    std::string why;
    links_.push_back(root_ / "junction");
    if (!make_junction(root_ / "junction", target, why)) GTEST_SKIP() << "no junction here: " << why;
    ASSERT_TRUE(fs::is_directory(root_ / "junction"));  // it leads to a directory
    expect_link_refused(root_ / "junction", target);
}

TEST_F(WindowsTokenStore, AStateDirectoryThatIsASymbolicLinkIsRefused) {
    const fs::path target = root_ / "real";
    fs::create_directories(target);
    std::string why;
    links_.push_back(root_ / "symlink");
    if (!make_directory_symlink(root_ / "symlink", target, why)) GTEST_SKIP() << "no symbolic link here: " << why;
    ASSERT_TRUE(fs::is_directory(root_ / "symlink"));
    expect_link_refused(root_ / "symlink", target);
    // The same directory under its own name is fine.
    setenv("LOCAL_TRANSLATOR_STATE_DIR", utf8(target).c_str(), 1);
    EXPECT_TRUE(local_identity::valid_local_token(local_identity::obs_token()));
}

TEST_F(WindowsTokenStore, TheTokenFileLetsOnlyTheCurrentUserIn) {
    local_identity::obs_token();
    const fs::path folder = local_ / "Corvantis";
    const FileSecurity token_file = security_of(folder / local_identity::TOKEN_FILE_NAME);
    const std::string user = current_user();
    ASSERT_FALSE(token_file.entries.empty());
    if (!under_wine()) {
        EXPECT_EQ(token_file.owner, user);
        EXPECT_TRUE(token_file.is_protected);
        ASSERT_EQ(token_file.entries.size(), 1u);
        EXPECT_EQ(token_file.entries[0].sid, user);
        EXPECT_EQ(token_file.entries[0].mode, GRANT_ACCESS);
        EXPECT_EQ(token_file.entries[0].permissions, DWORD{FILE_ALL_ACCESS});
        EXPECT_EQ(token_file.entries[0].inheritance, DWORD{NO_INHERITANCE});
        return;
    }
    // Wine: the list comes from the mode bits, so SYSTEM stands beside the
    // user, and nobody else may be in it. A file made without a descriptor
    // beside it shows that the list does tell others' access.
    bool user_granted = false;
    for (const Entry& entry : token_file.entries) {
        EXPECT_TRUE(entry.sid == user || entry.sid == LOCAL_SYSTEM) << entry.sid;
        user_granted = user_granted || (entry.sid == user && entry.mode == GRANT_ACCESS);
    }
    EXPECT_TRUE(user_granted);
    std::ofstream(folder / "plain.json") << "{}";
    bool everyone_reads_plain = false;
    for (const Entry& entry : security_of(folder / "plain.json").entries)
        everyone_reads_plain = everyone_reads_plain || entry.sid == EVERYONE;
    EXPECT_TRUE(everyone_reads_plain) << "Wine's list no longer shows others' access";
}

// What the token file is created with, read back from the descriptor itself.
TEST(OwnerOnlySecurity, OwnsAndGrantsForTheCurrentUserAloneAndInheritsNothing) {
    platform::OwnerOnlySecurity security;
    const SECURITY_ATTRIBUTES* attributes = security.attributes();
    ASSERT_EQ(attributes->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_FALSE(attributes->bInheritHandle);
    const PSECURITY_DESCRIPTOR descriptor = attributes->lpSecurityDescriptor;
    ASSERT_TRUE(IsValidSecurityDescriptor(descriptor));

    const std::string user = current_user();
    PSID owner = nullptr;
    BOOL owner_defaulted = TRUE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor, &owner, &owner_defaulted));
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(sid_text(owner), user);
    EXPECT_EQ(sid_text(security.user()), user);

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0);

    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(dacl, nullptr);  // a null list would let everyone in
    EXPECT_EQ(dacl->AceCount, 1);
    const auto entries = entries_of(dacl);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].sid, user);
    EXPECT_EQ(entries[0].mode, GRANT_ACCESS);
    EXPECT_EQ(entries[0].permissions, DWORD{FILE_ALL_ACCESS});
    EXPECT_EQ(entries[0].inheritance, DWORD{NO_INHERITANCE});
}

// An existing token file that others may read is no reason to refuse on
// Windows: files that users make or copy take their folder's list.
TEST_F(WindowsTokenStore, AnExistingTokenFileThatEveryoneMayReadIsAccepted) {
    const fs::path folder = local_ / "Corvantis";
    fs::create_directories(folder);
    const std::string token(local_identity::TOKEN_LENGTH, 'a');
    const std::string list = "D:P(A;;FA;;;" + current_user() + ")(A;;FR;;;WD)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(list.c_str(), SDDL_REVISION_1, &descriptor,
                                                                      nullptr));
    std::unique_ptr<void, LocalFreer> owned(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const fs::path file = folder / local_identity::TOKEN_FILE_NAME;
    const HANDLE handle =
        CreateFileW(file.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    const std::string content = "{\"token\": \"" + token + "\"}";
    DWORD written = 0;
    WriteFile(handle, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(handle);
    bool everyone = false;
    for (const Entry& entry : security_of(file).entries) everyone = everyone || entry.sid == EVERYONE;
    ASSERT_TRUE(everyone);
    EXPECT_EQ(local_identity::obs_token(), token);
}

TEST_F(WindowsTokenStore, WithoutLocalAppDataTheStartFails) {
    unsetenv("LOCALAPPDATA");
    EXPECT_THROW(local_identity::state_directory(), std::runtime_error);
    EXPECT_THROW(local_identity::obs_token(), std::runtime_error);
    EXPECT_FALSE(fs::exists(local_ / "Corvantis"));
}

}  // namespace
