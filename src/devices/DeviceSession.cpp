#include "devices/DeviceSession.h"

#include "core/UniqueFd.h"

#include <boost/json/serialize.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kalv::devices {

namespace {

int PollTimeout(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
}

bool IsSocket(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

int TOpenContext::Connect(int fd, const sockaddr* target, socklen_t size, std::chrono::milliseconds limit) const {
    if (connect(fd, target, size) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    switch (WaitFor(fd, POLLOUT, limit)) {
        case TWait::TimedOut: return ETIMEDOUT;
        case TWait::Stopped: return ECANCELED;
        case TWait::Ready: break;
    }
    int error = 0;
    socklen_t errorSize = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorSize) != 0) return errno;
    return error;
}

TOpenContext::TWait TOpenContext::WaitFor(int fd, short events, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (stopped_.load()) return TWait::Stopped;
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, events, 0}};
        const int ready = poll(fds, fd >= 0 ? 2 : 1, PollTimeout(deadline));
        if (ready < 0 && errno != EINTR) return TWait::Stopped;
        if (stopped_.load() || (ready > 0 && fds[0].revents)) return TWait::Stopped;
        if (ready > 0 && fd >= 0 && fds[1].revents) return TWait::Ready;
        if (std::chrono::steady_clock::now() >= deadline) return TWait::TimedOut;
    }
}

// What the session's thread shares with its handler. The thread holds it too,
// so it stays valid while the thread winds down after the handler has gone.
class TDeviceSession::TChannel {
public:
    explicit TChannel(TDeviceSessionLimits limits) : limits_(limits) {
        if (wake_.Get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~TChannel() { CloseDevice(); }
    TChannel(const TChannel&) = delete;
    TChannel& operator=(const TChannel&) = delete;

    static void Run(const std::shared_ptr<TChannel>& self, const TDeviceOpener& open);
    int Device() const { return device_; }

    void Wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wake_.Get(), &one, sizeof one);
    }

    // Serialises the session's events; recursive, since an event may end the
    // session and so reach the handler's own locked operations again.
    std::recursive_mutex lock;
    // Null once the handler has stopped the thread.
    TDeviceSession* owner = nullptr;
    std::atomic<bool> stopped{false};
    // True until the opening step has ended: it may wait on the network or
    // the resolver, so a handler going meanwhile does not wait for it.
    bool opening = true;
    std::thread thread;

    // The session's part of the service's bounds; null when there are none.
    // Given back when the thread and the handler have both let go.
    std::shared_ptr<TDeviceSessionBudget::TShare> share;

    // The rest guarded by the lock.
    bool HasPending() const { return written_ < pending_.size(); }
    // False, queueing nothing, when the bytes waiting would pass `limit` or
    // the service's allowance.
    bool AddPending(std::string_view bytes, std::size_t limit) {
        if (pending_.size() - written_ + bytes.size() > limit) return false;
        if (share && !share->Take(bytes.size())) return false;
        // What went out is dropped once it is most of the buffer, so the
        // queue never holds much more than its limit.
        if (written_ > pending_.size() / 2) {
            pending_.erase(0, written_);
            written_ = 0;
        }
        pending_.append(bytes);
        return true;
    }
    void DropPending() {
        if (share) share->GiveBack(pending_.size() - written_);
        pending_.clear();
        written_ = 0;
    }
    bool draining = false;
    std::chrono::steady_clock::time_point drainDeadline;

private:
    // False once the thread should end.
    bool Pump();
    bool WritePending();
    bool ReadOnce();
    void ClearWake() {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = read(wake_.Get(), &count, sizeof count);
    }

    // Also gives back the session's part of the service's bounds: a finished
    // session's handler may wait a while to be freed.
    void CloseDevice() {
        share.reset();
        if (device_ < 0) return;
        if (beforeClose_) beforeClose_(device_);
        close(std::exchange(device_, -1));
    }

