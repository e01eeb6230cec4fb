#include "start_local/control_window.hpp"

#include "platform/platform.hpp"
#include "start_local/window_texts.hpp"

#include <wx/app.h>
#include <wx/button.h>
#if wxUSE_CLIPBOARD
#include <wx/clipbrd.h>
#endif

#include <chrono>
#include <thread>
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
constexpr int TICK_MS = 500;       // how often the state line is read again
constexpr int TEXT_WIDTH = 410;    // where long lines wrap, in DIPs
constexpr int HOTKEY_ID = 0x5153;  // the emergency stop's hotkey, in this window's range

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
ControlWindow::ControlWindow(WindowParts parts)
    : wxFrame(nullptr, wxID_ANY, text(TITLE), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX)),
      parts_(std::move(parts)) {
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

    auto* heading = new wxStaticText(panel, wxID_ANY, text(TITLE));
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

    // The way in, whatever the browser did: the address, the state, the hotkey.
    space(12);
    auto* address_row = new wxBoxSizer(wxHORIZONTAL);
    address_row->Add(new wxStaticText(panel, wxID_ANY, text("控制页面：")), 0, wxALIGN_CENTER_VERTICAL);
    address_ = new wxStaticText(panel, wxID_ANY, text(hidden_address(parts_.address).c_str()));
    copy_ = new wxButton(panel, wxID_ANY, text("复制地址"));
    address_row->Add(address_, 0, wxALIGN_CENTER_VERTICAL);
    borders_.emplace_back(address_row->Add(copy_, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 6), 6);
    buttons_.emplace_back(copy_, 8);
    column->Add(address_row, 0, wxALIGN_CENTER_HORIZONTAL);
    space(8);
    state_ = new wxStaticText(panel, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
    wxFont state_font = state_->GetFont();
    state_->SetFont(state_font.Bold());
    column->Add(state_, 0, wxALIGN_CENTER_HORIZONTAL);
    space(4);
    browser_ = new wxStaticText(panel, wxID_ANY, text(BROWSER_FAILED), wxDefaultPosition, wxDefaultSize,
                                wxALIGN_CENTRE_HORIZONTAL);
    browser_->SetForegroundColour(wxColour(0xb4, 0x23, 0x18));
    browser_->Hide();
    column->Add(browser_, 0, wxALIGN_CENTER_HORIZONTAL);
    register_hotkey();
#ifdef __WXMSW__
    const bool global = true;
#else
    const bool global = false;
#endif
    hotkey_ = new wxStaticText(panel, wxID_ANY, text(hotkey_line(global, hotkey_registered_).c_str()));
    column->Add(hotkey_, 0, wxALIGN_CENTER_HORIZONTAL);
    space(10);

    panel->SetSizer(column);
    column_ = column;
    apply_layout();

    show_state();
    open_button->Bind(wxEVT_BUTTON, &ControlWindow::on_open, this);
    quit_button->Bind(wxEVT_BUTTON, &ControlWindow::on_quit, this);
    copy_->Bind(wxEVT_BUTTON, &ControlWindow::on_copy, this);
    std::thread([ticking = ticking_] {
        platform::name_this_thread("window-ticks");
        while (ticking->load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(TICK_MS));
            if (!ticking->load() || !wxTheApp) return;
            // Queuing an event is the one toolkit call that is safe off the main thread.
            wxTheApp->CallAfter([ticking] {
                if (!ticking->load()) return;
                for (wxWindow* window : wxTopLevelWindows) {
                    if (auto* control = dynamic_cast<ControlWindow*>(window); control && !control->IsBeingDeleted())
                        control->on_tick();
                }
            });
        }
    }).detach();
    Bind(wxEVT_CLOSE_WINDOW, &ControlWindow::on_close, this);
    Bind(wxEVT_DPI_CHANGED, &ControlWindow::on_dpi_changed, this);
}

