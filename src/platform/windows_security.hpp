// Windows only: a security descriptor that lets nobody but the current user
// at a new file, the Windows form of creating a file with mode 0600. Without
// one a new file takes the access its folder hands down: under
// %LOCALAPPDATA% that is the user, SYSTEM and the administrators, but a
// folder elsewhere (another drive's root, say) may hand read access to every
// user of the computer.
#pragma once

#include <windows.h>

#include <vector>

namespace platform {

// The process token's user as owner, and a DACL of one entry that allows
// that user full access, marked protected so that no inherited entry is
// added to it. attributes() is what CreateFileW takes; the descriptor is
// self-contained in this object, which must outlive that call.
class OwnerOnlySecurity {
public:
    // Throws std::system_error (the system's error) when the token or the
    // descriptor cannot be read or built.
    OwnerOnlySecurity();
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    SECURITY_ATTRIBUTES* attributes() noexcept { return &attributes_; }
    // The current user's SID, inside this object.
    PSID user() const noexcept;

private:
    std::vector<unsigned char> token_user_;  // TOKEN_USER and the SID it points to
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace platform
