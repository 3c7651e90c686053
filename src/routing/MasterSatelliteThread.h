// The thread that keeps this instance's place among the instances of the
// machine: while not master it tries every few seconds to take the main port,
// registers with the master and checks the master's health; as master it
// prunes silent instances and accepts the main port's connections.
#pragma once

#include "core/UniqueFd.h"
#include <functional>
#include <thread>

#include "routing/InstanceRouting.h"

namespace kalv::server {

class TMasterSatelliteThread {
public:
    // acceptMainPort takes each connection accepted on the main port (the
    // listening thread's HandleMasterConnection).
    TMasterSatelliteThread(TInstanceRouter& router, std::function<void(int fd)> acceptMainPort);
    ~TMasterSatelliteThread();
    TMasterSatelliteThread(const TMasterSatelliteThread&) = delete;
    TMasterSatelliteThread& operator=(const TMasterSatelliteThread&) = delete;

    // Once the worker port is listening.
    void Start();
    // Waits for the thread to end; the router is left as it is.
    void Stop();

    // One pass of the loop at tick now; the thread runs it every loop sleep.
    void RunOnce(std::uint64_t now);

private:
    void Run(std::stop_token stop);
    void AcceptPending(int waitMs);
    // How long the master may wait for a connection: until its next chore.
    int MasterWaitMs(std::uint64_t now) const;

    TInstanceRouter& router_;
    std::function<void(int fd)> acceptMainPort_;
    // Readable once Stop is asked: wakes the master's wait for connections.
    TUniqueFd stopEvent_;
    std::jthread thread_;
    // Ticks of the last attempts; 0 makes every action due at once.
    std::uint64_t lastElection_ = 0;
    std::uint64_t lastHealthCheck_ = 0;
    std::uint64_t lastPrune_ = 0;
    std::uint64_t lastRegistration_ = 0;
};

}  // namespace kalv::server