void ControlWindow::apply_layout() {
    for (auto [item, dips] : spacers_) item->AssignSpacer(wxSize(0, FromDIP(dips)));
    for (auto [item, dips] : borders_) item->SetBorder(FromDIP(dips));
    // A button as wide as `chars` average characters of its (DPI-scaled) font.
    for (auto [b, chars] : buttons_) b->SetMinSize(wxSize(b->GetCharWidth() * chars + FromDIP(12), -1));
    for (wxStaticText* line : {state_, browser_}) {
        if (line) line->Wrap(FromDIP(TEXT_WIDTH));
    }

    // The fixed client size, never smaller than what the elements need (a
    // fallback font larger than the one the size was chosen for).
    wxSize client = FromDIP(wxSize(WIDTH, HEIGHT));
    client.IncTo(column_->GetMinSize());
    SetSizeHints(wxDefaultSize, wxDefaultSize);
    SetClientSize(client);
    const wxSize fixed = GetSize();
    SetSizeHints(fixed, fixed);
    Layout();
    // A new line of another length changes no window size on every system
    // (Windows): the column is laid out again whatever the size did.
    column_->Layout();
}

void ControlWindow::on_dpi_changed(wxDPIChangedEvent&) {
    // The toolkit has rescaled the fonts; the measures follow, and the event
    // is not skipped, so the toolkit leaves the window's size to this.
    apply_layout();
}

void ControlWindow::on_open(wxCommandEvent&) {
    parts_.open_page();
}

void ControlWindow::on_copy(wxCommandEvent&) {
    bool copied = platform::copy_text(parts_.address);
#if wxUSE_CLIPBOARD
    if (!copied && wxTheClipboard->Open()) {
        // The clipboard owns the data object it is given.
        copied = wxTheClipboard->SetData(new wxTextDataObject(text(parts_.address.c_str())));
        wxTheClipboard->Flush();  // the address stays on the clipboard after the program ends
        wxTheClipboard->Close();
    }
#endif
    copy_->SetLabel(text(copied ? COPIED : COPY_FAILED));
    copied_ticks_ = 3;
}

void ControlWindow::browser_failed() {
    if (browser_->IsShown()) return;
    browser_->Show();
    apply_layout();
}

void ControlWindow::on_tick() {
    if (copied_ticks_ > 0 && --copied_ticks_ == 0) copy_->SetLabel(text("复制地址"));
    show_state();
}

// The state line from a fresh snapshot; the window's size follows a line
// that wraps differently.
void ControlWindow::show_state() {
    if (!parts_.status) return;
    const boost::json::object snapshot = parts_.status();
    const std::string line = state_line(snapshot);
    if (line == state_text_) return;
    state_text_ = line;
    state_->SetLabel(text(line.c_str()));
    state_->SetForegroundColour(state_is_failure(snapshot) ? wxColour(0xb4, 0x23, 0x18) : GetForegroundColour());
    apply_layout();
}

// Windows: Ctrl+Alt+S stops the translation at once from any program (OBS
// in front included). The system refuses a hotkey that another program
// holds; the window then says so.
void ControlWindow::register_hotkey() {
#ifdef __WXMSW__
    hotkey_registered_ = RegisterHotKey(HOTKEY_ID, wxMOD_CONTROL | wxMOD_ALT, 'S');
    if (hotkey_registered_) Bind(wxEVT_HOTKEY, &ControlWindow::on_hotkey, this, HOTKEY_ID);
#endif
}

void ControlWindow::on_hotkey(wxKeyEvent&) {
    if (parts_.emergency_stop) parts_.emergency_stop();
    show_state();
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

void browser_outcome_from_any_thread(bool opened) {
    if (opened || !wxTheApp) return;
    wxTheApp->CallAfter([] {
        for (wxWindow* window : wxTopLevelWindows) {
            if (auto* control = dynamic_cast<ControlWindow*>(window); control && !control->IsBeingDeleted())
                control->browser_failed();
        }
    });
}

void ControlWindow::quit_once() {
    if (quitting_) return;
    quitting_ = true;
    ticking_->store(false);
#ifdef __WXMSW__
    if (hotkey_registered_) UnregisterHotKey(HOTKEY_ID);
#endif
    parts_.quit();
    Destroy();
}

}  // namespace start_local
