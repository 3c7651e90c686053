// The base of every device session: a page's request that holds one local
// device (a serial port, a TCP connection, later Bluetooth, USB and HID) open
// for as long as the page wants, and relays text both ways.
//
// The device is opened and served on a thread of the session's own, which
// waits with poll on the device and an eventfd, so a slow open, a stuck device
// or a full write never hold up the connection thread and the other requests
// of the page. Every event of a session (its opening, the device's data and
// end, the page's follow-ups) runs under one session lock, so a session sees
// them one at a time. The session finishes once, and nothing reaches the page
// after its closing message, and its thread lets the device go as soon as it
// has finished. When the page's connection goes, the dispatcher frees the
// handler, which stops the thread and releases the device at once.
//
// A concrete session overrides the On... events and calls StopDevice() first
// thing in its destructor, so no event reaches a half-destroyed object.
#pragma once

#include "devices/DeviceSessionBudget.h"
#include "server/Subscriber.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kalv::devices {

// Members and texts every session kind shares.
namespace session {
inline constexpr std::string_view kMemberClose = "close";
inline constexpr std::string_view kMemberData = "data";
inline constexpr std::string_view kMemberResult = "result";
inline constexpr std::string_view kNotSupportedBySibling = "Feature not supported by Harnwick";
inline constexpr std::string_view kTooMuchBeforeOpen =
    "Too many messages were sent before the device was open";
}  // namespace session

// What a page's session may hold at a time: the bounds that keep a hostile page
// or a flooding device from growing the process.
struct TDeviceSessionLimits {
    // Bytes queued for the device and not yet written; a page that sends more
    // than this while the device takes nothing gets an error.
    std::size_t maxPendingWrite = std::size_t{16} * 1024 * 1024;
    // Bytes read from the device in one go, and so delivered in one event.
    std::size_t readChunk = 64 * 1024;
    // Follow-ups kept while the device is still being opened.
    std::size_t maxEarlyFollowUps = 64;
    // How long a "close" waits for queued bytes to reach the device.
    std::chrono::milliseconds drainLimit{1000};
    // While more than this waits to reach the page, nothing more is read from
    // the device: a page that does not read cannot make the service hold an
    // endless stream for it. The device's own buffers then fill, and it waits.
    std::size_t maxUnsentToPage = std::size_t{4} * 1024 * 1024;
    // How often reading is tried again while the page is behind.
    std::chrono::milliseconds pageCatchUpCheck{20};
    // What all sessions of the service share; null: no bound beyond the above.
    std::shared_ptr<TDeviceSessionBudget> budget;
};

// What an opening step may wait on. Each wait ends early, answering Stopped,
// once the session stops (the page closed it or its connection went).
class TOpenContext {
public:
    enum class TWait { Ready, TimedOut, Stopped };

    TOpenContext(int wakeFd, const std::atomic<bool>& stopped) : wakeFd_(wakeFd), stopped_(stopped) {}
    // Waits for `events` on fd; fd -1 waits for the time alone (TimedOut).
    TWait WaitFor(int fd, short events, std::chrono::milliseconds limit) const;
    // A pause between attempts; false when the session stopped meanwhile.
    bool Pause(std::chrono::milliseconds pause) const { return WaitFor(-1, 0, pause) == TWait::TimedOut; }
    // Connects the non-blocking socket within the limit: 0, or the errno
    // (ETIMEDOUT, ECANCELED when the session stopped). The caller keeps fd.
    int Connect(int fd, const sockaddr* target, socklen_t size, std::chrono::milliseconds limit) const;

private:
    int wakeFd_;
    const std::atomic<bool>& stopped_;
};

// The outcome of opening: the device's descriptor (owned by the session from
// then on, non-blocking), or the page's error text.
struct TOpenResult {
    int fd = -1;
    std::string error;
    // Undoes what opening set on the device before it is closed, when that
    // outlives the descriptor (a terminal's settings and exclusive mode).
    std::function<void(int fd)> beforeClose;

