// The platform room's console manners on Windows: the console's code pages
// switched to UTF-8 and put back, and the system's error texts in UTF-8,
// both the room's own and those Boost gives Asio's errors.
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>

#include <windows.h>

#include <string>
#include <system_error>

namespace {

TEST(Utf8Console, SwitchesBothCodePagesAndPutsThemBack) {
    if (::GetConsoleOutputCP() == 0 && !::AllocConsole()) GTEST_SKIP() << "no console to be had";
    ASSERT_TRUE(::SetConsoleOutputCP(936));
    ASSERT_TRUE(::SetConsoleCP(850));
    {
        platform::Utf8Console console;
        EXPECT_EQ(::GetConsoleOutputCP(), UINT{CP_UTF8});
        EXPECT_EQ(::GetConsoleCP(), UINT{CP_UTF8});
        console.restore();
        EXPECT_EQ(::GetConsoleOutputCP(), 936u);
        ::SetConsoleOutputCP(CP_UTF8);  // restored once: the destructor leaves it alone
    }
    EXPECT_EQ(::GetConsoleOutputCP(), UINT{CP_UTF8});
    EXPECT_EQ(::GetConsoleCP(), 850u);
    platform::Utf8Console second;
}

// The texts come from the wide API in both categories, so they agree
// whatever the ANSI code page is (Boost leaves out the closing full stop).
TEST(SystemErrorCategory, GivesTheWideApisTextAsUtf8LikeBoost) {
    for (const int error : {int{ERROR_ACCESS_DENIED}, int{ERROR_FILE_NOT_FOUND}, int{WSAECONNREFUSED}}) {
        const std::error_code code(error, platform::system_error_category());
        const std::string text = code.message();
        ASSERT_FALSE(text.empty()) << error;
        EXPECT_NE(text.back(), '\n') << error;
        const std::string without_stop = text.back() == '.' ? text.substr(0, text.size() - 1) : text;
        EXPECT_EQ(boost::system::error_code(error, boost::system::system_category()).message(), without_stop)
            << error;
    }
    EXPECT_EQ(std::error_code(ERROR_ACCESS_DENIED, platform::system_error_category()), std::errc::permission_denied);
}

}  // namespace
