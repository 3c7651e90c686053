/*
 * Exercises the election of one master among instances that share a main port, their registration
 * and health checks with it, and the answer that tells a browser which worker port serves its
 * user. Many tests pick a free loopback port, wait until a TNode has become master there, and then
 * talk to it through a second TNode, hand-made frames or the router itself. Where timing is the
 * subject, the passes of the master thread are run by hand with chosen ticks. Everything shares
 * one process and one real user id, which decides who may register what.
 */
#include "routing/InstanceRouting.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "routing/InstanceRoutingService.h"
#include "routing/MasterSatelliteThread.h"
#include "support/TestSupport.h"

namespace kalv::server {
namespace {

using namespace std::chrono_literals;

// The SID that the master finds for a connection made by this process. A registration sent over a
// socket passes the owner check with this value and is refused with another.
const std::string kOwnSid = std::to_string(::geteuid());
// The master's own user in these tests: another user than the test process,
// so that the process can play a second instance.
const TUserInfo kMasterUser{"900001", "anna", "desk"};

// Polls every 5 ms. The condition is tested before the deadline, so one that already holds
// succeeds whatever the limit; the steady clock keeps changes of the system time out of it.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed before the return, so the number is free for the test to bind but nothing holds
// it any longer.
std::uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Intervals in milliseconds, short enough for elections and prunes to happen within a test. Fields
// not set here keep their defaults, among them maxInstanceAge, which the pruning test lowers
// itself.
TInstanceTimings FastTimings() {
    TInstanceTimings timings;
    timings.electionInterval = 60;
    timings.registrationInterval = 40;
    timings.healthCheckInterval = 40;
    timings.pruneInterval = 30;
    timings.loopSleep = 2;
    return timings;
}

std::string Json(const boost::json::object& object) { return boost::json::serialize(object); }

// One instance: its router, its master thread, and the threads that serve the
// instance-protocol connections it accepts on the main port, as the
// listening thread's connection threads would.
class TNode {
public:
    // The second setting is the ssl flag that GetWorkerInstanceJSON reports, the last one the log
    // callback, left empty here. thread_ takes a reference to the router, so router_ has to be
    // declared before it. The connection callback uses serving_, which is constructed last, so it
    // must not run before Start().
    TNode(std::uint16_t mainPort, std::uint16_t workerPort, TUserInfo user, TInstanceTimings timings = FastTimings())
        : router_(std::make_shared<TInstanceRouter>(
              TInstanceRouterSettings{mainPort, true, std::move(user), timings, SteadyTickMs, {}, {}})),
          thread_(*router_, [this](int fd) { Serve(fd); }) {
        // Without a worker port the master thread leaves the main port alone, so the port is set
        // before Start() can be called.
        router_->SetWorkerPort(workerPort);
    }
    ~TNode() { Quit(); }

