#include "quilmar/server/local_server.hpp"

#include "json_text/json_text.hpp"
#include "platform/platform.hpp"
#include "quilmar/server/connection_threads.hpp"
#include "quilmar/server/page_routes.hpp"
#include "quilmar/server/request_head.hpp"
#include "request_error/request_error.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <type_traits>
#include <vector>

namespace quilmar::server {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t MAX_HEAD = 16384;
constexpr const char* NOT_FOUND = "不存在";
constexpr const char* UNAUTHORISED = "未授权";

// Writes a whole reply; a client that went away is no concern of ours.
template <class Stream>
void send_reply(Stream& stream, const Reply& reply) {
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(serialize(reply)), ec);
}

// Ends the connection so that the reply is not lost to a reset. A client
// whose whole request was read and who sent nothing more is closed at once;
// otherwise stop sending, read what the client still sends for a short
// while, then close.
void finish_connection(tcp::socket& socket, bool whole_request_read) {
    boost::system::error_code ec;
    if (whole_request_read && socket.available(ec) == 0 && !ec) {
        socket.close(ec);
        return;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.non_blocking(true, ec);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char sink[4096];
    std::size_t drained = 0;
    while (!ec && drained < 65536) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (platform::wait_socket(socket.native_handle(), false, left) != platform::SocketWait::ready) break;
        drained += socket.read_some(asio::buffer(sink), ec);
        if (ec == asio::error::would_block) ec = {};
    }
    socket.close(ec);
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Parses Content-Length as a decimal integer with optional sign and blanks.
std::optional<long long> parse_length(std::string_view text) {
    text = trim_blanks(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 18) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

}  // namespace

// ---------------------------------------------------------------- Handler

Handler::Handler(const Site& site, unsigned short bound_port)
    : site_(site),
      host_("127.0.0.1:" + std::to_string(bound_port)),
      origin_("http://127.0.0.1:" + std::to_string(bound_port)) {}

bool Handler::allowed_host(std::string_view host) const {
    return host == host_;
}

bool Handler::allowed_origin(std::string_view origin) const {
    return origin == origin_;
}

bool Handler::auth(std::string_view token_header) const {
    const std::string& token = site_.token;
    // Constant time: every byte of the header is looked at, whatever differs.
    unsigned char diff = token_header.size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < token_header.size(); ++i) {
        const auto c = static_cast<unsigned char>(token_header[i]);
        diff |= static_cast<unsigned char>(c & 0x80);  // outside ASCII never matches
        diff |= static_cast<unsigned char>(c ^ static_cast<unsigned char>(token.empty() ? 0 : token[i % token.size()]));
    }
    return diff == 0 && !token.empty();
}

namespace {

template <class Stream>
struct Exchange {
    const Site& site;
    const Handler& handler;
    Stream& socket;
    RequestHead& head;
    asio::streambuf& pending;  // bytes read past the head
    bool body_read = false;    // the body the head announced has been read whole

    Reply get_flow() const {
        if (!handler.allowed_host(head.field("Host"))) return error_reply(403, "无效地址");
        const std::string path = path_of(head.target);
        if (auto page = page_reply(site.page_dir, path)) return *page;
        if (!handler.auth(head.field("X-Local-Token"))) return error_reply(403, UNAUTHORISED);
        const Routes& r = site.routes;
        const GetRoute* route = nullptr;
        if (path == "/api/status") route = &r.status;
        else if (path == "/api/audio-safety") route = &r.audio_safety;
        else if (path == "/api/devices") route = &r.devices;
        else if (path == "/api/obs-playout") route = &r.obs_playout_report;
        else if (path == "/api/obs-link") route = &r.obs_link;
        else if (path == "/api/run") route = &r.run;
        else if (path == "/api/output-names") route = &r.output_names;
        else if (path == "/api/echo-guard") route = &r.echo_guard;
        if (route && *route) return (*route)();
        return error_reply(404, NOT_FOUND);
    }

    // Reads the body and hands it to its route; request errors become 400.
    Reply post_flow() {
        if (!handler.allowed_host(head.field("Host")) || !handler.auth(head.field("X-Local-Token")) ||
            !handler.allowed_origin(head.field("Origin"))) {
            return error_reply(403, UNAUTHORISED);
        }
        std::string_view type = head.field("Content-Type");
        type = trim_blanks(type.substr(0, type.find(';')));
        if (type != "application/json") return error_reply(415, MALFORMED_REQUEST);
        try {
            auto body = read_body();
            body_read = true;
            return route_body(body);
        } catch (const RequestError& error) {
            return error_reply(400, error.what());
        }
    }

