// The desktop entry: the program the user starts. It picks one of three
// modes from the environment: the network self-test, the headless mode, or
// the normal mode with the control window. Failures after start-up are
// announced by an error dialog where one can be shown, then reported on
// standard error with a failure status. Start-up failures and the port
// refusal go to standard error; on Windows, where this program has no
// console, they also show in a message box (except in the headless mode,
// which shows nothing). A second start in the normal mode, while this
// program already serves the port for the same user, opens the running
// one's control page and ends with status 0.
#include "platform/platform.hpp"
#include "quilmar/server/entry_support.hpp"
#include "quilmar/server/process.hpp"
#include "start_local/control_window.hpp"
#include "start_local/desktop_app.hpp"
#include "start_local/desktop_modes.hpp"
#include "start_local/running_instance.hpp"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/msgdlg.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr const char* TITLE = "Orvessa翻译";
constexpr const char* FAILED_TO_START = "应用启动失败，请检查电脑权限及音频设备。";
constexpr const char* PORT_REFUSAL = "本机服务无法启动，请关闭其他占用网络端口的程序后重试。";
constexpr const char* ADDRESS_NOTICE = "本机服务已启动。若浏览器未自动打开，请复制以下地址；不要分享此地址：";
// Exit statuses: 0 and 1 are the self-test's verdict, 1 also the port
// refusal; every other failure ends with FAILURE.
constexpr int PORT_REFUSED = 1;
constexpr int FAILURE = 2;

// Brings the window toolkit up once; false where no window system answers.
bool toolkit_ready(int& argc, char** argv) {
    static const bool ready = [&] {
        wxApp::SetInstance(new start_local::DesktopApp());  // wx takes ownership of its app object
        return wxEntryStart(argc, argv) && wxTheApp->CallOnInit();
    }();
    return ready;
}

// The headless mode: no self-test asked for, and the headless flag.
bool headless_mode() {
    return !quilmar::env_value("LOCAL_TRANSLATOR_NETWORK_SELF_TEST") &&
           quilmar::env_flag("LOCAL_TRANSLATOR_HEADLESS_TEST");
}

// A failure that ends the process, beyond standard error: a message box on
// Windows, where nobody sees this program's standard error (nothing
// elsewhere). The headless mode shows nothing.
void announce_failure(const std::string& text) {
    if (!headless_mode()) platform::show_failure(TITLE, text);
}

[[noreturn]] void end_process(int status, const quilmar::Process* process) {
    // Not inside PortAudio's probing, which can hold JACK's lock that every
    // process of the user shares (see start_up): it ends first.
    if (process) process->audio.settle();
    std::fflush(nullptr);
    // Daemon threads (connections, translation) end with the process;
    // std::_Exit runs no exit handlers, and every system's library has it.
    std::_Exit(status);
}

// Normal mode: the accept loop on "local-control", the window on this thread.
// The user's interrupt quits as the quit button does.
int run_window(int& argc, char** argv, quilmar::Process& process, quilmar::server::LocalServer& server,
               platform::InterruptWatcher& interrupts) {
    std::thread([&server] {
        platform::name_this_thread("local-control");
        server.serve_forever();
    }).detach();
    try {
        const std::string address = quilmar::control_address(server.port(), process.TOKEN);
        if (!toolkit_ready(argc, argv)) throw std::runtime_error("the window system is not available");
        // Every way to quit runs the same quit action, once.
        auto quit = std::make_shared<start_local::QuitOnce>(
            [&process, &server] { start_local::quit_action(process, server); });
        static_cast<start_local::DesktopApp*>(wxTheApp)->set_quit([quit] { quit->run(); });
        const auto open = [address] { platform::open_browser(address, start_local::browser_outcome_from_any_thread); };
        auto* window = new start_local::ControlWindow(start_local::WindowParts{  // wx frees top-level windows itself
            .address = address,
            .open_page = open,
            .quit = [quit] { quit->run(); },
            .status = [&process] { return process.engine.snapshot(); },
            .emergency_stop = [&process] { process.engine.emergency_stop(); },
        });
        window->Show();
        interrupts.watch([] { start_local::quit_from_any_thread(); });
        // As the console entry does: the way in, should the browser not open.
        std::cout << ADDRESS_NOTICE << '\n' << address << std::endl;
        if (!quilmar::env_flag("LOCAL_TRANSLATOR_NO_OPEN")) open();
        wxTheApp->OnRun();
        // However the loop ended.
        quit->run();
    } catch (...) {
        // The loop runs on this server: end it before the failure dialog, and
        // before the server goes out of scope.
        server.shutdown();
        server.close();
        throw;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform::InterruptWatcher interrupts;
    platform::Utf8Console console;  // the desktop entry has no console of its own: nothing to put back
    quilmar::Process* process = nullptr;
    try {
        // The audio library's failure comes later, on a thread of its own.
        process = &quilmar::start_up([](const std::string& message) { announce_failure(message); });
    } catch (const std::exception& failure) {
        // Start-up failures come before the dialog is in place.
        std::cerr << "start_local: " << failure.what() << std::endl;
        announce_failure(failure.what());
        end_process(FAILURE, nullptr);
    }

    try {
        if (auto config = quilmar::env_value("LOCAL_TRANSLATOR_NETWORK_SELF_TEST")) {
            // An interrupt ends the run with a failure and no result file:
            // the gate is taken for good before the process ends.
            std::mutex result_gate;
            interrupts.watch([&result_gate, process] {
                result_gate.lock();
                end_process(FAILURE, process);
            });
            end_process(start_local::run_self_test(*config, result_gate) ? 0 : 1, process);
        }
        const unsigned short port = quilmar::read_port("8774");
        auto server = start_local::open_server(*process, port);
        if (!server) {
            if (!headless_mode() && start_local::running_instance(port, process->TOKEN)) {
                // A second start: this program already serves the port for
                // this user. Its control page is what the user came for; the
                // launch follows LOCAL_TRANSLATOR_NO_OPEN as a first start's does.
                if (!quilmar::env_flag("LOCAL_TRANSLATOR_NO_OPEN"))
                    platform::open_browser(quilmar::control_address(port, process->TOKEN));
                end_process(0, process);
            }
            std::cerr << PORT_REFUSAL << std::endl;
            announce_failure(PORT_REFUSAL);
            end_process(PORT_REFUSED, process);
        }
        if (quilmar::env_flag("LOCAL_TRANSLATOR_HEADLESS_TEST")) {
            interrupts.watch([&server] { server->shutdown(); });
            server->serve_forever();
            server->close();
            if (!interrupts.interrupted()) throw std::runtime_error("the accept loop ended unexpectedly");
            end_process(0, process);
        }
        end_process(run_window(argc, argv, *process, *server, interrupts), process);
    } catch (const std::exception& failure) {
        if (toolkit_ready(argc, argv)) {
            wxMessageBox(wxString::FromUTF8(FAILED_TO_START), wxString::FromUTF8(TITLE), wxOK | wxICON_ERROR);
        } else {
            announce_failure(FAILED_TO_START);  // Windows: even without the toolkit
        }
        std::cerr << "start_local: " << failure.what() << std::endl;
        end_process(FAILURE, process);
    }
}
