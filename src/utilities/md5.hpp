// The MD5 digest of a byte string, as 32 lower-case hex digits: the model signature that
// reports and generated files carry (a fingerprint of the model file, not a security measure).
#pragma once

#include <string>
#include <string_view>

namespace corvane {

std::string md5_hex(std::string_view bytes);

}  // namespace corvane
