// The request error: a failure that carries a fixed user-facing message and
// that the local API answers with status 400 and {"error": message}.
#pragma once

#include <stdexcept>
#include <string>

struct RequestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The message for a malformed body or a field of the wrong JSON type.
inline constexpr const char* MALFORMED_REQUEST = "请求格式错误";
