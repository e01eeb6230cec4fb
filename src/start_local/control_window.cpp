#include "start_local/control_window.hpp"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/font.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace start_local {
namespace {

constexpr const char* TITLE = "Orvessa翻译";
constexpr int WIDTH = 440;
constexpr int HEIGHT = 195;

wxString text(const char* utf8) {
    return wxString::FromUTF8(utf8);
}

// A button as wide as `chars` average characters of its font.
wxButton* button(wxWindow* parent, const char* label, int chars) {
    auto* b = new wxButton(parent, wxID_ANY, text(label));
    const int width = b->GetCharWidth() * chars + 12;
    b->SetMinSize(wxSize(width, -1));
    return b;
}

}  // namespace

ControlWindow::ControlWindow(std::function<void()> open_page, std::function<void()> quit)
    : wxFrame(nullptr, wxID_ANY, text(TITLE), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX)),
      open_page_(std::move(open_page)),
      quit_(std::move(quit)) {
    // wx owns its child widgets: they are created with a parent and freed with it.
    auto* panel = new wxPanel(this);
    auto* column = new wxBoxSizer(wxVERTICAL);

    auto* heading = new wxStaticText(panel, wxID_ANY, text("Orvessa英文翻译"));
    wxFont heading_font(wxFontInfo(18).Bold().FaceName("Arial"));
    if (!heading_font.IsOk()) heading_font = wxFont(wxFontInfo(18).Bold());
    heading->SetFont(heading_font);
    column->AddSpacer(18);
    column->Add(heading, 0, wxALIGN_CENTER_HORIZONTAL);
    column->AddSpacer(8);

    column->Add(new wxStaticText(panel, wxID_ANY, text("请保持此窗口开启，翻译设置将在浏览器中打开。")), 0,
                wxALIGN_CENTER_HORIZONTAL);
    column->AddSpacer(5);
    column->Add(new wxStaticText(panel, wxID_ANY, text("直播时电脑声音保持静音，英文会送到 OBS。")), 0,
                wxALIGN_CENTER_HORIZONTAL);
    column->AddSpacer(8);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* open_button = button(panel, "打开翻译页面", 16);
    auto* quit_button = button(panel, "退出", 12);
    row->Add(open_button, 0, wxLEFT | wxRIGHT, 6);
    row->Add(quit_button, 0, wxLEFT | wxRIGHT, 6);
    column->Add(row, 0, wxALIGN_CENTER_HORIZONTAL);

    panel->SetSizer(column);
    SetClientSize(WIDTH, HEIGHT);
    const wxSize fixed = GetSize();
    SetSizeHints(fixed, fixed);

    open_button->Bind(wxEVT_BUTTON, &ControlWindow::on_open, this);
    quit_button->Bind(wxEVT_BUTTON, &ControlWindow::on_quit, this);
    Bind(wxEVT_CLOSE_WINDOW, &ControlWindow::on_close, this);
}

void ControlWindow::on_open(wxCommandEvent&) {
    open_page_();
}

void ControlWindow::on_quit(wxCommandEvent&) {
    quit_once();
}

void ControlWindow::on_close(wxCloseEvent&) {
    // The close box does exactly what the quit button does.
    quit_once();
}

void quit_from_any_thread() {
    // Queuing an event is the one toolkit call that is safe off the main thread.
    wxTheApp->CallAfter([] {
        for (wxWindow* window : wxTopLevelWindows) {
            if (auto* control = dynamic_cast<ControlWindow*>(window); control && !control->IsBeingDeleted())
                control->Close();
        }
    });
}

void ControlWindow::quit_once() {
    if (quitting_) return;
    quitting_ = true;
    quit_();
    Destroy();
}

}  // namespace start_local
