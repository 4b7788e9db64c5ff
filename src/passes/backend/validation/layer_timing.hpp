// Per-layer times of a run of the generated model. Its validation program times each layer's
// forward function and prints "@P <position> <ticks> <C layer name>" after the layer ran, and the
// whole inference as "@T <ticks>" (printing left out); these are read back here and turned into
// the execution record that the report and the deployment info take.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::layer_timing {

struct LayerTime {
    std::size_t position = 0;  // the layer's place in the run, from 0
    std::string name;          // the C layer's name ("<layer>_layer")
    std::uint64_t ticks = 0;
};

// The "@P" lines between BEGIN-RESULTS and END-RESULTS, in print order (sample after sample).
// ValueError naming the line when one cannot be read.
std::vector<LayerTime> parse(const std::string& text);

// A C layer as the deployment info describes it: the C name the program prints, the node's name
// and the model-layer id by which the node is found ("-": by its name).
struct Scheduled {
    std::string c_name;
    std::string node_name;
    std::string m_id;
};

// The "layers" list of the execution record: one entry per scheduled layer, in schedule order,
// each the mean over `samples` runs, in ms (`ms_per_tick` a tick), with its share of `total_ms`
// (the mean whole inference). Empty, with `why` set, when the run did not time every scheduled
// layer exactly once a sample: then only the whole inference is reported.
nlohmann::ordered_json layer_entries(const std::vector<LayerTime>& times, const std::vector<Scheduled>& scheduled,
                                     std::int64_t samples, double ms_per_tick, double total_ms, std::string& why);

// For each layer, the first of its model-layer ids under which no earlier layer lies (the node is
// looked up by such an id), "-" when every id of it is taken or it has none.
std::vector<std::string> lookup_ids(const std::vector<std::vector<std::string>>& original_nodes);

}  // namespace corvane::layer_timing
