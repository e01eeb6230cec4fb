// The page paths (control page, OBS page, captions page) and the audio
// device list. Page files are read from disk anew for every request; the
// device list comes from the audio library (AudioLibrary).
#pragma once

#include "quilmar/server/device_list.hpp"
#include "quilmar/server/reply.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quilmar::server {

// The reply for a page path, or nothing when `path` is not one. A file that
// cannot be read throws (the connection then closes without a reply).
std::optional<Reply> page_reply(const std::filesystem::path& page_dir, const std::string& path);

// The start-up failure when the page files are not where the program looks
// for them; the folder it looked in follows the text.
inline const std::string PAGES_MISSING =
    "找不到控制页面文件，请从完整的程序文件夹运行本程序（不要只复制程序文件）。应有页面文件的文件夹：";

// Where the page files lie for a program in `program_dir`: the installed
// layout (bin/ beside share/orvessa/quilmar/), then the macOS app bundle
// (Contents/MacOS/ beside Contents/Resources/quilmar/), then the source tree
// for a program in its build folder; else the installed layout's folder,
// which then holds no pages.
std::filesystem::path find_page_dir(const std::filesystem::path& program_dir);
// The same for the running program, checked with check_page_dir.
std::filesystem::path find_page_dir();
// Throws std::runtime_error with PAGES_MISSING when `page_dir` lacks any of
// the page files.
void check_page_dir(const std::filesystem::path& page_dir);

// GET /api/devices: 200 with {"inputs", "outputs", "default_input"}, or,
// when the list can't be read, 500.
Reply devices_reply(const DeviceList& devices);
Reply devices_failed_reply();

}  // namespace quilmar::server
