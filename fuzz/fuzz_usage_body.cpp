// The gateway's answer to a usage query (status line, head and body) through
// the usage query's reading, the same client the usage route runs, against a
// loopback server that answers every connection with the input and then
// ends its side. The query either returns a JSON object or refuses with its
// one user-facing message.
#include "gateway_client/cloud_check.hpp"
#include "gateway_client/endpoint_policy.hpp"
#include "request_error/request_error.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Answers each connection with the current answer, stops sending, then
// drains the request until the client closes.
class AnswerServer {
public:
    AnswerServer() : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        std::thread([this] { serve(); }).detach();  // lives as long as the process
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    void set_answer(std::string answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

private:
    void serve() {
        for (;;) {
            tcp::socket socket(context_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec) continue;
            std::string answer;
            {
                std::lock_guard lock(mutex_);
                answer = answer_;
            }
            asio::write(socket, asio::buffer(answer), ec);
            socket.shutdown(tcp::socket::shutdown_send, ec);
            char sink[4096];
            while (!ec) socket.read_some(asio::buffer(sink), ec);
            socket.close(ec);
        }
    }

    asio::io_context context_;
    tcp::acceptor acceptor_;
    std::mutex mutex_;
    std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static AnswerServer* server = [] {
        auto* made = new AnswerServer();
        const std::string url = "ws://127.0.0.1:" + std::to_string(made->port()) + "/v1/translate";
        ::setenv(gateway_client::ENDPOINT_VARIABLE, url.c_str(), 1);
        return made;
    }();
    server->set_answer(std::string(reinterpret_cast<const char*>(data), size));
    try {
        (void)gateway_client::query_usage(boost::json::value("fuzz_token"));
    } catch (const RequestError& refused) {
        if (std::strcmp(refused.what(), gateway_client::USAGE_FAILED) != 0) std::abort();
    }
    return 0;
}
