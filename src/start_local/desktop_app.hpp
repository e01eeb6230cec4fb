// The window toolkit's application object of the desktop entry: every way
// the toolkit or the system ends the application (the application menu's
// Quit, the end of the user's session, the end of the event loop) runs the
// quit action before the process goes.
#pragma once

#include <wx/app.h>

#include <functional>

namespace start_local {

class DesktopApp : public wxApp {
public:
    DesktopApp();

    bool OnInit() override { return true; }
    int OnExit() override;

    // What quitting runs; set once the server and the window exist. Until
    // then the ways to quit only end the event loop.
    void set_quit(std::function<void()> quit) { quit_ = std::move(quit); }

private:
    void quit();
    void on_query_end_session(wxCloseEvent& event);
    void on_end_session(wxCloseEvent& event);
    void on_exit_command(wxCommandEvent& event);

    std::function<void()> quit_;
};

}  // namespace start_local
