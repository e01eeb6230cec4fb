#include "obs_link/auth_answer.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace obs_link {
namespace {

std::string base64_of_sha256(std::string_view text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
    const int length = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
    OPENSSL_cleanse(digest.data(), digest.size());
    return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
}

}  // namespace

std::string auth_answer(std::string_view password, std::string_view salt, std::string_view challenge) {
    std::string salted;
    salted.reserve(password.size() + salt.size());
    salted.append(password).append(salt);
    std::string secret = base64_of_sha256(salted);
    OPENSSL_cleanse(salted.data(), salted.size());
    secret.append(challenge);
    std::string answer = base64_of_sha256(secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    return answer;
}

}  // namespace obs_link
