// kalv_test_server (tests/e2e/KalvTestServer.cpp) as a child process over a data
// folder of its own, for tests that talk to the service over a real WebSocket.
// Users define KALV_TEST_SERVER as the program's path.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace kalv::test {

class TTestServer {
public:
    explicit TTestServer(const std::filesystem::path& dataHome) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipeFds[1], STDOUT_FILENO);
            close(pipeFds[0]);
            execl(KALV_TEST_SERVER, KALV_TEST_SERVER, "--data-home", dataHome.c_str(), "--ws", nullptr);
            _exit(127);
        }
        close(pipeFds[1]);
        output_ = fdopen(pipeFds[0], "r");
        char line[4096];
        while (output_ && fgets(line, sizeof(line), output_)) {
            std::string text(line);
            while (!text.empty() && text.back() == '\n') text.pop_back();
            if (text.starts_with("SITES ")) sitesFolder_ = text.substr(6);
            if (text.starts_with("LISTENING ")) {
                port_ = static_cast<std::uint16_t>(std::stoi(text.substr(10)));
                break;
            }
        }
    }
    ~TTestServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (output_) fclose(output_);
    }
    std::uint16_t Port() const { return port_; }
    const std::string& SitesFolder() const { return sitesFolder_; }

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
    std::uint16_t port_ = 0;
    std::string sitesFolder_;
};

}  // namespace kalv::test