    TDeviceSessionLimits limits_;
    std::function<void(int)> beforeClose_;
    TUniqueFd wake_{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    int device_ = -1;
    bool socket_ = false;
    std::string pending_;
    std::size_t written_ = 0;
    std::string readBuffer_;
};

void TDeviceSession::TChannel::Run(const std::shared_ptr<TChannel>& self, const TDeviceOpener& open) {
    TOpenResult result;
    try {
        result = open(TOpenContext(self->wake_.Get(), self->stopped));
    } catch (const std::exception& error) {
        result = TOpenResult::Failed(error.what());
    }
    {
        std::lock_guard guard(self->lock);
        self->opening = false;
        if (result.fd >= 0) {
            self->device_ = result.fd;
            self->beforeClose_ = std::move(result.beforeClose);
            self->socket_ = IsSocket(result.fd);
        }
        if (!self->owner || self->stopped) {
            self->CloseDevice();
            return;
        }
        if (result.fd < 0) {
            self->owner->OnDeviceOpenFailed(result.error);
            self->CloseDevice();
            return;
        }
        self->owner->HandleOpened(*self);
    }
    while (self->Pump()) {
        // Each pass waits once, then serves what the device and the page had ready.
    }
    // A finished session lets its device go at once, not when the handler is freed.
    std::lock_guard guard(self->lock);
    self->CloseDevice();
}

bool TDeviceSession::TChannel::Pump() {
    pollfd fds[2] = {{wake_.Get(), POLLIN, 0}, {device_, 0, 0}};
    int timeout = -1;
    {
        std::lock_guard guard(lock);
        if (!owner || stopped || owner->IsFinished()) return false;
        if (draining && (!HasPending() || std::chrono::steady_clock::now() >= drainDeadline)) {
            owner->OnDeviceDrained();
            return false;
        }
        // While the page is behind, the device is not read: it is asked
        // again shortly, as the page's socket drains without telling us.
        const bool pageBehind = !draining && owner->PageIsBehind();
        if (!draining && !pageBehind) fds[1].events |= POLLIN;
        if (HasPending()) fds[1].events |= POLLOUT;
        if (draining) timeout = PollTimeout(drainDeadline);
        if (pageBehind) timeout = static_cast<int>(limits_.pageCatchUpCheck.count());
    }
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
        const int error = errno;
        std::lock_guard guard(lock);
        if (owner && !stopped) owner->OnDeviceEnded(error);
        return false;
    }
    if (fds[0].revents) ClearWake();
    std::lock_guard guard(lock);
    if (!owner || stopped || owner->IsFinished()) return false;
    if ((fds[1].revents & POLLOUT) && !WritePending()) return false;
    if (draining) {
        // A device that hung up takes no more bytes: what is queued is dropped.
        if (fds[1].revents & (POLLHUP | POLLERR)) DropPending();
        return true;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) return ReadOnce();
    return true;
}