    boost::json::object read_body() const {
        const auto length = head.content_length ? parse_length(*head.content_length) : std::optional<long long>(0);
        if (!length) throw RequestError("请求大小无效");
        if (*length <= 0 || *length > static_cast<long long>(MAX_BODY)) throw RequestError("请求大小无效");
        const auto size = static_cast<std::size_t>(*length);
        std::string body(size, '\0');
        const std::size_t early = asio::buffer_copy(asio::buffer(body), pending.data());
        pending.consume(early);
        if (early < size) asio::read(socket, asio::buffer(body.data() + early, size - early));
        auto value = json_text::parse(body);
        if (!value || !value->is_object()) throw RequestError(MALFORMED_REQUEST);
        return std::move(value->as_object());
    }

    Reply route_body(const boost::json::object& body) const {
        const Routes& r = site.routes;
        const std::pair<const char*, const PostRoute*> table[] = {
            {"/api/obs-metrics", &r.obs_metrics}, {"/api/obs-error", &r.obs_error},
            {"/api/obs-playout", &r.obs_playout},
            {"/api/stop", &r.stop},               {"/api/emergency-stop", &r.emergency_stop},
            {"/api/usage", &r.usage},             {"/api/check-cloud", &r.check_cloud},
            {"/api/microphone-level", &r.microphone_level},
            {"/api/obs-link", &r.obs_link_settings}, {"/api/obs-setup", &r.obs_setup},
            {"/api/obs-fix", &r.obs_fix},
        };
        for (const auto& [target, route] : table) {
            if (head.target == target) return *route ? (*route)(body) : error_reply(404, NOT_FOUND);
        }
        if (head.target != "/api/start" || !r.start) return error_reply(404, NOT_FOUND);
        return r.start(body);
    }
};

// A request held in memory: reads give its bytes, then the end of the
// stream; writes collect the reply.
class ByteStream {
public:
    explicit ByteStream(std::string_view request) : request_(request) {}
    const std::string& written() const { return written_; }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        ec = {};
        if (request_.empty()) {
            ec = asio::error::eof;
            return 0;
        }
        const std::size_t n = asio::buffer_copy(buffers, asio::buffer(request_.data(), request_.size()));
        request_.remove_prefix(n);
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        ec = {};
        const std::size_t n = asio::buffer_size(buffers);
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer piece(*it);
            written_.append(static_cast<const char*>(piece.data()), piece.size());
        }
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        boost::system::error_code ec;
        return write_some(buffers, ec);
    }

private:
    std::string_view request_;
    std::string written_;
};

// How a request's connection ends once the reply is written.
enum class Ending {
    feed_took_it,  // the feed route has had and closed the connection
    whole_read,    // the request was read to its last byte and nothing beyond
    may_send_more  // the client may still be sending (unread body, bad head)
};

// The request's steps from the head to the reply; the feed route only on a
// real socket.
template <class Stream>
Ending serve_request(const Site& site, const Handler& handler, Stream& stream) {
    asio::streambuf buffer(MAX_HEAD);
    boost::system::error_code ec;
    asio::read_until(stream, buffer, "\r\n\r\n", ec);
    if (ec) {
        // A head that never ends or outgrows the limit is refused by the HTTP layer.
        if (ec == asio::error::not_found) send_reply(stream, Reply{431, "", "text/plain; charset=utf-8"});
        return Ending::may_send_more;
    }
    auto head = parse_head(buffer);
    if (!head) {
        send_reply(stream, Reply{400, "", "text/plain; charset=utf-8"});
        return Ending::may_send_more;
    }
    try {
        Exchange<Stream> exchange{site, handler, stream, *head, buffer};
        if (head->method == "GET") {
            if constexpr (std::is_same_v<Stream, tcp::socket>) {
                if (path_of(head->target) == "/api/pcm" && handler.allowed_host(head->field("Host")) &&
                    handler.auth(head->field("X-Local-Token")) && site.routes.pcm) {
                    site.routes.pcm(stream);
                    boost::system::error_code ignored;
                    stream.close(ignored);
                    return Ending::feed_took_it;
                }
            }
            send_reply(stream, exchange.get_flow());
            // A GET that announces no body has been read whole with its head.
            const bool bodiless = !head->content_length && head->field("Transfer-Encoding").empty();
            if (bodiless && buffer.size() == 0) return Ending::whole_read;
        } else if (head->method == "POST") {
            send_reply(stream, exchange.post_flow());
            if (exchange.body_read && buffer.size() == 0) return Ending::whole_read;
        } else {
            send_reply(stream, Reply{501, "", "text/plain; charset=utf-8"});
        }
    } catch (const std::exception& failure) {
        // Outside the error mapping: no reply, the connection just closes.
        std::fprintf(stderr, "local-control: request failed: %s\n", failure.what());
    }
    return Ending::may_send_more;
}

}  // namespace