    void Start() { thread_.Start(); }
    // The master thread stops; the router keeps its sockets open but answers
    // nobody's health checks any more, like a frozen process.
    void Freeze() { thread_.Stop(); }
    // Both stops come before the joins: serving_ has no lock, so nothing may append to it while it
    // is walked, and a join returns only when ServeInstanceConnection does.
    void Quit() {
        thread_.Stop();
        router_->Stop();
        for (auto& serving : serving_) {
            serving.join();
        }
        // The destructor runs Quit() again after a test's own call; joining a thread a second time
        // would throw.
        serving_.clear();
    }
    void Serve(int fd) {
        // The thread holds its own share of the router, so the router lives at least as long as
        // the connection is being served.
        serving_.emplace_back([router = router_, fd] { router->ServeInstanceConnection(fd); });
    }
    TInstanceRouter& Router() { return *router_; }

private:
    std::shared_ptr<TInstanceRouter> router_;
    TMasterSatelliteThread thread_;
    std::vector<std::thread> serving_;
};

// A peer that speaks the instance protocol by hand.
class TRawInstanceClient {
public:
    explicit TRawInstanceClient(std::uint16_t port) : fd_(ConnectLoopback(port, 1000)) {}
    // Speaks over a connection that someone else closes.
    TRawInstanceClient(int connectedFd, bool owns) : fd_(connectedFd), owns_(owns) {}
    ~TRawInstanceClient() {
        if (owns_ && fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool Connected() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // A failed send, a closed connection and a timeout all give nullopt. A caller that expects no
    // reply therefore waits out the whole timeout and should pass a short one.
    std::optional<std::string> Ask(const std::string& request, int timeoutMs = 2000) {
        std::string reply;
        if (!SendFramedMessage(fd_, request) || !ReceiveFramedMessage(fd_, reply, 0, timeoutMs)) {
            return std::nullopt;
        }
        return reply;
    }

private:
    int fd_;
    bool owns_ = true;
};

TEST(InstanceRoutingTest, TheFirstInstanceBecomesMasterAndTheSecondRegistersWithIt) {
    const std::uint16_t mainPort = FreeLoopbackPort();
    // Worker ports such as 41001 are just numbers to announce and list; the tests open no listener
    // of their own on them.
    TNode master(mainPort, 41001, kMasterUser);
    master.Start();
    ASSERT_TRUE(WaitFor([&] { return master.Router().GetIsMaster(); }));
    EXPECT_EQ(Json(master.Router().GetInstancesJSON()),
              R"({"instances":[{"user":"anna","domain":"desk","port":41001}]})");

    // The second instance registers over a real socket, so it has to carry the process's real
    // user, or the master would refuse it as not the owner.
    TNode second(mainPort, 41002, GetProcessUserInfo());
    second.Start();
    ASSERT_TRUE(WaitFor([&] { return second.Router().GetIsRegistered(); }));
    EXPECT_FALSE(second.Router().GetIsMaster());
    const TUserInfo own = GetProcessUserInfo();
    EXPECT_EQ(Json(master.Router().GetInstancesJSON()),
              R"({"instances":[{"user":"anna","domain":"desk","port":41001},{"user":")" + own.user +
                  R"(","domain":")" + own.domain + R"(","port":41002}]})");
    // Health checks keep the registration.
    std::this_thread::sleep_for(200ms);
    // 200 ms is about five health checks at the 40 ms interval, so the registration has been
    // confirmed repeatedly by now.
    EXPECT_TRUE(second.Router().GetIsRegistered());
    EXPECT_EQ(master.Router().GetInstancesJSON().at("instances").as_array().size(), 2u);
}

TEST(InstanceRoutingTest, ASilentInstanceIsPrunedAndRegistersAgainWhenItWakesUp) {
    const std::uint16_t mainPort = FreeLoopbackPort();
    TInstanceTimings masterTimings = FastTimings();
    // An instance checking in every 40 ms stays well below 300 ms, while a silent one passes the
    // limit and goes at one of the next prunes, 30 ms apart.
    masterTimings.maxInstanceAge = 300;
    TNode master(mainPort, 41001, kMasterUser, masterTimings);
    master.Start();
    ASSERT_TRUE(WaitFor([&] { return master.Router().GetIsMaster(); }));
    TNode second(mainPort, 41002, GetProcessUserInfo());
    second.Start();
    ASSERT_TRUE(WaitFor([&] { return second.Router().GetIsRegistered(); }));

    second.Freeze();
    const auto listed = [&] { return master.Router().GetInstancesJSON().at("instances").as_array().size(); };
    ASSERT_TRUE(WaitFor([&] { return listed() == 1; }));
    // The entry that remains is the master's own, which needs no health check over the wire to
    // stay listed.
    EXPECT_EQ(master.Router().GetInstancesJSON().at("instances").as_array()[0].at("port"), 41001);

    // Its next health check is answered "removed", and it starts over.
    EXPECT_FALSE(second.Router().CheckMasterHealth());
    EXPECT_FALSE(second.Router().GetIsRegistered());
    second.Start();
    ASSERT_TRUE(WaitFor([&] { return listed() == 2; }));
}

