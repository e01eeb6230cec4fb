// A test certificate authority and a server certificate for "localhost",
// made with the openssl program in a temporary directory.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this variable, which is passed on below as the child's
// environment.
extern char** environ;

namespace gateway_test {

// Finds args[0] through PATH, waits for it to exit and throws unless its status is 0. The
// arguments are taken by value because argv needs pointers to writable characters. At least two
// are required, as the error message reads args[1].
inline void run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's stderr to /dev/null, which keeps openssl's progress output out of the test
    // log.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order matters: waitpid needs a pid from a successful spawn, and status means something
    // only after a successful wait. Death by a signal also counts as failure.
    if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("command failed: " + args[0] + " " + args[1]);
}

class TestCertificates {
public:
    TestCertificates() {
        // mkdtemp replaces the six X characters in place, so the string must be writable.
        std::string pattern = (std::filesystem::temp_directory_path() / "gateway-tls-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        const auto p = [&](const char* name) { return (dir_ / name).string(); };
        // The temporary stream is destroyed at the end of the statement, so the file is flushed
        // and closed before openssl reads it.
        std::ofstream(p("ext.cnf")) << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n";
        // Used as a trust file that contains no authority at all.
        std::ofstream(p("empty.pem")) << "";
        // -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
        run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Orvessa Test CA"});
        run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost"});
        // Needs the authority and the request made by the two commands above.
        run_program({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                     "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("ext.cnf")});
        // A self-signed certificate that no trust store holds.
        run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", p("self.key"), "-out", p("self.pem"), "-days", "2", "-subj", "/CN=localhost",
                     "-addext", "subjectAltName=DNS:localhost"});
    }
    ~TestCertificates() {
        // The error_code overload reports failure without throwing, as a destructor should.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    std::vector<std::string> server_flags(bool self_signed = false) const {
        return {"--tls-cert=" + path(self_signed ? "self.pem" : "server.pem"),
                "--tls-key=" + path(self_signed ? "self.key" : "server.key")};
    }

private:
    std::filesystem::path dir_;
};

// Sets SSL_CERT_FILE for one scope, so the client trusts exactly that file.
class TrustGuard {
public:
    explicit TrustGuard(const std::string& file) { setenv("SSL_CERT_FILE", file.c_str(), 1); }
    ~TrustGuard() { unsetenv("SSL_CERT_FILE"); }
};

}  // namespace gateway_test
