// The kinds a run is described by: its command, its C interface and where it validates.
// Kept apart from context.hpp so that headers naming these kinds need not read the whole
// JSON library that the run's options bring.
#pragma once

#include <optional>
#include <string_view>

#include "core/ai_enum.hpp"

namespace corvane {

#define CORVANE_COMMAND_MEMBERS(X) X(ANALYZE) X(GENERATE) X(VALIDATE) X(NULISAD) X(EXPORT_ONNX)
CORVANE_AI_ENUM(Command, CORVANE_COMMAND_MEMBERS);
#define CORVANE_API_TYPE_MEMBERS(X) X(LEGACY) X(LITE) X(ZUTOREK) X(NONE)
CORVANE_AI_ENUM(ApiType, CORVANE_API_TYPE_MEMBERS);
#define CORVANE_VALIDATION_TARGET_MEMBERS(X) X(HOST) X(TARGET) X(SIMULATOR)
CORVANE_AI_ENUM(ValidationTargetType, CORVANE_VALIDATION_TARGET_MEMBERS);

// The command of a command word ("supported-ops" is NULISAD); nullopt for other words.
std::optional<Command> command_from_word(std::string_view word);
// The command word of a command ("analyze", ..., "supported-ops", "export-onnx").
std::string_view command_word(Command command);

}  // namespace corvane