TEST(InstanceRoutingTest, AnotherInstanceBecomesMasterWhenTheMasterQuits) {
    const std::uint16_t mainPort = FreeLoopbackPort();
    auto master = std::make_unique<TNode>(mainPort, 41001, kMasterUser);
    master->Start();
    ASSERT_TRUE(WaitFor([&] { return master->Router().GetIsMaster(); }));
    TNode second(mainPort, 41002, GetProcessUserInfo());
    second.Start();
    ASSERT_TRUE(WaitFor([&] { return second.Router().GetIsRegistered(); }));

    // Destroying the node stops its thread and its router, which frees the main port for the
    // second instance.
    master.reset();
    ASSERT_TRUE(WaitFor([&] { return second.Router().GetIsMaster(); }));
    // A master is registered with nobody, so the flag from the old master must not survive the
    // change of role.
    EXPECT_FALSE(second.Router().GetIsRegistered());
    const TUserInfo own = GetProcessUserInfo();
    EXPECT_EQ(Json(second.Router().GetInstancesJSON()),
              R"({"instances":[{"user":")" + own.user + R"(","domain":")" + own.domain + R"(","port":41002}]})");
    TRawInstanceClient client(mainPort);
    // The new master finds its own SID in its list, so a health check for it is answered as
    // healthy.
    EXPECT_EQ(client.Ask(MakeCheckHealthRequest(kOwnSid)), std::string(kReplyHealthy));
}

// One connection to the master carries request after request; each row is
// answered (or not) and leaves the list with the given number of entries.
TEST(InstanceRoutingTest, TheMasterAnswersEachRequestAndGuardsTheList) {
    const std::uint16_t mainPort = FreeLoopbackPort();
    TNode master(mainPort, 41001, kMasterUser);
    master.Start();
    ASSERT_TRUE(WaitFor([&] { return master.Router().GetIsMaster(); }));
    // This entry is put in directly, because over a socket the master would refuse an SID that is
    // not this process's user. The list thus starts with two entries.
    master.Router().RegisterInstance(TUserInfo{"900003", "cara", "desk"}, 41007, false);

    const std::string own = kOwnSid;
    struct TRow {
        std::string request;
        std::optional<std::string_view> reply;
        std::size_t listed;
    };
    // The rows build on each other: the list grows from 2 to 3 with the accepted registration of
    // port 41005 and falls back to 2 when the last row removes it. A blank after a colon hides the
    // value, so "sid": counts as a missing field, while "action": leaves no known action and hence
    // no reply. Ports 0 and 70000 lie outside 1 to 65535; cut to 16 bits, 70000 would have passed
    // as 4464. Unregistering is silent whether it removes an entry or not, so the count is what
    // tells the cases apart.
    const TRow rows[] = {
        // Someone else's user id is refused.
        {R"({"action":"reg_instance","port":41005,"user":"","domain":"","sid":"900002"})", kReplyNotOwner, 2},
        {R"({"action":"reg_instance","port":41005,"user":"YmVu","domain":"ZGVzaw==","sid":")" + own + R"("})",
         kReplyRegistered, 3},
        {R"({"action":"reg_instance","port":41005,"sid": ")" + own + R"("})", kReplyMissingFields, 3},
        {R"({"action":"reg_instance","port":0,"sid":")" + own + R"("})", kReplyMissingFields, 3},
        {R"({"action":"reg_instance","port":70000,"sid":")" + own + R"("})", kReplyMissingFields, 3},
        {R"({"action": "reg_instance","port":41006,"sid":")" + own + R"("})", std::nullopt, 3},
        {R"({"action":"hello"})", std::nullopt, 3},
        {R"({"action":"check_health_instance","sid":")" + own + R"("})", kReplyHealthy, 3},
        {R"({"action":"check_health_instance","sid":"900009"})", kReplyRemoved, 3},
        {R"({"action":"unreg_instance","port":0})", std::nullopt, 3},
        // Neither the master's own entry nor another user's entry goes.
        {R"({"action":"unreg_instance","port":41001})", std::nullopt, 3},
        {R"({"action":"unreg_instance","port":41007})", std::nullopt, 3},
        {R"({"action":"unreg_instance","port":41005})", std::nullopt, 2},
    };
    TRawInstanceClient client(mainPort);
    ASSERT_TRUE(client.Connected());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        // Rows without a reply use up their whole timeout, hence the 300 ms; the connection must
        // still be usable afterwards.
        const auto reply = client.Ask(row.request, row.reply ? 2000 : 300);
        EXPECT_EQ(reply, row.reply ? std::optional<std::string>(*row.reply) : std::nullopt);
        // A request without a reply is done once a following health check is answered.
        EXPECT_TRUE(client.Ask(MakeCheckHealthRequest("900001")));
        EXPECT_EQ(master.Router().GetInstancesJSON().at("instances").as_array().size(), row.listed);
    }
    EXPECT_EQ(Json(master.Router().GetInstancesJSON()),
              R"({"instances":[{"user":"anna","domain":"desk","port":41001},{"user":"cara","domain":"desk","port":41007}]})");
}

