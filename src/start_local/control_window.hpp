// The desktop control window: keeps the process alive, reminds the host to
// keep the computer muted, opens the control page on demand and quits.
#pragma once

#include <wx/frame.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class wxButton;
class wxDPIChangedEvent;
class wxSizer;
class wxSizerItem;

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
    void on_dpi_changed(wxDPIChangedEvent& event);
    void quit_once();
    // Sizes the spaces, borders, buttons and the window itself from their
    // device-independent measures at the window's current DPI.
    void apply_layout();

    std::function<void()> open_page_;
    std::function<void()> quit_;
    bool quitting_ = false;
    wxSizer* column_ = nullptr;  // the elements, top to bottom
    std::vector<std::pair<wxSizerItem*, int>> spacers_;  // item, height in DIPs
    std::vector<std::pair<wxSizerItem*, int>> borders_;  // item, border in DIPs
    std::vector<std::pair<wxButton*, int>> buttons_;  // button, width in characters
};

// From any thread: asks the window's event loop to run the quit action of
// the control window, as its quit button does (the user's interrupt).
void quit_from_any_thread();

}  // namespace start_local
