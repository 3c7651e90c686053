/*
 * Keeps the stop signals pending, turns the first one read from a signalfd into a callback, and
 * can end the process by that same signal afterwards. The block has to be in place before the
 * descriptor is read: an unblocked signal is delivered the ordinary way and never reaches it. What
 * TBlockedSignals saves in startState is put back both in forked children and when the block ends.
 */
#include "shell/StopSignals.h"

#include <QSocketNotifier>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <stdexcept>

namespace kalv::shell {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t StopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kStopSignals) sigaddset(&set, signal);
    return set;
}

// The state the process started with, for its children; set once, before any
// thread exists, and only read afterwards.
struct TStartState {
    bool saved = false;
    sigset_t mask{};
    struct sigaction pipeAction {};
};
TStartState startState;

}  // namespace

void RestoreSignalsForChild() {
    if (!startState.saved) return;
    sigaction(SIGPIPE, &startState.pipeAction, nullptr);
    pthread_sigmask(SIG_SETMASK, &startState.mask, nullptr);
}

TBlockedSignals::TBlockedSignals() {
    sigset_t blocked = StopSignalSet();
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, &startState.mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &startState.pipeAction);
    startState.saved = true;
    // Libraries that fork a helper of their own would hand it our mask.
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, RestoreSignalsForChild); });
}

TBlockedSignals::~TBlockedSignals() {
    RestoreSignalsForChild();
}

TStopSignals::TStopSignals(std::function<void(int signal)> onSignal) : onSignal_(std::move(onSignal)) {
    const sigset_t set = StopSignalSet();
    signalFd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd_ < 0) throw std::runtime_error("cannot read the stop signals");
    notifier_ = new QSocketNotifier(signalFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { ReadSignal(); });
}

TStopSignals::~TStopSignals() {
    // Deleted by hand because the base class would delete this child only after the descriptor it
    // watches is closed.
    delete notifier_;
    ::close(signalFd_);
}

void TStopSignals::ReadSignal() {
    signalfd_siginfo info{};
    if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
    // Off before the callback, which may run an event loop of its own: a second signal would
    // otherwise re-enter it.
    notifier_->setEnabled(false);
    if (onSignal_) onSignal_(static_cast<int>(info.ssi_signo));
}

std::string StopSignalName(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "signal " + std::to_string(signal);
    }
}

// The default action is set before the unblock, which delivers a pending signal at once. Should
// raise return, the exit status is 128 plus the number, for SIGTERM (15) 143.
void EndBySignal(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(signal);
    // A signal whose default action does not end the process.
    _exit(128 + signal);
}

}  // namespace kalv::shell