TEST(InstanceRoutingTest, AFrameThatCannotBeReadEndsTheConnection) {
    const std::uint16_t mainPort = FreeLoopbackPort();
    TNode master(mainPort, 41001, kMasterUser);
    master.Start();
    ASSERT_TRUE(WaitFor([&] { return master.Router().GetIsMaster(); }));
    TRawInstanceClient client(mainPort);
    const char header[] = {2, 0, 0x10, 0, 1};  // 1,048,577 bytes announced
    ASSERT_TRUE(SendAll(client.Fd(), header, sizeof header));
    // The poll bounds the wait, as recv alone would block for good if the master kept the
    // connection open.
    pollfd entry{client.Fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 5000), 1);
    char byte = 0;
    // recv gives 0 at an orderly close and would give 1 if a reply had been sent. No payload
    // follows the header, because on Linux closing a socket with unread bytes resets the
    // connection, and recv would then give -1.
    EXPECT_EQ(::recv(client.Fd(), &byte, 1, 0), 0);  // closed without a reply
}

// A listener and a connection to it from this process, standing in for the
// worker port of an instance that is not master.
class TServedConnection {
public:
    // A failed bind, listen or connect returns early and leaves serving_ without a thread, which
    // Ok() reports. A colon in the address selects IPv6, and the port stays 0 so that the kernel
    // picks one.
    TServedConnection(TInstanceRouter& router, const char* address) {
        const int family = std::string(address).find(':') == std::string::npos ? AF_INET : AF_INET6;
        listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage bound{};
        socklen_t size = 0;
        if (family == AF_INET) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(bound);
            v4.sin_family = AF_INET;
            inet_pton(AF_INET, address, &v4.sin_addr);
            size = sizeof v4;
        } else {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(bound);
            v6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &v6.sin6_addr);
            size = sizeof v6;
        }
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&bound), size) != 0 || ::listen(listener_, 4) != 0) {
            return;
        }
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &size);
        // The client binds the same address, so the peer is not on loopback
        // unless the address is.
        client_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto clientAddress = bound;
        reinterpret_cast<sockaddr_in&>(clientAddress).sin_port = 0;  // same offset in both families
        ::bind(client_, reinterpret_cast<sockaddr*>(&clientAddress), size);
        // connect can finish before accept4 is called on the same thread, because the kernel
        // completes the handshake into the listen backlog.
        if (::connect(client_, reinterpret_cast<sockaddr*>(&bound), size) != 0) {
            return;
        }
        const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The thread uses the router by reference, so the router has to be declared before this
        // object and outlive it. The accepted descriptor is handed over and not closed here.
        serving_ = std::thread([&router, accepted] { router.ServeInstanceConnection(accepted); });
    }
    // The shutdown gives the serving thread an end of stream, so that its read ends and the join
    // can return; the descriptors are closed after that.
    ~TServedConnection() {
        if (client_ >= 0) {
            ::shutdown(client_, SHUT_RDWR);
        }
        if (serving_.joinable()) {
            serving_.join();
        }
        ::close(client_);
        ::close(listener_);
    }
    bool Ok() const { return serving_.joinable(); }
    int Client() const { return client_; }

private:
    int listener_ = -1;
    int client_ = -1;
    std::thread serving_;
};

