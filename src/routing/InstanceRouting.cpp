/*
 * Lets the instances of one machine agree on a master and tells a browser which instance serves
 * its user. TryBecomeMaster wins by binding the main loopback port; an instance that cannot have
 * it registers over a connection to that port and keeps the connection for CheckMasterHealth. On
 * the master, ServeInstanceConnection reads frames and HandleInstanceMessage turns them into
 * changes of the list that GetWorkerInstanceJSON answers from. Election and registration do
 * nothing until the worker port is set. Separate locks guard the list, the two state flags, the
 * sockets and the served connections.
 */
#include "routing/InstanceRouting.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

namespace kalv::server {

namespace {

constexpr std::uint64_t kMaxPort = 65535;

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A listening socket on the loopback address of the family at port; -1 with
// errno set when the port is taken or the family is missing.
int ListenLoopback(int family, std::uint16_t port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    // Lets a new master take the port while the old one's connections are in
    // TIME_WAIT; a listener still on the port keeps it taken.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof v4;
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_loopback;
        size = sizeof v6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // close may overwrite errno, and ListenMainPort reads it to tell a taken port from missing
        // IPv6.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Waits for the type byte of the next request; 0 when the connection ended.
std::uint8_t ReadTypeByte(int fd) {
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        // No time limit: a registered instance may stay silent for as long as it likes between
        // requests. Stop ends the wait by shutting the socket down.
        const int ready = ::poll(&entry, 1, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        std::uint8_t byte = 0;
        if (ready <= 0 || ::recv(fd, &byte, 1, 0) != 1) {
            return 0;
        }
        return byte;
    }
}

// The port of an address field of /proc/net/tcp ("0100007F:7303"); 0 when unreadable.
std::uint16_t PortOfProcAddress(std::string_view field) {
    // The port is the hexadecimal text after the last colon: "7303" is 29443.
    const std::size_t colon = field.rfind(':');
    unsigned port = 0;
    if (colon == std::string_view::npos ||
        std::from_chars(field.data() + colon + 1, field.data() + field.size(), port, 16).ec != std::errc()) {
        return 0;
    }
    return static_cast<std::uint16_t>(port);
}

struct TPortSocket {
    uid_t uid = 0;
    std::string inode;
};

// The socket that keeps others from binding the port: one that listens on it
// (state 0A), or one bound to it without a peer (state 07, remote port 0).
std::optional<TPortSocket> FindPortSocket(std::uint16_t port, const std::string& procDir) {
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream file(procDir + table);
        std::string line;
        std::getline(file, line);  // the heading
        while (std::getline(file, line)) {
            // Fields are split at blanks. The two queue sizes are joined by a colon, as are the
            // timer and its time, so each pair reads as one field, which puts uid eighth and inode
            // tenth.
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode) ||
                PortOfProcAddress(local) != port) {
                continue;
            }
            if (state == "0A" || (state == "07" && PortOfProcAddress(remote) == 0)) {
                return TPortSocket{static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10)), inode};
            }
        }
    }
    return std::nullopt;
}

bool IsAllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The process with a descriptor of the socket; empty when none can be read.
std::string FindSocketProcess(const std::string& inode, const std::string& procDir) {
    namespace fs = std::filesystem;
    const std::string wanted = "socket:[" + inode + "]";
    std::error_code ec;
    for (fs::directory_iterator process(procDir, ec), end; !ec && process != end; process.increment(ec)) {
        const std::string pid = process->path().filename().string();
        if (!IsAllDigits(pid)) {
            continue;
        }
        // A process that has ended or belongs to another user may not let its fd folder be read.
        // Its own error code ends just this inner loop, so the search goes on with the next
        // process.
        std::error_code fdEc;
        for (fs::directory_iterator fd(process->path() / "fd", fdEc); !fdEc && fd != end; fd.increment(fdEc)) {
            std::error_code linkEc;
            if (fs::read_symlink(fd->path(), linkEc).string() == wanted) {
                return pid;
            }
        }
    }
    return {};
}

std::string UserName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

