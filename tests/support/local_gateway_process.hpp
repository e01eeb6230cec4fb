// Test fixture: runs the local_gateway program as a child process with the
// given flags, reads the port it bound from its first output line and stops
// it when destroyed. The expected token is written to a private file.
// In the Windows build the gateway runs on the Linux side of the test lane.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <filesystem>
#include <memory>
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
#ifndef _WIN32
    // A private temporary directory that lives as long as the fixture.
    const std::filesystem::path& directory() const { return directory_; }
#endif

private:
#ifdef _WIN32
    struct Link;
    std::unique_ptr<Link> link_;  // the connection to the launcher
#else
    std::filesystem::path directory_;
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
#endif
    unsigned short port_ = 0;
};

// The path of the local_gateway executable under test.
std::string local_gateway_path();

}  // namespace test_support
