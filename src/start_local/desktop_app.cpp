#include "start_local/desktop_app.hpp"

#include <wx/toplevel.h>

namespace start_local {

DesktopApp::DesktopApp() {
    Bind(wxEVT_QUERY_END_SESSION, &DesktopApp::on_query_end_session, this);
    Bind(wxEVT_END_SESSION, &DesktopApp::on_end_session, this);
    Bind(wxEVT_MENU, &DesktopApp::on_exit_command, this, wxID_EXIT);
}

void DesktopApp::quit() {
    if (quit_) quit_();
}

int DesktopApp::OnExit() {
    quit();
    return wxApp::OnExit();
}

void DesktopApp::on_query_end_session(wxCloseEvent& event) {
    // Never holds the session up: quitting needs no confirmation.
    event.Skip();
}

void DesktopApp::on_end_session(wxCloseEvent& event) {
    // The system may end the process as soon as this returns (Windows after
    // WM_ENDSESSION, macOS after its will-terminate notice): the quit action
    // runs now, not from the event loop.
    quit();
    event.Skip();
}

void DesktopApp::on_exit_command(wxCommandEvent&) {
    // The application menu's Quit (Cmd-Q on macOS).
    quit();
    for (wxWindow* window : wxTopLevelWindows) {
        if (!window->IsBeingDeleted()) window->Destroy();
    }
    ExitMainLoop();
}

}  // namespace start_local
