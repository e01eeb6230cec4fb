// The console entry: serves the local control server in a terminal, prints
// the control address and serves until the user interrupts (Ctrl-C).
#include "quilmar/server/entry_support.hpp"
#include "quilmar/server/process.hpp"
#include "platform/platform.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

int main() {
    platform::InterruptWatcher interrupts;
    platform::Utf8Console console;
    int status = 0;
    const quilmar::Process* started = nullptr;
    try {
        // An audio library that fails to start ends the process from its own
        // thread: the console's code pages go back first there too.
        quilmar::Process& process = quilmar::start_up([&console](const std::string&) { console.restore(); });
        started = &process;
        const unsigned short port = quilmar::read_port("0");
        quilmar::server::LocalServer server("127.0.0.1", port, quilmar::make_site(process));
        quilmar::start_obs_link(process, server.port());
        const std::string address = quilmar::control_address(server.port(), process.TOKEN);
        std::cout << "本机服务已启动。若浏览器未自动打开，请复制以下地址；不要分享此地址：" << std::endl;
        std::cout << address << std::endl;
        if (!quilmar::env_flag("LOCAL_TRANSLATOR_NO_OPEN")) platform::open_browser(address);
        interrupts.watch([&server] { server.shutdown(); });
        server.serve_forever();
        if (process.engine.running()) process.engine.stop();
        server.close();
    } catch (const std::exception& failure) {
        std::cerr << "quilmar_server: " << failure.what() << std::endl;
        status = 2;
    }
    // Not inside PortAudio's probing, which can hold JACK's lock that every
    // process of the user shares (see start_up): it ends first.
    if (started) started->audio.settle();
    std::fflush(nullptr);
    console.restore();
    // Daemon threads (connections, translation) end with the process;
    // std::_Exit runs no exit handlers, and every system's library has it.
    std::_Exit(status);
}
