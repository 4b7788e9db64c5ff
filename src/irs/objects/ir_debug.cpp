#include "irs/objects/ir_debug.hpp"

#include "utilities/logging.hpp"

namespace corvane {

void ir_debug(Logger* logger, std::string_view message) {
    if (logger) logger->debug(message);
}

}  // namespace corvane
