// What both entries share: the environment flags, the port setting and the
// control address. The browser launch and the user's interrupt are the
// platform room's (platform/platform.hpp).
#pragma once

#include <optional>
#include <string>

namespace quilmar {

// The value of an environment variable when it is set and not empty.
std::optional<std::string> env_value(const char* name);
// True only when the variable is exactly "1".
bool env_flag(const char* name);

// LOCAL_TRANSLATOR_PORT read as a decimal integer (surrounding white space
// ignored), `fallback` when absent. Throws std::invalid_argument for a value
// that is empty, not a decimal integer, or not a TCP port number.
unsigned short read_port(const char* fallback);

// "http://127.0.0.1:" + port + "/#" + token
std::string control_address(unsigned short port, const std::string& token);

}  // namespace quilmar
