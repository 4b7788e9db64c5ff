// The network description `c_conf`: the one dictionary the rendering passes fill and the C writers
// read. It is an insertion-ordered JSON object (nlohmann::ordered_json); byte strings are JSON
// binary values. This header is the contract between the two sides.
//
// Parts (keys are the label constants of irs/objects/labels.hpp; all exist from the start, see
// c_conf_initial):
//   TENSORS      list of tensor records, final order ascending "id" (0..n-1, rendering order)
//   ARRAYS       list of array records, final order ascending "c_id"; each array rendered once
//   FORMATS      list of quantisation ("intq") records, in the order their arrays were added
//   LAYERS       legacy C API: one flat list of layer records chained by "next";
//                lite C API: a list of layer sequences (lists of layer records), normally [[]]
//   HYBRID_LITE  {"classic": {layer name: layer record}, "arrays": {array name: array record},
//                 ARRAYS: {name: array record}, INTQS: {name: intq record},
//                 TENSORS: {name: tensor record}, LAYERS: [lite layer descriptions],
//                 "sections": [lite code sections, in layer order]}
//   CUSTOM       {"init": [C function names], "forward": [C function names]}
//   ACTIVATIONS  {"size", "buffers" (pool buffer records), "map" (text or false), "table" (text)}
//   WEIGHTS      {"map", "table", "size", "buffers": [one pool buffer record "weights" whose
//                 "buffer_data" holds every array's "lut" then "data" bytes end to end; its
//                 "buffer_offsets" entries give "start_offset" (lut), "offset" (data), "size"]}
//   STATES       {"size": 0, "min_size": 0} or {"alignment", "buffers", "size", "min_size"}
//   DATA         {"model_strings": [texts]} when the model has string parameters
//   LITE_GRAPHS  {"graphs": [...]}
//
// Top-level keys: "allocate_inputs"; header keys "model_name", "model_origin_name",
// "model_signature", "copyright", "sefazuth", "tool_api_version", "data_alignment", "date_time",
// "net_name", "net_signature" ("0x0"), "git_commit" (""), "data_module" ("<name>_data"),
// "zutorek_version" ({"major", "minor", "micro", "extra"}); "c_net_in" / "c_net_out" (I/O
// records, graph order), "c_net_in_size" / "c_net_out_size" (bytes), "in_shapes" / "out_shapes"
// (list of [shape record, I/O record] pairs), "net_in_names" / "net_out_names" ("&a, &b"), and
// "first_layer" (legacy only: "layer_name" of the first record).
//
// Shape record (AIShape::to_ir): {"shape": [sizes], "axes": ["H", "W", "CH", ...]}.
// Format record: AIFormat::to_ir ({"this_type", "format_type", "bit_size", and "quantizer_type",
//   "scale", "zero" where set}) followed by "c_format" (e.g. "LISIDUL_FORMAT_S8", null when the
//   format has none).
//
// Tensor record, keys in order:
//   "name" (C name: the tensor's name, or name + index for a reshaped consumer view), "shape"
//   (shape record, code view), "tensor_type" ("ACTIVATIONS", "WEIGHTS", ...), "id", "flags" ("0x1"
//   with quantisation info, else "0x0"), "intq" ("&<intq name>" or "NULL"), "arrays"
//   ([{"array": "&<array name>"}]).
//
// Array record, keys in order:
//   "name", "c_id" (position of the array in the graph's array walk), "fmt" (format record),
//   "fmt_data" (C format text; I/O arrays: "<C format>|AI_FMT_FLAG_IS_IO"), "c_flags" (flag names
//   each ending in "|", "" for none), "size" (elements), "padded_elements", "allocated_elements",
//   "offset" (bytes inside its pool, null when not placed), "pool_id" (null when not placed),
//   "params" (null, or the rendered parameter record {"data": binary, "lut": binary or [],
//   "bits": 4 or 8}; once the weight pool holds the bytes, "data" is gone: they are the pool's
//   from "offset"), "intq" (false, or the intq record), "refcount" (tensors bound to the array),
//   "user_allocated" (bool), "tensor_type" (kind of the owning tensor).
//
// Quantisation (intq) record: {"name": "<array name>_intq", "scale": [..], "zero": [..],
//   "bit_size", "signed" (bool), "c_format"}.
//
// I/O record ("c_net_in" / "c_net_out" entries), keys in order: "ptr", "shape" (shape record
//   with axes CH, H, W[, D][, E], CH_IN), "fmt_data", "fmt", "array_byte_size", "array_name",
//   "name", "allocate_elements", "padded_elements", "offset", "pool_id", "alignment", "flags"
//   ("QVAI_FLAG_INPUTS|QVAI_FLAG_PREALLOCATED|QVAI_FLAG_CHANNEL_LAST|QVAI_FLAG_HAS_BATCH" style),
//   "dl_shape" (shape record, model view).
//
// Tensor chain record: {"name": "<layer>_chain", "input", "output", "weights", "scratch"}: lists
//   of "&<tensor C name>" texts ("NULL" for none).
// Layer record (AILayer::render_layer): {"name", "tensor_chain", "layer_name" ("<layer>_layer"),
//   "c_code_emit", "is_wrapped", kind keys ("arrays", "tags", ...), "next" (legacy)}.
//
// Pool buffer record: {"name", "pool_id", "pool_size", "pool_max_size", "alignment", "pool_prop",
//   "buffer_data" (binary or null), "buffer_offsets": [{"buffer_name", ..., "offset", "size",
//   "start_offset"}], ...}. States buffers add "buffer_c_name", "buffer_c_name_addr", "flags".
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

class AIShape;
class AIFormat;

namespace c_conf {

using json = nlohmann::ordered_json;

// A description with every part in its initial form.
json initial();

// Shape and format records as above.
json shape_record(const AIShape& shape);
json format_record(const AIFormat& format);
// The shape a shape record describes. ValueError when the record is malformed.
AIShape shape_from_record(const json& record);

// The whole description as indented JSON text with every binary value written as a string of
// lower-case hex digits ("0a1b..."): stable text for golden files and debug logs.
std::string dump(const json& conf, int indent = 2);
// The same value with binaries replaced by their hex text.
json with_hex_bytes(const json& conf);

// The lite layer descriptions of HYBRID_LITE's LAYERS, an empty list when there are none.
const json& lite_layer_records(const json& conf);

// A layer the C code runs: its layer record (null when a lite description lacks one) and, for a
// layer of the lite part, the lite description holding its "lite_function".
struct ScheduledLayer {
    const json* layer;
    const json* lite;
};
// Every such layer in run order: the legacy chain (one flat list, or a list of sequences) and
// then the lite part, whose layers a lite run puts there instead. Layer records with
// "c_code_emit" false are not in the C code and are left out.
std::vector<ScheduledLayer> scheduled_layers(const json& conf);

}  // namespace c_conf
}  // namespace corvane
