// Text options that layers compare with a word (the channel positions "chlast" and "chfirst"):
// one reading of "the option holds this word", whether the option is unset, null or no text.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

class Context;

// The option's text; empty when the run has no value for the key or the value is no text.
std::string option_word(const Context& context, std::string_view key);
// True when the option's value is the text `word` itself.
bool option_is(const Context& context, std::string_view key, std::string_view word);

}  // namespace corvane
