#include "passes/backend/c_writers/onnx_and_json_exporter.hpp"
#include "passes/backend/c_writers/onnx_kernel_multipliers.hpp"
#include "passes/backend/c_writers/onnx_quantised_parameters.hpp"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <onnx/checker.h>
#include <onnx/shape_inference/implementation.h>
#include <onnx/onnx_pb.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "utilities/general_utilities.hpp"
#include "irs/base/versions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "irs/objects/layers/eltwise/eltwise.hpp"
#include "irs/objects/layers/gemm/gemm.hpp"
#include "irs/objects/layers/recurrent/recurrent_layer.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "irs/objects/layers/transpose/transpose.hpp"
#include "core/logging.hpp"
#include "formats/keras/keras_file.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "passes/frontend/keras/keras_model_walk.hpp"
#include "passes/frontend/onnx_importer.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The opset whose Gemm, MatMul, Relu, Reshape and Transpose the layers' nodes follow.
constexpr std::int64_t kOpset = 13;
// The ONNX-ML operator set of its nodes (the tree ensembles of version 3 read their lists as
// attributes, as version 1 did).
constexpr std::int64_t kMlOpset = 3;

std::string model_stem(const Context& context) {
    const OptionValue& models = context.get_option("general.model", OptionValue());
    if (models.is_array() && !models.empty() && models.at(0).is_string())
        return fs::path(models.at(0).get<std::string>()).stem().string();
    if (models.is_string()) return fs::path(models.get<std::string>()).stem().string();
    return "network";
}

// The real values the codes of output `port`'s format span, when it is quantised per tensor.
std::optional<std::pair<double, double>> saturation_range(const AILayer& layer, std::size_t port) {
    const AIFormatPtr f = layer.get_format(fmt::format("out_{}", port), nullptr);
    if (!f || !f->is_quantized_integer(AIBitSizes::any()) || !f->get_scale() || f->get_scale()->size() != 1 ||
        !f->get_zero() || f->get_zero()->size() != 1)
        return std::nullopt;
    const int bits = f->get_bit_size();
    const double qmin = f->is_signed() ? -std::ldexp(1.0, bits - 1) : 0.0;
    const double qmax = f->is_signed() ? std::ldexp(1.0, bits - 1) - 1 : std::ldexp(1.0, bits) - 1;
    const double s = f->get_scale()->front(), z = static_cast<double>(f->get_zero()->front().value());
    return std::pair{(qmin - z) * s, (qmax - z) * s};
}

// Every reader of `layer` is an element-wise layer that reads its quantisation at run time, or a
// reshape in front of one (an operand aligned for broadcasting).
bool read_only_as_run_time_codes(const AIGraph& graph, const AILayerPtr& layer) {
    const auto readers = graph.get_successor_layers(layer);
    return !readers.empty() && std::all_of(readers.begin(), readers.end(), [&](const AILayerPtr& r) {
        if (dynamic_cast<const Reshape*>(r.get()) != nullptr) return read_only_as_run_time_codes(graph, r);
        const auto* e = dynamic_cast<const Eltwise*>(r.get());
        return e != nullptr && e->exports_run_time_quantisation(graph);
    });
}

// Whether the readers of `layer`'s output are casts alone (through reshapes and transposes, which
// move any type): the casts of a model's integer input to what its layers compute in (float
// pixels, int32 ids), which the export writes as Cast nodes. The input then keeps its own type.
bool read_only_through_casts(const AIGraph& graph, const AILayerPtr& layer) {
    const auto readers = graph.get_successor_layers(layer);
    return !readers.empty() && std::all_of(readers.begin(), readers.end(), [&](const AILayerPtr& r) {
        if (dynamic_cast<const Reshape*>(r.get()) != nullptr || dynamic_cast<const Transpose*>(r.get()) != nullptr)
            return read_only_through_casts(graph, r);
        return dynamic_cast<const Cast*>(r.get()) != nullptr;
    });
}

// Whether every reader of `layer`'s integers casts them, or keeps them in their own type (a
// reshape, transpose, slice, join or integer arithmetic of that type) for readers that do too or
// for the graph's outputs: such an input of a Keras model (whose integer Inputs are plain
// integers, not codes) is declared in its own type, as the generated code takes it.
bool read_in_own_type(const AIGraph& graph, const AILayerPtr& layer) {
    const AIFormatPtr own = layer->get_format("out_0");
    if (!own || !own->is_non_quantized_integer()) return false;
    bool output = false;
    for (const auto& [l, port] : graph.get_output_layers()) output = output || l == layer;
    const auto readers = graph.get_successor_layers(layer);
    if (readers.empty()) return output;
    return std::all_of(readers.begin(), readers.end(), [&](const AILayerPtr& r) {
        if (dynamic_cast<const Cast*>(r.get()) != nullptr) return true;
        const AIFormatPtr f = r->get_output_tensors_number() == 1 ? r->get_format("out_0") : nullptr;
        return f && *f == *own && read_in_own_type(graph, r);
    });
}

// The one model file the run reads; empty for several or none.
std::string file_of_model(const Context& context) {
    const OptionValue& models = context.get_option("general.model", OptionValue());
    if (models.is_array() && models.size() == 1 && models.at(0).is_string()) return models.at(0).get<std::string>();
    if (models.is_string()) return models.get<std::string>();
    return {};
}

