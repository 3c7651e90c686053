// The signals that ask the service to end: SIGTERM (an init system, kill),
// SIGINT (Ctrl+C in a terminal) and SIGHUP (the session ends at logout).
//
// They are blocked in every thread and read from a signalfd on the GUI thread,
// which then makes the call: a signal takes the same orderly stop as the
// tray's Quit instead of ending the process in the middle of its work. No
// handler is involved, so a library that sets its own (a scanner driver, a
// video backend) cannot take the signals away. SIGPIPE is blocked and ignored
// for good: a peer that hangs up fails a write, never the process.
#pragma once

#include <QObject>

#include <functional>
#include <string>

class QSocketNotifier;

namespace kalv::shell {

// Blocks the stop signals and SIGPIPE in the calling thread, so in every thread
// it starts afterwards, and ignores SIGPIPE. Made first thing in main, before
// any thread exists. Children get the signal state the process started with
// back (see RestoreSignalsForChild). When it ends, the mask is restored, so a
// stop signal that came while nothing read them then ends the process as it
// would have without this.
class TBlockedSignals {
public:
    TBlockedSignals();
    ~TBlockedSignals();
    TBlockedSignals(const TBlockedSignals&) = delete;
    TBlockedSignals& operator=(const TBlockedSignals&) = delete;
};

// Puts back the signal mask and the SIGPIPE action the process started with.
// Async-signal-safe: for a child between fork and exec (a fork handler runs it
// for every fork; QProcess children take it as their modifier).
void RestoreSignalsForChild();

class TStopSignals : public QObject {
public:
    // Reads the (blocked) stop signals; onSignal runs on the thread that made
    // this object (which runs a Qt event loop) for the first of them only: one
    // stop is enough, and further signals during it are left unread.
    explicit TStopSignals(std::function<void(int signal)> onSignal);
    ~TStopSignals() override;
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

private:
    void ReadSignal();

    std::function<void(int signal)> onSignal_;
    int signalFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

// "SIGTERM", "SIGINT", "SIGHUP"; "signal N" for others.
std::string StopSignalName(int signal);

// Ends the process the way the signal's default action does, once the orderly
// stop is done, so that whoever waits for it (a shell, an init system) sees
// which signal ended it.
[[noreturn]] void EndBySignal(int signal);

}  // namespace kalv::shell
