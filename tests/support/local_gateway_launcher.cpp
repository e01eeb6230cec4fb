// Linux-side helper of the Windows test lane: a Windows test program under
// Wine cannot start the Linux local_gateway program itself, so it asks this
// helper over loopback TCP. Each connection starts one gateway:
//   request:  the token, then one "--name=value" flag per line, then an empty line
//   answer:   the gateway's port, one line
// then the "log" line is answered with the count of log lines and the lines;
// when the connection closes, the gateway is stopped.
// The helper prints its own port on its first output line.
#include "local_gateway_process.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <iostream>
#include <istream>
#include <memory>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool read_line(tcp::socket& socket, asio::streambuf& buffer, std::string& line) {
    boost::system::error_code ec;
    asio::read_until(socket, buffer, '\n', ec);
    if (ec) return false;
    std::istream in(&buffer);
    std::getline(in, line);
    return true;
}

void serve(tcp::socket socket) {
    asio::streambuf buffer;
    std::string token;
    std::vector<std::string> flags;
    if (!read_line(socket, buffer, token)) return;
    for (std::string flag; read_line(socket, buffer, flag) && !flag.empty();) flags.push_back(flag);
    boost::system::error_code ec;
    try {
        test_support::LocalGatewayProcess gateway(token, flags);
        asio::write(socket, asio::buffer(std::to_string(gateway.port()) + "\n"), ec);
        for (std::string request; !ec && read_line(socket, buffer, request);) {
            const auto lines = gateway.log_lines();
            std::string answer = std::to_string(lines.size()) + "\n";
            for (const auto& line : lines) answer += line + "\n";
            asio::write(socket, asio::buffer(answer), ec);
        }
    } catch (const std::exception&) {
        asio::write(socket, asio::buffer(std::string("0\n")), ec);
    }
}

}  // namespace

int main() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::cout << acceptor.local_endpoint().port() << std::endl;
    for (;;) {
        tcp::socket socket(io);
        acceptor.accept(socket);
        std::thread(serve, std::move(socket)).detach();
    }
}