TEST(InstanceRoutingTest, AnInstanceThatIsNotMasterRegistersNothing) {
    // Nothing in this test makes the router take its main port, so it stays without the master
    // role.
    TInstanceRouter router(TInstanceRouterSettings{FreeLoopbackPort(), true, kMasterUser, FastTimings(), SteadyTickMs,
                                                   {}, {}});
    router.SetWorkerPort(41001);
    TServedConnection connection(router, "127.0.0.1");
    ASSERT_TRUE(connection.Ok());
    // The descriptor belongs to the TServedConnection. A second close could hit a number that has
    // been reused in the meantime.
    TRawInstanceClient client(connection.Client(), false);
    EXPECT_EQ(client.Ask(MakeRegInstanceRequest(41002, GetProcessUserInfo())), std::string(kReplyNotMaster));
    // The answer is "removed" and not "not master": an instance that hears it drops its
    // registration and starts over, which is what it needs when its master has lost the role.
    EXPECT_EQ(client.Ask(MakeCheckHealthRequest(kOwnSid)), std::string(kReplyRemoved));
    EXPECT_EQ(Json(router.GetInstancesJSON()), R"({"instances":[]})");
}

std::optional<std::string> NonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    for (auto* entry = list; entry && !found; entry = entry->ifa_next) {
        // ifa_addr may be null for an interface without an address, so it is tested before the
        // family is read.
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && (entry->ifa_flags & IFF_UP) &&
            !(entry->ifa_flags & IFF_LOOPBACK)) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
            // The address is copied into a string here, since the list is freed before the return.
            found = text;
        }
    }
    ::freeifaddrs(list);
    return found;
}

TEST(InstanceRoutingTest, InstanceConnectionsFromOutsideLoopbackAreRefused) {
    const auto address = NonLoopbackAddress();
    if (!address) {
        GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
    }
    const std::uint16_t mainPort = FreeLoopbackPort();
    TNode master(mainPort, 41001, kMasterUser);
    master.Start();
    ASSERT_TRUE(WaitFor([&] { return master.Router().GetIsMaster(); }));
    // The connection goes to the master's router directly and not through its main port, so the
    // refusal has to come from ServeInstanceConnection.
    TServedConnection connection(master.Router(), address->c_str());
    ASSERT_TRUE(connection.Ok());
    std::string reply;
    // Depending on timing, the send may already fail or may succeed with no reply following; both
    // count as refused. The request carries the process's own SID, so the owner check cannot be
    // the reason.
    EXPECT_FALSE(SendFramedMessage(connection.Client(), MakeRegInstanceRequest(41005, GetProcessUserInfo())) &&
                 ReceiveFramedMessage(connection.Client(), reply, 0, 2000));
    EXPECT_EQ(master.Router().GetInstancesJSON().at("instances").as_array().size(), 1u);
}

TEST(InstanceRoutingTest, TellsABrowserTheWorkerPortOfItsOwnUser) {
    const std::uint16_t mainPort = FreeLoopbackPort();
    TNode master(mainPort, 41001, kMasterUser);
    master.Start();
    ASSERT_TRUE(WaitFor([&] { return master.Router().GetIsMaster(); }));
    // The "browser": a connection from this process to the main port.
    TRawInstanceClient browser(mainPort);
    // The lookup goes by the connection as the browser's socket has it. The master sees the two
    // ends swapped, hence Reversed().
    const auto browserSide = ConnectionOfSocket(browser.Fd());
    ASSERT_TRUE(browserSide);
    const TTcpConnection serverSide = browserSide->Reversed();
    // A connection from remote port 9, which the test never opens, so no owner can be found for
    // it.
    const TTcpConnection nobody = *MakeTcpConnection("127.0.0.1", mainPort, "127.0.0.1", 9);

    // The browser's user is known here but has no entry yet. The answer is the same as for an
    // unknown owner: the ssl flag alone.
    EXPECT_EQ(Json(master.Router().GetWorkerInstanceJSON(serverSide)), R"({"ssl":true})");
    EXPECT_EQ(Json(master.Router().GetWorkerInstanceJSON(nobody)), R"({"ssl":true})");

    // The entry has the process's SID but an invented name, so the match below is made by SID and
    // the name comes from the list.
    master.Router().RegisterInstance(TUserInfo{kOwnSid, "ben", "desk"}, 41009, false);
    const std::string expected = R"({"ssl":true,"user":"ben","domain":"desk","port":41009})";
    EXPECT_EQ(Json(master.Router().GetWorkerInstanceJSON(serverSide)), expected);
    // The browser's port alone is enough for this overload.
    EXPECT_EQ(Json(master.Router().GetWorkerInstanceJSON(browserSide->localPort)), expected);
    EXPECT_EQ(Json(master.Router().GetWorkerInstanceJSON(nobody)), R"({"ssl":true})");
    EXPECT_EQ(Json(master.Router().GetWorkerInstanceJSON(std::uint16_t{9})), R"({"ssl":true})");
}