// The sizes of the source model's inputs (or outputs), by name and in order (a size that is not
// fixed is -1), for a TFLite or ONNX file; empty for another source or a file that cannot be read
// again. With `inferred`, an ONNX model's outputs as ONNX's shape inference gives them from its
// nodes, the declared output sizes set aside (a declaration may be wrong: an Einsum's implicit
// output declared with the operands' letters); an output it cannot infer keeps no sizes.
std::vector<std::pair<std::string, std::vector<std::int64_t>>> source_io_dims(const Context& context, bool outputs,
                                                                              bool inferred = false) {
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> out;
    const std::string file = file_of_model(context);
    const std::string ext = fs::path(file).extension().string();
    try {
        if (ext == ".tflite") {
            const auto model = TfliteModel::load(file);
            const auto* inputs = outputs ? model->subgraph().outputs() : model->subgraph().inputs();
            if (inputs == nullptr) return out;
            for (const std::int32_t index : *inputs) {
                const tflite::Tensor& t = model->tensor(index);
                std::vector<std::int64_t> dims;
                if (t.shape() != nullptr) dims.assign(t.shape()->begin(), t.shape()->end());
                if (t.shape_signature() != nullptr)
                    for (std::size_t k = 0; k < dims.size() && k < t.shape_signature()->size(); ++k)
                        if (t.shape_signature()->Get(static_cast<flatbuffers::uoffset_t>(k)) < 0) dims[k] = -1;
                out.emplace_back(model->tensor_name(t), std::move(dims));
            }
        } else if (ext == ".onnx") {
            onnx::ModelProto model;
            std::ifstream stream(file, std::ios::binary);
            if (!stream || !model.ParseFromIstream(&stream)) return {};
            if (inferred) {
                if (!outputs) return {};
                for (auto& o : *model.mutable_graph()->mutable_output()) o.mutable_type()->mutable_tensor_type()->clear_shape();
                model.mutable_graph()->clear_value_info();
                onnx::shape_inference::InferShapes(model);
                for (const auto& o : model.graph().output()) {
                    if (!o.type().tensor_type().has_shape()) {
                        out.emplace_back(o.name(), std::vector<std::int64_t>{});
                        continue;
                    }
                    std::vector<std::int64_t> dims;
                    for (const auto& d : o.type().tensor_type().shape().dim())
                        dims.push_back(d.has_dim_value() && d.dim_value() > 0 ? d.dim_value() : -1);
                    out.emplace_back(o.name(), std::move(dims));
                }
                return out;
            }
            std::set<std::string> constants;
            for (const auto& t : model.graph().initializer()) constants.insert(t.name());
            for (const auto& in : outputs ? model.graph().output() : model.graph().input()) {
                if (constants.contains(in.name())) continue;
                std::vector<std::int64_t> dims;
                for (const auto& d : in.type().tensor_type().shape().dim())
                    dims.push_back(d.has_dim_value() && d.dim_value() > 0 ? d.dim_value() : -1);
                out.emplace_back(in.name(), std::move(dims));
            }
        }
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

// The fixed batch of a Keras model's inputs (Input(batch_size=N)); 1 for none, or a file that
// cannot be read again.
std::int64_t keras_model_batch(const std::string& file) {
    try {
        const KerasFile keras = read_keras_file(file);
        const KerasModelGraph walked = walk_keras_model(keras.config);
        std::int64_t batch = 1;
        for (const KerasLayerNode& node : walked.layers) {
            if (node.class_name != "InputLayer" || !node.config.is_object()) continue;
            for (const char* key : {"batch_shape", "batch_input_shape"})
                if (node.config.contains(key) && node.config[key].is_array() && !node.config[key].empty() &&
                    node.config[key][0].is_number_integer())
                    batch = std::max<std::int64_t>(batch, node.config[key][0].get<std::int64_t>());
        }
        return batch;
    } catch (const std::exception&) {
        return 1;
    }
}

// A Keras model's Inputs' sizes as its file declares them, by name, an open batch taken as one;
// none for an Input of a fixed batch above one or an open size, or a file that cannot be read again.
std::map<std::string, std::vector<std::int64_t>> keras_file_input_dims(const std::string& file) {
    std::map<std::string, std::vector<std::int64_t>> out;
    try {
        const KerasFile keras = read_keras_file(file);
        const KerasModelGraph walked = walk_keras_model(keras.config);
        for (const KerasLayerNode& node : walked.layers) {
            if (node.class_name != "InputLayer" || !node.config.is_object()) continue;
            for (const char* key : {"batch_shape", "batch_input_shape"}) {
                if (!node.config.contains(key) || !node.config[key].is_array() || node.config[key].empty()) continue;
                std::vector<std::int64_t> dims;
                bool known = true;
                for (std::size_t k = 0; k < node.config[key].size(); ++k) {
                    const auto& d = node.config[key][k];
                    if (k == 0 && d.is_null()) dims.push_back(1);
                    else if (d.is_number_integer() && d.get<std::int64_t>() > 0 && (k > 0 || d.get<std::int64_t>() == 1))
                        dims.push_back(d.get<std::int64_t>());
                    else known = false;
                }
                if (known) out[node.name] = dims;
                break;
            }
        }
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

// Whether a layer of a Keras model runs time major (its first axis the steps, the samples second).
bool keras_model_time_major(const std::string& file) {
    try {
        const KerasFile keras = read_keras_file(file);
        const KerasModelGraph walked = walk_keras_model(keras.config);
        for (const KerasLayerNode& node : walked.layers)
            if (node.config.is_object() && node.config.contains("time_major") && node.config["time_major"].is_boolean() &&
                node.config["time_major"].get<bool>())
                return true;
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

// A Keras model's input (or output) sizes, by the graph's order (a Keras file names no tensor the
// export writes): at a fixed batch N above one, which the graph holds as samples behind its batch
// of one, (1, N, ...), the model's own (N, ...), which batchless_source_dims then matches; the
// held sizes otherwise (which it does not).
std::vector<std::pair<std::string, std::vector<std::int64_t>>> keras_io_dims(const AIGraph& graph, bool outputs,
                                                                             std::int64_t batch) {
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> out;
    auto own = [&](const AILayer& layer, int port) {
        const ShapeList& shapes = layer.get_shapes(Direction::OUTPUT, Implementation::DL);
        if (port < 0 || static_cast<std::size_t>(port) >= shapes.size() || !shapes[static_cast<std::size_t>(port)])
            return std::vector<std::int64_t>{};
        std::vector<std::int64_t> dims = shapes[static_cast<std::size_t>(port)]->get_values();
        // Held channels on axis 1 are no samples, whatever their count: the samples lie on a later
        // axis (a product's rows (1, C, N)), which the output's Transpose moves first.
        const ShapeMap& map = shapes[static_cast<std::size_t>(port)]->get_shape_map();
        const bool channels_next = map.size() >= 2 && map[1] == AIShapeMap::CH;
        if (batch > 1 && dims.size() >= 2 && dims[0] == 1 && dims[1] == batch && !channels_next) dims.erase(dims.begin());
        return dims;
    };
    if (outputs) {
        for (const auto& [layer, port] : graph.get_output_layers()) {
            // Sizes the import noted where a TensorFlow function moved the model's batch.
            const Value& noted = layer->get_attribute(fmt::format("keras_output_dims_{}", port), Value());
            std::vector<std::int64_t> dims;
            if (noted.is_list())
                for (const Value& v : noted.as_list())
                    if (v.is_int()) dims.push_back(v.as_int());
            // An empty list notes a scalar.
            const bool scalar = noted.is_list() && noted.as_list().empty();
            if (scalar || (!dims.empty() && dims.size() == noted.as_list().size())) out.emplace_back("", dims);
            else out.emplace_back("", own(*layer, port));
        }
    } else {
        for (const AILayerPtr& layer : graph.get_layers())
            if (layer->is_input()) out.emplace_back(layer->get_name(), own(*layer, 0));
    }
    return out;
}

// The element types (ONNX's numbering) of the source model's inputs (or outputs), by name and in
// order, for a TFLite or ONNX file (and a Keras file's Inputs); 0 where the type has no ONNX
// counterpart that matters here; empty for another source or a file that cannot be read again.
std::vector<std::pair<std::string, std::int32_t>> source_io_elements(const Context& context, bool outputs) {
    std::vector<std::pair<std::string, std::int32_t>> out;
    const std::string file = file_of_model(context);
    const std::string ext = fs::path(file).extension().string();
    try {
        if (ext == ".tflite") {
            const auto model = TfliteModel::load(file);
            const auto* ios = outputs ? model->subgraph().outputs() : model->subgraph().inputs();
            if (ios == nullptr) return out;
            for (const std::int32_t index : *ios) {
                const tflite::Tensor& t = model->tensor(index);
                const std::int32_t e = t.type() == tflite::TensorType::INT64   ? onnx::TensorProto::INT64
                                       : t.type() == tflite::TensorType::INT32 ? onnx::TensorProto::INT32
                                                                              : 0;
                out.emplace_back(model->tensor_name(t), e);
            }
        } else if ((ext == ".h5" || ext == ".keras") && !outputs) {
            // The Inputs' dtypes: an int64 one runs as int32 in the graph.
            const KerasFile keras = read_keras_file(file);
            const KerasModelGraph walked = walk_keras_model(keras.config);
            for (const std::string& name : walked.inputs) {
                std::int32_t e = 0;
                for (const KerasLayerNode& node : walked.layers)
                    if (node.name == name && node.class_name == "InputLayer") {
                        const auto dtype = keras_dtype_name(node.config);
                        e = dtype == "int64"    ? onnx::TensorProto::INT64
                            : dtype == "int32"  ? onnx::TensorProto::INT32
                            : dtype == "uint64" ? onnx::TensorProto::UINT64
                                                : 0;
                    }
                out.emplace_back(name, e);
            }
        } else if (ext == ".onnx") {
            onnx::ModelProto model;
            std::ifstream stream(file, std::ios::binary);
            if (!stream || !model.ParseFromIstream(&stream)) return {};
            std::set<std::string> constants;
            for (const auto& t : model.graph().initializer()) constants.insert(t.name());
            for (const auto& io : outputs ? model.graph().output() : model.graph().input()) {
                if (constants.contains(io.name())) continue;
                out.emplace_back(io.name(), io.type().tensor_type().elem_type());
            }
        }
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

// The graph's int32 inputs and outputs that the source model declares int64 (the indices of a
// lookup, an arg max): the export takes and gives int64 as the model does, with a Cast between,
// so that the model's own feeds run it and its readers get the model's type.
void keep_source_int64_interface(const Context& context, onnx::GraphProto& g) {
    auto source_type = [](const std::vector<std::pair<std::string, std::int32_t>>& source, const std::string& name,
                          int position) {
        for (const auto& [n, e] : source)
            if (n == name) return e;
        return position < static_cast<int>(source.size()) ? source[static_cast<std::size_t>(position)].second : 0;
    };
    const auto inputs = source_io_elements(context, false);
    const std::string ext = fs::path(file_of_model(context)).extension().string();
    const bool keras_source = ext == ".h5" || ext == ".keras";
    std::vector<onnx::NodeProto> casts;
    for (int k = 0; k < g.input_size(); ++k) {
        onnx::ValueInfoProto& in = *g.mutable_input(k);
        // A Keras uint64 Input, held as uint32: declared uint64 where only Casts read it.
        if (keras_source && in.type().tensor_type().elem_type() == onnx::TensorProto::UINT32 &&
            source_type(inputs, in.name(), k) == onnx::TensorProto::UINT64) {
            const bool only_casts = std::all_of(g.node().begin(), g.node().end(), [&](const onnx::NodeProto& n) {
                return n.op_type() == "Cast" || std::find(n.input().begin(), n.input().end(), in.name()) == n.input().end();
            });
            if (only_casts) in.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::UINT64);
            continue;
        }
        if (in.type().tensor_type().elem_type() != onnx::TensorProto::INT32 ||
            source_type(inputs, in.name(), k) != onnx::TensorProto::INT64)
            continue;
        // Gather takes int64 indices as they are, and a Cast converts int64 values as they are
        // (to float32 as the source's own cast does); a narrowing Cast before them would wrap.
        const bool only_indices = std::all_of(g.node().begin(), g.node().end(), [&](const onnx::NodeProto& n) {
            for (int i = 0; i < n.input_size(); ++i)
                if (n.input(i) == in.name() && !(n.op_type() == "Gather" && i == 1) && n.op_type() != "Cast") return false;
            return true;
        });
        if (only_indices) {
            in.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::INT64);
            continue;
        }
        // A Keras int64 Input read otherwise stays int32, as the generated code takes it: its
        // values beyond int32 are refused by type rather than wrapped.
        if (keras_source) continue;
        const std::string narrowed = in.name() + "_int32";
        for (onnx::NodeProto& n : *g.mutable_node())
            for (std::string& i : *n.mutable_input())
                if (i == in.name()) i = narrowed;
        onnx::ValueInfoProto held = in;
        held.set_name(narrowed);
        *g.add_value_info() = held;
        in.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::INT64);
        casts.push_back(onnx_node("Cast", {in.name()}, {narrowed}, narrowed));
        add_onnx_attribute(casts.back(), "to", static_cast<std::int64_t>(onnx::TensorProto::INT32));
    }
    if (!casts.empty()) {
        for (const onnx::NodeProto& n : g.node()) casts.push_back(n);
        g.clear_node();
        for (onnx::NodeProto& n : casts) *g.add_node() = std::move(n);
    }
    const auto outputs = source_io_elements(context, true);
    for (int k = 0; k < g.output_size(); ++k) {
        onnx::ValueInfoProto& o = *g.mutable_output(k);
        if (o.type().tensor_type().elem_type() != onnx::TensorProto::INT32 ||
            source_type(outputs, o.name(), k) != onnx::TensorProto::INT64)
            continue;
        // A Cast to int32 of indices ONNX gives as int64 (an arg max's, a top-k's), behind only
        // layout nodes that nothing else reads: it casts to int64 and the layout nodes carry that.
        auto readers = [&](const std::string& t) {
            return std::count_if(g.node().begin(), g.node().end(), [&](const onnx::NodeProto& n) {
                return std::find(n.input().begin(), n.input().end(), t) != n.input().end();
            });
        };
        auto producer = [&](const std::string& t) -> onnx::NodeProto* {
            for (onnx::NodeProto& n : *g.mutable_node())
                if (std::find(n.output().begin(), n.output().end(), t) != n.output().end()) return &n;
            return nullptr;
        };
        static const std::set<std::string> layout{"Transpose", "Reshape", "Identity", "Squeeze", "Unsqueeze", "Flatten"};
        std::vector<std::string> carried;
        onnx::NodeProto* cast = nullptr;
        for (std::string t = o.name(); readers(t) == (t == o.name() ? 0 : 1);) {
            onnx::NodeProto* n = producer(t);
            if (n == nullptr || n->output_size() != 1) break;
            if (n->op_type() == "Cast") {
                cast = n;
                break;
            }
            if (!layout.contains(n->op_type()) || n->input_size() < 1) break;
            t = n->input(0);
            carried.push_back(t);
        }
        if (cast != nullptr) {
            for (onnx::AttributeProto& a : *cast->mutable_attribute())
                if (a.name() == "to") a.set_i(onnx::TensorProto::INT64);
            for (onnx::ValueInfoProto& vi : *g.mutable_value_info())
                if (std::find(carried.begin(), carried.end(), vi.name()) != carried.end())
                    vi.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::INT64);
            o.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::INT64);
            continue;
        }
        *g.add_value_info() = o;
        const std::string widened = o.name() + "_int64";
        *g.add_node() = onnx_node("Cast", {o.name()}, {widened}, widened);
        add_onnx_attribute(*g.mutable_node(g.node_size() - 1), "to", static_cast<std::int64_t>(onnx::TensorProto::INT64));
        o.set_name(widened);
        o.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::INT64);
    }
}

// The source model's sizes of input (or output) `name`, else of the `position`-th; null when it
// has neither.
const std::vector<std::int64_t>* source_dims_of(
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& source, const std::string& name,
    std::size_t position) {
    const std::vector<std::int64_t>* found = nullptr;
    for (const auto& [n, d] : source)
        if (n == name) found = &d;
    if (found == nullptr && position < source.size()) found = &source[position].second;
    return found;
}

// The source model's sizes `found` (source_dims_of), when the graph's `dims` are exactly those
// with leading axes of one put in front (the batch of one the graph adds). With `any_unknown`, a
// size the model leaves open (-1: an exporter's symbolic output sizes, which the model's rank
// still fixes) matches the graph's and is given its value.
std::optional<std::vector<std::int64_t>> batchless_source_dims(const std::vector<std::int64_t>* found,
                                                               const std::vector<std::int64_t>& dims,
                                                               bool any_unknown = false) {
    if (found == nullptr || found->size() >= dims.size()) return std::nullopt;
    const std::size_t extra = dims.size() - found->size();
    for (std::size_t k = 0; k < extra; ++k)
        if (dims[k] != 1) return std::nullopt;
    std::vector<std::int64_t> own = *found;
    for (std::size_t k = 0; k < own.size(); ++k) {
        if (any_unknown && own[k] == -1) own[k] = dims[extra + k];
        if (own[k] != dims[extra + k]) return std::nullopt;
    }
    return own;
}

// The source model's sizes `found`, when the graph's channel-first `dims` hold the same values in
// the model's own order under another label: the import's leading axes of one, then the model's
// sizes with the channel axis moved (an operand of fewer axes broadcast against a channel-first
// tensor, run-time weights). The nodes read such a tensor only as bytes in the model's order, so
// the user feeds the model's sizes and a Reshape gives the graph's (checked on the nodes).
std::optional<std::vector<std::int64_t>> relabelled_source_dims(const std::vector<std::int64_t>* found,
                                                                const std::vector<std::int64_t>& dims) {
    if (found == nullptr || found->empty() || found->size() >= dims.size()) return std::nullopt;
    if (std::any_of(found->begin(), found->end(), [](std::int64_t d) { return d <= 0; })) return std::nullopt;
    const std::size_t extra = dims.size() - found->size();
    for (std::size_t k = 0; k < extra; ++k)
        if (dims[k] != 1) return std::nullopt;
    const std::vector<std::int64_t> held(dims.begin() + static_cast<std::ptrdiff_t>(extra), dims.end());
    if (held == *found || !std::is_permutation(held.begin(), held.end(), found->begin(), found->end()))
        return std::nullopt;
    return *found;
}

// The source model's sizes `found`, when the graph's `dims` are the same sizes of more than one
// in the same order with axes of one elsewhere (a TFLite input (1, 1, 1, 8) behind a TRANSPOSE
// that moves only axes of one, which the graph holds (1, 1, 8, 1)): the same bytes, which the user
// feeds in the model's sizes and a Reshape gives the graph's.
std::optional<std::vector<std::int64_t>> ones_moved_source_dims(const std::vector<std::int64_t>* found,
                                                                const std::vector<std::int64_t>& dims) {
    if (found == nullptr || found->empty() || *found == dims ||
        std::any_of(found->begin(), found->end(), [](std::int64_t d) { return d <= 0; }))
        return std::nullopt;
    auto above_one = [](const std::vector<std::int64_t>& d) {
        std::vector<std::int64_t> r;
        std::copy_if(d.begin(), d.end(), std::back_inserter(r), [](std::int64_t x) { return x != 1; });
        return r;
    };
    if (above_one(*found) != above_one(dims)) return std::nullopt;
    return *found;
}

// A model input whose batch above one the code holds as samples behind a batch of one, laid out
// with another axis moved in front of the samples (the channels of a part exported channel
// first): a convolution, pooling or normalisation reading that data would take the samples for a
// spatial axis of one sample and mix them, so such an input stops the export, naming that layer.
// The shape mapping gives such a part the model's own layout, the samples as its batch; this
// stops what it leaves laid out so.
// (Weights computed from such an input keep their own layout: the walk stops at other ports.)
// `found`: the model's sizes of that input (source_dims_of).
void refuse_moved_samples(const AIGraph& graph, const AILayerPtr& input, const std::vector<std::int64_t>* found,
                          const std::vector<std::int64_t>& dims) {
    if (found == nullptr || found->empty() || found->front() <= 1 || dims.size() != found->size() + 1 ||
        dims.front() != 1)
        return;
    const std::vector<std::int64_t> held(dims.begin() + 1, dims.end());
    if (held == *found || !std::is_permutation(held.begin(), held.end(), found->begin(), found->end())) return;
    auto across_samples = [](const AILayer& l) {
        return l.is_convolution() || l.is_pooling() || l.get_type_enum() == AILayerType::INSTANCE_NORMALIZATION ||
               l.get_type_enum() == AILayerType::LOCAL_RESPONSE_NORMALIZATION;
    };
    std::vector<AILayerPtr> todo{input};
    std::set<const AILayer*> seen;
    while (!todo.empty()) {
        const AILayerPtr l = todo.back();
        todo.pop_back();
        if (!seen.insert(l.get()).second) continue;
        for (const auto& [reader, order] : graph.get_successor_layers_with_ports(l)) {
            if (!across_samples(*reader)) {
                todo.push_back(reader);
                continue;
            }
            if (order.second != 0) continue;
            throw NotImplementedError(fmt::format(
                "ONNX export of {} {} over input {}: its batch of {} is held as samples behind a batch of one, and "
                "the part exported channel first lays it out ({}) for the model's ({}); a batch above one there is "
                "not exported",
                reader->class_info().name, reader->get_name(), input->get_name(), found->front(), fmt::join(dims, ", "),
                fmt::join(*found, ", ")));
        }
    }
}

// The permutation of a Transpose node; none without a "perm" attribute (its rank would be needed).
std::optional<std::vector<std::int64_t>> transpose_perm(const onnx::NodeProto& n) {
    if (n.op_type() != "Transpose" || !n.domain().empty() || n.input_size() != 1 || n.output_size() != 1)
        return std::nullopt;
    for (const auto& a : n.attribute())
        if (a.name() == "perm") return std::vector<std::int64_t>(a.ints().begin(), a.ints().end());
    return std::nullopt;
}

// Takes out each Transpose whose only input is another Transpose's output and whose permutation
// undoes it: the layout layers put around each layer leave such pairs between neighbours (a
// matrix product's rows moved last, then moved back for the next product). The readers of the
// second read the first one's input; the first goes once nothing else reads it. Where the second
// gives a graph output, the producer of the pair's input gives it under that name instead, when
// nothing else reads that input; else the pair stays. `renamed` learns each tensor that is gone
// and what now holds its values (empty when nothing does).
void fold_inverse_transposes(onnx::GraphProto& g, std::map<std::string, std::string>& renamed) {
    for (bool changed = true; changed;) {
        changed = false;
        std::map<std::string, int> producer;
        std::map<std::string, int> readers;
        for (int k = 0; k < g.node_size(); ++k) {
            for (const std::string& o : g.node(k).output()) producer[o] = k;
            for (const std::string& i : g.node(k).input()) ++readers[i];
            // A subgraph's reads are not followed: its tensors stay as they are.
            for (const auto& a : g.node(k).attribute())
                if (a.has_g() || a.graphs_size() > 0) return;
        }
        std::set<std::string> graph_outputs;
        for (const auto& o : g.output()) graph_outputs.insert(o.name());
        for (int k2 = 0; k2 < g.node_size() && !changed; ++k2) {
            const onnx::NodeProto& second = g.node(k2);
            const auto p2 = transpose_perm(second);
            if (!p2) continue;
            const auto from = producer.find(second.input(0));
            if (from == producer.end()) continue;
            const int k1 = from->second;
            const onnx::NodeProto& first = g.node(k1);
            const auto p1 = transpose_perm(first);
            if (!p1 || p1->size() != p2->size()) continue;
            bool undoes = true;
            for (std::size_t i = 0; i < p2->size() && undoes; ++i) {
                const std::int64_t j = (*p2)[i];
                undoes = j >= 0 && static_cast<std::size_t>(j) < p1->size() && (*p1)[static_cast<std::size_t>(j)] ==
                                                                                 static_cast<std::int64_t>(i);
            }
            if (!undoes) continue;
            const std::string x = first.input(0), mid = first.output(0), y = second.output(0);
            if (graph_outputs.contains(mid)) continue;
            const bool first_alone = readers[mid] == 1;
            if (graph_outputs.contains(y)) {
                // The pair's input renamed to the output: only a node's output that nothing else
                // reads, and not itself a graph output.
                const auto made = producer.find(x);
                if (made == producer.end() || !first_alone || readers[x] != 1 || graph_outputs.contains(x)) continue;
                onnx::NodeProto& maker = *g.mutable_node(made->second);
                for (auto& o : *maker.mutable_output())
                    if (o == x) o = y;
                renamed[x] = y;
            } else {
                for (auto& n : *g.mutable_node())
                    for (auto& i : *n.mutable_input())
                        if (i == y) i = x;
                renamed[y] = x;
            }
            std::vector<int> gone{k2};
            if (first_alone) {
                gone.push_back(k1);
                renamed[mid] = "";
            }
            std::sort(gone.rbegin(), gone.rend());
            for (int k : gone) g.mutable_node()->erase(g.mutable_node()->begin() + k);
            changed = true;
        }
    }
    // Value infos of tensors that are gone.
    std::set<std::string> live;
    for (const auto& n : g.node())
        for (const std::string& o : n.output()) live.insert(o);
    auto* infos = g.mutable_value_info();
    infos->erase(std::remove_if(infos->begin(), infos->end(), [&](const onnx::ValueInfoProto& v) {
                     return renamed.contains(v.name()) && !live.contains(v.name());
                 }),
                 infos->end());
}

// Whether a reshape from `from` to `to` only merges or splits neighbouring axes (axes of one
// aside): each axis of the result then keeps the meaning of the ones it came from. A reshape
// that does not (the model's (6, 2, 5) written (2, 6, 5)) holds the same values in the same
// order under sizes naming other axes.
bool merges_or_splits_in_order(std::vector<std::int64_t> from, std::vector<std::int64_t> to) {
    std::erase(from, 1);
    std::erase(to, 1);
    if (from.empty() || to.empty()) return from.empty() && to.empty();
    std::size_t i = 0, j = 0;
    std::int64_t a = from[0], b = to[0];
    while (true) {
        if (a == b) {
            ++i;
            ++j;
            if (i == from.size() || j == to.size()) return i == from.size() && j == to.size();
            a = from[i];
            b = to[j];
        } else if (a < b) {
            if (++i == from.size()) return false;
            a *= from[i];
        } else {
            if (++j == to.size()) return false;
            b *= to[j];
        }
    }
}

// Whether graph output `tensor` of the written graph `g` holds the values of a recurrent
// layer's output in the model's order, whatever its sizes: it comes from that layer through
// reshapes and element-wise nodes of one operand only after its last node that reads axes, and
// ahead of that node no reshape relabels its axes (which would give that node the wrong ones).
// `dims`: the sizes of the graph's tensors as ONNX's shape inference gives them. A Transpose as
// that last node whose output is in `held_again` (a layer written on the model's order moved back
// to the layout the code holds) moves that layout: the values behind it are not the model's.
bool holds_recurrent_values_in_model_order(const onnx::GraphProto& g,
                                           const std::map<std::string, std::vector<std::int64_t>>& dims,
                                           const std::string& tensor, const std::set<std::string>& held_again) {
    static const std::set<std::string> flat{"Reshape", "Relu",  "Clip", "Identity", "Sigmoid", "Tanh",
                                            "Abs",     "Neg",   "Elu",  "LeakyRelu", "Softsign", "Softplus"};
    static const std::set<std::string> recurrent{"GRU", "RNN", "LSTM"};
    std::map<std::string, const onnx::NodeProto*> producer;
    for (const onnx::NodeProto& n : g.node())
        for (const std::string& o : n.output()) producer[o] = &n;
    std::string t = tensor;
    bool reshaped = false;
    const onnx::NodeProto* last = nullptr;
    for (auto p = producer.find(t); p != producer.end(); p = producer.find(t)) {
        if (!flat.contains(p->second->op_type()) || p->second->input_size() == 0) {
            last = p->second;
            break;
        }
        reshaped = reshaped || p->second->op_type() == "Reshape";
        t = p->second->input(0);
    }
    if (!reshaped || last == nullptr) return false;
    if (last->op_type() == "Transpose" && (last->output_size() != 1 || held_again.contains(last->output(0))))
        return false;
    bool from_recurrent = false;
    std::vector<const onnx::NodeProto*> todo{last};
    std::set<const onnx::NodeProto*> seen;
    while (!todo.empty()) {
        const onnx::NodeProto* n = todo.back();
        todo.pop_back();
        if (!seen.insert(n).second) continue;
        from_recurrent = from_recurrent || recurrent.contains(n->op_type());
        if (n->op_type() == "Reshape") {
            const auto in = dims.find(n->input(0));
            const auto out = dims.find(n->output(0));
            if (in == dims.end() || out == dims.end() || !merges_or_splits_in_order(in->second, out->second))
                return false;
        }
        for (const std::string& i : n->input())
            if (const auto p = producer.find(i); p != producer.end()) todo.push_back(p->second);
    }
    return from_recurrent;
}

// Where graph output `tensor` of the written graph `g` holds a recurrent layer's sequence over a
// batch above one with the samples on another axis than the model's first (a transpose of the
// sequence written behind the graph's batch of one): the axis of `tensor` that holds them. The
// samples are followed from the layer's output (ONNX's (steps, directions, batch, units)) through
// the only nodes that keep them a whole axis: element-wise nodes of one operand, Transposes the
// export wrote on the model's order (none in `held_again`) and reshapes that leave the sizes ahead
// of them as they were. None for any other chain.
std::optional<std::size_t> recurrent_samples_axis(const onnx::GraphProto& g,
                                                  const std::map<std::string, std::vector<std::int64_t>>& dims,
                                                  const std::string& tensor, const std::set<std::string>& held_again) {
    static const std::set<std::string> flat{"Relu", "Clip",     "Identity", "Sigmoid", "Tanh", "Abs",
                                            "Neg",  "Elu",      "LeakyRelu", "Softsign", "Softplus"};
    static const std::set<std::string> recurrent{"GRU", "RNN", "LSTM"};
    std::map<std::string, const onnx::NodeProto*> producer;
    for (const onnx::NodeProto& n : g.node())
        for (const std::string& o : n.output()) producer[o] = &n;
    std::vector<const onnx::NodeProto*> chain;
    const onnx::NodeProto* source = nullptr;
    for (std::string t = tensor;;) {
        const auto p = producer.find(t);
        if (p == producer.end()) return std::nullopt;
        const onnx::NodeProto& n = *p->second;
        if (recurrent.contains(n.op_type())) {
            if (n.output_size() == 0 || n.output(0) != t) return std::nullopt;
            for (const onnx::AttributeProto& a : n.attribute())
                if (a.name() == "layout" && a.i() != 0) return std::nullopt;
            source = &n;
            break;
        }
        const bool kept = flat.contains(n.op_type()) ||
                          (n.op_type() == "Transpose" && !held_again.contains(n.output(0))) || n.op_type() == "Reshape";
        if (!kept || n.input_size() == 0 || n.output_size() != 1) return std::nullopt;
        chain.push_back(&n);
        t = n.input(0);
    }
    if (source == nullptr) return std::nullopt;
    std::size_t at = 2;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const onnx::NodeProto& n = **it;
        if (n.op_type() == "Transpose") {
            std::vector<std::int64_t> perm;
            for (const onnx::AttributeProto& a : n.attribute())
                if (a.name() == "perm") perm.assign(a.ints().begin(), a.ints().end());
            const auto k = std::find(perm.begin(), perm.end(), static_cast<std::int64_t>(at));
            if (k == perm.end()) return std::nullopt;
            at = static_cast<std::size_t>(k - perm.begin());
        } else if (n.op_type() == "Reshape") {
            const auto in = dims.find(n.input(0));
            const auto out = dims.find(n.output(0));
            if (in == dims.end() || out == dims.end() || at >= in->second.size()) return std::nullopt;
            const auto ahead = [](const std::vector<std::int64_t>& d, std::size_t k) {
                return std::accumulate(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(k), std::int64_t{1},
                                       std::multiplies<>());
            };
            const std::int64_t before = ahead(in->second, at), size = in->second[at];
            std::optional<std::size_t> found;
            for (std::size_t q = 0; q < out->second.size() && !found; ++q)
                if (ahead(out->second, q) == before && out->second[q] == size) found = q;
            if (!found) return std::nullopt;
            at = *found;
        }
    }
    return at;
}

// Whether `tensor` of `g` is a Transpose's output in `held_again` (a sequence moved back to the
// layout the code holds), or comes from one through element-wise nodes of one operand only. A
// Reshape between them (an Unsqueeze of the held layout) relabels axes the held sizes do not show.
bool behind_held_transpose(const onnx::GraphProto& g, const std::string& tensor, const std::set<std::string>& held_again) {
    static const std::set<std::string> flat{"Relu", "Clip",     "Identity", "Sigmoid", "Tanh", "Abs",
                                            "Neg",  "Elu",      "LeakyRelu", "Softsign", "Softplus"};
    std::map<std::string, const onnx::NodeProto*> producer;
    for (const onnx::NodeProto& n : g.node())
        for (const std::string& o : n.output()) producer[o] = &n;
    for (std::string t = tensor;;) {
        const auto p = producer.find(t);
        if (p == producer.end() || p->second->input_size() == 0) return false;
        if (p->second->op_type() == "Transpose") return held_again.contains(t);
        if (!flat.contains(p->second->op_type())) return false;
        t = p->second->input(0);
    }
}

// The sizes of every tensor of `model` whose sizes ONNX's shape inference fixes; empty where it
// fails.
std::map<std::string, std::vector<std::int64_t>> inferred_tensor_dims(const onnx::ModelProto& model) {
    onnx::ModelProto copy = model;
    std::map<std::string, std::vector<std::int64_t>> out;
    try {
        onnx::shape_inference::InferShapes(copy, onnx::OpSchemaRegistry::Instance());
    } catch (const std::exception&) {
        return out;
    }
    const onnx::GraphProto& g = copy.graph();
    auto take = [&](const onnx::ValueInfoProto& v) {
        std::vector<std::int64_t> d;
        for (const auto& x : v.type().tensor_type().shape().dim()) {
            if (!x.has_dim_value()) return;
            d.push_back(x.dim_value());
        }
        if (v.type().tensor_type().has_shape()) out[v.name()] = std::move(d);
    };
    for (const auto& v : g.input()) take(v);
    for (const auto& v : g.value_info()) take(v);
    for (const auto& v : g.output()) take(v);
    return out;
}

// Each ONNX reshape's model sizes of its data input and output, from the source model file (the
// node that gives the tensor the import named the layer after; ONNX's shape inference where the
// model states no sizes, as torch's exports do for inner tensors): behind a recurrent layer the
// batch-of-one rewrite may have relabelled the layer's own, and a model batch above one held on
// an axis behind another (a channel shuffle's view) needs the model's order of the bytes.
void note_model_sizes_of_reshapes(const Context& context, AIGraph& graph) {
    std::vector<Reshape*> reshapes;
    bool recurrent = false, samples_behind = false;
    auto behind_another = [](const ShapeList& shapes) {
        if (shapes.empty() || !shapes.front()) return false;
        const ShapeMap& m = shapes.front()->get_shape_map();
        return m.size() >= 3 && m.front() == AIShapeMap::BATCH && std::any_of(m.begin() + 2, m.end(), n_label);
    };
    for (const AILayerPtr& layer : graph.get_layers()) {
        recurrent = recurrent || dynamic_cast<const RecurrentLayer*>(layer.get()) != nullptr;
        if (auto* r = dynamic_cast<Reshape*>(layer.get());
            r && r->get_attribute("onnx_op", Value()).is_string() && !r->get_corresponding_name().empty()) {
            reshapes.push_back(r);
            samples_behind = samples_behind || behind_another(r->get_shapes(Direction::INPUT, Implementation::DL)) ||
                             behind_another(r->get_shapes(Direction::OUTPUT, Implementation::DL));
        }
    }
    const std::string file = file_of_model(context);
    if (!(recurrent || samples_behind) || reshapes.empty() || fs::path(file).extension() != ".onnx") return;
    onnx::ModelProto model;
    // Symbolic sizes fixed and shape arithmetic folded as the import did, where samples stand
    // behind another axis or the user fixed sizes: a dynamic-axes export's inner sizes are known
    // only so (behind a recurrent layer of a batch of one the sizes of the file as it stands).
    if (samples_behind || !context.get_option("generate.input_shapes", OptionValue()).is_null()) {
        try {
            const std::shared_ptr<OnnxModel> imported = OnnxImporter::_load_onnx_model(file);
            OnnxImporter::fix_sizes_as_imported(*imported, &context);
            model = imported->proto();
        } catch (const std::exception&) {
            return;
        }
    } else {
        std::ifstream stream(file, std::ios::binary);
        if (!stream || !model.ParseFromIstream(&stream)) return;
    }
    const auto dims = inferred_tensor_dims(model);
    std::map<std::string, const onnx::NodeProto*> producer;
    for (const onnx::NodeProto& n : model.graph().node())
        for (const std::string& o : n.output()) producer[o] = &n;
    for (Reshape* r : reshapes) {
        const std::string& out = r->get_corresponding_name().front();
        const auto p = producer.find(out);
        if (p == producer.end()) {
            // A Reshape the import's rewrites made (the leading one put before a Transpose that
            // moves a batch above one) is in no file node: its sizes are those of the model
            // tensor it reads and its own constant target.
            const Value op = r->get_attribute("onnx_op", Value());
            const Value target = r->get_attribute("onnx_shape", Value());
            const auto from = graph.get_predecessor_layers_with_ports(r);
            if (recurrent || !op.is_string() || op.as_string() != "Reshape" || !target.is_list() || from.size() != 1 ||
                !from.front().first)
                continue;
            const std::vector<std::string>& names = from.front().first->get_corresponding_name();
            const auto port = static_cast<std::size_t>(from.front().second.first);
            if (port >= names.size()) continue;
            const auto in_dims = dims.find(names[port]);
            std::vector<std::int64_t> to;
            for (const Value& v : target.as_list()) to.push_back(v.is_int() ? v.as_int() : -1);
            const auto count = [](const std::vector<std::int64_t>& d) {
                return std::accumulate(d.begin(), d.end(), std::int64_t{1}, std::multiplies<>());
            };
            if (in_dims == dims.end() || to.empty() || std::any_of(to.begin(), to.end(), [](std::int64_t d) { return d < 1; }) ||
                count(in_dims->second) != count(to))
                continue;
            r->set_onnx_model_sizes(in_dims->second, to);
            continue;
        }
        if (p->second->input_size() == 0) continue;
        // Without a recurrent layer only the model's own views of its bytes (a channel shuffle's
        // Reshape nodes, the Squeeze of a Conv's batch of one).
        const std::string& op = p->second->op_type();
        // So too a Gather the import made a Reshape of (a scalar index along an axis of one).
        const Value made_as = r->get_attribute("onnx_op", Value());
        const bool gather_view = op == "Gather" && made_as.is_string() && made_as.as_string() == "Reshape";
        if (!recurrent && op != "Reshape" && op != "Squeeze" && op != "Unsqueeze" && op != "Flatten" && !gather_view)
            continue;
        const auto in_dims = dims.find(p->second->input(0)), out_dims = dims.find(out);
        // (A Gather that repeats its element is split around the gather proper: its reshapes
        // hold other element counts than the node's input.)
        const auto count = [](const std::vector<std::int64_t>& d) {
            return std::accumulate(d.begin(), d.end(), std::int64_t{1}, std::multiplies<>());
        };
        if (gather_view && in_dims != dims.end() && out_dims != dims.end() && count(in_dims->second) != count(out_dims->second))
            continue;
        if (in_dims != dims.end() && out_dims != dims.end()) r->set_onnx_model_sizes(in_dims->second, out_dims->second);
    }
}

// Where a graph output holds the samples of a model batch above one as a height behind its channels
// (the (1, C, N) a product over the last step of a sequence over a batch gives, its samples on H):
// that axis's position in `layer`'s exported output, read from the note of the batch-of-one
// rewrite on the layer or on the one it comes from through the layout layers the export put
// behind it. None for any other output.
// Whether the export of a model Reshape put the samples of its output at axis `p`, `layer` being
// that reshape or reading it through layers of one run-time input that keep its axes.
// So too a Concat along the model's batch of inputs of a batch of one, which the export joins
// along a samples axis there that none of them holds.
bool placed_by_reshape(const AIGraph& graph, AILayerPtr layer, std::size_t p) {
    for (int hops = 0; layer && hops < 8; ++hops) {
        if (const auto* r = dynamic_cast<const Reshape*>(layer.get())) return r->onnx_placed_samples() == p;
        const Value concat_axis = layer->get_attribute("axis", Value());
        // (A Concat along another axis keeps its inputs' axes: it is looked through below, each
        // of its run-time inputs holding the samples where the reshape put them.)
        if (layer->get_type_enum() == AILayerType::CONCAT &&
            (!concat_axis.is_string() || value_axis(concat_axis) == AIShapeMap::BATCH)) {
            const Value axis = concat_axis;
            const ShapeList& joined = layer->get_shapes(Direction::OUTPUT, Implementation::DL);
            if (!axis.is_string() || value_axis(axis) != AIShapeMap::BATCH || joined.size() != 1 || !joined.front() ||
                p >= joined.front()->size() || joined.front()->get_values().front() != 1 ||
                !n_label(joined.front()->get_shape_map()[p]))
                return false;
            const AIShapeMap samples = joined.front()->get_shape_map()[p];
            const ShapeList& parts = layer->get_shapes(Direction::INPUT, Implementation::DL);
            // A constant the Concat absorbed is written with its samples on that axis already
            // ((1, C, 3, H, W) for a (3, C, H, W)): only the run-time parts lack it.
            const std::vector<int> constant = open_input_ports(graph, *layer, parts.size());
            std::size_t run_time = 0;
            for (std::size_t k = 0; k < parts.size(); ++k) {
                if (std::find(constant.begin(), constant.end(), static_cast<int>(k)) != constant.end()) continue;
                const AIShapePtr& s = parts[k];
                if (!s || s->has_axis(samples) || s->get_values().front() != 1) return false;
                ++run_time;
            }
            return run_time > 0;
        }
        const ShapeList& ins = layer->get_shapes(Direction::INPUT, Implementation::DL);
        const ShapeList& outs = layer->get_shapes(Direction::OUTPUT, Implementation::DL);
        if (ins.empty() || outs.size() != 1 || !ins.front() || !outs.front() ||
            ins.front()->get_shape_map() != outs.front()->get_shape_map())
            return false;
        std::vector<AILayerPtr> from;
        for (const AILayerPtr& l : graph.get_predecessor_layers(layer.get()))
            if (l && !l->is_placeholder() && std::find(from.begin(), from.end(), l) == from.end()) from.push_back(l);
        if (layer->get_type_enum() == AILayerType::CONCAT) {
            if (!std::all_of(ins.begin(), ins.end(), [&](const AIShapePtr& s) {
                    return s && s->get_shape_map() == outs.front()->get_shape_map();
                }))
                return false;
            if (from.size() > 1)
                return std::all_of(from.begin(), from.end(),
                                   [&](const AILayerPtr& l) { return placed_by_reshape(graph, l, p); });
        }
        layer = from.size() == 1 ? from.front() : nullptr;
    }
    return false;
}

std::optional<std::size_t> samples_behind_channels(const AIGraph& graph, const AILayerPtr& layer, int port) {
    const ShapeList& outs = layer->get_shapes(Direction::OUTPUT, Implementation::DL);
    if (port < 0 || static_cast<std::size_t>(port) >= outs.size() || !outs[port] || outs[port]->size() < 3) return std::nullopt;
    const AIShape& out = *outs[port];
    if (out.get_shape_map().front() != AIShapeMap::BATCH || out.get_values().front() != 1) return std::nullopt;
    AILayerPtr at = layer;
    for (int hops = 0; at && hops < 4; ++hops) {
        const Value noted = at->get_attribute("samples_axes", Value());
        if (noted.is_list() && !noted.as_list().empty() && noted.as_list().front().is_string()) {
            // Only samples held as a height: a D, E or T (a batch folded into the tensors' n) may
            // hold bytes a reshape relabelled behind a recurrent layer, which the checks below
            // read in the model's order.
            // Or as a depth where the export of a model Reshape put them there itself (from the
            // model's view to the label order), read on by layers that keep their input's axes.
            const AIShapeMap label = value_axis(noted.as_list().front());
            const ShapeMap& m = out.get_shape_map();
            const auto p = static_cast<std::size_t>(std::find(m.begin(), m.end(), label) - m.begin());
            if (p < 2 || p >= m.size() || out.get_values()[p] <= 1) return std::nullopt;
            if (label == AIShapeMap::H || (hops == 0 && n_label(label) && placed_by_reshape(graph, at, p))) return p;
            return std::nullopt;
        }
        // The reshape the import made of a model Transpose that moves a batch of one behind the
        // samples (a reduction's output transposed) notes none: they lie outside every other axis
        // of the code's layout, as the model's bytes give them.
        const Value model_sizes = at->get_attribute("onnx_model_sizes", Value());
        const auto& original = at->get_original_layer_type();
        if (dynamic_cast<const Reshape*>(at.get()) && model_sizes.is_list() && !model_sizes.as_list().empty() &&
            model_sizes.as_list().front().as_int() > 1 &&
            (original == std::optional<std::string>("Transpose") || original == std::optional<std::string>("TRANSPOSE"))) {
            const ShapeList& own = at->get_shapes(Direction::OUTPUT, Implementation::DL);
            if (own.size() != 1 || !own.front() || own.front()->size() != out.size()) return std::nullopt;
            const ShapeMap& om = own.front()->get_shape_map();
            std::size_t k = 1;
            for (std::size_t j = 2; j < om.size(); ++j)
                if (to_c(om[j]) > to_c(om[k])) k = j;
            const ShapeMap& m = out.get_shape_map();
            const auto p = static_cast<std::size_t>(std::find(m.begin(), m.end(), om[k]) - m.begin());
            if (om[k] == AIShapeMap::H && p >= 2 && p < m.size() && out.get_values()[p] > 1) return p;
            return std::nullopt;
        }
        // Only the layout layers the export inserted (no layer of the model) are looked through.
        if (at->get_original_layer_type().has_value() && !at->get_original_layer_type()->empty()) return std::nullopt;
        const std::vector<AILayerPtr> from = graph.get_predecessor_layers(at.get());
        at = from.size() == 1 ? from.front() : nullptr;
    }
    return std::nullopt;
}

// The permutation that takes a Keras output held as `map` / `dims` (a batch of one in front, the
// samples of the model's fixed batch `batch` on another axis) to the model's order: the batch of
// one, the samples, the other axes in their order with the channels last. The samples are the one
// D, E or T axis of that size, or the H of a (1, C, H) (a product's rows, the model's (N, C)).
// None for any other layout, or where that order is the held one.
std::optional<std::vector<std::int64_t>> keras_samples_first(const ShapeMap& map, const std::vector<std::int64_t>& dims,
                                                             std::int64_t batch) {
    if (map.size() != dims.size() || map.size() < 3 || map.front() != AIShapeMap::BATCH || dims.front() != 1)
        return std::nullopt;
    std::optional<std::size_t> samples;
    for (std::size_t k = 1; k < map.size(); ++k)
        if (n_label(map[k]) && dims[k] == batch) {
            if (samples) return std::nullopt;
            samples = k;
        }
    if (!samples && map.size() == 3 && std::count(map.begin(), map.end(), AIShapeMap::CH) == 1 &&
        std::count(map.begin(), map.end(), AIShapeMap::H) == 1) {
        const auto h = static_cast<std::size_t>(std::find(map.begin(), map.end(), AIShapeMap::H) - map.begin());
        if (dims[h] == batch) samples = h;
    }
    if (!samples) return std::nullopt;
    std::vector<std::int64_t> perm{0, static_cast<std::int64_t>(*samples)};
    std::optional<std::int64_t> channels;
    for (std::size_t k = 1; k < map.size(); ++k) {
        if (k == *samples) continue;
        if (map[k] == AIShapeMap::CH) channels = static_cast<std::int64_t>(k);
        else perm.push_back(static_cast<std::int64_t>(k));
    }
    if (channels) perm.push_back(*channels);
    if (perm.size() != map.size()) return std::nullopt;
    std::vector<std::int64_t> identity(map.size());
    std::iota(identity.begin(), identity.end(), std::int64_t{0});
    if (perm == identity) return std::nullopt;
    return perm;
}

// The permutation that takes a tensor of sizes `written` (a recurrent sequence in the model's
// order) to the layout `held` of the same axes: each axis above one goes to the place of the one
// size it matches, axes of one fill the rest in order. None where the sizes differ or an axis of
// more than one could go to two places (two axes of one size above one).
std::optional<std::vector<std::int64_t>> held_order_perm(const std::vector<std::int64_t>& written,
                                                         const std::vector<std::int64_t>& held) {
    if (written.size() != held.size() || !std::is_permutation(written.begin(), written.end(), held.begin()))
        return std::nullopt;
    std::vector<std::int64_t> perm(held.size(), -1);
    std::vector<bool> used(written.size(), false);
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (held[i] == 1) continue;
        if (std::count(held.begin(), held.end(), held[i]) != 1) return std::nullopt;
        const auto at = static_cast<std::size_t>(std::find(written.begin(), written.end(), held[i]) - written.begin());
        perm[i] = static_cast<std::int64_t>(at);
        used[at] = true;
    }
    std::size_t next = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (perm[i] >= 0) continue;
        while (used[next] || written[next] != 1) ++next;
        perm[i] = static_cast<std::int64_t>(next);
        used[next] = true;
    }
    return perm;
}