    static TOpenResult Opened(int fd, std::function<void(int)> beforeClose = {}) {
        return {fd, {}, std::move(beforeClose)};
    }
    static TOpenResult Failed(std::string error) { return {-1, std::move(error), {}}; }
};

// Runs on the session's thread; uses only what it captured, never the handler.
using TDeviceOpener = std::function<TOpenResult(const TOpenContext& context)>;

class TDeviceSession : public server::TSubscriber {
public:
    TDeviceSession(const std::shared_ptr<server::SubscriberManager>& dispatcher, server::TOperationCode code,
                   std::string id, boost::json::value data, TDeviceSessionLimits limits);
    ~TDeviceSession() override;

    // Takes the session lock; a follow-up that comes while the device is
    // being opened waits (bounded) until it is open. Text follow-ups only.
    void OnData(server::TFollowUpValue& value) final;

protected:
    // Starts the session's thread, which opens the device with `open`, then
    // reports OnDeviceOpened or OnDeviceOpenFailed. A session beyond the
    // service's bounds is refused instead, with an error that finishes it.
    void StartDevice(TDeviceOpener open);
    // Ends the session's thread and closes the device. Safe to call twice;
    // never from inside an event.
    void StopDevice();

    // Queues bytes for the device; false (nothing queued) when the queue
    // would grow over its limit.
    bool QueueWrite(std::string_view bytes);
    // Ends the session once the queued bytes have reached the device (or
    // after the drain limit): OnDeviceDrained comes then. Nothing more of the
    // device reaches the page meanwhile.
    void CloseAfterWrites();

    // To the page, dropped once the session has finished (after its closing message).
    void SendToPage(const boost::json::value& data);
    // An error of level 2; last = true finishes the session.
    void SendErrorToPage(const std::string& message, bool last);
    // The closing message, once.
    void FinishSession();

    bool IsOpen() const { return opened_; }
    // The open device's descriptor, for requests beside reading and writing
    // (modem lines); -1 before it is open. Use it inside events only.
    int DeviceFd() const;
    const TDeviceSessionLimits& Limits() const { return limits_; }
    // Before StartDevice: how many bytes one read of the device takes.
    void SetReadChunk(std::size_t bytes) { limits_.readChunk = bytes; }
    // Before StartDevice: bytes the session may keep of what it received,
    // besides its read buffer, taken from the service's allowance up front.
    void ReserveReceived(std::size_t bytes) { reservedReceived_ = bytes; }

    // The events, each under the session lock.
    virtual void OnDeviceOpened() = 0;
    virtual void OnDeviceOpenFailed(const std::string& error);
    // A text follow-up on an open session.
    virtual void OnFollowUp(const boost::json::object& data) = 0;
    virtual void OnDeviceBytes(std::string_view bytes) = 0;
    // The device ended by itself: error 0 for an orderly end, else errno.
    virtual void OnDeviceEnded(int error) = 0;
    // Writing failed with errno; the device is closed.
    virtual void OnDeviceWriteFailed(int error) = 0;
    // The queued bytes went out after CloseAfterWrites; by default: finish.
    virtual void OnDeviceDrained();

private:
    class TChannel;
    // On the session's thread, under the lock: the device is open.
    void HandleOpened(TChannel& channel);
    // Whether more than the limit waits to reach the page.
    bool PageIsBehind() const;
    void Deliver(const boost::json::object& data);
    void StopAfterFinish(const std::shared_ptr<TChannel>& channel);

    TDeviceSessionLimits limits_;
    std::shared_ptr<TChannel> channel_;
    bool opened_ = false;
    bool closing_ = false;
    std::vector<boost::json::object> earlyFollowUps_;
    std::size_t earlyBytes_ = 0;
    std::size_t reservedReceived_ = 0;
};

}  // namespace kalv::devices
