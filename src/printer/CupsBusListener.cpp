#include "printer/CupsBusListener.h"

#include <dbus/dbus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace kalv {

namespace {

constexpr const char* kNotifierInterface = "org.cups.cupsd.Notifier";
constexpr const char* kNotifierSignals = "type='signal',interface='org.cups.cupsd.Notifier'";

struct TBusCloser {
    void operator()(DBusConnection* bus) const {
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
    }
};
using TBus = std::unique_ptr<DBusConnection, TBusCloser>;

struct TMessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using TMessage = std::unique_ptr<DBusMessage, TMessageUnref>;

// A DBusError that frees itself.
struct TBusError {
    TBusError() { dbus_error_init(&error); }
    ~TBusError() { dbus_error_free(&error); }
    TBusError(const TBusError&) = delete;
    TBusError& operator=(const TBusError&) = delete;
    std::string Text() const { return error.message ? error.message : "unknown error"; }
    DBusError error;
};

// Every notifier signal carries the event's text, the printer's URI and then
// its name; the job signals ("JobCreated", "JobState", "JobProgress",
// "JobCompleted", ...) carry the job's details after those.
std::optional<std::string> JobSignalQueue(DBusMessage* message) {
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL ||
        std::string_view(dbus_message_get_interface(message) ? dbus_message_get_interface(message) : "") !=
            kNotifierInterface ||
        !std::string_view(dbus_message_get_member(message) ? dbus_message_get_member(message) : "").starts_with("Job"))
        return std::nullopt;
    DBusMessageIter args;
    if (!dbus_message_iter_init(message, &args)) return std::nullopt;
    for (int skipped = 0; skipped < 2; ++skipped)
        if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRING || !dbus_message_iter_next(&args))
            return std::nullopt;
    if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRING) return std::nullopt;
    const char* queue = nullptr;
    dbus_message_iter_get_basic(&args, &queue);
    if (!queue || !*queue) return std::nullopt;
    return std::string(queue);
}

// The system bus's address as it is now (libdbus's own lookup reads the
// environment only once per process), or where Debian's bus listens.
std::string SystemBusAddress() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address && *address ? address : "unix:path=/run/dbus/system_bus_socket";
}

// A private connection to the system bus that receives the notifier's
// signals; null when there is none.
TBus JoinSystemBus(std::string& error) {
    TBusError failure;
    TBus bus(dbus_connection_open_private(SystemBusAddress().c_str(), &failure.error));
    if (!bus) {
        error = failure.Text();
        return nullptr;
    }
    // libdbus would end the whole process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(bus.get(), FALSE);
    if (!dbus_bus_register(bus.get(), &failure.error)) {
        error = failure.Text();
        return nullptr;
    }
    dbus_bus_add_match(bus.get(), kNotifierSignals, &failure.error);
    if (dbus_error_is_set(&failure.error)) {
        error = failure.Text();
        return nullptr;
    }
    return bus;
}

}  // namespace

TCupsBusListener::TCupsBusListener(TJobSignal onJobSignal, std::function<void()> onListening, spdlog::logger& log)
    : onJobSignal_(std::move(onJobSignal)),
      onListening_(std::move(onListening)),
      log_(log),
      stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TCupsBusListener::~TCupsBusListener() { Stop(); }

// Without its stop event (no descriptors left) it never starts: the owner polls.
void TCupsBusListener::Start() {
    if (!thread_.joinable() && stopFd_.Get() >= 0) thread_ = std::thread([this] { Listen(); });
}

void TCupsBusListener::Stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(stopFd_.Get(), &one, sizeof one);
    thread_.join();
}

void TCupsBusListener::Listen() {
    std::string error;
    const TBus bus = JoinSystemBus(error);
    if (!bus) {
        log_.info("System bus: not reachable ({}); the scheduler is polled for job events", error);
        return;
    }
    int busFd = -1;
    dbus_connection_get_unix_fd(bus.get(), &busFd);
    listening_ = true;
    log_.info("System bus: listening for the scheduler's job signals");
    if (onListening_) onListening_();
    pollfd watched[2] = {{busFd, POLLIN, 0}, {stopFd_.Get(), POLLIN, 0}};
    bool stopping = false;
    while (listening_) {
        // Messages already read (with the match's reply, say) first.
        while (const TMessage message{dbus_connection_pop_message(bus.get())}) {
            if (dbus_message_is_signal(message.get(), DBUS_INTERFACE_LOCAL, "Disconnected")) listening_ = false;
            else if (const auto queue = JobSignalQueue(message.get())) onJobSignal_(*queue);
        }
        if (!listening_) break;
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        stopping = watched[1].revents != 0;
        if (stopping) break;
        // Takes what the socket holds without waiting; false once the bus is gone.
        if (watched[0].revents != 0 && !dbus_connection_read_write(bus.get(), 0)) break;
    }
    listening_ = false;
    if (!stopping) log_.warn("System bus: the connection ended; the scheduler is polled for job events");
}

}  // namespace kalv