// The axis of the source model's own softmax-like node (Softmax, LogSoftmax, Hardmax) that gives
// `tensor` (the one a layer is named after), counted from the front of its input, and that
// input's sizes; none when the model file has no such node or its input's sizes are unknown.
// Before operator set 13 these nodes flatten the axes from `axis` on: that is one axis only where
// it is the last.
struct SourceAxis {
    std::int64_t axis;
    std::vector<std::int64_t> dims;
};
std::optional<SourceAxis> source_softmax_axis(const Context& context, const std::string& tensor) {
    const std::string file = file_of_model(context);
    if (tensor.empty() || fs::path(file).extension() != ".onnx") return std::nullopt;
    onnx::ModelProto model;
    std::ifstream stream(file, std::ios::binary);
    if (!stream || !model.ParseFromIstream(&stream)) return std::nullopt;
    std::int64_t opset = 1;
    for (const auto& o : model.opset_import())
        if (o.domain().empty() || o.domain() == "ai.onnx") opset = o.version();
    for (const onnx::NodeProto& n : model.graph().node()) {
        if (n.output_size() == 0 || n.output(0) != tensor) continue;
        if ((n.op_type() != "Softmax" && n.op_type() != "LogSoftmax" && n.op_type() != "Hardmax") || n.input_size() != 1)
            return std::nullopt;
        const auto dims = inferred_tensor_dims(model);
        const auto in = dims.find(n.input(0));
        if (in == dims.end() || in->second.empty()) return std::nullopt;
        const auto rank = static_cast<std::int64_t>(in->second.size());
        std::int64_t axis = opset >= 13 ? -1 : 1;
        for (const auto& a : n.attribute())
            if (a.name() == "axis") axis = a.i();
        if (axis < 0) axis += rank;
        if (axis < 0 || axis >= rank || (opset < 13 && axis != rank - 1)) return std::nullopt;
        return SourceAxis{axis, in->second};
    }
    return std::nullopt;
}

