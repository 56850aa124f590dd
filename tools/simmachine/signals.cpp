// The signals of a run: SIGINT and SIGTERM ask the machine to stop in order (a second one ends it at once),
// and a write past the file size limit fails instead of ending the process.

#include "machine_internal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace simmachine {

namespace {

// The signal (SIGINT, SIGTERM) that asked the machine to stop, 0 while none has. The stages look at it
// where they can stop in order; a second one ends the process at once, which the journal and the
// manifest (the run has not ended) let the next start check.
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written in a signal handler");

extern "C" void on_stop_signal(int sig)
{
    int none = 0;
    if (g_stop_signal.compare_exchange_strong(none, sig))
        return;
    static const char kAtOnce[] = "simmachine: a second signal: the machine ends at once; the next start checks "
                                  "what the run left on the images\n";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, kAtOnce, sizeof kAtOnce - 1);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

StopSignals::StopSignals()
{
    g_stop_signal = 0;
    for (size_t i = 0; i < std::size(kSignals); i++) {
        struct sigaction want{};
        want.sa_handler = on_stop_signal;
        want.sa_flags = SA_RESTART;
        sigemptyset(&want.sa_mask);
        installed_[i] = ::sigaction(kSignals[i], nullptr, &previous_[i]) == 0 &&
                        previous_[i].sa_handler != SIG_IGN && ::sigaction(kSignals[i], &want, nullptr) == 0;
    }
}

StopSignals::~StopSignals()
{
    for (size_t i = 0; i < std::size(kSignals); i++)
        if (installed_[i])
            ::sigaction(kSignals[i], &previous_[i], nullptr);
}

FileSizeLimitSignal::FileSizeLimitSignal()
{
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    installed_ = ::sigaction(SIGXFSZ, &ignore, &previous_) == 0;
}

FileSizeLimitSignal::~FileSizeLimitSignal()
{
    if (installed_)
        ::sigaction(SIGXFSZ, &previous_, nullptr);
}

int stop_signal() { return g_stop_signal.load(); }
const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal"; }

// A signal asked the machine to stop before it had done its job (`where`): it stops in order, and the
// run ends with the signal's exit code once what it did is checked and the images are settled.
void note_stop(Run& run, const std::string& where, const std::string& when, const std::string& then)
{
    if (run.stop_signal != 0)
        return;
    run.stop_signal = stop_signal();
    run.stopped_early = true;
    run.stopped_in = where;
    say("%s received %s%s: the machine stops in order%s", signal_name(run.stop_signal), where.c_str(), when.c_str(),
        then.c_str());
}

}  // namespace simmachine
