// The token file's content through the token store's reader: the bytes are
// written as "obs-identity.json" (owner only) in a private state directory
// and the store reads them as at start-up. The store may only refuse with
// its own error, and a token it accepts is a well-formed local token.
#include "local_identity/local_identity.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::filesystem::path make_state_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvessa-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("LOCAL_TRANSLATOR_STATE_DIR", pattern.c_str(), 1);
    return pattern;
}

struct StateDirectory {
    std::filesystem::path path = make_state_directory();
    ~StateDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

void write_file(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) {
    ::unlink(file.c_str());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static StateDirectory directory;
    write_file(directory.path / local_identity::TOKEN_FILE_NAME, data, size);
    try {
        const std::string token = local_identity::obs_token();
        if (!local_identity::valid_local_token(token)) std::abort();
    } catch (const local_identity::TokenStoreError&) {
    }
    return 0;
}