// The model's own Reshape node of `reshape` on `tensor`, which holds the model's values in its
// order (its declared sizes the model's input sizes behind leading axes of one): a Reshape to the
// model's target behind as many axes of one, under the name `written` gave its output. None when
// the layer is no model Reshape, its sizes are not known or do not fit.
std::optional<OnnxTensorNode> model_ordered_reshape(const Reshape& reshape,
                                                    const std::map<std::string, onnx::ValueInfoProto>& infos,
                                                    const std::string& tensor, const OnnxTensorNode& written) {
    const Value op = reshape.get_attribute("onnx_op", Value());
    const std::vector<std::int64_t>& in = reshape.onnx_model_in();
    const std::vector<std::int64_t>& out = reshape.onnx_model_out();
    if (!op.is_string() || in.empty() || out.empty() || written.outputs.size() != 1) return std::nullopt;
    const auto info = infos.find(tensor);
    if (info == infos.end()) return std::nullopt;
    std::vector<std::int64_t> dims;
    for (const auto& d : info->second.type().tensor_type().shape().dim()) dims.push_back(d.dim_value());
    if (dims.size() < in.size() || !std::equal(in.begin(), in.end(), dims.end() - static_cast<std::ptrdiff_t>(in.size())) ||
        std::any_of(dims.begin(), dims.end() - static_cast<std::ptrdiff_t>(in.size()), [](std::int64_t d) { return d != 1; }))
        return std::nullopt;
    std::vector<std::int64_t> target(dims.size() - in.size(), 1);
    target.insert(target.end(), out.begin(), out.end());
    const std::string name = written.outputs.front().name();
    OnnxTensorNode own;
    own.initializers.push_back(onnx_int64_tensor(name + "_model_shape", target));
    own.nodes.push_back(onnx_node("Reshape", {tensor, name + "_model_shape"}, {name}, name));
    own.outputs.push_back(make_tensor_value_info(name, info->second.type().tensor_type().elem_type(), target));
    return own;
}

