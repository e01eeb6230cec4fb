// Failures of the gateway transport, each with its kind (mapped onto the
// connection check's categories), the HTTP status of a refused handshake, and
// a short trace of "file:line:function" entries, outermost first.
#pragma once

#include <boost/system/error_code.hpp>

#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

namespace gateway_client {

enum class FailureKind {
    certificate,     // the peer's certificate failed verification
    timeout,         // a wait ran out (connect, TLS, handshake, send)
    tls,             // a TLS failure of the general kind
    tls_truncated,   // the TLS stream ended without close_notify
    dependency,      // the WebSocket client or TLS could not be made ready
    refused,         // the connection was refused
    dns,             // the host name did not resolve
    network,         // unreachable network or host, network down
    http_status,     // the handshake was answered with another status than 101
    reset,           // the connection was reset, aborted or its pipe broken
    closed,          // the gateway closed the connection
    malformed,       // a message broke the protocol
    other,           // anything else
};

// The name of a kind as diagnostics show it ("ConnectionRefusedError", ...).
const char* kind_name(FailureKind kind);

// The connection check's category for a kind ("certificate", ..., "unknown").
const char* category_of(FailureKind kind);

// Classifies an error code of Asio, Beast or OpenSSL.
FailureKind classify(const boost::system::error_code& ec);

// One trace entry: base name of the file, line and bare function name.
std::string trace_entry(const std::source_location& where);

class GatewayFailure : public std::runtime_error {
public:
    GatewayFailure(FailureKind kind, const std::string& what,
                   std::source_location where = std::source_location::current(),
                   std::optional<int> http_status = std::nullopt);

    FailureKind kind() const { return kind_; }
    // The kind's name, or the name of the foreign failure this one stands for.
    const std::string& type_name() const { return type_name_; }
    void set_type_name(std::string name) { type_name_ = std::move(name); }
    std::optional<int> http_status() const { return http_status_; }
    const std::vector<std::string>& trace() const { return trace_; }
    void add_outer(const std::source_location& where) { trace_.insert(trace_.begin(), trace_entry(where)); }

private:
    FailureKind kind_;
    std::string type_name_;
    std::optional<int> http_status_;
    std::vector<std::string> trace_;
};

// Throws a GatewayFailure for `ec`, naming the caller as the point of failure.
[[noreturn]] void fail(const boost::system::error_code& ec, const char* what,
                       std::source_location where = std::source_location::current());

// Runs `step`; a GatewayFailure leaving it gets `where` as its next outer
// trace entry. Used at each level of a call chain so the trace shows the path.
template <class Step>
decltype(auto) traced(Step&& step, std::source_location where = std::source_location::current()) {
    try {
        return step();
    } catch (GatewayFailure& failure) {
        failure.add_outer(where);
        throw;
    }
}

// The last `limit` entries of a trace (the innermost steps).
std::vector<std::string> innermost(const std::vector<std::string>& trace, std::size_t limit);

// A kind name for any exception: the GatewayFailure's kind or the bare,
// demangled type name of a foreign exception.
std::string exception_type_name(const std::exception_ptr& failure);

}  // namespace gateway_client
