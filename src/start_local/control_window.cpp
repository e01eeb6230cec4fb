#include "start_local/control_window.hpp"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/font.h>
#include <wx/iconbndl.h>
#include <wx/settings.h>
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

}  // namespace

// Every measure below is in device-independent pixels (1/96 inch): with the
// per-monitor DPI awareness of the Windows manifest the toolkit works in
// physical pixels there, so apply_layout() scales them for the window's DPI
// (150 % turns the 440 by 195 window into 660 by 293) and again when the
// window moves to a screen of another DPI. Fonts follow the DPI by
// themselves. Elsewhere FromDIP() leaves the measures as they are.
ControlWindow::ControlWindow(std::function<void()> open_page, std::function<void()> quit)
    : wxFrame(nullptr, wxID_ANY, text(TITLE), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX)),
      open_page_(std::move(open_page)),
      quit_(std::move(quit)) {
#ifdef __WXMSW__
    // The program's icon from its resources, at the sizes the title bar and
    // the taskbar ask for at this window's DPI.
    wxIconBundle icons;
    for (wxSystemMetric metric : {wxSYS_SMALLICON_X, wxSYS_ICON_X}) {
        const int size = wxSystemSettings::GetMetric(metric, this);
        icons.AddIcon(wxIcon(wxT("appicon"), wxBITMAP_TYPE_ICO_RESOURCE, size, size));
    }
    SetIcons(icons);
#endif
    // wx owns its child widgets: they are created with a parent and freed with it.
    auto* panel = new wxPanel(this);
    auto* column = new wxBoxSizer(wxVERTICAL);
    const auto space = [&](int dips) { spacers_.emplace_back(column->AddSpacer(dips), dips); };

    auto* heading = new wxStaticText(panel, wxID_ANY, text("Orvessa英文翻译"));
    wxFont heading_font(wxFontInfo(18).Bold().FaceName("Arial"));
    if (!heading_font.IsOk()) heading_font = wxFont(wxFontInfo(18).Bold());
    heading->SetFont(heading_font);
    space(18);
    column->Add(heading, 0, wxALIGN_CENTER_HORIZONTAL);
    space(8);

    column->Add(new wxStaticText(panel, wxID_ANY, text("请保持此窗口开启，翻译设置将在浏览器中打开。")), 0,
                wxALIGN_CENTER_HORIZONTAL);
    space(5);
    column->Add(new wxStaticText(panel, wxID_ANY, text("直播时电脑声音保持静音，英文会送到 OBS。")), 0,
                wxALIGN_CENTER_HORIZONTAL);
    space(8);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* open_button = new wxButton(panel, wxID_ANY, text("打开翻译页面"));
    auto* quit_button = new wxButton(panel, wxID_ANY, text("退出"));
    buttons_ = {{open_button, 16}, {quit_button, 12}};
    borders_.emplace_back(row->Add(open_button, 0, wxLEFT | wxRIGHT, 6), 6);
    borders_.emplace_back(row->Add(quit_button, 0, wxLEFT | wxRIGHT, 6), 6);
    column->Add(row, 0, wxALIGN_CENTER_HORIZONTAL);

    panel->SetSizer(column);
    column_ = column;
    apply_layout();

    open_button->Bind(wxEVT_BUTTON, &ControlWindow::on_open, this);
    quit_button->Bind(wxEVT_BUTTON, &ControlWindow::on_quit, this);
    Bind(wxEVT_CLOSE_WINDOW, &ControlWindow::on_close, this);
    Bind(wxEVT_DPI_CHANGED, &ControlWindow::on_dpi_changed, this);
}

void ControlWindow::apply_layout() {
    for (auto [item, dips] : spacers_) item->AssignSpacer(wxSize(0, FromDIP(dips)));
    for (auto [item, dips] : borders_) item->SetBorder(FromDIP(dips));
    // A button as wide as `chars` average characters of its (DPI-scaled) font.
    for (auto [b, chars] : buttons_) b->SetMinSize(wxSize(b->GetCharWidth() * chars + FromDIP(12), -1));

    // The fixed client size, never smaller than what the elements need (a
    // fallback font larger than the one the size was chosen for).
    wxSize client = FromDIP(wxSize(WIDTH, HEIGHT));
    client.IncTo(column_->GetMinSize());
    SetSizeHints(wxDefaultSize, wxDefaultSize);
    SetClientSize(client);
    const wxSize fixed = GetSize();
    SetSizeHints(fixed, fixed);
    Layout();
}

void ControlWindow::on_dpi_changed(wxDPIChangedEvent&) {
    // The toolkit has rescaled the fonts; the measures follow, and the event
    // is not skipped, so the toolkit leaves the window's size to this.
    apply_layout();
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
