#include "shell/StopSignals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace kalv::shell {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's writing end, for the handler; -1 while no object lives.
volatile std::sig_atomic_t signalPipe = -1;

// Async-signal-safe: one write, errno kept for the interrupted code.
void OnStopSignal(int signal) {
    const int saved = errno;
    const auto number = static_cast<unsigned char>(signal);
    if (::write(signalPipe, &number, 1) < 0) {
        // The pipe is full of earlier signals: this one changes nothing.
    }
    errno = saved;
}

void SetHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Other threads' system calls go on instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : kStopSignals) {
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace

TStopSignals::TStopSignals(std::function<void(int signal)> onSignal) : onSignal_(std::move(onSignal)) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("cannot make the pipe for the stop signals");
    }
    signalPipe = pipe_[1];
    notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { ReadSignal(); });
    SetHandler(OnStopSignal);
}

TStopSignals::~TStopSignals() {
    SetHandler(SIG_DFL);
    signalPipe = -1;
    delete notifier_;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

void TStopSignals::ReadSignal() {
    unsigned char number = 0;
    if (::read(pipe_[0], &number, 1) != 1) {
        return;
    }
    notifier_->setEnabled(false);
    if (onSignal_) {
        onSignal_(number);
    }
}

std::string StopSignalName(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "signal " + std::to_string(signal);
    }
}

void EndBySignal(int signal) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    // A signal whose default action does not end the process.
    _exit(128 + signal);
}

}  // namespace kalv::shell
