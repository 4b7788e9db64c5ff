/*
 * Passes messages on to a logger that may be null.
 */
#include "core/ir_debug.hpp"

#include "core/logging.hpp"

namespace corvane {

void ir_debug(Logger* logger, std::string_view message) {
    if (logger) logger->debug(message);
}

}  // namespace corvane
