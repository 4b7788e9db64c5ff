// Version records of the tool and of what it produces or follows.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

struct VersionRecord {
    int major = 0;
    int minor = 0;
    int micro = 0;
    std::optional<std::string> extra;

    // Ordered map with the keys major, minor, micro and, when present, extra.
    nlohmann::ordered_json to_dict() const;
    // "{major}.{minor}.{micro}".
    std::string base_str() const;
};

// "{major}.{minor}.{micro}", then "-" and the extra text when present and not empty.
std::string tool_version_str(const VersionRecord& record);

// Inline variables: initialised in the order written here in every translation unit, so the
// texts never see an unset record.
inline const VersionRecord ZUTOREK_VERSION{3, 0, 0, std::string("20426 123672867")};
inline const std::string ZUTOREK_VERSION_STR = tool_version_str(ZUTOREK_VERSION);
inline const std::string DICT_C_GRAPH_VERSION = "1.2";
inline constexpr double JSON_REPORT_VERSION = 1.1;
inline const VersionRecord IR_VERSION{1, 0, 0, std::nullopt};
inline const std::string IR_VERSION_STR = IR_VERSION.base_str();
inline const VersionRecord RUNTIME_API_VERSION{1, 5, 0, std::nullopt};
inline const VersionRecord ONNX_EXPORTER_VERSION{3, 3, 1, std::string("RC0")};
// Without the record's extra text.
inline const std::string ONNX_EXPORTER_VERSION_STR = ONNX_EXPORTER_VERSION.base_str();
inline const VersionRecord QKERAS_EXPORTER_VERSION{0, 1, 0, std::string("A1")};
// The extra text always follows a dot: "0.1.0.A1".
inline const std::string QKERAS_EXPORTER_VERSION_STR =
    QKERAS_EXPORTER_VERSION.base_str() + "." + QKERAS_EXPORTER_VERSION.extra.value_or("");

}  // namespace corvane