void Handler::handle(tcp::socket socket) const {
    const Ending ending = serve_request(site_, *this, socket);
    if (ending != Ending::feed_took_it) finish_connection(socket, ending == Ending::whole_read);
}

std::string Handler::respond(std::string_view request) const {
    ByteStream stream(request);
    serve_request(site_, *this, stream);
    return stream.written();
}

// ---------------------------------------------------------------- LocalServer

struct LocalServer::State : std::enable_shared_from_this<State> {
    State(Site s, ThreadStarter start_thread)
        : site(std::move(s)), threads([this] { return accept(); }, std::move(start_thread)) {}

    // Waits for the next connection; its job keeps the state alive.
    std::optional<ConnectionThreads::Job> accept() {
        tcp::socket socket(context);
        boost::system::error_code ec;
        acceptor.accept(socket, ec);
        if (ec == asio::error::bad_descriptor) return std::nullopt;
        if (ec) return ConnectionThreads::Job{};
        return [state = shared_from_this(), s = std::make_shared<tcp::socket>(std::move(socket))] {
            Handler(state->site, state->bound.port()).handle(std::move(*s));
        };
    }

    Site site;
    // Accept from several threads at once; none is left in accept once
    // shutdown() has returned, so none outlives the acceptor there.
    ConnectionThreads threads;
    asio::io_context context;
    tcp::acceptor acceptor{context};
    tcp::endpoint bound;  // where the listening socket is bound
};

LocalServer::LocalServer(const std::string& address, unsigned short port, Site site, ThreadStarter start_thread)
    : state_(std::make_shared<State>(std::move(site), std::move(start_thread))) {
    tcp::endpoint endpoint(asio::ip::make_address(address), port);
    auto& acceptor = state_->acceptor;
    acceptor.open(endpoint.protocol());
    if (const auto ec = platform::reuse_address(acceptor.native_handle()))
        throw std::system_error(ec, "address reuse");
    acceptor.bind(endpoint);
    platform::accept_when_data_arrives(acceptor.native_handle());
    acceptor.listen(asio::socket_base::max_listen_connections);
    state_->bound = acceptor.local_endpoint();
    port_ = state_->bound.port();
}

LocalServer::~LocalServer() {
    // Threads still accepting would go on using this object: end them first.
    shutdown();
    close();
}

void LocalServer::serve_forever() {
    const std::shared_ptr<State> state = state_;  // kept until the loop has let go of it
    state->threads.serve();
}

void LocalServer::shutdown() {
    // Called from another thread (the user's interrupt) while the owner may
    // destroy the server as soon as the loop has ended: this call keeps the
    // shared state, and so the I/O context its wake sockets use, alive until
    // it returns.
    const std::shared_ptr<State> state = state_;
    state->threads.stop();
    // A blocking accept is woken on no system by closing the acceptor: a
    // connection of our own wakes each thread waiting there, which then sees
    // the stop. It sends a byte, as accept may wait for one. Tried again
    // while any still waits (a full backlog, say).
    tcp::endpoint target = state->bound;
    if (target.address().is_unspecified()) target.address(asio::ip::address_v4::loopback());
    std::vector<tcp::socket> wakes;
    while (!state->threads.wait_until_done_accepting(wakes.empty() ? std::chrono::milliseconds(0)
                                                                   : std::chrono::milliseconds(200))) {
        const auto counts = state->threads.counts();
        const std::size_t waiting = counts.idle + (counts.loop_in_accept ? 1 : 0);
        for (std::size_t i = 0; i < std::max<std::size_t>(waiting, 1); ++i) {
            tcp::socket& wake = wakes.emplace_back(state->context);
            boost::system::error_code ec;
            wake.open(target.protocol(), ec);
            if (!ec) wake.non_blocking(true, ec);
            if (!ec) wake.connect(target, ec);
            if (ec == asio::error::in_progress || ec == asio::error::would_block) {
                ec = {};
                platform::wait_socket(wake.native_handle(), true, std::chrono::milliseconds(200));
            }
            if (!ec) wake.send(asio::buffer("\n", 1), 0, ec);
        }
    }
    boost::system::error_code ignored;
    for (tcp::socket& wake : wakes) wake.close(ignored);
}

void LocalServer::close() {
    boost::system::error_code ec;
    state_->acceptor.close(ec);
}

}  // namespace quilmar::server
