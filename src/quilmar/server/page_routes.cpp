#include "quilmar/server/page_routes.hpp"

#include "platform/platform.hpp"
#include "unicode_text/unicode_text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace quilmar::server {
namespace {

struct Page {
    const char* file;
    const char* path;
};

// The page files and their paths, from src/quilmar/pages.txt (made by
// cmake/pages.cmake): the one list the packages take as well.
constexpr Page PAGES[] = {
#include "quilmar/server/page_list.inc"
};

constexpr bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

constexpr const char* content_type(std::string_view file) {
    if (ends_with(file, ".html")) return "text/html; charset=utf-8";
    if (ends_with(file, ".js")) return "text/javascript; charset=utf-8";
    if (ends_with(file, ".css")) return "text/css; charset=utf-8";
    return nullptr;
}

constexpr bool every_page_has_a_type() {
    for (const Page& page : PAGES) {
        if (!content_type(page.file)) return false;
    }
    return true;
}
static_assert(every_page_has_a_type(), "a page file in pages.txt whose type is not known (.html, .js, .css)");

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "page file " + path.filename().string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("page file " + path.filename().string() + " could not be read");
    return bytes;
}

// Device names as UTF-8 text, whatever bytes the driver reported.
std::string device_name(const char* raw) {
    std::string name = raw ? raw : "";
    if (unicode_text::is_valid_utf8(name)) return name;
    std::string ascii;
    for (unsigned char c : name) ascii += c < 0x80 ? static_cast<char>(c) : '?';
    return ascii;
}

}  // namespace

std::optional<Reply> page_reply(const std::filesystem::path& page_dir, const std::string& path) {
    for (const Page& page : PAGES) {
        if (path == page.path) return Reply{200, read_file(page_dir / page.file), content_type(page.file)};
    }
    return std::nullopt;
}

namespace {

// True when `program_dir` lies in the build folder this program was built
// in: only programs run from there take their pages from the source tree.
// A copy elsewhere (out of the zip, or on another computer) does not.
bool in_build_tree(const std::filesystem::path& program_dir) {
    std::error_code ec;
    for (std::filesystem::path dir = program_dir.lexically_normal();; dir = dir.parent_path()) {
        if (std::filesystem::equivalent(dir, ORVESSA_BUILD_DIR, ec)) return true;
        if (dir.empty() || dir == dir.parent_path()) return false;
    }
}

}  // namespace

std::filesystem::path find_page_dir(const std::filesystem::path& program_dir) {
    const std::filesystem::path beside[] = {
        program_dir / ".." / ORVESSA_PAGE_INSTALL_DIR,
        program_dir / ".." / "Resources" / "quilmar",  // the bundle made by packaging/macos
    };
    for (const auto& dir : beside) {
        std::error_code ec;
        if (std::filesystem::exists(dir / "index.html", ec)) return dir.lexically_normal();
    }
    if (in_build_tree(program_dir)) return ORVESSA_PAGE_SOURCE_DIR;
    return beside[0].lexically_normal();
}

std::filesystem::path find_page_dir() {
    const std::filesystem::path dir = find_page_dir(platform::executable_dir());
    check_page_dir(dir);
    return dir;
}

void check_page_dir(const std::filesystem::path& page_dir) {
    for (const Page& page : PAGES) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(page_dir / page.file, ec))
            throw std::runtime_error(PAGES_MISSING + platform::path_to_utf8(page_dir));
    }
}

Reply devices_reply(const DeviceList& devices) {
    const auto entries = [](const std::vector<ListedDevice>& listed) {
        boost::json::array out;
        for (const ListedDevice& device : listed)
            out.push_back(boost::json::object{{"id", device.id}, {"name", device_name(device.name.c_str())}});
        return out;
    };
    boost::json::value default_input = nullptr;
    if (devices.default_input) default_input = *devices.default_input;
    return json_reply(200, boost::json::object{
                               {"inputs", entries(devices.inputs)},
                               {"outputs", entries(devices.outputs)},
                               {"default_input", default_input},
                           });
}

Reply devices_failed_reply() {
    return error_reply(500, "音频设备查询失败，请检查音频权限和驱动。");
}

}  // namespace quilmar::server
