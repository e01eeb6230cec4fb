// The page paths (control page, OBS page, captions page) and the audio
// device list. Page files are read from disk anew for every request; the
// device list comes from PortAudio.
#pragma once

#include "quilmar/server/reply.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quilmar::server {

// The reply for a page path, or nothing when `path` is not one. A file that
// cannot be read throws (the connection then closes without a reply).
std::optional<Reply> page_reply(const std::filesystem::path& page_dir, const std::string& path);

// Where the page files lie for a program in `program_dir`: the installed
// layout (bin/ beside share/orvessa/quilmar/), then the macOS app bundle
// (Contents/MacOS/ beside Contents/Resources/quilmar/), else the source tree.
std::filesystem::path find_page_dir(const std::filesystem::path& program_dir);
// The same for the running program.
std::filesystem::path find_page_dir();

// GET /api/devices: 200 with {"inputs", "outputs", "default_input"}, or 500.
Reply devices_reply();

}  // namespace quilmar::server