// A reader of tensors that a reshape wrote with the model's sizes in place of the code's relabelled
// ones (a recurrent sequence over a batch above one): its nodes then compute on the model's axes,
// which holds for nodes that read every axis alike (element-wise ones, a matrix product or
// broadcast constant along the innermost axis only) and for a transpose; a softmax-like node
// whose axis the export wrote for the code's view takes the model's own node's axis instead (the
// tensor it reads is the one that node reads). Its outputs are declared with the sizes ONNX
// infers for those nodes, and are in the model's order in turn; `model_tensor` is the model's
// tensor the layer is named after. NotImplementedError naming `layer` for any other node, or
// sizes ONNX cannot infer.
void declare_model_ordered_outputs(const Context& context, const AILayer& layer, const std::string& model_tensor,
                                   OnnxTensorNode& records,
                                   const std::map<std::string, onnx::ValueInfoProto>& infos, const onnx::GraphProto& g,
                                   const std::set<std::string>& model_ordered) {
    static const std::set<std::string> along_all_axes{
        "Relu", "Clip", "Identity", "Sigmoid", "Tanh", "Abs", "Neg", "Elu", "LeakyRelu", "Softsign", "Softplus", "Exp",
        "Erf", "Sqrt", "Reciprocal", "Log", "Pow", "HardSigmoid", "Selu", "Celu", "Sign", "Floor", "Ceil", "Round",
        "Sin", "Cos", "Add", "Sub", "Mul", "Div", "Max", "Min", "MatMul", "Transpose"};
    auto refuse = [&](const std::string& why) {
        return NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {}: it reads a recurrent sequence held in "
                                               "the model's order ({})",
                                               layer.get_name(), why));
    };
    std::map<std::string, const onnx::TensorProto*> constants;
    for (const onnx::TensorProto& t : g.initializer()) constants[t.name()] = &t;
    for (const onnx::TensorProto& t : records.initializers) constants[t.name()] = &t;
    std::set<std::string> made;
    onnx::ModelProto m;
    m.set_ir_version(onnx::IR_VERSION);
    onnx::OperatorSetIdProto* opset = m.add_opset_import();
    opset->set_domain("");
    opset->set_version(kOpset);
    onnx::GraphProto& part = *m.mutable_graph();
    part.set_name("reader");
    std::set<std::string> declared;
    for (onnx::NodeProto& n : records.nodes) {
        if (n.op_type() == "Softmax" || n.op_type() == "LogSoftmax" || n.op_type() == "Hardmax") {
            // The tensor read holds the model node's input, behind leading axes of one.
            const std::optional<SourceAxis> own = records.nodes.size() == 1 && n.input_size() == 1
                                                      ? source_softmax_axis(context, model_tensor)
                                                      : std::nullopt;
            const auto read = infos.find(n.input_size() == 1 ? n.input(0) : std::string());
            std::vector<std::int64_t> dims;
            if (read != infos.end())
                for (const auto& d : read->second.type().tensor_type().shape().dim()) dims.push_back(d.dim_value());
            const std::size_t lead = own && dims.size() >= own->dims.size() ? dims.size() - own->dims.size() : 0;
            if (!own || dims.size() < own->dims.size() ||
                !std::equal(own->dims.begin(), own->dims.end(), dims.begin() + static_cast<std::ptrdiff_t>(lead)) ||
                std::any_of(dims.begin(), dims.begin() + static_cast<std::ptrdiff_t>(lead), [](std::int64_t d) { return d != 1; }))
                throw refuse("a " + n.op_type() + " node whose axis the model file does not give");
            const std::int64_t axis = own->axis + static_cast<std::int64_t>(lead);
            bool set = false;
            for (auto& a : *n.mutable_attribute())
                if (a.name() == "axis") {
                    a.set_i(axis);
                    set = true;
                }
            if (!set) add_onnx_attribute(n, "axis", axis);
        } else if (!along_all_axes.contains(n.op_type())) {
            throw refuse("a " + n.op_type() + " node");
        }
        // A transpose moves the model's axes: the model's own permutation (behind the batch of one).
        if (n.op_type() == "Transpose") {
            std::vector<std::int64_t> perm, own;
            for (const auto& a : n.attribute())
                if (a.name() == "perm") perm.assign(a.ints().begin(), a.ints().end());
            const Value model = layer.get_attribute("dl_remapping", Value());
            if (layer.get_original_layer_type() == std::optional<std::string>("Transpose") && model.is_list())
                for (const Value& v : model.as_list()) own.push_back(v.as_int());
            if (own.size() + 1 == perm.size()) {
                for (std::int64_t& p : own) ++p;
                own.insert(own.begin(), 0);
            }
            if (own.empty() || own != perm)
                throw refuse(fmt::format("a transpose ({}) that is not the model's", fmt::join(perm, ", ")));
        }
        for (int k = 0; k < n.input_size(); ++k) {
            const std::string& i = n.input(k);
            if (i.empty() || made.contains(i) || !declared.insert(i).second) continue;
            if (const auto c = constants.find(i); c != constants.end()) {
                // A constant operand broadcasts along the innermost axis only (or is the right-hand
                // matrix of a product, which contracts that axis).
                const auto& d = c->second->dims();
                const bool innermost = n.op_type() == "MatMul" ? k == 1 && d.size() == 2
                                                              : std::all_of(d.begin(), d.end() - std::min<int>(d.size(), 1),
                                                                            [](std::int64_t x) { return x == 1; });
                if (!innermost) throw refuse(fmt::format("the constant {} of its {} node", i, n.op_type()));
                *part.add_initializer() = *c->second;
                continue;
            }
            const auto info = infos.find(i);
            if (info == infos.end() || (!model_ordered.contains(i) && !made.contains(i)))
                throw refuse(fmt::format("its operand {} is not", i));
            *part.add_input() = info->second;
        }
        for (const std::string& o : n.output()) made.insert(o);
        *part.add_node() = n;
    }
    for (const onnx::ValueInfoProto& vi : records.outputs) {
        onnx::ValueInfoProto& o = *part.add_output();
        o.set_name(vi.name());
        o.mutable_type()->mutable_tensor_type()->set_elem_type(vi.type().tensor_type().elem_type());
    }
    try {
        onnx::shape_inference::InferShapes(m, onnx::OpSchemaRegistry::Instance(), onnx::ShapeInferenceOptions(true, 1, false));
    } catch (const std::exception& e) {
        throw refuse(e.what());
    }
    for (std::size_t k = 0; k < records.outputs.size(); ++k) {
        const auto& shape = part.output(static_cast<int>(k)).type().tensor_type();
        std::vector<std::int64_t> dims;
        for (const auto& d : shape.shape().dim()) {
            if (!d.has_dim_value()) throw refuse("sizes that ONNX does not infer");
            dims.push_back(d.dim_value());
        }
        if (!shape.has_shape()) throw refuse("sizes that ONNX does not infer");
        records.outputs[k] = make_tensor_value_info(records.outputs[k].name(),
                                                    records.outputs[k].type().tensor_type().elem_type(), dims);
    }
}

// The first operator set whose QuantizeLinear and DequantizeLinear take 16-bit codes.
constexpr std::int64_t kInt16QuantizeOpset = 21;

// A 16-bit output's range, written as a Clip (node `node`) at the layers' operator set, or, for
// scales along an axis (`axis` its position), as an Identity: at kInt16QuantizeOpset its codes
// are those of its scales and zero points.
struct WideRange {
    std::string node;
    std::vector<float> scales;
    std::vector<std::int64_t> zeros;
    bool is_signed = true;
    std::int64_t axis = -1;  // per tensor
};

// The scales and zero points of `f` as a QuantizeLinear reads them: scalars for one, vectors for
// one an element of the axis; the zero points of `zero_type`.
void add_quantisation_initializers(onnx::GraphProto& g, const std::string& name, const std::vector<float>& scales,
                                   const std::vector<std::int64_t>& zeros, std::int32_t zero_type) {
    const bool vector = scales.size() > 1;
    onnx::TensorProto s = onnx_float_tensor(
        name + "_scale", vector ? NdArray::from_values(scales, {static_cast<std::int64_t>(scales.size())})
                                : NdArray::scalar(scales.front(), DType::Float32));
    *g.add_initializer() = std::move(s);
    onnx::TensorProto z;
    z.set_name(name + "_zero");
    z.set_data_type(zero_type);
    if (vector) z.add_dims(static_cast<std::int64_t>(scales.size()));
    for (std::size_t k = 0; k < scales.size(); ++k)
        z.add_int32_data(static_cast<std::int32_t>(zeros.size() == 1 ? zeros.front() : zeros[k]));
    *g.add_initializer() = std::move(z);
}

// A quantised output of scales along one axis (one scale an element of the axis, one zero point
// or one each): its scales and zero points and the axis' position in `held`. The axis is the one
// a conversion's "quantised_axis" names (the model's axis of its input), else the channels.
struct AxisQuantisation {
    std::vector<float> scales;
    std::vector<std::int64_t> zeros;
    std::int64_t axis;
};
std::optional<AxisQuantisation> axis_quantisation(const AILayer& layer, const AIFormat& f, const AIShape& held) {
    if (!f.is_quantized_integer(AIBitSizes::any()) || !f.get_scale() || f.get_scale()->size() < 2 || !f.get_zero())
        return std::nullopt;
    const auto& scales = *f.get_scale();
    const auto& zeros = *f.get_zero();
    AIShapeMap along = AIShapeMap::CH;
    if (const Value named = layer.get_attribute("quantised_axis", Value());
        dynamic_cast<const Conversion*>(&layer) != nullptr && named.is_int()) {
        const ShapeList& ins = layer.get_shapes(Direction::INPUT, Implementation::DL);
        if (ins.empty() || !ins.front() || named.as_int() < 0 ||
            named.as_int() >= static_cast<std::int64_t>(ins.front()->get_shape_map().size()))
            return std::nullopt;
        along = ins.front()->get_shape_map()[static_cast<std::size_t>(named.as_int())];
    }
    const auto pos = held.index_of(along);
    if (!pos || held.get_values()[*pos] != static_cast<std::int64_t>(scales.size()) ||
        (zeros.size() != 1 && zeros.size() != scales.size()))
        return std::nullopt;
    AxisQuantisation q{{}, {}, static_cast<std::int64_t>(*pos)};
    for (double v : scales) {
        if (!(v > 0.0) || !std::isfinite(v)) return std::nullopt;
        q.scales.push_back(static_cast<float>(v));
    }
    for (const AIZeroPoint& z : zeros) q.zeros.push_back(static_cast<std::int64_t>(z.value()));
    return q;
}

// The nodes that the layers write in a form that a later operator set up to kInt16QuantizeOpset
// reads otherwise: the reductions other than ReduceSum take their axes as an input from 18, a
// Split without sizes needs num_outputs from 18, DFT takes its axis as an input and GridSample
// renames its modes from 20; GroupNormalization's scale and bias are per group at 18, per channel
// at 21.
const std::set<std::string>& reductions_of_axis_input() {
    static const std::set<std::string> ops{"ReduceL1",  "ReduceL2",   "ReduceLogSum", "ReduceLogSumExp", "ReduceMax",
                                           "ReduceMean", "ReduceMin", "ReduceProd",   "ReduceSumSquare"};
    return ops;
}

bool read_otherwise_at_int16_opset(const onnx::NodeProto& n) {
    if (!n.domain().empty() && n.domain() != "ai.onnx") return false;
    return reductions_of_axis_input().contains(n.op_type()) || n.op_type() == "DFT" || n.op_type() == "GridSample" ||
           n.op_type() == "GroupNormalization" || (n.op_type() == "Split" && n.input_size() < 2);
}

// Whether `g` (or a graph it holds) has a node that `pick` picks.
bool any_node(const onnx::GraphProto& g, const std::function<bool(const onnx::NodeProto&)>& pick) {
    for (const onnx::NodeProto& n : g.node()) {
        if (pick(n)) return true;
        for (const onnx::AttributeProto& a : n.attribute()) {
            if (a.has_g() && any_node(a.g(), pick)) return true;
            for (const onnx::GraphProto& sub : a.graphs())
                if (any_node(sub, pick)) return true;
        }
    }
    return false;
}

// Rewrites the nodes of `g` (and of the graphs it holds) read otherwise at kInt16QuantizeOpset
// into the forms that operator set reads the same way: a reduction's axes attribute as an int64
// input, a Split without sizes given num_outputs (its equal parts), DFT's axis attribute (1 by
// default) as its third input, GridSample's bilinear and bicubic as linear and cubic. ONNX
// Runtime checks these forms (the ONNX library here knows none of them); GroupNormalization,
// whose per-group scale and bias would have to be laid out per channel, is not rewritten (the
// caller keeps the Clip where there is one).
void rewrite_for_int16_opset(onnx::GraphProto& g) {
    for (onnx::NodeProto& n : *g.mutable_node()) {
        for (onnx::AttributeProto& a : *n.mutable_attribute()) {
            if (a.has_g()) rewrite_for_int16_opset(*a.mutable_g());
            for (onnx::GraphProto& sub : *a.mutable_graphs()) rewrite_for_int16_opset(sub);
        }
        if (!n.domain().empty() && n.domain() != "ai.onnx") continue;
        auto take = [&](const std::string& name) -> std::optional<onnx::AttributeProto> {
            for (int k = 0; k < n.attribute_size(); ++k)
                if (n.attribute(k).name() == name) {
                    onnx::AttributeProto a = n.attribute(k);
                    n.mutable_attribute()->DeleteSubrange(k, 1);
                    return a;
                }
            return std::nullopt;
        };
        const std::string at = n.name().empty() ? n.output(0) : n.name();
        if (reductions_of_axis_input().contains(n.op_type())) {
            const auto axes = take("axes");
            if (!axes) continue;  // every axis, as before
            *g.add_initializer() = onnx_int64_tensor(at + "_axes", std::vector<std::int64_t>(axes->ints().begin(), axes->ints().end()));
            n.add_input(at + "_axes");
        } else if (n.op_type() == "Split" && n.input_size() < 2) {
            add_onnx_attribute(n, "num_outputs", static_cast<std::int64_t>(n.output_size()));
        } else if (n.op_type() == "DFT") {
            const auto axis = take("axis");
            while (n.input_size() < 2) n.add_input("");
            *g.add_initializer() = onnx_int64_tensor(at + "_axis", {axis ? axis->i() : std::int64_t{1}}, {});
            n.add_input(at + "_axis");
        } else if (n.op_type() == "GridSample") {
            for (onnx::AttributeProto& a : *n.mutable_attribute())
                if (a.name() == "mode" && (a.s() == "bilinear" || a.s() == "bicubic"))
                    a.set_s(a.s() == "bilinear" ? "linear" : "cubic");
        }
    }
}

// Each Clip of `ranges` becomes QuantizeLinear and DequantizeLinear of its 16-bit scale and zero
// point (rounded to the codes half to even and saturated, as the 8-bit outputs are); its bounds go.
void quantise_wide_ranges(onnx::GraphProto& g, const std::vector<WideRange>& ranges) {
    std::map<std::string, const WideRange*> by_node;
    for (const WideRange& r : ranges) by_node[r.node] = &r;
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    std::set<std::string> bounds;
    for (const onnx::NodeProto& n : g.node()) {
        const auto it = by_node.find(n.name());
        const bool clip = n.op_type() == "Clip" && n.input_size() == 3;
        if (it == by_node.end() || !(clip || (n.op_type() == "Identity" && it->second->axis >= 0))) {
            *nodes.Add() = n;
            continue;
        }
        const WideRange& r = *it->second;
        const std::string& name = n.name();
        if (clip) {
            bounds.insert(n.input(1));
            bounds.insert(n.input(2));
        }
        add_quantisation_initializers(g, name, r.scales, r.zeros, r.is_signed ? onnx::TensorProto::INT16 : onnx::TensorProto::UINT16);
        *nodes.Add() = onnx_node("QuantizeLinear", {n.input(0), name + "_scale", name + "_zero"}, {name + "_codes"},
                                 name + "_quantize");
        if (r.axis >= 0) add_onnx_attribute(*nodes.Mutable(nodes.size() - 1), "axis", r.axis);
        *nodes.Add() = onnx_node("DequantizeLinear", {name + "_codes", name + "_scale", name + "_zero"}, {n.output(0)},
                                 name);
        if (r.axis >= 0) add_onnx_attribute(*nodes.Mutable(nodes.size() - 1), "axis", r.axis);
    }
    g.mutable_node()->Swap(&nodes);
    auto* inits = g.mutable_initializer();
    for (int k = inits->size() - 1; k >= 0; --k)
        if (bounds.contains(inits->Get(k).name())) inits->DeleteSubrange(k, 1);
}

}  // namespace

