// The connection check and the usage query: two short requests the control
// page makes on demand, independent of any translation. Both keep no state.
// The route helpers take a parsed request body and return the reply object
// (the check always answers; the usage query throws RequestError).
#pragma once

#include "gateway_client/connection.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace gateway_client {

inline constexpr const char* USAGE_TOKEN_MISSING = "请填写主播访问令牌。";
inline constexpr const char* USAGE_FAILED = "无法读取用量，请检查账号和云端连接。";
inline constexpr std::size_t MAX_USAGE_BODY = 16384;

// Opens the authenticated WebSocket connection (8-second waits), closes it
// again and reports the outcome as a check result. Never throws.
boost::json::object check_connection(const boost::json::value& token);
// The same with a given connection factory (tests substitute the transport).
boost::json::object check_connection(const boost::json::value& token, const Connector& connector);

// GET <usage address> with the bearer token; the gateway's JSON object.
// Throws RequestError.
boost::json::object query_usage(const boost::json::value& token);

// POST /api/check-cloud and POST /api/usage: the body's "token" (absent:
// null) goes to the operation.
boost::json::value check_cloud_route(const boost::json::object& body);
boost::json::value usage_route(const boost::json::object& body);

}  // namespace gateway_client
