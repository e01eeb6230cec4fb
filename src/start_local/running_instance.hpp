// Whether the program that holds the desktop entry's port is this program,
// started earlier by the same user: a second start then hands over to it.
#pragma once

#include <chrono>
#include <string>

namespace start_local {

// How long the whole probe may take: connecting, asking and reading the answer.
inline constexpr std::chrono::milliseconds RUNNING_PROBE_TIMEOUT{2000};

// Asks 127.0.0.1:`port` for GET /api/status with `token` as the local access
// token. True only when the answer is 200 with this program's status snapshot
// (a JSON object with all its members): the server there is this program and
// accepts this user's token. Anything else (nothing answers, another program,
// a refusal of the token, no answer within `timeout`) is false. The request
// goes to the loopback address only: the token never leaves the computer.
bool running_instance(unsigned short port, const std::string& token,
                      std::chrono::milliseconds timeout = RUNNING_PROBE_TIMEOUT);

}  // namespace start_local
