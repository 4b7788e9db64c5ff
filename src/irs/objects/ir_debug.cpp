#include "irs/objects/ir_debug.hpp"

#if __has_include("utilities/logging.hpp")
#include "utilities/logging.hpp"
#define CORVANE_IR_DEBUG_HAS_LOGGER 1
#endif

namespace corvane {

void ir_debug(Logger* logger, std::string_view message) {
#ifdef CORVANE_IR_DEBUG_HAS_LOGGER
    if (logger) logger->debug(message);
#else
    // The logging module is not part of this build: nothing to write to.
    (void)logger;
    (void)message;
#endif
}

}  // namespace corvane
