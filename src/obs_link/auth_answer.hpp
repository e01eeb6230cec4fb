// The answer obs-websocket asks for when its server wants a password:
// base64(sha256(base64(sha256(password + salt)) + challenge)).
#pragma once

#include <string>
#include <string_view>

namespace obs_link {

std::string auth_answer(std::string_view password, std::string_view salt, std::string_view challenge);

}  // namespace obs_link
