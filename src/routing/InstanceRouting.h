// Routing browsers between the instances of different users on one machine.
//
// Exactly one instance, the master, holds the well-known main port; every
// other one registers its worker port with the master over the instance
// protocol and keeps the registration alive with health checks. A page asks
// the main port "getWorkerInstance" and is told the worker port of the
// instance that runs as the page's own user.
//
// TInstanceRouter holds what the listening thread owns for this (the instance
// list with its lock, the master sockets, the registration connection and the
// two flags) and the operations on them; TMasterSatelliteThread drives it.
// Instance-protocol connections (first byte 2) are served by
// ServeInstanceConnection on the connection thread that sniffed them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "routing/AppInstanceManager.h"
#include "routing/InstanceProtocol.h"
#include "routing/SocketOwner.h"

namespace kalv::server {

// Log lines of the routing that the shell tells apart. A held main port is
// followed by the port, ": " and its holder (DescribePortHolder).
inline constexpr std::string_view kLogBecameMaster = "Instance: this instance is now the master on port ";
inline constexpr std::string_view kLogRegistered = "Instance: registered with the master on port ";
inline constexpr std::string_view kLogRefusedPrefix = "Instance: refused ";
inline constexpr std::string_view kLogMainPortHeld = "Instance: another program holds the main port ";

// The durations of the routing, in milliseconds; tests shorten them.
struct TInstanceTimings {
    std::uint64_t electionInterval = 3000;
    std::uint64_t registrationInterval = 2000;
    std::uint64_t healthCheckInterval = 2000;
    std::uint64_t pruneInterval = 8000;
    std::uint64_t maxInstanceAge = 24000;
    int loopSleep = 10;
    int connectTimeout = 1000;
    int unregisterConnectTimeout = 500;
    int registrationReplyTimeout = 2000;
    int healthReplyTimeout = 1000;
    int requestReadTimeout = 5000;
};

struct TInstanceRouterSettings {
    std::uint16_t mainPort = 29443;
    bool useTls = true;
    TUserInfo processUser;  // GetProcessUserInfo() unless a test says otherwise
    TInstanceTimings timings;
    TTickSource now = SteadyTickMs;
    // Runs when this instance becomes master (true); on the master thread.
    std::function<void(bool isMaster)> onMasterChanged;
    std::function<void(const std::string& line)> onLog;
};

class TInstanceRouter {
public:
    explicit TInstanceRouter(TInstanceRouterSettings settings);
    ~TInstanceRouter();
    TInstanceRouter(const TInstanceRouter&) = delete;
    TInstanceRouter& operator=(const TInstanceRouter&) = delete;

    // The worker port, once the listening thread has bound it.
    void SetWorkerPort(std::uint16_t port) { workerPort_ = port; }
    std::uint16_t WorkerPort() const { return workerPort_; }
    std::uint16_t MainPort() const { return settings_.mainPort; }
    const TInstanceTimings& Timings() const { return settings_.timings; }
    std::uint64_t Now() const { return settings_.now(); }

    bool GetIsMaster() const;
    bool GetIsRegistered() const;

    // The answers of the query paths and of "get_app_instances".
    boost::json::object GetInstancesJSON() const;
    // serverSide: the browser's connection as the accepting socket sees it.
    boost::json::object GetWorkerInstanceJSON(const TTcpConnection& serverSide) const;
    // When only the browser's port is known: the connection is looked for on
    // the loopback addresses and the two ports this instance listens on.
    boost::json::object GetWorkerInstanceJSON(std::uint16_t remotePort) const;

    // Only while master (otherwise nothing, and TouchInstance gives false).
    void RegisterInstance(const TUserInfo& user, int port, bool permanent);
    void UnregisterInstanceByPort(int port, const std::string& ownerSid);
    bool TouchInstance(const std::string& sid);
    void PruneInstances(std::uint64_t maxAgeMs);

    // The master thread's steps.
    void TryBecomeMaster();
    // True when the master took the registration. A failure caused by another
    // program on the main port is logged (kLogMainPortHeld) once, until this
    // instance registers or becomes master.
    bool RegisterWithMaster();
    bool CheckMasterHealth();
    void DropRegistration();
    void UnregisterFromMaster();

    // The listening sockets of the main port while master (IPv4, and IPv6 where
    // the machine has it); the master thread accepts on them.
    std::vector<int> MasterSockets() const;

    // An instance-protocol connection whose type byte is not read yet; takes
    // the descriptor, serves request after request and closes it when the peer
    // leaves, a read fails or Stop is called. Peers not on loopback are refused.
    void ServeInstanceConnection(int fd);

    // Serves one request whose type byte has been read; false when the
    // connection must end (the frame could not be read).
    bool HandleInstanceMessage(int fd, std::uint8_t typeByte, const std::string& peerSid);

    // Ends the served connections, closes the master sockets and drops the
    // registration; the router answers nothing more.
    void Stop();

private:
    void Log(const std::string& line) const;
    bool IsStopping() const { return stopping_; }
    void SetIsMaster(bool value);
    void SetIsRegistered(bool value);
    bool BindMasterSockets();
    void ReportMainPortHolder();
    void CloseMasterSockets();
    std::string HandleRegInstance(const std::string& text, const std::string& peerSid);
    bool TrackConnection(int fd);
    void ForgetConnection(int fd);

    TInstanceRouterSettings settings_;
    std::atomic<std::uint16_t> workerPort_{0};
    std::atomic<bool> stopping_{false};

    mutable std::shared_mutex instanceLock_;
    TAppInstanceManager manager_;

    mutable std::mutex flagsLock_;
    bool isMaster_ = false;
    bool isRegistered_ = false;

    mutable std::mutex socketsLock_;
    std::vector<int> masterSockets_;
    int registrationFd_ = -1;  // used by the master thread, and on the way out
    bool mainPortHeldReported_ = false;  // master thread only

    std::mutex connectionsLock_;
    std::set<int> connections_;
};

// For the start of the service, before its slow part (certificates, the
// server): binds the main port when it is free, so that pages which connect
// meanwhile wait in the port's queue and are served once this instance is
// master, instead of being refused. The first router of this process that
// tries to become master on that port takes the sockets over. False when the
// port is taken (another instance is master, another program holds it): the
// election then goes as usual.
bool ReserveMainPort(std::uint16_t port);

// Connects to 127.0.0.1:port within timeoutMs; -1 on failure.
int ConnectLoopback(std::uint16_t port, int timeoutMs);

// Who holds the TCP port (listening, or bound without a connection), as far as
// this process can see: "python3 (pid 4242, user alice)" where the holder's
// descriptors can be read (this user's processes; every process for root),
// else "a program of user alice"; empty when no socket holds the port.
// procDir is where the proc file system is mounted.
std::string DescribePortHolder(std::uint16_t port, const std::string& procDir = "/proc");

}  // namespace kalv::server
