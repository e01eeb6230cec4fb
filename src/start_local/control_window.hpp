// The desktop control window: keeps the process alive, reminds the host to
// keep the computer muted, opens the control page on demand and quits.
#pragma once

#include <wx/frame.h>

#include <functional>
#include <string>

namespace start_local {

class ControlWindow : public wxFrame {
public:
    // `open_page` opens the control address; `quit` runs the quit action's
    // steps before the window is destroyed.
    ControlWindow(std::function<void()> open_page, std::function<void()> quit);

private:
    void on_open(wxCommandEvent& event);
    void on_quit(wxCommandEvent& event);
    void on_close(wxCloseEvent& event);
    void quit_once();

    std::function<void()> open_page_;
    std::function<void()> quit_;
    bool quitting_ = false;
};

// From any thread: asks the window's event loop to run the quit action of
// the control window, as its quit button does (the user's interrupt).
void quit_from_any_thread();

}  // namespace start_local
