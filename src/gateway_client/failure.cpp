#include "gateway_client/failure.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cxxabi.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace gateway_client {
namespace {

std::string bare_function_name(std::string_view signature) {
    // "ret ns::Class::name(args) [qualifiers]" -> "name"
    auto paren = signature.find('(');
    std::string_view head = signature.substr(0, paren);
    // Skip template arguments at the end of the name, e.g. "run<T>".
    if (!head.empty() && head.back() == '>') {
        int depth = 0;
        for (std::size_t i = head.size(); i-- > 0;) {
            if (head[i] == '>') ++depth;
            if (head[i] == '<' && --depth == 0) {
                head = head.substr(0, i);
                break;
            }
        }
    }
    auto start = head.find_last_of(": *&");
    return std::string(start == std::string_view::npos ? head : head.substr(start + 1));
}

std::string base_name(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

const char* kind_name(FailureKind kind) {
    switch (kind) {
    case FailureKind::certificate: return "CertificateVerifyError";
    case FailureKind::timeout: return "TimeoutError";
    case FailureKind::tls: return "TLSError";
    case FailureKind::tls_truncated: return "TLSStreamTruncatedError";
    case FailureKind::dependency: return "DependencyError";
    case FailureKind::refused: return "ConnectionRefusedError";
    case FailureKind::dns: return "HostNotFoundError";
    case FailureKind::network: return "NetworkError";
    case FailureKind::http_status: return "InvalidStatusError";
    case FailureKind::reset: return "ConnectionResetError";
    case FailureKind::closed: return "ConnectionClosedError";
    case FailureKind::malformed: return "ProtocolError";
    case FailureKind::other: return "TransportError";
    }
    return "TransportError";
}

const char* category_of(FailureKind kind) {
    switch (kind) {
    case FailureKind::certificate: return "certificate";
    case FailureKind::timeout: return "timeout";
    case FailureKind::tls: return "tls";
    case FailureKind::dependency: return "dependency";
    case FailureKind::refused: return "refused";
    case FailureKind::dns: return "dns";
    case FailureKind::network: return "network";
    case FailureKind::http_status: return "http_status";
    default: return "unknown";
    }
}

FailureKind classify(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    if (ec.category() == boost::asio::error::get_ssl_category()) {
        const auto code = static_cast<unsigned long>(ec.value());
        if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) return FailureKind::certificate;
        return FailureKind::tls;
    }
    if (ec == boost::asio::ssl::error::stream_truncated) return FailureKind::tls_truncated;
    if (ec == boost::beast::error::timeout || ec == error::timed_out) return FailureKind::timeout;
    if (ec == error::connection_refused) return FailureKind::refused;
    if (ec == error::host_not_found || ec == error::host_not_found_try_again || ec == error::no_data ||
        ec == error::no_recovery || ec == error::service_not_found)
        return FailureKind::dns;
    if (ec == error::network_unreachable || ec == error::host_unreachable || ec == error::network_down)
        return FailureKind::network;
    if (ec == boost::beast::websocket::error::upgrade_declined) return FailureKind::http_status;
    if (ec == error::connection_reset || ec == error::connection_aborted || ec == error::broken_pipe)
        return FailureKind::reset;
    if (ec == boost::beast::websocket::error::closed || ec == error::eof) return FailureKind::closed;
    return FailureKind::other;
}

std::string trace_entry(const std::source_location& where) {
    return base_name(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
           bare_function_name(where.function_name());
}

GatewayFailure::GatewayFailure(FailureKind kind, const std::string& what, std::source_location where,
                               std::optional<int> http_status)
    : std::runtime_error(what), kind_(kind), type_name_(kind_name(kind)), http_status_(http_status), trace_{trace_entry(where)} {}

void fail(const boost::system::error_code& ec, const char* what, std::source_location where) {
    throw GatewayFailure(classify(ec), std::string(what) + ": " + ec.message(), where);
}

std::vector<std::string> innermost(const std::vector<std::string>& trace, std::size_t limit) {
    if (trace.size() <= limit) return trace;
    return {trace.end() - static_cast<std::ptrdiff_t>(limit), trace.end()};
}

std::string exception_type_name(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const GatewayFailure& gateway) {
        return gateway.type_name();
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        if (type == nullptr) return "unknown";
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> demangled(
            abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
        std::string name = status == 0 && demangled ? demangled.get() : type->name();
        auto colon = name.rfind("::");
        return colon == std::string::npos ? name : name.substr(colon + 2);
    }
}

}  // namespace gateway_client