// The listening sockets of the main port: 127.0.0.1, and ::1 where the
// machine has IPv6. Empty when someone holds the port.
std::vector<int> ListenMainPort(std::uint16_t port) {
    const int v4 = ListenLoopback(AF_INET, port);
    if (v4 < 0) {
        return {};
    }
    std::vector<int> sockets{v4};
    const int v6 = ListenLoopback(AF_INET6, port);
    // The IPv4 socket is required, the IPv6 one only where the address exists. If ::1 is taken,
    // the IPv4 socket is given back too, so "localhost" cannot lead to two different programs.
    if (v6 >= 0) {
        sockets.push_back(v6);
    } else if (errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL) {
        ::close(v4);  // someone holds the port on ::1
        return {};
    }
    return sockets;
}

// One reservation for the whole process, not one per router. The lock guards the port and the
// sockets together; port 0 means nothing is reserved.
std::mutex reservationLock;
std::uint16_t reservedPort = 0;
std::vector<int> reservedSockets;

// The sockets ReserveMainPort bound for this port, handed over once; a
// reservation of another port is given up.
std::vector<int> TakeReservedMainPort(std::uint16_t port) {
    std::lock_guard lock(reservationLock);
    std::vector<int> sockets = std::exchange(reservedSockets, {});
    if (std::exchange(reservedPort, 0) != port) {
        for (int& fd : sockets) {
            CloseFd(fd);
        }
        sockets.clear();
    }
    return sockets;
}

}  // namespace

// Binds the main port ahead of the router, whose BindMasterSockets takes the sockets over later.
// The new sockets are bound before the old reservation is given up, so a failure leaves that one
// standing.
bool ReserveMainPort(std::uint16_t port) {
    std::vector<int> sockets = ListenMainPort(port);
    if (sockets.empty()) {
        return false;
    }
    // TakeReservedMainPort locks reservationLock itself, so it has to run before the lock below is
    // taken; std::mutex must not be locked twice by one thread.
    for (int& fd : TakeReservedMainPort(port)) {
        CloseFd(fd);
    }
    std::lock_guard lock(reservationLock);
    reservedPort = port;
    reservedSockets = std::move(sockets);
    return true;
}

// Goes from the port to its socket row, from there to the user and, through the inode, to the
// process. If no process can be found, the text names only the user; otherwise it reads like "demo
// (pid 812, user build)".
std::string DescribePortHolder(std::uint16_t port, const std::string& procDir) {
    const std::optional<TPortSocket> socket = FindPortSocket(port, procDir);
    if (!socket) {
        return {};
    }
    const std::string user = UserName(socket->uid);
    const std::string pid = FindSocketProcess(socket->inode, procDir);
    if (pid.empty()) {
        return "a program of user " + user;
    }
    std::ifstream commFile(procDir + "/" + pid + "/comm");
    std::string program;
    std::getline(commFile, program);
    return (program.empty() ? std::string("a program") : program) + " (pid " + pid + ", user " + user + ")";
}