// The passes of the master thread, driven by hand at chosen ticks with the
// real intervals (3000 ms between elections, 2000 ms between registrations).
TEST(InstanceRoutingTest, TheMainPortIsTakenInTheFirstPassAfterTheWorkerPortListens) {
    TInstanceRouter router(
        TInstanceRouterSettings{FreeLoopbackPort(), true, kMasterUser, TInstanceTimings{}, SteadyTickMs, {}, {}});
    // The thread is never started: RunOnce() runs each pass on the test's own thread, and the tick
    // passed in takes the place of the clock.
    TMasterSatelliteThread thread(router, nullptr);
    thread.RunOnce(1000);  // nothing to route to yet
    EXPECT_FALSE(router.GetIsMaster());
    router.SetWorkerPort(41001);
    // Just 10 ms after the first pass, far less than the 3000 ms between elections, so a pass
    // without a worker port must not use up the interval.
    thread.RunOnce(1010);
    EXPECT_TRUE(router.GetIsMaster());
    router.Stop();
}

TEST(InstanceRoutingTest, WhenTheMasterIsGoneTheNextPassTakesTheMainPort) {
    const std::uint16_t mainPort = FreeLoopbackPort();
    auto master = std::make_unique<TNode>(mainPort, 41001, kMasterUser);
    master->Start();
    ASSERT_TRUE(WaitFor([&] { return master->Router().GetIsMaster(); }));
    TInstanceRouter router(
        TInstanceRouterSettings{mainPort, true, GetProcessUserInfo(), TInstanceTimings{}, SteadyTickMs, {}, {}});
    router.SetWorkerPort(41002);
    TMasterSatelliteThread thread(router, nullptr);
    std::uint64_t now = 1'000'000;
    // One pass finds the main port taken and registers with its holder, without waiting for a
    // second one.
    thread.RunOnce(now);
    ASSERT_TRUE(router.GetIsRegistered());

    master.reset();
    thread.RunOnce(now += 2000);  // the health check finds the master gone
    EXPECT_FALSE(router.GetIsRegistered());
    // Only 2010 ms have gone by since the first pass, less than the 3000 ms between elections.
    // Losing the master must therefore make the next election due at once.
    thread.RunOnce(now += 10);
    EXPECT_TRUE(router.GetIsMaster());
    router.Stop();
}

// The service binds its main port before its slow start: a page that
// connects meanwhile waits and is served by the master that takes the port.
TEST(InstanceRoutingTest, AReservedMainPortQueuesConnectionsForTheMaster) {
    const std::uint16_t mainPort = FreeLoopbackPort();
    // The reservation belongs to the process and not to an object, so a second call for the same
    // port fails until it is given up. The socket already listens, or the early connection would
    // be refused.
    ASSERT_TRUE(ReserveMainPort(mainPort));
    EXPECT_FALSE(ReserveMainPort(mainPort)) << "the port is held now";
    TRawInstanceClient early(mainPort);
    ASSERT_TRUE(early.Connected());

    TNode master(mainPort, 41001, kMasterUser);
    master.Start();
    ASSERT_TRUE(WaitFor([&] { return master.Router().GetIsMaster(); }));
    // The early connection was queued before any router existed. An answer on it shows that the
    // master took over the reserved socket and its queue instead of binding a new one.
    EXPECT_EQ(early.Ask(MakeCheckHealthRequest("900001")), std::string(kReplyHealthy));
    master.Quit();
    EXPECT_TRUE(ReserveMainPort(mainPort)) << "the master gave the port up";
    // A router of another port gives the reservation up.
    TNode other(FreeLoopbackPort(), 41002, kMasterUser);
    other.Start();
    ASSERT_TRUE(WaitFor([&] { return other.Router().GetIsMaster(); }));
    // -1 means that the connection was refused, so nothing listens on the reserved port any more.
    EXPECT_EQ(ConnectLoopback(mainPort, 500), -1);
}

