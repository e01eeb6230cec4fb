// The desktop entry's application object: every way the toolkit or the
// system ends the application runs the quit action.
#include "start_local/desktop_app.hpp"
#include "start_local/desktop_modes.hpp"

#include <gtest/gtest.h>
#include <wx/event.h>

#include <functional>
#include <memory>

namespace {

struct WayToQuit {
    const char* name;
    std::function<void(start_local::DesktopApp&)> quit;
};

void PrintTo(const WayToQuit& c, std::ostream* out) { *out << c.name; }

class DesktopAppQuits : public ::testing::TestWithParam<WayToQuit> {};

TEST_P(DesktopAppQuits, RunsTheQuitActionOnce) {
    // Events reach the application object without a window system.
    auto app = std::make_unique<start_local::DesktopApp>();
    int runs = 0;
    start_local::QuitOnce quit([&runs] { ++runs; });
    app->set_quit([&quit] { quit.run(); });
    GetParam().quit(*app);
    EXPECT_EQ(runs, 1);
    // A second way after the first changes nothing.
    app->OnExit();
    EXPECT_EQ(runs, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, DesktopAppQuits,
    ::testing::Values(
        WayToQuit{"end_session",
                  [](start_local::DesktopApp& app) {
                      wxCloseEvent query(wxEVT_QUERY_END_SESSION);
                      query.SetCanVeto(true);
                      app.ProcessEvent(query);
                      EXPECT_FALSE(query.GetVeto());
                      wxCloseEvent end(wxEVT_END_SESSION);
                      end.SetCanVeto(false);
                      app.ProcessEvent(end);
                  }},
        WayToQuit{"menu_quit",
                  [](start_local::DesktopApp& app) {
                      wxCommandEvent quit(wxEVT_MENU, wxID_EXIT);
                      app.ProcessEvent(quit);
                  }},
        WayToQuit{"loop_end", [](start_local::DesktopApp& app) { app.OnExit(); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
