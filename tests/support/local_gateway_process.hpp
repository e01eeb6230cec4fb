// Test fixture: runs the local_gateway program as a child process with the
// given flags, reads the port it bound from its first output line and stops
// it when destroyed. The expected token is written to a private file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

class LocalGatewayProcess {
public:
    // `token`: the token the gateway expects. `flags`: further "--name=value"
    // flags of local_gateway (see its main file).
    explicit LocalGatewayProcess(const std::string& token, std::vector<std::string> flags = {});
    ~LocalGatewayProcess();

    LocalGatewayProcess(const LocalGatewayProcess&) = delete;
    LocalGatewayProcess& operator=(const LocalGatewayProcess&) = delete;

    unsigned short port() const { return port_; }
    // "ws://127.0.0.1:<port>/v1/translate"
    std::string url() const;
    // Lines the gateway logged so far (configure texts, audio sizes, stop...).
    std::vector<std::string> log_lines() const;
    // A private temporary directory that lives as long as the fixture.
    const std::filesystem::path& directory() const { return directory_; }

private:
    std::filesystem::path directory_;
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    unsigned short port_ = 0;
};

// The path of the local_gateway executable under test.
std::string local_gateway_path();

}  // namespace test_support