int ConnectLoopback(std::uint16_t port, int timeoutMs) {
    // Non-blocking, so that connect returns at once and poll can apply timeoutMs. The descriptor
    // stays non-blocking for the caller, which SendAll and ReceiveAll allow for.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        pollfd entry{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        // POLLOUT says that the attempt has ended, not that it worked; SO_ERROR holds the outcome,
        // 0 for a connection.
        if (errno != EINPROGRESS || ::poll(&entry, 1, timeoutMs) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// manager_ takes its clock from settings_, not from the parameter, which has been moved from. The
// class must therefore declare settings_ before manager_.
TInstanceRouter::TInstanceRouter(TInstanceRouterSettings settings)
    : settings_(std::move(settings)), manager_(settings_.now) {}

TInstanceRouter::~TInstanceRouter() { Stop(); }

void TInstanceRouter::Log(const std::string& line) const {
    if (settings_.onLog) {
        settings_.onLog(line);
    }
}

bool TInstanceRouter::GetIsMaster() const {
    std::lock_guard lock(flagsLock_);
    return isMaster_;
}

bool TInstanceRouter::GetIsRegistered() const {
    std::lock_guard lock(flagsLock_);
    return isRegistered_;
}

// The handler runs after flagsLock_ is released, so it may call GetIsMaster without a deadlock.
void TInstanceRouter::SetIsMaster(bool value) {
    {
        std::lock_guard lock(flagsLock_);
        isMaster_ = value;
    }
    if (settings_.onMasterChanged) {
        settings_.onMasterChanged(value);
    }
}

void TInstanceRouter::SetIsRegistered(bool value) {
    std::lock_guard lock(flagsLock_);
    isRegistered_ = value;
}

boost::json::object TInstanceRouter::GetInstancesJSON() const {
    std::shared_lock lock(instanceLock_);
    return manager_.ToJSON();
}

boost::json::object TInstanceRouter::GetWorkerInstanceJSON(const TTcpConnection& serverSide) const {
    boost::json::object answer{{"ssl", settings_.useTls}};
    // A browser whose user cannot be told gets no port: handing out this
    // instance's port would route it to a session that may not be its own.
    const std::string sid = GetSidByConnection(serverSide);
    if (sid.empty()) {
        return answer;
    }
    // One shared lock spans both lookups, so the user and the port come from the same entry even
    // while registrations arrive.
    std::shared_lock lock(instanceLock_);
    TUserInfo user;
    if (manager_.FindBySid(sid, user)) {
        answer["user"] = user.user;
        answer["domain"] = user.domain;
        answer["port"] = manager_.GetPortBySid(sid);
    }
    return answer;
}

// Only the remote port is known, so both loopback addresses are tried with the main and the worker
// port, and the first combination with an owner is used. A local port of 0 is passed over; without
// a match the answer holds "ssl" alone.
boost::json::object TInstanceRouter::GetWorkerInstanceJSON(std::uint16_t remotePort) const {
    for (const auto* loopback : {"127.0.0.1", "::1"}) {
        for (const std::uint16_t localPort : {settings_.mainPort, workerPort_.load()}) {
            const auto connection = MakeTcpConnection(loopback, localPort, loopback, remotePort);
            if (connection && localPort != 0 && FindPeerOwnerUid(*connection)) {
                return GetWorkerInstanceJSON(*connection);
            }
        }
    }
    return boost::json::object{{"ssl", settings_.useTls}};
}

void TInstanceRouter::RegisterInstance(const TUserInfo& user, int port, bool permanent) {
    // Only the master keeps a list for others, so elsewhere this and the three methods below
    // change nothing.
    if (!GetIsMaster()) {
        return;
    }
    std::unique_lock lock(instanceLock_);
    manager_.AddOrUpdate(user, port, permanent);
}

void TInstanceRouter::UnregisterInstanceByPort(int port, const std::string& ownerSid) {
    if (!GetIsMaster()) {
        return;
    }
    std::unique_lock lock(instanceLock_);
    manager_.RemoveByPort(port, ownerSid);
}

bool TInstanceRouter::TouchInstance(const std::string& sid) {
    if (!GetIsMaster()) {
        return false;
    }
    std::unique_lock lock(instanceLock_);
    return manager_.Touch(sid);
}

void TInstanceRouter::PruneInstances(std::uint64_t maxAgeMs) {
    if (!GetIsMaster()) {
        return;
    }
    std::unique_lock lock(instanceLock_);
    manager_.Prune(maxAgeMs);
}

bool TInstanceRouter::BindMasterSockets() {
    // A reservation must be used first: while this process's own reserved sockets listen on the
    // port, ListenMainPort would find it taken.
    std::vector<int> sockets = TakeReservedMainPort(settings_.mainPort);
    if (sockets.empty()) {
        sockets = ListenMainPort(settings_.mainPort);
    }
    if (sockets.empty()) {
        return false;
    }
    std::lock_guard lock(socketsLock_);
    masterSockets_ = std::move(sockets);
    return true;
}

void TInstanceRouter::CloseMasterSockets() {
    std::lock_guard lock(socketsLock_);
    for (int& fd : masterSockets_) {
        CloseFd(fd);
    }
    masterSockets_.clear();
}

std::vector<int> TInstanceRouter::MasterSockets() const {
    std::lock_guard lock(socketsLock_);
    return masterSockets_;
}

// Binding the main port is the election itself, since the system gives the port to one listener at
// a time. Losing changes nothing here, so the call can be repeated.
void TInstanceRouter::TryBecomeMaster() {
    if (IsStopping() || GetIsMaster() || workerPort_ == 0) {
        return;
    }
    if (!BindMasterSockets()) {
        return;  // the main port is taken
    }
    DropRegistration();
    {
        std::unique_lock lock(instanceLock_);
        // The new list is complete before SetIsMaster(true) lets registrations in, so Clear cannot
        // wipe one out. AddOrUpdate is called directly because RegisterInstance refuses while the
        // master flag is false.
        manager_.Clear();
        manager_.AddOrUpdate(settings_.processUser, workerPort_, true);
    }
    mainPortHeldReported_ = false;
    Log(std::string(kLogBecameMaster) + std::to_string(settings_.mainPort));
    SetIsMaster(true);
}

void TInstanceRouter::DropRegistration() {
    {
        std::lock_guard lock(socketsLock_);
        CloseFd(registrationFd_);
    }
    SetIsRegistered(false);
}

bool TInstanceRouter::RegisterWithMaster() {
    DropRegistration();
    if (IsStopping() || workerPort_ == 0) {
        return false;
    }
    const int fd = ConnectLoopback(settings_.mainPort, settings_.timings.connectTimeout);
    std::string reply;
    // Each step runs only if the one before succeeded. The first byte is passed as 0 because
    // nothing of the reply has been read; a refusal lacks the ok status and counts as a failure
    // too.
    const bool registered = fd >= 0 &&
                            SendFramedMessage(fd, MakeRegInstanceRequest(workerPort_, settings_.processUser)) &&
                            ReceiveFramedMessage(fd, reply, 0, settings_.timings.registrationReplyTimeout) &&
                            reply.find(kStatusOkText) != std::string::npos;
    if (!registered) {
        if (fd >= 0) {
            ::close(fd);
        }
        ReportMainPortHolder();
        return false;
    }
    {
        std::lock_guard lock(socketsLock_);
        registrationFd_ = fd;
    }
    SetIsRegistered(true);
    mainPortHeldReported_ = false;
    Log(std::string(kLogRegistered) + std::to_string(settings_.mainPort));
    return true;
}

// Neither master nor registered: something other than a master of ours may
// hold the main port, and pages that connect to it reach that program.
void TInstanceRouter::ReportMainPortHolder() {
    // Logged once per spell: the flag is set back when this instance registers or becomes master,
    // so repeated failed attempts do not fill the log.
    if (mainPortHeldReported_ || IsStopping()) {
        return;
    }
    // Nobody holds the port any more (a master that just quit): the next
    // election takes it.
    const std::string holder = DescribePortHolder(settings_.mainPort);
    if (holder.empty()) {
        return;
    }
    mainPortHeldReported_ = true;
    Log(std::string(kLogMainPortHeld) + std::to_string(settings_.mainPort) + ": " + holder);
}

bool TInstanceRouter::CheckMasterHealth() {
    int fd = -1;
    {
        std::lock_guard lock(socketsLock_);
        fd = registrationFd_;
    }
    std::string reply;
    const bool healthy = fd >= 0 && SendFramedMessage(fd, MakeCheckHealthRequest(settings_.processUser.SID)) &&
                         ReceiveFramedMessage(fd, reply, 0, settings_.timings.healthReplyTimeout) &&
                         reply.find(kStatusRemovedText) == std::string::npos &&
                         reply.find(kStatusOkText) != std::string::npos;
    // Any failure closes the connection, a timeout included: a late reply would otherwise be taken
    // for the answer to the next check. A "removed" reply means the master has no entry for this
    // user any more.
    if (!healthy) {
        DropRegistration();
    }
    return healthy;
}

void TInstanceRouter::UnregisterFromMaster() {
    if (GetIsMaster() || workerPort_ == 0) {
        return;
    }
    const std::string request = MakeUnregInstanceRequest(workerPort_);
    {
        std::lock_guard lock(socketsLock_);
        if (registrationFd_ >= 0) {
            // Sent under the lock so that DropRegistration cannot close the descriptor meanwhile.
            // No reply is awaited, because HandleInstanceMessage gives none to this request.
            SendFramedMessage(registrationFd_, request);
            return;
        }
    }
    int fd = ConnectLoopback(settings_.mainPort, settings_.timings.unregisterConnectTimeout);
    if (fd >= 0) {
        SendFramedMessage(fd, request);
        ::shutdown(fd, SHUT_WR);
        CloseFd(fd);
    }
}

bool TInstanceRouter::TrackConnection(int fd) {
    std::lock_guard lock(connectionsLock_);
    // Tested under the lock that Stop holds when it sets stopping_: a connection is either in the
    // set when Stop shuts the set down, or refused here.
    if (IsStopping()) {
        return false;
    }
    connections_.insert(fd);
    return true;
}

void TInstanceRouter::ForgetConnection(int fd) {
    std::lock_guard lock(connectionsLock_);
    connections_.erase(fd);
}

// Takes over the descriptor and closes it on each way out, be it a refusal, the end of the
// connection, a bad frame or Stop.
void TInstanceRouter::ServeInstanceConnection(int fd) {
    const auto connection = ConnectionOfSocket(fd);
    if (!connection || !IsLoopbackRemote(*connection)) {
        Log(std::string(kLogRefusedPrefix) + "an instance connection from outside this machine");
        ::close(fd);
        return;
    }
    if (!TrackConnection(fd)) {
        ::close(fd);
        return;
    }
    // The peer's user, looked up once: it decides which registrations this
    // connection may make or remove.
    const std::string peerSid = GetSidByConnection(*connection);
    for (;;) {
        const std::uint8_t typeByte = ReadTypeByte(fd);
        if (typeByte != kInstanceFrameType || IsStopping() || !HandleInstanceMessage(fd, typeByte, peerSid)) {
            break;
        }
    }
    // Taken out of the set before the close; the other way round, Stop could shut down a number
    // the system had already given to another socket.
    ForgetConnection(fd);
    ::close(fd);
}

std::string TInstanceRouter::HandleRegInstance(const std::string& text, const std::string& peerSid) {
    const std::string sid = FindTextValue(text, "sid");
    const std::uint64_t port = FindNumberValue(text, "port");
    // FindNumberValue gives 0 for a missing port and UINT64_MAX for an overlong one, so both fail
    // this range test, as does 70000. Past it, the cast to int below cannot lose anything.
    if (sid.empty() || port == 0 || port > kMaxPort) {
        return std::string(kReplyMissingFields);
    }
    if (!GetIsMaster()) {
        return std::string(kReplyNotMaster);
    }
    // The user id in the text is the sender's claim; peerSid is what the socket's owner was found
    // to be. They must match, or a process could draw another user's browsers to its own port. An
    // owner that cannot be found is refused too.
    if (peerSid.empty() || !SameSid(sid, peerSid)) {
        Log(std::string(kLogRefusedPrefix) + "a registration for user id " + sid + " from a process of user id " +
            (peerSid.empty() ? std::string("(unknown)") : peerSid));
        return std::string(kReplyNotOwner);
    }
    const TUserInfo user{sid, Base64DecodeText(FindTextValue(text, "user")),
                         Base64DecodeText(FindTextValue(text, "domain"))};
    RegisterInstance(user, static_cast<int>(port), false);
    return std::string(kReplyRegistered);
}

// False ends the connection in ServeInstanceConnection. An unknown action leaves the reply empty,
// which counts as handled, so the connection stays open.
bool TInstanceRouter::HandleInstanceMessage(int fd, std::uint8_t typeByte, const std::string& peerSid) {
    std::string text;
    if (!ReceiveFramedMessage(fd, text, typeByte, settings_.timings.requestReadTimeout)) {
        return false;
    }
    const std::string action = FindTextValue(text, "action");
    std::string reply;
    if (action == kActionRegInstance) {
        reply = HandleRegInstance(text, peerSid);
    } else if (action == kActionUnregInstance) {
        const std::uint64_t port = FindNumberValue(text, "port");
        if (port > 0 && port <= kMaxPort && !peerSid.empty()) {
            UnregisterInstanceByPort(static_cast<int>(port), peerSid);
        }
    } else if (action == kActionCheckHealth) {
        reply = TouchInstance(FindTextValue(text, "sid")) ? kReplyHealthy : kReplyRemoved;
    }
    return reply.empty() || SendFramedMessage(fd, reply);
}

void TInstanceRouter::Stop() {
    {
        std::lock_guard lock(connectionsLock_);
        stopping_ = true;
        // The serving threads close their descriptors themselves once their
        // reads end, so no descriptor is closed twice or reused under them.
        for (const int fd : connections_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    CloseMasterSockets();
    DropRegistration();
    std::lock_guard lock(flagsLock_);
    // Set directly and not through SetIsMaster, so onMasterChanged is not called while the router
    // shuts down.
    isMaster_ = false;
}

}  // namespace kalv::server