AIPassOutcome OnnxAndJsonExporter::_exec() {
    AIGraph& graph = *_graph;
    onnx::ModelProto model;
    model.set_ir_version(onnx::IR_VERSION);
    model.set_producer_name("corvane");
    model.set_producer_version(ONNX_EXPORTER_VERSION_STR);
    onnx::OperatorSetIdProto* opset = model.add_opset_import();
    opset->set_domain("");
    opset->set_version(kOpset);
    onnx::GraphProto* g = model.mutable_graph();
    g->set_name(graph.get_name().empty() ? "network" : graph.get_name());

    // The tensor name of each (layer, output port), and the value info of each tensor.
    std::map<std::pair<const AILayer*, int>, std::string> tensor_of;
    std::map<std::string, onnx::ValueInfoProto> infos;
    std::vector<std::string> info_order;
    // The stateful layers' kept states, graph outputs after the model's own.
    std::vector<onnx::ValueInfoProto> state_outputs;
    std::vector<WideRange> wide_ranges;
    // Where each layer's initializers went: layers of one quantisation share a kernel's table.
    std::map<std::string, int> initializer_at;
    // The shape mapping's channel position of each layer (channel last when it has no entry).
    const json& info = get_ir()->get_onnx_exporter_info();
    auto channel_last = [&](const std::string& name) {
        if (!info.is_object() || !info.contains("is_onnx_ch_last_layers")) return true;
        const json& record = info.at("is_onnx_ch_last_layers");
        return !record.contains(name) || !record.at(name).is_boolean() || record.at(name).get<bool>();
    };
    std::int64_t index = 0;
    // Inputs relabelled_source_dims matched: the graph input's position, the tensor of the
    // graph's sizes, and the model's sizes.
    struct Relabelled {
        int position;
        std::string tensor;
        std::vector<std::int64_t> dims;
    };
    std::vector<Relabelled> relabelled_inputs;
    const std::string source_ext = fs::path(file_of_model(*_context)).extension().string();
    const bool keras_source = source_ext == ".h5" || source_ext == ".keras";
    const std::int64_t keras_batch = keras_source ? keras_model_batch(file_of_model(*_context)) : 1;
    const auto source = keras_source ? keras_io_dims(graph, false, keras_batch) : source_io_dims(*_context, false);
    const auto keras_inputs_in_file =
        keras_source ? keras_file_input_dims(file_of_model(*_context)) : std::map<std::string, std::vector<std::int64_t>>{};
    // Tensors in the model's order under the model's sizes where the code relabelled them.
    std::set<std::string> model_ordered;
    // The outputs of layers written again on the held layout their inputs were moved back to.
    std::set<std::string> held_again;
    note_model_sizes_of_reshapes(*_context, graph);
    std::size_t input_position = 0;
    for (const AILayerPtr& layer : graph.get_layers()) {
        if (layer->is_input()) {
            const ShapeList& outs = layer->get_shapes(Direction::OUTPUT, Implementation::DL);
            if (outs.empty() || !outs.front()) throw IndexError(fmt::format("input {} has no shape", layer->get_name()));
            // The exported model computes in float: a quantised input takes real values, a
            // boolean one stays boolean.
            const AIFormatPtr& format = layer->get_format("out_0");
            const std::string type = format ? format->get_numpy_format() : std::string("float32");
            std::int32_t element = onnx::TensorProto::FLOAT;
            if (format && format->is_bool()) element = onnx::TensorProto::BOOL;
            // Plain integers (the indices of a gather, say) keep their type.
            else if (format && format->is_non_quantized_integer() && (type == "int32" || type == "int64"))
                element = type == "int32" ? onnx::TensorProto::INT32 : onnx::TensorProto::INT64;
            // Codes whose scale and zero point arrive beside them at run time have no real value
            // of their own: they keep their type, for the element-wise layers that dequantise them.
            else if (format && format->is_non_quantized_integer() && (type == "int8" || type == "uint8") &&
                     read_only_as_run_time_codes(graph, layer))
                element = type == "int8" ? onnx::TensorProto::INT8 : onnx::TensorProto::UINT8;
            // Narrower integers the model casts first (raw pixels, byte ids) keep their type too:
            // the casts that read them are the model's.
            else if (format && format->is_non_quantized_integer() &&
                     (type == "int8" || type == "uint8" || type == "int16" || type == "uint16" ||
                      type == "uint32") &&
                     (read_only_through_casts(graph, layer) || (keras_source && read_in_own_type(graph, layer))))
                element = type == "int8"     ? onnx::TensorProto::INT8
                          : type == "uint8"  ? onnx::TensorProto::UINT8
                          : type == "int16"  ? onnx::TensorProto::INT16
                          : type == "uint16" ? onnx::TensorProto::UINT16
                                             : onnx::TensorProto::UINT32;
            else if (type != "float32" && !(format && format->is_quantized_integer(AIBitSizes::any()) &&
                                            (type == "int8" || type == "uint8" || type == "int16" || type == "int32")))
                throw NotImplementedError(fmt::format("ONNX export of input {}: its {} data (the exported model takes "
                                                      "real values, quantised int8, uint8, int16 or int32 values as "
                                                      "reals, and bool)",
                                                      layer->get_name(), type));
            const std::vector<std::int64_t>& dims = outs.front()->get_values();
            const std::vector<std::int64_t>* model_dims = source_dims_of(source, layer->get_name(), input_position++);
            // A symbolic size takes the graph's, which the import fixed (--fix-parametric-shapes).
            const auto source_dims = batchless_source_dims(model_dims, dims, true);
            if (!source_dims) refuse_moved_samples(graph, layer, model_dims, dims);
            const auto relabelled =
                source_dims || channel_last(layer->get_name()) ? std::nullopt : relabelled_source_dims(model_dims, dims);
            if (relabelled) {
                // Declared once the nodes show they read it only as bytes (see below).
                const std::string held = layer->get_name() + "_batched";
                relabelled_inputs.push_back({g->input_size(), held, *relabelled});
                *g->add_input() = make_tensor_value_info(layer->get_name(), element, dims);
                *g->add_initializer() = onnx_int64_tensor(held + "_shape", dims);
                *g->add_node() = onnx_node("Reshape", {layer->get_name(), held + "_shape"}, {held}, held);
                info_order.push_back(held);
                infos[held] = make_tensor_value_info(held, element, dims);
                tensor_of[{layer.get(), 0}] = held;
                continue;
            }
            auto own_sizes = source_dims || relabelled ? std::nullopt : ones_moved_source_dims(model_dims, dims);
            // A Keras input the graph holds with its axes of one moved (a Permute of (8, 1) behind it,
            // taken as a relabelling of the input (1, 8)): the user feeds the file's sizes.
            if (keras_source && !source_dims && !own_sizes)
                if (const auto f = keras_inputs_in_file.find(layer->get_name()); f != keras_inputs_in_file.end())
                    own_sizes = ones_moved_source_dims(&f->second, dims);
            if (!source_dims && !own_sizes) {
                *g->add_input() = make_tensor_value_info(layer->get_name(), element, dims);
                tensor_of[{layer.get(), 0}] = layer->get_name();
                infos[layer->get_name()] = g->input(g->input_size() - 1);
                continue;
            }
            // The user feeds the model's own sizes; the graph's batch axis of one (or its other
            // axes of one) comes after.
            *g->add_input() = make_tensor_value_info(layer->get_name(), element, source_dims ? *source_dims : *own_sizes);
            const std::string batched = layer->get_name() + "_batched";
            *g->add_initializer() = onnx_int64_tensor(batched + "_shape", dims);
            *g->add_node() = onnx_node("Reshape", {layer->get_name(), batched + "_shape"}, {batched}, batched);
            info_order.push_back(batched);
            infos[batched] = make_tensor_value_info(batched, element, dims);
            tensor_of[{layer.get(), 0}] = batched;
            continue;
        }
        std::vector<std::string> tensors;
        std::vector<AILayerPtr> inputs;
        auto preds = graph.get_predecessor_layers_with_ports(layer);
        std::sort(preds.begin(), preds.end(), [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
        for (const auto& [producer, order] : preds) {
            const auto it = tensor_of.find({producer.get(), order.first});
            if (it == tensor_of.end())
                throw AssertionError(fmt::format("ONNX export: {} reads output {} of {}, which is not exported before it",
                                                 layer->get_name(), order.first, producer->get_name()));
            tensors.push_back(it->second);
            inputs.push_back(producer);
        }
        // An edge from a layout transpose the shape mapping put in for another reader, whose sizes
        // differ from this reader's only by where axes of one lie (a Permute of such axes taken as
        // a relabelling of the input): the same bytes, which the reader takes under its own sizes.
        // A product reads such an operand as given and transposes it itself (x by x^T of a (27, 1)).
        {
            const ShapeList& ins = layer->get_shapes(Direction::INPUT, Implementation::DL);
            for (std::size_t k = 0; k < preds.size() && k < ins.size(); ++k) {
                const ShapeList& produced = preds[k].first->get_shapes(Direction::OUTPUT, Implementation::DL);
                const auto port = static_cast<std::size_t>(preds[k].second.first);
                const auto info = infos.find(tensors[k]);
                const auto original = preds[k].first->get_original_layer_type();
                const bool layout_transpose = dynamic_cast<const Transpose*>(preds[k].first.get()) && original &&
                                              original->empty();
                if (!layout_transpose || dynamic_cast<const Gemm*>(layer.get()) || !ins[k] || port >= produced.size() ||
                    !produced[port] || info == infos.end() || model_ordered.contains(tensors[k]) ||
                    held_again.contains(tensors[k]))
                    continue;
                std::vector<std::int64_t> held;
                for (const auto& d : info->second.type().tensor_type().shape().dim()) held.push_back(d.dim_value());
                const std::vector<std::int64_t>& wanted = ins[k]->get_values();
                if (held != produced[port]->get_values() || held == wanted || !ones_moved_source_dims(&wanted, held))
                    continue;
                const std::string name = fmt::format("{}_in{}_sizes", layer->get_name(), k);
                *g->add_initializer() = onnx_int64_tensor(name + "_shape", wanted);
                *g->add_node() = onnx_node("Reshape", {tensors[k], name + "_shape"}, {name}, name);
                info_order.push_back(name);
                infos[name] = make_tensor_value_info(name, info->second.type().tensor_type().elem_type(), wanted);
                tensors[k] = name;
            }
        }
        const std::vector<std::string> read = tensors;
        auto* held_reshape = dynamic_cast<Reshape*>(layer.get());
        const bool reads_held = held_reshape && !read.empty() && held_again.contains(read.front());
        if (held_reshape) held_reshape->set_onnx_input_held(reads_held);
        OnnxTensorNode records =
            layer->get_onnx_tensor_node(&graph, tensors, index, inputs, false, channel_last(layer->get_name()));
        ++index;
        const auto* r = dynamic_cast<const Reshape*>(layer.get());
        if (r && !r->onnx_written_output().empty()) {
            for (const onnx::ValueInfoProto& vi : records.outputs) model_ordered.insert(vi.name());
        } else if (const auto own = r == nullptr || read.empty() || !model_ordered.contains(read.front())
                                        ? std::nullopt
                                        : model_ordered_reshape(*r, infos, read.front(), records)) {
            // A model's own Reshape of a tensor in the model's order: the model's node on it, its
            // output in the model's order in turn (written on the held layout, the flattening
            // would read the values in another order).
            records = *own;
            for (const onnx::ValueInfoProto& vi : records.outputs) model_ordered.insert(vi.name());
        } else if (std::any_of(read.begin(), read.end(), [&](const std::string& t) { return model_ordered.contains(t); })) {
            const auto& names = layer->get_corresponding_name();
            try {
                declare_model_ordered_outputs(*_context, *layer, names.empty() ? std::string() : names.front(), records,
                                              infos, *g, model_ordered);
                for (const onnx::ValueInfoProto& vi : records.outputs) model_ordered.insert(vi.name());
            } catch (const NotImplementedError&) {
                // A reader whose nodes need the layout the code holds (a Gather of the last step,
                // which moves its data to the model's order itself): each tensor in the model's
                // order is moved back to the layout its input holds, and the layer is written
                // again on those. Its outputs are then in the held layout.
                std::vector<std::string> held = read;
                std::vector<onnx::NodeProto> moves;
                const ShapeList& ins = layer->get_shapes(Direction::INPUT, Implementation::DL);
                for (std::size_t k = 0; k < held.size(); ++k) {
                    if (!model_ordered.contains(held[k])) continue;
                    const auto info = infos.find(held[k]);
                    std::vector<std::int64_t> written;
                    if (info != infos.end())
                        for (const auto& d : info->second.type().tensor_type().shape().dim()) written.push_back(d.dim_value());
                    const auto perm = k < ins.size() && ins[k] ? held_order_perm(written, ins[k]->get_values())
                                                               : std::nullopt;
                    if (!perm) throw;
                    if (std::is_sorted(perm->begin(), perm->end())) continue;
                    const std::string name = fmt::format("{}_{}_in{}_held", layer->get_name(), index - 1, k);
                    moves.push_back(onnx_node("Transpose", {held[k]}, {name}, name));
                    add_onnx_attribute(moves.back(), "perm", *perm);
                    held[k] = name;
                }
                records = layer->get_onnx_tensor_node(&graph, held, index - 1, inputs, false,
                                                      channel_last(layer->get_name()));
                records.nodes.insert(records.nodes.begin(), moves.begin(), moves.end());
                if (!moves.empty())
                    for (const onnx::ValueInfoProto& vi : records.outputs) held_again.insert(vi.name());
            }
        }
        // What a layer computes from a tensor moved back to the layout the code holds is in that
        // layout too (the Reshape export places the samples as held for such an input).
        if (std::any_of(read.begin(), read.end(), [&](const std::string& t) { return held_again.contains(t); }))
            for (const onnx::ValueInfoProto& vi : records.outputs)
                if (!model_ordered.contains(vi.name())) held_again.insert(vi.name());
        // The framework's requantisations round twice: before the tensors are named, as a
        // conversion's output is no longer the tensor it passes on.
        const std::vector<std::string> passed = records.passes_on;
        apply_kernel_rounding(*layer, records);
        for (std::size_t k = 0; k < passed.size() && k < records.passes_on.size(); ++k) {
            // What it computes element by element keeps the layout and sizes of what it passed on.
            const std::string& now = records.passes_on[k];
            if (now == passed[k]) continue;
            if (model_ordered.contains(passed[k])) model_ordered.insert(now);
            if (held_again.contains(passed[k])) held_again.insert(now);
            if (const auto info = infos.find(passed[k]); info != infos.end()) {
                onnx::ValueInfoProto vi = info->second;
                vi.set_name(now);
                info_order.push_back(now);
                infos[now] = vi;
            }
        }
        for (std::size_t k = 0; k < records.passes_on.size(); ++k)
            tensor_of[{layer.get(), static_cast<int>(k)}] = records.passes_on[k];
        for (std::size_t k = 0; k < records.outputs.size(); ++k) {
            const onnx::ValueInfoProto& vi = records.outputs[k];
            tensor_of[{layer.get(), static_cast<int>(k)}] = vi.name();
            if (!infos.contains(vi.name())) info_order.push_back(vi.name());
            infos[vi.name()] = vi;
        }
        apply_kernel_multipliers(*layer, records);
        if (const auto note = wrapped_product_note(*layer)) _logger->warning(*note);
        write_quantised_parameters(*layer, records);
        for (const onnx::TensorProto& t : records.initializers) {
            // One written already under its name, value for value, is read from there.
            const auto at = initializer_at.find(t.name());
            if (at != initializer_at.end() && g->initializer(at->second).SerializeAsString() == t.SerializeAsString())
                continue;
            initializer_at[t.name()] = g->initializer_size();
            *g->add_initializer() = t;
        }
        for (const onnx::NodeProto& n : records.nodes) *g->add_node() = n;
        for (const onnx::ValueInfoProto& vi : records.state_inputs) *g->add_input() = vi;
        state_outputs.insert(state_outputs.end(), records.state_outputs.begin(), records.state_outputs.end());
        // A quantised tensor holds only the real values of its codes: an 8-bit output quantised
        // per tensor goes through QuantizeLinear and DequantizeLinear of its scale and zero point
        // (rounded to its codes and saturated, as the integer kernels give it); a wider one
        // (opset 13 quantises to 8 bits only) is kept within that range (nothing is rounded), and
        // a 16-bit one is quantised at the operator set that takes 16-bit codes, below.
        const ShapeList& out_shapes = layer->get_shapes(Direction::OUTPUT, Implementation::DL);
        for (std::size_t k = 0; k < out_shapes.size(); ++k) {
            const auto range = saturation_range(*layer, k);
            const auto it = tensor_of.find({layer.get(), static_cast<int>(k)});
            const AIFormatPtr f = layer->get_format(fmt::format("out_{}", k), nullptr);
            // Scales along an axis: its codes along that axis (8-bit ones at the layers' operator
            // set, 16-bit ones at the one that takes them, an Identity until then).
            const auto along = !range && f && out_shapes[k] && (f->get_bit_size() == 8 || f->get_bit_size() == 16)
                                   ? axis_quantisation(*layer, *f, *out_shapes[k])
                                   : std::nullopt;
            if ((!range && !along) || it == tensor_of.end() || !out_shapes[k]) continue;
            const std::string from = it->second;
            // Layers that pass one tensor on (two requantisations of one input) each round it to
            // their own codes, under names of their own.
            std::string name = from + "_range";
            for (int n = 1; infos.contains(name); ++n) name = fmt::format("{}_range{}", from, n);
            if (along && f->get_bit_size() == 16) {
                *g->add_node() = onnx_node("Identity", {from}, {name}, name);
                wide_ranges.push_back({name, along->scales, along->zeros, f->is_signed(), along->axis});
            } else if (f && f->get_bit_size() == 8) {
                if (along)
                    add_quantisation_initializers(*g, name, along->scales, along->zeros,
                                                  f->is_signed() ? onnx::TensorProto::INT8 : onnx::TensorProto::UINT8);
                else
                    add_quantisation_initializers(*g, name, {static_cast<float>(f->get_scale()->front())},
                                                  {static_cast<std::int64_t>(f->get_zero()->front().value())},
                                                  f->is_signed() ? onnx::TensorProto::INT8 : onnx::TensorProto::UINT8);
                *g->add_node() = onnx_node("QuantizeLinear", {from, name + "_scale", name + "_zero"}, {name + "_codes"},
                                           name + "_quantize");
                if (along) add_onnx_attribute(*g->mutable_node(g->node_size() - 1), "axis", along->axis);
                *g->add_node() = onnx_node("DequantizeLinear", {name + "_codes", name + "_scale", name + "_zero"}, {name},
                                           name);
                if (along) add_onnx_attribute(*g->mutable_node(g->node_size() - 1), "axis", along->axis);
            } else {
                *g->add_initializer() = onnx_float_tensor(name + "_min", NdArray::scalar(range->first, DType::Float32));
                *g->add_initializer() = onnx_float_tensor(name + "_max", NdArray::scalar(range->second, DType::Float32));
                *g->add_node() = onnx_node("Clip", {from, name + "_min", name + "_max"}, {name}, name);
                if (f && f->get_bit_size() == 16)
                    wide_ranges.push_back({name, {static_cast<float>(f->get_scale()->front())},
                                           {static_cast<std::int64_t>(f->get_zero()->front().value())}, f->is_signed()});
            }
            if (!infos.contains(name)) info_order.push_back(name);
            // The range keeps the sizes of the tensor it rounds: a node may write the model's
            // own sizes where the code holds others (a batch moved by a transpose, held as a
            // data axis behind a batch of one, at a model output).
            std::vector<std::int64_t> sizes = out_shapes[k]->get_values();
            if (const auto wrapped = infos.find(from);
                wrapped != infos.end() && wrapped->second.type().tensor_type().has_shape()) {
                sizes.clear();
                for (const auto& d : wrapped->second.type().tensor_type().shape().dim()) sizes.push_back(d.dim_value());
            }
            infos[name] = make_tensor_value_info(name, onnx::TensorProto::FLOAT, sizes);
            it->second = name;
        }
    }
    // Nodes of ONNX-ML (the tree ensembles, the SVMs) need their domain's operator set.
    for (const onnx::NodeProto& n : g->node())
        if (n.domain() == "ai.onnx.ml") {
            onnx::OperatorSetIdProto* ml = model.add_opset_import();
            ml->set_domain("ai.onnx.ml");
            ml->set_version(kMlOpset);
            break;
        }
    // A relabelled input takes the model's sizes only where every node reading it (or what
    // element-wise nodes of equal shapes compute from it and other such inputs) is a Reshape to
    // the model's sizes with axes of one put in: those read bytes in the model's order, and the
    // label never matters. Else it keeps the graph's sizes (the Reshape then changes nothing).
    std::set<std::string> held_tensors;
    for (const Relabelled& r : relabelled_inputs) held_tensors.insert(r.tensor);
    for (const Relabelled& r : relabelled_inputs) {
        auto shape_of = [&](const std::string& t) {
            const auto it = infos.find(t);
            std::vector<std::int64_t> d;
            if (it != infos.end())
                for (const auto& x : it->second.type().tensor_type().shape().dim()) d.push_back(x.dim_value());
            return d;
        };
        // A Reshape's sizes, when a constant gives them.
        auto reshape_target = [&](const std::string& shape) {
            std::vector<std::int64_t> d;
            for (const onnx::TensorProto& c : g->initializer())
                if (c.name() == shape && c.data_type() == onnx::TensorProto::INT64) {
                    d.assign(c.int64_data().begin(), c.int64_data().end());
                    if (d.empty() && !c.raw_data().empty()) {
                        d.resize(c.raw_data().size() / sizeof(std::int64_t));
                        std::memcpy(d.data(), c.raw_data().data(), d.size() * sizeof(std::int64_t));
                    }
                }
            return d;
        };
        auto without_ones = [](std::vector<std::int64_t> d) {
            std::erase(d, 1);
            return d;
        };
        static const std::set<std::string> elementwise{"Add", "Sub", "Mul", "Div", "Max", "Min", "Relu", "Neg", "Abs"};
        const std::vector<std::int64_t> held = shape_of(r.tensor);
        std::vector<std::string> todo{r.tensor};
        std::set<std::string> seen;
        bool bytes_only = true;
        while (bytes_only && !todo.empty()) {
            const std::string t = todo.back();
            todo.pop_back();
            if (!seen.insert(t).second) continue;
            bool read = false;
            for (const onnx::NodeProto& n : g->node()) {
                const auto& ins = n.input();
                if (std::find(ins.begin(), ins.end(), t) == ins.end()) continue;
                read = true;
                if (n.op_type() == "Reshape" && ins.size() == 2 && ins[0] == t && ins[1] != t) {
                    bytes_only = bytes_only && without_ones(reshape_target(ins[1])) == without_ones(r.dims);
                    continue;
                }
                // Its other operands are such inputs too: bytes in the model's order on both sides.
                const bool same = elementwise.contains(n.op_type()) && n.output_size() == 1 &&
                                  std::all_of(ins.begin(), ins.end(), [&](const std::string& i) {
                                      return shape_of(i) == held && (i == t || seen.contains(i) || held_tensors.contains(i));
                                  });
                if (!same) bytes_only = false;
                else todo.push_back(n.output(0));
            }
            // A graph output (or a tensor nothing reads) keeps its layout.
            if (!read) bytes_only = false;
        }
        if (!bytes_only) continue;
        onnx::ValueInfoProto& in = *g->mutable_input(r.position);
        in = make_tensor_value_info(in.name(), in.type().tensor_type().elem_type(), r.dims);
    }
    std::set<std::string> outputs;
    const auto source_outputs = keras_source ? keras_io_dims(graph, true, keras_batch) : source_io_dims(*_context, true);
    const bool keras_time_major = keras_batch > 1 && keras_model_time_major(file_of_model(*_context));
    std::optional<std::vector<std::pair<std::string, std::vector<std::int64_t>>>> inferred_outputs;
    // The sizes of the written graph's tensors, inferred once where an output needs them.
    std::optional<std::map<std::string, std::vector<std::int64_t>>> tensor_dims;
    std::size_t output_position = 0;
    // The graph output declared for each tensor, by the tensor: a model that lists one tensor as
    // two outputs (a recurrent layer's output and its last state, an input given back) gets each
    // again under a name of its own, so the ONNX model keeps all its outputs, in order.
    std::map<std::string, int> declared_output;
    for (const auto& [layer, port] : graph.get_output_layers()) {
        const auto it = tensor_of.find({layer.get(), port});
        if (it == tensor_of.end())
            throw AssertionError(fmt::format("ONNX export: graph output {} ({}) has no tensor", layer->get_name(), port));
        if (const auto again = declared_output.find(it->second); again != declared_output.end()) {
            ++output_position;
            const onnx::ValueInfoProto first = g->output(again->second);
            std::string name = fmt::format("{}_again", first.name());
            for (int k = 2; outputs.contains(name) || infos.contains(name); ++k)
                name = fmt::format("{}_again{}", first.name(), k);
            *g->add_node() = onnx_node("Identity", {first.name()}, {name}, name);
            onnx::ValueInfoProto& o = *g->add_output();
            o = first;
            o.set_name(name);
            outputs.insert(name);
            continue;
        }
        // An input given back as it is: an output of its own name (a reader of the ONNX model
        // would otherwise find one name among both its inputs and its outputs).
        if (layer->is_input() && it->second == layer->get_name()) {
            std::string name = it->second + "_output";
            for (int k = 2; infos.contains(name); ++k) name = fmt::format("{}_output{}", it->second, k);
            *g->add_node() = onnx_node("Identity", {it->second}, {name}, name);
            onnx::ValueInfoProto vi = infos.at(it->second);
            vi.set_name(name);
            infos[name] = vi;
            it->second = name;
        }
        declared_output[it->second] = g->output_size();
        outputs.insert(it->second);
        const auto info = infos.find(it->second);
        if (info == infos.end()) throw AssertionError(fmt::format("ONNX export: {} is not a computed tensor", it->second));
        std::vector<std::int64_t> dims;
        for (const auto& d : info->second.type().tensor_type().shape().dim()) dims.push_back(d.dim_value());
        const std::size_t position = output_position++;
        auto source_dims = batchless_source_dims(source_dims_of(source_outputs, it->second, position), dims, true);
        // Samples held behind the channels come first, as the model gives them; only in a tensor
        // held in the code's layout (one in the model's order, behind a recurrent layer, has its
        // own sizes).
        std::string held_output = it->second;
        const ShapeList& held_shapes = layer->get_shapes(Direction::OUTPUT, Implementation::DL);
        const bool as_held = !model_ordered.contains(it->second) && port >= 0 &&
                             static_cast<std::size_t>(port) < held_shapes.size() && held_shapes[port] &&
                             held_shapes[port]->get_values() == dims;
        // A tensor in the held layout computed from a recurrent sequence moved back to it, whose
        // samples lie outside every other axis behind the batch of one: they come first, even where
        // the held sizes happen to read as the model's ((1, 2, 2, 12, 20) for (2, 2, 12, 20)).
        if (as_held && held_again.contains(it->second)) {
            const ShapeMap& m = held_shapes[port]->get_shape_map();
            std::size_t k = 1;
            for (std::size_t j = 2; j < m.size(); ++j)
                if (to_c(m[j]) > to_c(m[k])) k = j;
            if (m.size() == dims.size() && m.size() >= 3 && m.front() == AIShapeMap::BATCH && dims.front() == 1 &&
                k >= 2 && n_label(m[k]) && dims[k] > 1) {
                const std::vector<std::int64_t> perm = axis_moved(dims.size(), k, 1);
                std::vector<std::int64_t> moved;
                for (std::int64_t q : perm) moved.push_back(dims[static_cast<std::size_t>(q)]);
                if (const auto own = batchless_source_dims(source_dims_of(source_outputs, it->second, position), moved, true)) {
                    held_output = it->second + "_samples_first";
                    *g->add_node() = onnx_node("Transpose", {it->second}, {held_output}, held_output);
                    add_onnx_attribute(*g->mutable_node(g->node_size() - 1), "perm", perm);
                    source_dims = own;
                }
            }
        }
        // Samples held behind the channels come first even where the held sizes read as the
        // model's once the batch of one is dropped ((1, 4, 4, 4) for (4, 4, 4)).
        if (as_held && held_output == it->second)
            if (const auto p = samples_behind_channels(graph, layer, port)) {
                std::vector<std::int64_t> moved;
                const std::vector<std::int64_t> perm = axis_moved(dims.size(), *p, 1);
                for (std::int64_t k : perm) moved.push_back(dims[static_cast<std::size_t>(k)]);
                // An output the model declares without sizes has those its nodes give: without
                // them the samples stayed where they were held, read as the model's wherever the
                // held sizes match its own ((1, 8, 8, 7) for (8, 8, 7)).
                const auto* declared = source_dims_of(source_outputs, it->second, position);
                if (declared == nullptr || declared->empty()) {
                    if (!inferred_outputs) inferred_outputs = source_io_dims(*_context, true, true);
                    declared = source_dims_of(*inferred_outputs, it->second, position);
                }
                if (const auto own = batchless_source_dims(declared, moved, true)) {
                    held_output = it->second + "_samples_first";
                    *g->add_node() = onnx_node("Transpose", {it->second}, {held_output}, held_output);
                    add_onnx_attribute(*g->mutable_node(g->node_size() - 1), "perm", perm);
                    source_dims = own;
                }
            }
        // Samples held right behind the channels under the label the batch-of-one rewrite noted on
        // the layer ((1, C, N, H, W) for the model's (N, C, H, W), a part exported channel first)
        // come first too where there are as many channels as samples: the held sizes then read as
        // the model's once the batch of one is dropped, and only the note tells the axes apart.
        if (as_held && held_output == it->second && source_dims && source_dims->size() + 1 == dims.size() &&
            dims.size() >= 3 && dims[0] == 1 && dims[1] == dims[2] && dims[2] > 1 &&
            !held_again.contains(it->second) && fs::path(file_of_model(*_context)).extension() == ".onnx") {
            const ShapeMap& m = held_shapes[port]->get_shape_map();
            const Value noted = layer->get_attribute("samples_axes", Value());
            const bool noted_behind_channels =
                m.size() == dims.size() && m[0] == AIShapeMap::BATCH && m[1] == AIShapeMap::CH && n_label(m[2]) &&
                noted.is_list() && static_cast<std::size_t>(port) < noted.as_list().size() &&
                noted.as_list()[static_cast<std::size_t>(port)].is_string() &&
                value_axis(noted.as_list()[static_cast<std::size_t>(port)]) == m[2];
            if (noted_behind_channels) {
                if (!tensor_dims) tensor_dims = inferred_tensor_dims(model);
                // A recurrent sequence the model's own Transpose puts batch first ((1, N, T, U) held
                // under (B, CH, D, H) where N == T) has its samples where they are followed to, not
                // where the note says: moved only where they are followed to the noted axis.
                const auto traced = recurrent_samples_axis(*g, *tensor_dims, it->second, held_again);
                if ((!traced || *traced == 2) &&
                    !holds_recurrent_values_in_model_order(*g, *tensor_dims, it->second, held_again)) {
                    held_output = it->second + "_samples_first";
                    *g->add_node() = onnx_node("Transpose", {it->second}, {held_output}, held_output);
                    add_onnx_attribute(*g->mutable_node(g->node_size() - 1), "perm", axis_moved(dims.size(), 2, 1));
                }
            }
        }
        // Sizes declared that the graph's do not hold (a wrong declaration): the model's own, as
        // its nodes give them.
        if (!source_dims) {
            if (!inferred_outputs) inferred_outputs = source_io_dims(*_context, true, true);
            const auto* own = source_dims_of(*inferred_outputs, it->second, position);
            if (own != nullptr && !own->empty()) source_dims = batchless_source_dims(own, dims, true);
        }
        if (!source_dims) {
            // An ONNX model's output whose sizes are known and hold as many values as the graph's
            // but not the same sizes: the values may be in another order, and the model written
            // with the graph's sizes would be taken for the original's by whoever runs it.
            const auto* known = source_dims_of(source_outputs, it->second, position);
            if (inferred_outputs) {
                const auto* own = source_dims_of(*inferred_outputs, it->second, position);
                if (own != nullptr && !own->empty()) known = own;
            }
            const auto count = [](const std::vector<std::int64_t>& d) {
                return std::accumulate(d.begin(), d.end(), std::int64_t{1}, std::multiplies<>());
            };
            if (fs::path(file_of_model(*_context)).extension() == ".onnx" && known != nullptr && !known->empty() &&
                std::all_of(known->begin(), known->end(), [](std::int64_t d) { return d > 0; }) &&
                count(*known) == count(dims) && *known != dims) {
                // A recurrent layer's values that only reshapes relabelled on their way out (torch's
                // Squeeze of the directions over a batch above one) are the model's in its order:
                // the model's sizes are a reshape away.
                if (!tensor_dims) tensor_dims = inferred_tensor_dims(model);
                // Or they hold them with the samples behind the graph's batch of one on another
                // axis: moved ahead of the rest, the model's sizes are a reshape away.
                std::optional<std::vector<std::int64_t>> samples_perm;
                if (dims.size() == known->size() + 1 && dims.front() == 1 && known->front() > 1)
                    if (auto p = recurrent_samples_axis(*g, *tensor_dims, it->second, held_again); true) {
                        // A sequence moved back to the layout the code holds (as a Reshape behind
                        // it reads it): the samples lie outside every other axis of the layer's
                        // held sizes, on a label a batch folds into.
                        if (!p && port >= 0 && static_cast<std::size_t>(port) < held_shapes.size() && held_shapes[port] &&
                            held_shapes[port]->get_values() == dims &&
                            behind_held_transpose(*g, it->second, held_again)) {
                            const ShapeMap& m = held_shapes[port]->get_shape_map();
                            std::size_t k = 1;
                            for (std::size_t j = 2; j < m.size(); ++j)
                                if (to_c(m[j]) > to_c(m[k])) k = j;
                            if (m.size() == dims.size() && m.front() == AIShapeMap::BATCH && n_label(m[k])) p = k;
                        }
                        if (!p || *p < 2) p.reset();
                        if (p) {
                        const std::vector<std::int64_t> perm = axis_moved(dims.size(), *p, 1);
                        std::vector<std::int64_t> moved;
                        for (std::size_t k = 1; k < perm.size(); ++k) moved.push_back(dims[static_cast<std::size_t>(perm[k])]);
                        if (moved == *known) samples_perm = perm;
                        }
                    }
                if (samples_perm) {
                    held_output = it->second + "_samples_first";
                    *g->add_node() = onnx_node("Transpose", {it->second}, {held_output}, held_output);
                    add_onnx_attribute(*g->mutable_node(g->node_size() - 1), "perm", *samples_perm);
                } else if (!holds_recurrent_values_in_model_order(*g, *tensor_dims, it->second, held_again)) {
                    // Or the samples stand right behind the channels under a label a batch folds
                    // into, as a part exported channel first holds a batch above one ((1, C, N,
                    // H, W) for the model's (N, C, H, W)): moved ahead of the channels, the model's
                    // sizes are a reshape away.
                    const ShapeMap* m = as_held ? &held_shapes[port]->get_shape_map() : nullptr;
                    const bool behind_channels = m && !held_again.contains(it->second) && m->size() >= 3 &&
                                                 m->size() == dims.size() && (*m)[0] == AIShapeMap::BATCH &&
                                                 dims[0] == 1 && (*m)[1] == AIShapeMap::CH && n_label((*m)[2]) &&
                                                 dims[2] > 1;
                    const std::vector<std::int64_t> perm =
                        behind_channels ? axis_moved(dims.size(), 2, 1) : std::vector<std::int64_t>{};
                    std::vector<std::int64_t> moved;
                    for (std::size_t k = 1; k < perm.size(); ++k) moved.push_back(dims[static_cast<std::size_t>(perm[k])]);
                    // Or the model's output has a batch of one and the held tensor is in the
                    // channel-first order of its labels (B, C, then H, W as held; no D, E or T, which
                    // may hold samples of a batch above one): the model's
                    // axes that differ are ones an Unsqueeze / Reshape added or took away, the
                    // bytes in the model's order (a batch made axis 1 by an Unsqueeze).
                    const auto no_ones = [](const std::vector<std::int64_t>& d) {
                        std::vector<std::int64_t> r;
                        for (std::int64_t v : d)
                            if (v != 1) r.push_back(v);
                        return r;
                    };
                    const bool plain_order = [&] {
                        if (!m || held_again.contains(it->second) || m->size() != dims.size() || m->size() < 2 ||
                            (*m)[0] != AIShapeMap::BATCH || (*m)[1] != AIShapeMap::CH || dims[0] != 1 ||
                            known->front() != 1 || known->size() == dims.size() || no_ones(*known) != no_ones(dims))
                            return false;
                        const std::vector<AIShapeMap> spatial{AIShapeMap::H, AIShapeMap::W};
                        std::size_t next = 0;
                        for (std::size_t j = 2; j < m->size(); ++j) {
                            while (next < spatial.size() && spatial[next] != (*m)[j]) ++next;
                            if (next == spatial.size()) return false;
                            ++next;
                        }
                        return true;
                    }();
                    if (plain_order && !(behind_channels && moved == *known)) {
                        held_output = it->second + "_model_sizes";
                        const std::string sizes = held_output + "_shape";
                        *g->add_initializer() = onnx_int64_tensor(sizes, *known);
                        *g->add_node() = onnx_node("Reshape", {it->second, sizes}, {held_output}, held_output);
                    } else {
                        if (!behind_channels || moved != *known)
                            throw NotImplementedError(fmt::format(
                                "NOT IMPLEMENTED: ONNX export: output {} is held with the sizes {} "
                                "where the model gives {}",
                                it->second, fmt::join(dims, "x"), fmt::join(*known, "x")));
                        held_output = it->second + "_samples_first";
                        *g->add_node() = onnx_node("Transpose", {it->second}, {held_output}, held_output);
                        add_onnx_attribute(*g->mutable_node(g->node_size() - 1), "perm", perm);
                    }
                }
                source_dims = *known;
            }
        }
        // A Keras model at a fixed batch N gives its outputs with the N samples first, then its own
        // axes channels last: held with the samples behind the batch of one on another axis (a
        // product's rows of (1, C, N), a convolution's (1, C, N, H, W)), they move there.
        if (!source_dims && as_held && keras_batch > 1 && !keras_time_major)
            if (const auto perm = keras_samples_first(held_shapes[port]->get_shape_map(), dims, keras_batch)) {
                std::vector<std::int64_t> moved;
                for (std::size_t k = 1; k < perm->size(); ++k) moved.push_back(dims[static_cast<std::size_t>((*perm)[k])]);
                held_output = it->second + "_samples_first";
                *g->add_node() = onnx_node("Transpose", {it->second}, {held_output}, held_output);
                add_onnx_attribute(*g->mutable_node(g->node_size() - 1), "perm", *perm);
                source_dims = moved;
            }
        // A Keras model at a fixed batch N gives its outputs with the N samples first: sizes that
        // still start with the code's batch of one hold the samples on another axis (a
        // convolution's held layout), values a reader would take in the wrong order. (A time-major
        // model's first axis is its steps; its states' sizes start with the samples.)
        // Sizes the import noted that are the held ones (an expand_dims before the samples) are
        // the model's.
        const Value& noted = layer->get_attribute(fmt::format("keras_output_dims_{}", port), Value());
        const bool noted_as_held = keras_source && noted.is_list() && !source_dims &&
                                   noted.as_list().size() == dims.size() &&
                                   std::equal(dims.begin(), dims.end(), noted.as_list().begin(),
                                              [](std::int64_t d, const Value& v) { return v.is_int() && v.as_int() == d; });
        if (keras_batch > 1 && !keras_time_major && !noted_as_held) {
            const std::vector<std::int64_t>& declared = source_dims ? *source_dims : dims;
            if (declared.size() >= 2 && declared.front() == 1)
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: ONNX export of a Keras model at a fixed batch of {}: output {} is held with the "
                    "sizes {}, not with the model's {} samples first",
                    keras_batch, it->second, fmt::join(declared, "x"), keras_batch));
        }
        if (!source_dims) {
            *g->add_output() = info->second;
            continue;
        }
        // The model's own output sizes, without the graph's batch axis of one (or in place of sizes
        // that only relabel its values).
        const std::string unbatched = it->second + "_unbatched";
        *g->add_initializer() = onnx_int64_tensor(unbatched + "_shape", *source_dims);
        *g->add_node() = onnx_node("Reshape", {held_output, unbatched + "_shape"}, {unbatched}, unbatched);
        *g->add_output() =
            make_tensor_value_info(unbatched, info->second.type().tensor_type().elem_type(), *source_dims);
        *g->add_value_info() = info->second;
        outputs.insert(unbatched);
    }
    // Kept states after the model's own outputs.
    for (const onnx::ValueInfoProto& vi : state_outputs) {
        *g->add_output() = vi;
        outputs.insert(vi.name());
    }
    for (const std::string& name : info_order)
        if (!outputs.contains(name)) *g->add_value_info() = infos.at(name);
    keep_source_int64_interface(*_context, *g);
    std::map<std::string, std::string> renamed;
    fold_inverse_transposes(*g, renamed);
    // Operators that the written set does not have yet raise it (the later sets keep every
    // default of the nodes written for it).
    std::int64_t written_opset = kOpset;
    for (const onnx::NodeProto& n : g->node()) {
        if (!n.domain().empty()) continue;
        const bool reducing_scatter =
            n.op_type() == "ScatterND" &&
            std::any_of(n.attribute().begin(), n.attribute().end(),
                        [](const onnx::AttributeProto& a) { return a.name() == "reduction"; });
        if (n.op_type() == "GridSample" || n.op_type() == "RoiAlign" || reducing_scatter)
            written_opset = std::max<std::int64_t>(written_opset, 16);
        else if (n.op_type() == "DFT" || n.op_type() == "STFT")
            written_opset = std::max<std::int64_t>(written_opset, 17);
    }
    opset->set_version(written_opset);

    try {
        onnx::checker::check_model(model);
        // The full check: shapes and types inferred node by node must agree with those written.
        // A 16-bit output's range is checked as its Clip: the ONNX library here infers no
        // 16-bit QuantizeLinear, and both give the same shapes and float types.
        onnx::ModelProto inferred = model;
        onnx::shape_inference::InferShapes(inferred, onnx::OpSchemaRegistry::Instance(),
                                           onnx::ShapeInferenceOptions(true, 1, false));
        // 16-bit codes at the operator set that quantises them, the nodes read otherwise there
        // rewritten into its forms (GroupNormalization apart: its graphs keep the Clip). The
        // checker here knows no such form: the model passed the full check just before, and the
        // rewrite changes no shape or type.
        const bool rewritten = any_node(*g, [](const onnx::NodeProto& n) { return read_otherwise_at_int16_opset(n); });
        if (!wide_ranges.empty() &&
            !any_node(*g, [](const onnx::NodeProto& n) { return n.op_type() == "GroupNormalization"; })) {
            if (rewritten) rewrite_for_int16_opset(*g);
            quantise_wide_ranges(*g, wide_ranges);
            written_opset = std::max(written_opset, kInt16QuantizeOpset);
            opset->set_version(written_opset);
            if (!rewritten) onnx::checker::check_model(model);
        }
    } catch (const std::exception& e) {
        throw AssertionError(fmt::format("the exported ONNX model does not pass the ONNX checker: {}", e.what()));
    }
    std::string bytes;
    if (!model.SerializeToString(&bytes)) throw OSError("the exported ONNX model could not be serialised");

    json record = get_ir()->get_onnx_exporter_info();
    if (!record.is_object()) record = json::object();
    record["onnx_opset"] = written_opset;
    json nodes = json::object();
    for (const AILayerPtr& layer : graph.get_layers()) {
        const auto it = tensor_of.find({layer.get(), 0});
        if (layer->is_input()) {
            nodes[layer->get_name()] = layer->get_name();
            continue;
        }
        if (it == tensor_of.end()) continue;
        // A tensor the transpose fold took out: the one holding its values, if any.
        std::string tensor = it->second;
        for (auto r = renamed.find(tensor); r != renamed.end() && !r->second.empty() && r->second != tensor;
             r = renamed.find(tensor))
            tensor = r->second;
        if (const auto r = renamed.find(tensor); r == renamed.end()) nodes[layer->get_name()] = tensor;
    }
    record["layer_outputs"] = nodes;

    const OptionValue& out = _context->get_option("general.output_dir", OptionValue());
    const fs::path dir = out.is_string() ? fs::path(out.get<std::string>()) : fs::path(".");
    gu::journal_missing_folders(dir);
    gu::create_directory(dir);
    const std::string base = fmt::format("{}_OE_{}", model_stem(*_context), ONNX_EXPORTER_VERSION_STR);
    gu::write_file_atomically(dir / (base + ".onnx"), bytes);
    gu::write_file_atomically(dir / (base + ".json"), record.dump(2));
    _logger->info(fmt::format("ONNX model written to {}", (dir / (base + ".onnx")).string()));
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
