// The desktop control window: keeps the process alive, reminds the host to
// keep the computer muted, opens the control page on demand and quits.
// Below its buttons it keeps the way in visible: the control address (token
// hidden) with a copy button, the translation's state, a line when the
// browser did not open, and the emergency stop's hotkey (global on Windows).
#pragma once

#include <boost/json/object.hpp>

#include <wx/frame.h>

#include <atomic>
#include <memory>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class wxButton;
class wxDPIChangedEvent;
class wxKeyEvent;
class wxSizer;
class wxSizerItem;
class wxStaticText;

namespace start_local {

struct WindowParts {
    std::string address;                          // the control address, token included
    std::function<void()> open_page;              // opens it in the browser
    std::function<void()> quit;                   // the quit action's steps, before the window goes
    std::function<boost::json::object()> status;  // the engine's status snapshot
    std::function<void()> emergency_stop;         // what the hotkey does
};

class ControlWindow : public wxFrame {
public:
    explicit ControlWindow(WindowParts parts);

    // The browser did not take the address (main thread only).
    void browser_failed();
    // Whether the global emergency hotkey is registered (Windows).
    bool hotkey_registered() const { return hotkey_registered_; }

private:
    void on_open(wxCommandEvent& event);
    void on_copy(wxCommandEvent& event);
    void on_tick();
    void on_hotkey(wxKeyEvent& event);
    void register_hotkey();
    void show_state();
    void on_quit(wxCommandEvent& event);
    void on_close(wxCloseEvent& event);
    void on_dpi_changed(wxDPIChangedEvent& event);
    void quit_once();
    // Sizes the spaces, borders, buttons and the window itself from their
    // device-independent measures at the window's current DPI.
    void apply_layout();

    WindowParts parts_;
    bool quitting_ = false;
    bool hotkey_registered_ = false;
    wxStaticText* address_ = nullptr;
    wxButton* copy_ = nullptr;
    wxStaticText* state_ = nullptr;
    wxStaticText* browser_ = nullptr;
    wxStaticText* hotkey_ = nullptr;
    std::string state_text_;
    // The ticker thread's leave to go on; it stops when the window goes. (The
    // toolkit is built without timers for Windows.)
    std::shared_ptr<std::atomic<bool>> ticking_ = std::make_shared<std::atomic<bool>>(true);
    int copied_ticks_ = 0;  // ticks until the copy button reads its name again
    wxSizer* column_ = nullptr;  // the elements, top to bottom
    std::vector<std::pair<wxSizerItem*, int>> spacers_;  // item, height in DIPs
    std::vector<std::pair<wxSizerItem*, int>> borders_;  // item, border in DIPs
    std::vector<std::pair<wxButton*, int>> buttons_;  // button, width in characters
};

// From any thread: asks the window's event loop to run the quit action of
// the control window, as its quit button does (the user's interrupt).
void quit_from_any_thread();

// From any thread: the outcome of a browser launch; a failed one shows the
// browser line in the control window.
void browser_outcome_from_any_thread(bool opened);

}  // namespace start_local
