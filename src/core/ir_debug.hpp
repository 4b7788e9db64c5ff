// Debug records of the IR objects (dumps, creation notes) go to the object's logger at debug
// level. Objects without a logger write nothing.
#pragma once

#include <string_view>

namespace corvane {

class Logger;

void ir_debug(Logger* logger, std::string_view message);

}  // namespace corvane
