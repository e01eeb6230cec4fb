// LocalGatewayProcess in the Windows build: the gateway is the Linux
// local_gateway program, started for this fixture by the lane's launcher
// (local_gateway_launcher.cpp), whose port is in ORVESSA_GATEWAY_LAUNCHER_PORT.
// The fixture's connection to the launcher keeps the gateway alive.
#include "local_gateway_process.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <istream>
#include <stdexcept>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace test_support {

// The connection together with the bytes received but not yet consumed. read_until may take in
// more than one line; the surplus stays in `buffer` for the next call, so every read has to go
// through line(). A closed connection makes line() throw.
struct LocalGatewayProcess::Link {
    asio::io_context io;
    tcp::socket socket{io};
    asio::streambuf buffer;

    std::string line() {
        asio::read_until(socket, buffer, '\n');
        std::istream in(&buffer);
        std::string text;
        std::getline(in, text);
        return text;
    }
};

std::string local_gateway_path() { return "local_gateway (through the launcher)"; }

LocalGatewayProcess::LocalGatewayProcess(const std::string& token, std::vector<std::string> flags)
    : link_(std::make_unique<Link>()) {
    const char* launcher = std::getenv("ORVESSA_GATEWAY_LAUNCHER_PORT");
    if (launcher == nullptr) throw std::runtime_error("ORVESSA_GATEWAY_LAUNCHER_PORT is not set");
    link_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                        static_cast<unsigned short>(std::stoi(launcher))));
    // Token "t" with flag "--a=1" becomes "t\n--a=1\n\n". The empty line ends the list, so a flag
    // must not be empty itself.
    std::string request = token + "\n";
    for (const auto& flag : flags) request += flag + "\n";
    asio::write(link_->socket, asio::buffer(request + "\n"));
    port_ = static_cast<unsigned short>(std::stoi(link_->line()));
    // The launcher answers 0 when starting the gateway threw on its side.
    if (port_ == 0) throw std::runtime_error("the launcher could not start local_gateway");
}

// Defined here because Link is complete only in this file. Closing the socket ends the launcher's
// read loop, which stops the gateway.
LocalGatewayProcess::~LocalGatewayProcess() = default;

std::string LocalGatewayProcess::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/v1/translate"; }

std::vector<std::string> LocalGatewayProcess::log_lines() const {
    asio::write(link_->socket, asio::buffer(std::string("log\n")));
    const int count = std::stoi(link_->line());
    std::vector<std::string> lines;
    // Reads exactly the announced number of lines; a leftover would be taken for the count of the
    // next answer.
    for (int i = 0; i < count; ++i) lines.push_back(link_->line());
    return lines;
}

}  // namespace test_support