bool TDeviceSession::TChannel::WritePending() {
    const char* from = pending_.data() + written_;
    const std::size_t size = pending_.size() - written_;
    const ssize_t written = socket_ ? send(device_, from, size, MSG_NOSIGNAL) : write(device_, from, size);
    if (written >= 0) {
        written_ += static_cast<std::size_t>(written);
        if (share) share->GiveBack(static_cast<std::size_t>(written));
        if (written_ == pending_.size()) DropPending();
        return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    owner->OnDeviceWriteFailed(errno);
    return false;
}

bool TDeviceSession::TChannel::ReadOnce() {
    readBuffer_.resize(limits_.readChunk);
    const ssize_t got = read(device_, readBuffer_.data(), readBuffer_.size());
    if (got > 0) {
        owner->OnDeviceBytes(std::string_view(readBuffer_.data(), static_cast<std::size_t>(got)));
        return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    owner->OnDeviceEnded(got == 0 ? 0 : errno);
    return false;
}

TDeviceSession::TDeviceSession(const std::shared_ptr<server::SubscriberManager>& dispatcher,
                               server::TOperationCode code, std::string id, boost::json::value data,
                               TDeviceSessionLimits limits)
    : TSubscriber(dispatcher, code, std::move(id), std::move(data)), limits_(limits) {}

TDeviceSession::~TDeviceSession() { StopDevice(); }

void TDeviceSession::StartDevice(TDeviceOpener open) {
    std::shared_ptr<TDeviceSessionBudget::TShare> share;
    if (limits_.budget) {
        std::string refusal;
        const auto dispatcher = Dispatcher();
        share = limits_.budget->Enter(dispatcher.get(), limits_.readChunk + reservedReceived_, refusal);
        if (!share) {
            SendErrorToPage(refusal, true);
            return;
        }
    }
    auto channel = std::make_shared<TChannel>(limits_);
    channel->share = std::move(share);
    channel->owner = this;
    channel_ = channel;
    channel->thread = std::thread([channel, open = std::move(open)] { TChannel::Run(channel, open); });
}

void TDeviceSession::StopDevice() {
    const std::shared_ptr<TChannel> channel = std::exchange(channel_, nullptr);
    if (!channel) return;
    bool opening = false;
    {
        std::lock_guard guard(channel->lock);
        channel->owner = nullptr;
        channel->stopped = true;
        opening = channel->opening;
    }
    channel->Wake();
    if (!channel->thread.joinable()) return;
    // While still opening, or when the handler's last owner let go inside one
    // of its own events, the thread ends by itself, touching nothing but the
    // channel, and closes whatever it opened.
    if (opening || channel->thread.get_id() == std::this_thread::get_id()) {
        channel->thread.detach();
    } else {
        channel->thread.join();
    }
}

void TDeviceSession::OnData(server::TFollowUpValue& value) {
    const auto* json = std::get_if<boost::json::value>(&value);
    const auto* data = json ? json->if_object() : nullptr;
    const std::shared_ptr<TChannel> channel = channel_;
    if (!data || !channel) return;
    std::lock_guard guard(channel->lock);
    if (IsFinished() || closing_) return;
    if (!opened_) {
        // The page may talk before it has heard "open": as if the connection
        // had waited for the opening, these are served once the device is open.
        const std::size_t bytes = boost::json::serialize(*data).size();
        earlyBytes_ += bytes;
        if (earlyFollowUps_.size() >= limits_.maxEarlyFollowUps || earlyBytes_ > limits_.maxPendingWrite) {
            SendErrorToPage(std::string(session::kTooMuchBeforeOpen), true);
            return;
        }
        if (channel->share && !channel->share->Take(bytes)) {
            SendErrorToPage(budget::NoMemoryMessage(bytes), true);
            return;
        }
        earlyFollowUps_.push_back(*data);
        return;
    }
    Deliver(*data);
}

void TDeviceSession::Deliver(const boost::json::object& data) {
    try {
        OnFollowUp(data);
    } catch (const std::exception& error) {
        SendErrorToPage(error.what(), true);
    }
}

void TDeviceSession::HandleOpened(TChannel& channel) {
    opened_ = true;
    OnDeviceOpened();
    std::vector<boost::json::object> early = std::exchange(earlyFollowUps_, {});
    if (channel.share) channel.share->GiveBack(std::exchange(earlyBytes_, 0));
    for (const auto& data : early) {
        if (IsFinished() || closing_) break;
        Deliver(data);
    }
}

bool TDeviceSession::QueueWrite(std::string_view bytes) {
    const std::shared_ptr<TChannel> channel = channel_;
    if (!channel) return false;
    {
        std::lock_guard guard(channel->lock);
        if (!channel->AddPending(bytes, limits_.maxPendingWrite)) return false;
    }
    channel->Wake();
    return true;
}

void TDeviceSession::CloseAfterWrites() {
    const std::shared_ptr<TChannel> channel = channel_;
    if (!channel) {
        OnDeviceDrained();
        return;
    }
    bool draining = false;
    {
        std::lock_guard guard(channel->lock);
        closing_ = true;
        draining = channel->HasPending();
        if (draining) {
            channel->draining = true;
            channel->drainDeadline = std::chrono::steady_clock::now() + limits_.drainLimit;
        }
    }
    if (draining) {
        channel->Wake();
    } else {
        OnDeviceDrained();
    }
}

bool TDeviceSession::PageIsBehind() const {
    const auto dispatcher = Dispatcher();
    return dispatcher && dispatcher->UnsentBytes() > limits_.maxUnsentToPage;
}

void TDeviceSession::SendToPage(const boost::json::value& data) {
    const std::shared_ptr<TChannel> channel = channel_;
    std::unique_lock<std::recursive_mutex> guard;
    if (channel) guard = std::unique_lock(channel->lock);
    if (!IsFinished()) Send(data, false);
}

void TDeviceSession::SendErrorToPage(const std::string& message, bool last) {
    const std::shared_ptr<TChannel> channel = channel_;
    std::unique_lock<std::recursive_mutex> guard;
    if (channel) guard = std::unique_lock(channel->lock);
    if (!IsFinished()) SendError(message, server::kErrorLevelWarning, last);
    StopAfterFinish(channel);
}

void TDeviceSession::FinishSession() {
    const std::shared_ptr<TChannel> channel = channel_;
    std::unique_lock<std::recursive_mutex> guard;
    if (channel) guard = std::unique_lock(channel->lock);
    Finish();
    StopAfterFinish(channel);
}

// The session's thread sees it stopped, ends its opening attempts and releases the device.
void TDeviceSession::StopAfterFinish(const std::shared_ptr<TChannel>& channel) {
    if (!channel || !IsFinished()) return;
    channel->stopped = true;
    channel->Wake();
}

int TDeviceSession::DeviceFd() const {
    const std::shared_ptr<TChannel> channel = channel_;
    return channel ? channel->Device() : -1;
}

void TDeviceSession::OnDeviceOpenFailed(const std::string& error) { SendErrorToPage(error, true); }

void TDeviceSession::OnDeviceDrained() { FinishSession(); }

}  // namespace kalv::devices
