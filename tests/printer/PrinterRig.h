// Helpers for printer tests against the private cupsd: running the CUPS tools
// without a shell, queues of a test's own, job states, and a TCP sink that
// stands for a network printer.
#pragma once

#include "printer/CupsIpp.h"
#include "support/PrivateCups.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kalv::test {

// One option of `lpoptions -l`: its choices and the one marked default.
struct TLpOption {
    std::set<std::string> choices;
    std::string defaultChoice;
};

// `lpoptions -h localhost:PORT -p QUEUE -l`: "PageSize/Media Size: *A4 Letter"
// per option, as a user's tool reads the queue.
inline std::map<std::string, TLpOption> LpOptions(const std::string& queue) {
    const std::string server = std::string("localhost:") + std::getenv("KALV_CUPS_PORT");
    const auto result = RunCommand({"lpoptions", "-h", server, "-p", queue, "-l"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::map<std::string, TLpOption> options;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        const auto slash = line.find('/'), colon = line.find(": ");
        if (slash == std::string::npos || colon == std::string::npos) continue;
        TLpOption& option = options[line.substr(0, slash)];
        std::istringstream words(line.substr(colon + 2));
        for (std::string word; words >> word;) {
            if (word[0] == '*') option.defaultChoice = word = word.substr(1);
            option.choices.insert(word);
        }
    }
    return options;
}

// A queue name no other test uses.
inline std::string UniqueQueueName(const std::string& purpose) {
    static std::atomic<int> counter{0};
    return "kalv-" + purpose + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// A queue made for one test and deleted after it.
class TTestQueue {
public:
    TTestQueue(std::string name, const std::vector<std::string>& lpadminArguments) : name_(std::move(name)) {
        std::vector<std::string> argv{"lpadmin", "-p", name_, "-E"};
        argv.insert(argv.end(), lpadminArguments.begin(), lpadminArguments.end());
        const TCommandResult result = RunCommand(argv);
        if (result.exitCode != 0) throw std::runtime_error("lpadmin failed: " + result.output);
    }
    ~TTestQueue() { RunCommand({"lpadmin", "-x", name_}); }
    const std::string& Name() const { return name_; }

private:
    std::string name_;
};

// The attributes of one job, as the scheduler reports them.
inline cups::TIpp JobAttributes(int jobId) {
    cups::TIpp request = cups::NewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    return cups::DoRequest(std::move(request));
}

inline int JobState(int jobId) { return cups::GetInteger(JobAttributes(jobId).get(), "job-state", IPP_TAG_ENUM); }

// Waits until the job reached a final state (canceled, aborted, completed).
inline int WaitForFinalJobState(int jobId, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int state = 0;
    while ((state = JobState(jobId)) < IPP_JSTATE_CANCELED && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return state;
}

// A loopback TCP listener that keeps what each connection sends.
class TTcpSink {
public:
    TTcpSink() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd_, 4) != 0)
            throw std::runtime_error("sink: bind/listen failed");
        socklen_t length = sizeof(address);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~TTcpSink() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int Port() const { return port_; }
    // The bytes of every finished connection, one entry per connection.
    std::vector<std::string> Received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void Serve() {
        for (;;) {
            const int client = accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string data;
            char buffer[8192];
            for (ssize_t n; (n = read(client, buffer, sizeof(buffer))) > 0;) data.append(buffer, n);
            close(client);
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(data));
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

}  // namespace kalv::test
