// The console's interrupt (Ctrl-C) as a request that long steps test at safe points.
#pragma once

namespace corvane {

// Installs the SIGINT handler: the first interrupt sets the request, a second one ends the
// process at once.
void install_interrupt_handler();
bool interrupt_requested();
void clear_interrupt_request();
// Raises KeyboardInterrupt when an interrupt was requested.
void check_interrupt();

}  // namespace corvane
