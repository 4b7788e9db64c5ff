// The console's interrupt (Ctrl-C) as a request that long steps test at safe points.
#pragma once

namespace corvane {

// Installs the SIGINT handler: the first interrupt sets the request, a second one ends the
// process at once with status 254 and the interrupt text. An interrupt disposition of "ignore"
// inherited from the parent is kept (nothing is installed then); returns whether the handler is
// in place.
bool install_interrupt_handler();
bool interrupt_requested();
void clear_interrupt_request();
// Raises KeyboardInterrupt when an interrupt was requested.
void check_interrupt();
// "INTERRUPT: Program has been interrupted", the text a run ends with after an interrupt.
const char* interrupt_text();

}  // namespace corvane
