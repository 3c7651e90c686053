// The signals that ask the service to end: SIGTERM (an init system, kill),
// SIGINT (Ctrl+C in a terminal) and SIGHUP (the session ends at logout).
// Their handler only writes the signal's number into a pipe; the GUI thread
// reads it and makes the call, so a signal takes the same orderly stop as the
// tray's Quit instead of ending the process in the middle of its work.
#pragma once

#include <QObject>

#include <functional>
#include <string>

class QSocketNotifier;

namespace kalv::shell {

class TStopSignals : public QObject {
public:
    // Installs the handlers; onSignal runs on the thread that made this object
    // (which runs a Qt event loop) for the first of these signals only: one
    // stop is enough, and further signals during it are ignored. One object
    // per process; while it lives, the signals no longer end the process by
    // themselves.
    explicit TStopSignals(std::function<void(int signal)> onSignal);
    ~TStopSignals() override;
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

private:
    void ReadSignal();

    std::function<void(int signal)> onSignal_;
    int pipe_[2] = {-1, -1};
    QSocketNotifier* notifier_ = nullptr;
};

// "SIGTERM", "SIGINT", "SIGHUP"; "signal N" for others.
std::string StopSignalName(int signal);

// Ends the process the way the signal's default action does, once the orderly
// stop is done, so that whoever waits for it (a shell, an init system) sees
// which signal ended it.
[[noreturn]] void EndBySignal(int signal);

}  // namespace kalv::shell
