#include "core/interrupt.hpp"

#include <unistd.h>

#include <csignal>

#include "core/exceptions.hpp"

namespace corvane {

namespace {
volatile std::sig_atomic_t requested = 0;

constexpr char kInterruptLine[] = "\nINTERRUPT: Program has been interrupted\n";

extern "C" void on_interrupt(int) {
    if (requested) {
        // A second interrupt ends the run at once, with the same status and text as the first
        // would have; only async-signal-safe calls here.
        ssize_t ignored = ::write(STDOUT_FILENO, kInterruptLine, sizeof kInterruptLine - 1);
        (void)ignored;
        ::_exit(254);
    }
    requested = 1;
}
}  // namespace

const char* interrupt_text() { return "INTERRUPT: Program has been interrupted"; }

bool install_interrupt_handler() {
    struct sigaction previous {};
    if (sigaction(SIGINT, nullptr, &previous) != 0) return false;
    // A parent that started us with interrupts ignored (nohup, a background job) keeps that.
    if (previous.sa_handler == SIG_IGN) return false;
    if (previous.sa_handler == on_interrupt) return true;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Writes and reads in progress resume after the handler: the request is handled at the
    // next safe point, not by a half-written line.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0;
}

bool interrupt_requested() { return requested != 0; }
void clear_interrupt_request() { requested = 0; }

void check_interrupt() {
    if (requested) throw KeyboardInterrupt("Program has been interrupted");
}

}  // namespace corvane
