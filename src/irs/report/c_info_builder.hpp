// Builds the deployment-info document (schemas/c_info.schema.json) of a generated model from
// the network description c_conf (layout in irs/objects/c_conf_layout.hpp) and
// what the run knows beyond it: the tool, the imported model and, per C layer, the model
// layer it comes from.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

struct CInfoLayerOrigin {
    std::string type;                         // the model layer's type name, "" when unknown
    long long macc = 0;                       // multiply-accumulate count per frame
    std::vector<std::string> original_nodes;  // ids of the imported model's nodes, as texts
    nlohmann::ordered_json attributes = nlohmann::ordered_json::object();  // the layer's settings
};

struct CInfoRunDescription {
    std::string tool_name;
    std::string tool_version;
    nlohmann::ordered_json input_model = nullptr;  // {"name", "type", "signature"} or null
    nlohmann::ordered_json arguments = nullptr;    // the command line as one text, or null
    std::string model_name;
    std::string time;
    std::string signature;
    // Keyed by the C layer's name (the "name" of its layer record).
    std::map<std::string, CInfoLayerOrigin> layers;
};

// The document, members in the schema's order. A description that breaks its own links (a
// tensor or array named but not described, an I/O record without its tensor) raises ValueError
// naming what is missing: a deployment-info file must not point at nothing.
nlohmann::ordered_json build_c_info(const nlohmann::ordered_json& c_conf, const CInfoRunDescription& run);

// Lower-case buffer format name of a format record: "s8", "u16", "float32", "bool", ...
std::string c_info_format_name(const nlohmann::ordered_json& format_record);

}  // namespace corvane
