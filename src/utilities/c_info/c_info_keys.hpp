// Every JSON member of the deployment-info file ("<model>_c_info.json"), by record, in the
// order in which the records write them. Each row pairs the JSON keyword with the record
// field that holds it; the key tables of the records are built from these lists only.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace corvane::c_info {

using KeyRow = std::pair<std::string_view, std::string_view>;  // {json keyword, field name}

// The document itself.
inline constexpr std::array<KeyRow, 8> kCInfoDataKeys{{
    {"json_schema_version", "json_schema_version"},
    {"environment", "environment"},
    {"graphs", "graphs"},
    {"buffers", "buffers"},
    {"memory_pools", "memory_pools"},
    {"memory_footprint", "memory_footprint"},
    {"power_estimates", "power_estimates"},
    {"validation", "validation"},
}};

// One graph: nine members.
inline constexpr std::array<KeyRow, 9> kGraphKeys{{
    {"name", "name"},
    {"id", "graph_id"},
    {"inputs", "_inputs"},
    {"outputs", "_outputs"},
    {"exec_time", "execution_time"},
    {"nodes", "nodes"},
    {"edges", "edges"},
    {"original_inputs", "original_inputs"},
    {"original_outputs", "original_outputs"},
}};

// One graph node (epoch): thirteen members.
inline constexpr std::array<KeyRow, 13> kNodeKeys{{
    {"name", "name"},
    {"id", "node_id"},
    {"inputs", "_inputs"},
    {"outputs", "_outputs"},
    {"scratchs", "_scratchs"},
    {"subgraph_nodes", "subgraph_nodes"},
    {"mapping", "mapping"},
    {"macc", "macc"},
    {"original_nodes", "original_nodes"},
    {"exec_time", "execution_time"},
    {"type", "description"},
    {"attributes", "attributes"},
    {"sw_functions", "sw_functions"},
}};

// The environment of the run: five members.
inline constexpr std::array<KeyRow, 5> kEnvironmentKeys{{
    {"tools", "tools"},
    {"generated_model", "generated_model"},
    {"network_signature", "network_signature"},
    {"device", "device"},
    {"test_name", "test_name"},
}};

// The memory footprint: nine members (table order, not field order).
inline constexpr std::array<KeyRow, 9> kMemoryFootprintKeys{{
    {"activations", "activations_bytes"},
    {"weights", "weights_bytes"},
    {"io", "io_bytes"},
    {"kernel_flash", "kernel_flash_bytes"},
    {"kernel_ram", "kernel_ram_bytes"},
    {"series", "mcu_series"},
    {"toolchain", "toolchain"},
    {"toolchain_flash", "toolchain_flash_bytes"},
    {"toolchain_ram", "toolchain_ram_bytes"},
}};

// The power estimate of one node: six members.
inline constexpr std::array<KeyRow, 6> kPowerEstimateKeys{{
    {"node_id", "_node"},
    {"ops", "n_ops"},
    {"compute_cycles", "compute_cycles"},
    {"max_cycles", "max_cycles"},
    {"average_ozmir_power_mw", "accelerator_avg_pwr"},
    {"average_memory_power_mw", "memory_avg_pwr"},
}};

// One buffer (a C array of the generated model).
inline constexpr std::array<KeyRow, 10> kBufferKeys{{
    {"id", "buffer_id"},
    {"name", "name"},
    {"shape", "shape"},
    {"format", "format"},
    {"c_bits", "c_bits"},
    {"scale", "scale"},
    {"zero_point", "zero_point"},
    {"size_bytes", "size_bytes"},
    {"mem_pool", "mem_pool"},
    {"offset", "offset"},
}};

// One edge between two nodes: the buffer id 0 (or null) means "no buffer".
inline constexpr std::array<KeyRow, 3> kGraphEdgeKeys{{
    {"start", "start_id"},
    {"end", "end_id"},
    {"buffer", "buffer_id"},
}};

// One original input or output of the model.
inline constexpr std::array<KeyRow, 5> kOriginalIOKeys{{
    {"name", "name"},
    {"shape", "shape"},
    {"format", "format"},
    {"buffer", "buffer_id"},
    {"index", "index"},
}};

// An execution time: figures measured by a validation run, null when never measured.
inline constexpr std::array<KeyRow, 4> kExecTimeKeys{{
    {"duration_ms", "duration_ms"},
    {"cycles", "cycles"},
    {"device", "device"},
    {"runs", "runs"},
}};

// One tool of the run.
inline constexpr std::array<KeyRow, 3> kToolKeys{{
    {"name", "name"},
    {"version", "version"},
    {"input_model", "input_model"},
}};

// The model as given to a tool.
inline constexpr std::array<KeyRow, 3> kInputModelKeys{{
    {"name", "name"},
    {"type", "type"},
    {"signature", "signature"},
}};

// The generated model.
inline constexpr std::array<KeyRow, 3> kModelDescKeys{{
    {"name", "name"},
    {"time", "time"},
    {"signature", "signature"},
}};

// One validation run: where it ran and what it measured.
inline constexpr std::array<KeyRow, 4> kValidationRunDataKeys{{
    {"mode", "mode"},
    {"device", "device"},
    {"batches", "batches"},
    {"metrics", "metrics"},
}};

// The metrics of one output of a validation run.
inline constexpr std::array<KeyRow, 8> kValidationMetricsKeys{{
    {"output", "output"},
    {"acc", "acc"},
    {"rmse", "rmse"},
    {"mae", "mae"},
    {"l2r", "l2r"},
    {"mean", "mean"},
    {"std", "std"},
    {"nse", "nse"},
}};

}  // namespace corvane::c_info
