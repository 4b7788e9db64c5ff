#include "formats/tflite/flexbuffer_options.hpp"

#include <cmath>
#include <vector>

// The locale-bound number parsing lives in the library's static archive, which is not built to
// sit in a shared library; the options read here parse no text into numbers, so the header's
// plain C parsing serves (no other unit of the tool includes these headers).
#define FLATBUFFERS_LOCALE_INDEPENDENT 0
#include <flatbuffers/flexbuffers.h>
#include <fmt/format.h>

#include "core/exceptions.hpp"

namespace corvane {

ValueMap read_flexbuffer_map(std::span<const std::uint8_t> bytes, const std::string& what) {
    std::vector<std::uint8_t> reuse;
    if (bytes.size() < 3 || !flexbuffers::VerifyBuffer(bytes.data(), bytes.size(), &reuse))
        throw InvalidModelError(fmt::format("{}: its custom options ({} bytes) are no valid FlexBuffers data", what,
                                            bytes.size()));
    const flexbuffers::Reference root = flexbuffers::GetRoot(bytes.data(), bytes.size());
    if (!root.IsMap())
        throw InvalidModelError(fmt::format("{}: its custom options are no map of named options", what));
    const flexbuffers::Map map = root.AsMap();
    const flexbuffers::TypedVector keys = map.Keys();
    const flexbuffers::Vector values = map.Values();
    ValueMap out;
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) {
        const flexbuffers::Reference k = keys[i];
        if (!k.IsKey()) throw InvalidModelError(fmt::format("{}: a custom option has no name", what));
        const flexbuffers::Reference v = values[i];
        Value value;
        if (v.IsBool()) value = Value(v.AsBool());
        else if (v.IsUInt()) value = Value(static_cast<std::int64_t>(v.AsUInt64()));
        else if (v.IsInt()) value = Value(v.AsInt64());
        else if (v.IsFloat()) value = Value(v.AsDouble());
        else if (v.IsString()) value = Value(v.AsString().str());
        out.insert_or_assign(std::string(k.AsKey()), std::move(value));
    }
    return out;
}

}  // namespace corvane