// The kernel's short name of this process, without the newline that ends the file. The expected
// holder text below is built from it.
std::string ProcessComm() {
    std::ifstream file("/proc/self/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

// A program that is no instance of ours listens on the main port: pages reach
// it, not this service. That is logged once, naming the port and the holder,
// and the port is taken as soon as the program lets it go.
TEST(InstanceRoutingTest, AnotherProgramOnTheMainPortIsNamedOnce) {
    const std::uint16_t mainPort = FreeLoopbackPort();
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(mainPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing ever accepts on this socket, but the kernel completes connections into its backlog.
    // The router can therefore connect and send its request, and then waits in vain for the reply.
    ASSERT_EQ(::listen(other, 8), 0);

    // Declared before the router, whose log callback refers to it. The callback runs inside
    // RunOnce() on the test's thread, so the vector needs no lock.
    std::vector<std::string> lines;
    TInstanceTimings timings;
    timings.registrationReplyTimeout = 200;  // the program never answers
    TInstanceRouter router(TInstanceRouterSettings{mainPort, true, GetProcessUserInfo(), timings, SteadyTickMs, {},
                                                   [&](const std::string& line) { lines.push_back(line); }});
    router.SetWorkerPort(41002);
    TMasterSatelliteThread thread(router, nullptr);
    std::uint64_t now = 1'000'000;
    thread.RunOnce(now);
    // The test process plays the foreign program, so its own name, pid and account are expected.
    const std::string holder =
        ProcessComm() + " (pid " + std::to_string(::getpid()) + ", user " + ::getpwuid(::geteuid())->pw_name + ")";
    EXPECT_EQ(lines, std::vector<std::string>{std::string(kLogMainPortHeld) + std::to_string(mainPort) + ": " + holder});
    // These passes come 2000 and 4000 ms after the first, so both the registration and, at 4000
    // ms, the election are due again, and neither may repeat the message.
    thread.RunOnce(now += 2000);
    thread.RunOnce(now += 2000);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_FALSE(router.GetIsMaster());

    ::close(other);
    // 10 ms after the last pass neither interval has run out, so the port has to be tried again
    // without waiting for the next regular election.
    thread.RunOnce(now += 10);
    EXPECT_TRUE(router.GetIsMaster());
    EXPECT_EQ(lines.back(), std::string(kLogBecameMaster) + std::to_string(mainPort));
    router.Stop();
}

// The holder of a port from a proc file system of the test's own: port 29443
// is 7303 in hexadecimal, 127.0.0.1 is 0100007F.
TEST(DescribePortHolder, FindsTheSocketThatKeepsOthersFromBinding) {
    const std::string heading =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // One line in the layout of /proc/net/tcp. The inode is fixed at 777, the number that ties the
    // socket to a process through a "socket:[777]" link in its fd directory.
    const auto row = [](const std::string& local, const std::string& remote, const std::string& state,
                        const std::string& uid) {
        return "   0: " + local + " " + remote + " " + state +
               " 00000000:00000000 00:00000000 00000000  " + uid + "        0 777 1 0000000000000000 100 0 0 10 0\n";
    };
    const std::string v4Listener = row("0100007F:7303", "00000000:0000", "0A", "0");
    const std::string v6Any = "00000000000000000000000000000000";
    // In the state column 0A is a listener, 07 a socket that is bound without listening, 06 a
    // closing and 01 an open connection; the first two are holders, the others are not. Where
    // processReadable is false, the user can come only from the uid in the socket's row.
    const struct {
        const char* name;
        std::string tcp;
        std::string tcp6;
        bool processReadable;
        std::string expected;
    } cases[] = {
        {"a listener", v4Listener, "", true, "python3 (pid 4242, user root)"},
        {"a listener on IPv6 only", "", row(v6Any + ":7303", v6Any + ":0000", "0A", "0"), true,
         "python3 (pid 4242, user root)"},
        {"bound without listening", row("0100007F:7303", "00000000:0000", "07", "0"), "", true,
         "python3 (pid 4242, user root)"},
        {"another user's process", v4Listener, "", false, "a program of user root"},
        {"a user without a name", row("0100007F:7303", "00000000:0000", "0A", "3999999"), "", false,
         "a program of user 3999999"},
        {"another port", row("0100007F:7304", "00000000:0000", "0A", "0"), "", true, ""},
        // Connections on the port keep nobody from binding it.
        {"a closing connection", row("0100007F:7303", "0100007F:9C40", "06", "0"), "", true, ""},
        {"an open connection", row("0100007F:7303", "0100007F:9C40", "01", "0"), "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TTempDir proc;
        std::filesystem::create_directories(proc / "net");
        test::WriteFile(proc / "net" / "tcp", heading + c.tcp);
        test::WriteFile(proc / "net" / "tcp6", heading + c.tcp6);
        // Process 1 holds a socket with another inode, so a search that stops at the first socket
        // link would name the wrong process.
        std::filesystem::create_directories(proc / "1" / "fd");
        std::filesystem::create_symlink("socket:[555]", proc / "1" / "fd" / "3");
        if (c.processReadable) {
            std::filesystem::create_directories(proc / "4242" / "fd");
            // A descriptor that is no socket comes first and has to be passed over. The socket
            // links point nowhere; their text is all that matters.
            std::filesystem::create_symlink("/dev/null", proc / "4242" / "fd" / "0");
            std::filesystem::create_symlink("socket:[777]", proc / "4242" / "fd" / "5");
            // comm ends with a newline, which must not show up in the description.
            test::WriteFile(proc / "4242" / "comm", "python3\n");
        }
        EXPECT_EQ(DescribePortHolder(29443, proc.Path().string()), c.expected);
    }
}

}  // namespace
}  // namespace kalv::server

namespace kalv::server {
namespace {

TEST(InstanceRoutingServiceTest, AnswersTheQueryPathsAndTheOneShotListOfThisProcess) {
    // With no service alive in the process the list is empty. It is checked again after the block
    // below, when the service has been destroyed.
    EXPECT_EQ(Json(GetProcessInstancesJSON()), R"({"instances":[]})");
    const std::uint16_t mainPort = FreeLoopbackPort();
    {
        // ssl is false here, unlike in the tests above, so the answers below show that the flag
        // comes from the settings.
        TInstanceRoutingService service(
            TInstanceRouterSettings{mainPort, false, kMasterUser, FastTimings(), SteadyTickMs, {}, {}});
        TServerEvents events;
        TOriginCheckServices services;
        service.WireInto(events, services);
        ASSERT_TRUE(events.OnInstanceConnection && services.instancesJson && services.workerInstanceJson);
        // The worker port is set before the attempt, as it is what the master's own entry in the
        // list shows.
        service.Router().SetWorkerPort(41001);
        service.Router().TryBecomeMaster();
        ASSERT_TRUE(service.Router().GetIsMaster());
        service.Router().RegisterInstance(TUserInfo{kOwnSid, "ben", "desk"}, 41009, false);
        const std::string listed =
            R"({"instances":[{"user":"anna","domain":"desk","port":41001},{"user":"ben","domain":"desk","port":41009}]})";
        EXPECT_EQ(Json(GetProcessInstancesJSON()), listed);
        EXPECT_EQ(services.instancesJson(), listed);

        // A browser of this process's user on the main port, seen as the
        // connection thread reports it.
        TRawInstanceClient browser(mainPort);
        const auto browserSide = ConnectionOfSocket(browser.Fd());
        ASSERT_TRUE(browserSide);
        // The browser's local port is the remote port from the server's point of view. The browser
        // object has to stay open during the lookups, because its owner is found through the live
        // connection.
        TOriginRequest request{"http://localhost", "/getWorkerInstance", browserSide->localPort, nullptr,
                               "127.0.0.1", mainPort, "127.0.0.1"};
        EXPECT_EQ(services.workerInstanceJson(request), R"({"ssl":false,"user":"ben","domain":"desk","port":41009})");
        request.remoteAddress = "127.0.0.2";  // the same ports on another address: nobody's
        // The address counts as well as the ports, so this request matches no connection and gets
        // the ssl flag alone.
        EXPECT_EQ(services.workerInstanceJson(request), R"({"ssl":false})");
    }
    EXPECT_EQ(Json(GetProcessInstancesJSON()), R"({"instances":[]})");
}

}  // namespace
}  // namespace kalv::server
