#include "passes/backend/validation/tflite_runner.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <unistd.h>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layers/float_run.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "passes/backend/builds/object_cache.hpp"
#include "passes/backend/validation/ir_float_reference.hpp"
#include "formats/tflite/flexbuffer_options.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite_exact/exact_engine.hpp"
#include "core/logging.hpp"
#include "utilities/quantization.hpp"
#include "utilities/validation_gu.hpp"
#include "utilities/text.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

namespace {

// Per model input: the value to feed when it is a transposed convolution's output shape given at
// run time, which the generated network does not take (its import uses the output tensor's stated
// shape, as the framework's kernels do): that shape as int32. None for the network's inputs.
std::vector<std::optional<NdArray>> unread_shape_inputs(const TfliteModel& model) {
    const tflite::SubGraph& sg = model.subgraph();
    std::vector<std::optional<NdArray>> out(sg.inputs() ? sg.inputs()->size() : 0);
    for (int i = 0; i < model.operator_count(); ++i) {
        const tflite::Operator& op = model.op(i);
        const tflite::OperatorCode& code = model.operator_code(op);
        const int builtin = std::max<int>(static_cast<int>(code.builtin_code()), code.deprecated_builtin_code());
        if (builtin != static_cast<int>(tflite::BuiltinOperator::TRANSPOSE_CONV) || !op.inputs() ||
            op.inputs()->size() < 1 || !op.outputs() || op.outputs()->size() < 1 || op.outputs()->Get(0) < 0)
            continue;
        const tflite::Tensor& declared = model.tensor(op.outputs()->Get(0));
        if (!declared.shape() || declared.shape()->size() != 4) continue;
        std::vector<std::int32_t> dims;
        for (std::int32_t d : *declared.shape()) dims.push_back(d);
        for (std::size_t k = 0; k < out.size(); ++k)
            if (sg.inputs()->Get(static_cast<flatbuffers::uoffset_t>(k)) == op.inputs()->Get(0))
                out[k] = NdArray::from_bytes(DType::Int32, {4}, dims.data(), dims.size() * sizeof(std::int32_t));
    }
    return out;
}

std::string option_text_or_empty(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

std::vector<NdArray> order_inputs_by_name(std::vector<NdArray> inputs, const std::vector<RunnerTensorInfo>& model_inputs,
                                          const std::vector<std::string>& names) {
    if (inputs.size() <= 1) return inputs;
    std::vector<NdArray> ordered;
    for (const auto& d : model_inputs) {
        const std::string want = gu::sanitize_name(d.name);
        auto it = std::find(names.begin(), names.end(), want);
        // The generated code names an input by its layer's output tensor: "<model input>_output".
        if (it == names.end()) it = std::find(names.begin(), names.end(), want + "_output");
        if (it == names.end() || std::size_t(it - names.begin()) >= inputs.size())
            throw ValParamError(fmt::format("model input {} ({}) has no validation data: the generated model's "
                                            "inputs are {}",
                                            d.name, want, fmt::join(names, ", ")));
        ordered.push_back(inputs[std::size_t(it - names.begin())]);
    }
    return ordered;
}

OriginalTransposeFlags original_transpose_flags(const AIGraph* graph) {
    if (graph == nullptr) return {};
    // Only a layout the generated code really changed is undone: a marked transpose it kept
    // computes as the model does.
    return {graph->get_moved_transpose_inputs(), graph->get_moved_transpose_outputs()};
}

namespace {

// The flags of a TFLite graph, whose tensors are channel last: an input the import read channel
// first (channel-last data asked, the model moving it at once) takes the moved data also where
// its marked transpose stays (both the input's and the output's own, kept as a copy).
OriginalTransposeFlags tflite_transpose_flags(const AIGraph* graph) {
    OriginalTransposeFlags flags = original_transpose_flags(graph);
    if (graph == nullptr) return flags;
    const std::vector<AILayerPtr> heads = graph->get_head_layers();
    for (std::size_t i = 0; i < heads.size(); ++i) {
        if (!heads[i]->is_input()) continue;
        const ShapeList& outs = heads[i]->get_shapes(Direction::OUTPUT, Implementation::DL);
        if (outs.empty() || !outs[0] || outs[0]->size() < 3 || outs[0]->is_channel_last()) continue;
        for (const AILayerPtr& reader : graph->get_successor_layers(heads[i].get()))
            if (reader->get_type_enum() == AILayerType::TRANSPOSE &&
                reader->get_attribute("original_transpose_input", Value(false)).truthy()) {
                if (flags.inputs.size() <= i) flags.inputs.resize(i + 1, false);
                flags.inputs[i] = true;
            }
    }
    return flags;
}

}  // namespace

namespace {

// One shape of the JSON description as AIShape::to_ir writes it: {"shape": [...], "axes": [...]}.
AIShape shape_of_record(const json& r, const std::string& entry, std::size_t i) {
    const auto bad = [&](const std::string& why) {
        return ValParamError(fmt::format("the generated model's description: {}[{}] {}", entry, i, why));
    };
    if (!r.is_object() || !r.contains("axes") || !r.at("axes").is_array()) throw bad("is no shape record with axes");
    ShapeMap axes;
    for (const json& a : r.at("axes")) {
        const auto axis = a.is_string() ? ai_enum_from_name<AIShapeMap>(a.get<std::string>()) : std::nullopt;
        if (!axis) throw bad(fmt::format("names an unknown axis {}", a.dump()));
        if (std::find(axes.begin(), axes.end(), *axis) != axes.end()) throw bad(fmt::format("repeats the axis {}", a.dump()));
        axes.push_back(*axis);
    }
    ShapeValues values(axes.size(), 1);
    if (r.contains("shape")) {
        const json& v = r.at("shape");
        if (!v.is_array() || v.size() != axes.size()) throw bad("has sizes that do not match its axes");
        for (std::size_t k = 0; k < v.size(); ++k) {
            if (!v[k].is_number_integer()) throw bad("has a size that is no integer");
            values[k] = v[k].get<std::int64_t>();
        }
    }
    return AIShape(std::move(values), std::move(axes));
}

// Per shape of a list of the description: true when its channel axis is not last.
std::vector<bool> not_channel_last(const json& conf, const std::string& entry) {
    if (!conf.contains(entry) || !conf.at(entry).is_array())
        throw KeyError(fmt::format("'{}': the generated model's description has no such list of shapes", entry));
    std::vector<bool> flags;
    for (std::size_t i = 0; i < conf.at(entry).size(); ++i)
        flags.push_back(!shape_of_record(conf.at(entry)[i], entry, i).is_channel_last());
    return flags;
}

}  // namespace

std::vector<bool> json_mode_transpose_flags(const json& conf, bool inputs, bool host, const std::vector<bool>* graph_flags,
                                            std::vector<bool>& store_flags) {
    const char* const m_entry = inputs ? "m_in_ai_shapes" : "m_out_ai_shapes";
    const char* const c_entry = inputs ? "in_ai_shapes" : "out_ai_shapes";
    // A description that carries no layouts at all (older descriptions): the graph's flags.
    if (!conf.contains(m_entry) && !conf.contains(c_entry)) return graph_flags ? *graph_flags : std::vector<bool>();
    std::vector<bool> model = not_channel_last(conf, m_entry);
    // Every list read before the store changes.
    const std::vector<bool> code = not_channel_last(conf, c_entry);
    store_flags.insert(store_flags.end(), code.begin(), code.end());
    if (host && graph_flags != nullptr && *graph_flags != model) model = *graph_flags;
    return model;
}

std::vector<std::string> c_input_names(const json& conf, bool val_json, Report* report) {
    std::vector<std::string> names;
    if (val_json) {
        if (!conf.contains("json_c_net_in") || !conf.at("json_c_net_in").is_array() ||
            conf.at("json_c_net_in").size() != 3)
            throw ValParamError("the generated model's description has no json_c_net_in entry of three items");
        for (const auto& n : conf.at("json_c_net_in").at(0)) names.push_back(n.get<std::string>());
        return names;
    }
    if (conf.contains("c_net_in"))
        for (const auto& r : conf.at("c_net_in"))
            if (r.contains("name")) names.push_back(r.at("name").get<std::string>());
    if (names.empty() && report != nullptr)
        for (const auto& r : report->get_input_details())
            if (r.contains("name")) names.push_back(r.at("name").get<std::string>());
    return names;
}

bool flag_at(const std::vector<bool>& flags, std::size_t i) { return i < flags.size() && flags[i]; }

std::vector<int> channel_last_to_first(int rank) {
    std::vector<int> p{0, rank - 1};
    for (int a = 1; a < rank - 1; ++a) p.push_back(a);
    return p;
}
std::vector<int> channel_first_to_last(int rank) {
    std::vector<int> p{0};
    for (int a = 2; a < rank; ++a) p.push_back(a);
    p.push_back(1);
    return p;
}

bool batch_held_as_data(const AIShape* shape, std::int64_t batch) {
    if (!shape || batch <= 1 || shape->get_shape_map().size() < 2) return false;
    const ShapeMap& axes = shape->get_shape_map();
    return axes[0] == AIShapeMap::BATCH && shape->get_values()[1] == batch && may_label_batch(axes[1]);
}

const AIShape* model_port_shape(const AILayer* layer, int port) {
    if (!layer || port < 0) return nullptr;
    const ShapeList& shapes = layer->get_shapes(Direction::OUTPUT, Implementation::DL);
    return std::size_t(port) < shapes.size() ? shapes[std::size_t(port)].get() : nullptr;
}

NdArray to_engine_layout(const NdArray& inp, const NdShape& s, bool store_flag, bool model_flag,
                         const std::string& name, Logger* logger, bool batch_as_data) {
    const int r = int(s.size());
    if (store_flag == model_flag) {
        NdShape target{-1};
        target.insert(target.end(), s.begin() + std::min(1, r), s.end());
        return inp.reshape(target);
    }
    if (batch_as_data && (r == 3 || r == 4 || r == 5) && inp.ndim() == r + 1 && !store_flag) {
        // A model batch above one that the code holds as a data axis in front of each run's
        // channel-last sample (runs, batch, d1..dk, C): the engine takes (runs x batch, C, d1..dk).
        std::vector<int> perm{0, 1, r};
        for (int a = 2; a < r; ++a) perm.push_back(a);
        NdShape target{-1};
        target.insert(target.end(), s.begin() + 1, s.end());
        return inp.transpose(perm).reshape(target);
    }
    if (batch_as_data && (r == 3 || r == 4 || r == 5) && inp.ndim() == r + 1 && store_flag) {
        // The same batch in front of each channel-first sample the code takes (runs, batch, C,
        // d1..dk): the engine takes (runs x batch, d1..dk, C), the batch staying outermost.
        std::vector<int> perm{0, 1};
        for (int a = 3; a <= r; ++a) perm.push_back(a);
        perm.push_back(2);
        NdShape target{-1};
        target.insert(target.end(), s.begin() + 1, s.end());
        return inp.transpose(perm).reshape(target);
    }
    if (r == 3) return inp.reshape({-1, s[2], s[1]}).transpose({0, 2, 1});
    if (r >= 4 && r <= 6) {
        // A model batch of one that the code names as an axis of one of its own (behind the
        // channels, where an operand broadcast against another's batch aligned it): the data of
        // a run is the model's sample channel first, that axis moving no element.
        if (store_flag && inp.ndim() == r + 1 && s[0] == 1) {
            NdShape sample{-1, s[static_cast<std::size_t>(r) - 1]};
            sample.insert(sample.end(), s.begin() + 1, s.end() - 1);
            std::int64_t per_run = 1;
            for (const auto v : s) per_run *= v;
            if (per_run > 0 && inp.size() % per_run == 0)
                return inp.reshape(sample).transpose(channel_first_to_last(r));
        }
        if (inp.ndim() != r)
            throw ValParamError(fmt::format("input {}: data of rank {} cannot change layout to rank {}", name,
                                            inp.ndim(), r));
        return inp.transpose(store_flag ? channel_first_to_last(r) : channel_last_to_first(r));
    }
    if (logger) logger->warning(fmt::format("input {}: layouts differ but rank {} has no layout change; used as is", name, r));
    return inp;
}

namespace {

// The sizes of `s` without its batch axis: in the shape's own order, and with the channel axis
// moved to the end (`channel_last`) or to the front.
ShapeValues non_batch_sizes(const AIShape& s) {
    ShapeValues v;
    for (std::size_t k = 0; k < s.size(); ++k)
        if (s.get_shape_map()[k] != AIShapeMap::BATCH) v.push_back(s.get_values()[k]);
    return v;
}
ShapeValues sizes_with_channel(const AIShape& s, bool channel_last) {
    ShapeValues others;
    std::int64_t ch = 1;
    for (std::size_t k = 0; k < s.size(); ++k) {
        const AIShapeMap a = s.get_shape_map()[k];
        if (a == AIShapeMap::BATCH) continue;
        if (a == AIShapeMap::CH)
            ch = s.get_values()[k];
        else
            others.push_back(s.get_values()[k]);
    }
    if (channel_last)
        others.push_back(ch);
    else
        others.insert(others.begin(), ch);
    return others;
}

NdArray one_row_per_sample(const NdArray& a) { return a.reshape({a.ndim() ? a.dim(0) : 1, -1}); }

}  // namespace

NdArray restore_output_layout(const NdArray& out, const NdShape& engine_shape, const AIShape* code, bool code_flag,
                              bool model_flag, const std::string& name, Logger* logger, bool batch_as_data) {
    if (code_flag == model_flag) return one_row_per_sample(out);
    ShapeMap axes = code ? code->get_shape_map() : ShapeMap();
    if (!axes.empty() && axes.front() == AIShapeMap::BATCH) axes.erase(axes.begin());
    // Code channel-first and engine channel-last, or the other way round: the code's shape must
    // say where its channels are, else the engine's own axes are all there is to go by.
    const bool shows = !axes.empty() && (code_flag ? axes.front() : axes.back()) == AIShapeMap::CH;
    if (!shows) {
        const int r = out.ndim();
        // A channel-first code output whose channels stand behind a model batch above one (the
        // code's (batch, C, d1..dk) of one run): the engine's (runs, batch, d1..dk, C) moves its
        // channels only, the batch staying outermost.
        if (code_flag && axes.size() >= 3 && axes[1] == AIShapeMap::CH &&
            may_label_batch(axes[0]) && r >= 4 && r <= 6 &&
            std::size_t(r) == engine_shape.size() + 1 && out.dim(1) == engine_shape[0] &&
            code->get_value(axes[0]) == engine_shape[0]) {
            std::vector<int> perm{0, 1, r - 1};
            for (int a = 2; a < r - 1; ++a) perm.push_back(a);
            return one_row_per_sample(out.transpose(perm));
        }
        // Runs in front of a model batch above one (runs, batch, C, d1..dk): the code holds that
        // batch as a data axis in front of its channel-last sample, only the channels move. A model
        // of six axes comes in seven here.
        if (batch_as_data && !code_flag && r >= 4 && r <= 7 && std::size_t(r) == engine_shape.size() + 1 &&
            engine_shape[0] > 1 &&
            out.dim(1) == engine_shape[0]) {
            std::vector<int> perm{0, 1};
            for (int a = 3; a < r; ++a) perm.push_back(a);
            perm.push_back(2);
            return one_row_per_sample(out.transpose(perm));
        }
        if (r >= 3 && r <= 6)
            return one_row_per_sample(out.transpose(code_flag ? channel_last_to_first(r) : channel_first_to_last(r)));
        if (logger && r > 2)
            logger->warning(fmt::format("output {}: layouts differ but rank {} has no layout change; compared as the "
                                        "reference engine gives it",
                                        name, r));
        return one_row_per_sample(out);
    }
    if (axes.size() <= 1) return one_row_per_sample(out);  // the channels alone: both orders coincide
    // A model batch above one the code holds as a data axis in front of its channel-last sample:
    // the engine's (batch, C, d1..dk) of one run is (batch, d1..dk, C) there, the batch staying first.
    if (batch_as_data && !code_flag && axes.back() == AIShapeMap::CH && engine_shape.size() == axes.size() &&
        engine_shape[0] > 1 &&
        may_label_batch(axes.front()) &&
        code->get_value(axes.front()) == engine_shape[0]) {
        const int r = int(engine_shape.size()) + 1;
        NdShape target{-1};
        target.insert(target.end(), engine_shape.begin(), engine_shape.end());
        std::vector<int> perm{0, 1};
        for (int a = 3; a < r; ++a) perm.push_back(a);
        perm.push_back(2);
        return one_row_per_sample(out.reshape(target).transpose(perm));
    }
    // The code's sizes in the engine's order (channel-last when the code is channel-first).
    const ShapeValues engine_order = sizes_with_channel(*code, code_flag);
    // The engine already gave the code's shape, and those sizes cannot be read in the engine's
    // order: its values are in the code's layout. A cube reads the same both ways: the flags,
    // which the code followed, decide then.
    if (code->get_values() == ShapeValues(engine_shape.begin(), engine_shape.end()) &&
        engine_order != non_batch_sizes(*code))
        return one_row_per_sample(out);
    if (!code_flag && (engine_shape.size() > 5))
        throw NotImplementedError(fmt::format("Input current shape len not supported: output {} of shape ({})", name,
                                              fmt::join(engine_shape, ", ")));
    std::int64_t per_sample = 1;
    for (const std::int64_t v : engine_order) per_sample *= v;
    if (per_sample <= 0 || out.size() % per_sample != 0)
        throw ValDataError(fmt::format("output {}: {} reference values do not fill samples of the generated code's "
                                       "shape {}",
                                       name, out.size(), code->str()));
    NdShape target{-1};
    target.insert(target.end(), engine_order.begin(), engine_order.end());
    const int r = int(target.size());
    return one_row_per_sample(
        out.reshape(target).transpose(code_flag ? channel_last_to_first(r) : channel_first_to_last(r)));
}

std::optional<NdArray> asked_position_reference(const NdArray& out, const NdShape& engine_shape, bool code_flag,
                                                bool model_flag) {
    const int r = static_cast<int>(engine_shape.size());
    if (code_flag == model_flag || r < 3) return std::nullopt;
    std::int64_t per_run = 1;
    for (const std::int64_t d : engine_shape) per_run *= d;
    if (per_run <= 0 || out.size() == 0 || out.size() % per_run != 0) return std::nullopt;
    NdShape runs{out.size() / per_run};
    runs.insert(runs.end(), engine_shape.begin(), engine_shape.end());
    // Axes: runs, the model's batch, its r - 1 sample axes.
    std::vector<int> perm{0, 1};
    if (code_flag) {
        perm.push_back(r);
        for (int a = 2; a < r; ++a) perm.push_back(a);
    } else {
        for (int a = 3; a <= r; ++a) perm.push_back(a);
        perm.push_back(2);
    }
    return out.reshape(runs).transpose(perm).reshape({runs[0], -1});
}

std::optional<AIShape> code_output_shape(const json& conf, bool val_json, const AIGraph* graph, std::size_t k) {
    if (val_json) {
        if (!conf.contains("out_ai_shapes") || !conf.at("out_ai_shapes").is_array() || k >= conf.at("out_ai_shapes").size())
            return std::nullopt;
        return shape_of_record(conf.at("out_ai_shapes")[k], "out_ai_shapes", k);
    }
    if (graph == nullptr || k >= graph->get_output_layers().size()) return std::nullopt;
    const auto& [layer, port] = graph->get_output_layers()[k];
    if (!layer || port < 0) return std::nullopt;
    const ShapeList& shapes = std::as_const(*layer).get_shapes(Direction::OUTPUT, Implementation::DL);
    if (std::size_t(port) < shapes.size() && shapes[std::size_t(port)]) return *shapes[std::size_t(port)];
    // An output layer without shapes of its own gives what the layout transpose in front of it
    // gives: where that keeps a batch outermost, its shape says so.
    const auto preds = graph->get_predecessor_layers_with_ports(layer.get());
    if (shapes.empty() && preds.size() == 1 && preds[0].first && preds[0].first->is_transpose() &&
        preds[0].first->get_attribute("switch_channel_position", Value(false)).truthy()) {
        const ShapeList& from = std::as_const(*preds[0].first).get_shapes(Direction::OUTPUT, Implementation::DL);
        const auto p = static_cast<std::size_t>(preds[0].second.first);
        if (p < from.size() && from[p]) return *from[p];
    }
    return std::nullopt;
}

bool TFLiteRunner::_has_to_be_executed() {
    const Context& c = *_context;
    for (const char* key : {"generate.merge", "generate.ood"})
        if (option_truthy(c.get_option(key, json()))) return false;
    if (_custom_layers_info != nullptr && _custom_layers_info->is_incomplete_model()) return false;
    for (const char* key : {"validate.no_exec_model", "env._DRY_RUN"})
        if (option_truthy(c.get_option(key, json()))) return false;
    return c.net_type == "tflite";
}

std::string TFLiteRunner::declined_reason(const TfliteModel& model) {
    using tflite::BuiltinOperator;
    for (int i = 0; i < model.operator_count(); ++i) {
        const tflite::Operator& op = model.op(i);
        const tflite::OperatorCode& code = model.operator_code(op);
        const int builtin = std::max<int>(int(code.builtin_code()), int(code.deprecated_builtin_code()));
        const auto b = BuiltinOperator(builtin);
        const std::string where = fmt::format("operator {} ({})", i, tflite::EnumNameBuiltinOperator(b));
        if (builtin > 119) return where + ": builtin code above 119, unknown to the reference engine";
        if (b == BuiltinOperator::PRELU || b == BuiltinOperator::ELU || b == BuiltinOperator::GATHER ||
            b == BuiltinOperator::SUM)
            return where + ": the reference engine computes it differently from TFLite";
        const auto* inputs = op.inputs();
        if (b == BuiltinOperator::FULLY_CONNECTED && inputs && inputs->size() > 1 && inputs->Get(1) >= 0) {
            const tflite::Tensor& w = model.tensor(inputs->Get(1));
            const auto* q = w.quantization();
            if (w.type() == tflite::TensorType::INT8 && q && q->scale() && q->scale()->size() > 1)
                return where + ": int8 per-channel weights, which the reference engine does not take";
        }
        if ((b == BuiltinOperator::PAD || b == BuiltinOperator::PADV2) && inputs && inputs->size() > 0 &&
            inputs->Get(0) >= 0) {
            const tflite::Tensor& t = model.tensor(inputs->Get(0));
            const auto* q = t.quantization();
            if (q && q->zero_point() && q->zero_point()->size() > 0 && q->zero_point()->Get(0) != 0)
                return where + ": quantised padding with a zero point other than 0, padded with 0 by the reference engine";
        }
    }
    return {};
}

std::vector<std::uint8_t> TFLiteRunner::with_subgraph_outputs(const TfliteModel& model,
                                                              const std::vector<std::int32_t>& outputs) {
    const auto bytes = model.bytes();
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    const auto get32 = [&](std::size_t pos) {
        return std::uint32_t(copy[pos]) | std::uint32_t(copy[pos + 1]) << 8 | std::uint32_t(copy[pos + 2]) << 16 |
               std::uint32_t(copy[pos + 3]) << 24;
    };
    // The subgraph table, its vtable (table minus the signed offset stored at the table) and the
    // outputs slot of the vtable; the file passed the verifier when it was loaded.
    const std::size_t table = std::size_t(reinterpret_cast<const std::uint8_t*>(&model.subgraph()) - bytes.data());
    const std::size_t vtable = std::size_t(std::int64_t(table) - std::int64_t(std::int32_t(get32(table))));
    const std::size_t vt_size = std::size_t(copy[vtable]) | std::size_t(copy[vtable + 1]) << 8;
    const std::size_t slot = tflite::SubGraph::VT_OUTPUTS;
    const std::size_t field = slot + 2 <= vt_size ? (std::size_t(copy[vtable + slot]) | std::size_t(copy[vtable + slot + 1]) << 8) : 0;
    if (field == 0) throw ValueError(fmt::format("{}: the subgraph has no outputs field to point elsewhere", model.filename()));
    const std::size_t at = table + field;
    std::size_t vec = (copy.size() + 3) & ~std::size_t(3);
    copy.resize(vec + 4 + 4 * outputs.size(), 0);
    const auto put32 = [&](std::size_t pos, std::uint32_t v) {
        for (int b = 0; b < 4; ++b) copy[pos + std::size_t(b)] = std::uint8_t(v >> (8 * b));
    };
    put32(vec, std::uint32_t(outputs.size()));
    for (std::size_t i = 0; i < outputs.size(); ++i) put32(vec + 4 + 4 * i, std::uint32_t(outputs[i]));
    // An unsigned offset from the field forward to the list: the list lies after every table.
    put32(at, std::uint32_t(vec - at));
    return copy;
}

namespace {

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t pos) {
    if (pos > b.size() || b.size() - pos < 4)
        throw ValueError(fmt::format("a model buffer of {} bytes has no 4 bytes at {}", b.size(), pos));
    return std::uint32_t(b[pos]) | std::uint32_t(b[pos + 1]) << 8 | std::uint32_t(b[pos + 2]) << 16 |
           std::uint32_t(b[pos + 3]) << 24;
}

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t pos) {
    if (pos > b.size() || b.size() - pos < 2)
        throw ValueError(fmt::format("a model buffer of {} bytes has no 2 bytes at {}", b.size(), pos));
    return std::uint16_t(b[pos] | b[pos + 1] << 8);
}

}  // namespace

namespace {

// The detection post-process of the framework writes, in its fast form, the slots of the kept
// anchors only: the others keep what the previous run left there, which is no result. Where its
// four outputs are model outputs (one row a sample), the slots past the number of detections (and
// those past num_classes within an anchor's max_classes_per_detection) become zero, as the
// generated code writes them.
void clear_unwritten_detection_slots(const TfliteModel& model, std::vector<NdArray>& outputs) {
    const auto* model_outputs = model.subgraph().outputs();
    if (!model_outputs) return;
    for (int i = 0; i < model.operator_count(); ++i) {
        const tflite::Operator& op = model.op(i);
        const tflite::OperatorCode& code = model.operator_code(op);
        if (!code.custom_code() || code.custom_code()->str() != "TFLite_Detection_PostProcess" || !op.outputs() ||
            op.outputs()->size() != 4)
            continue;
        std::size_t at[4];
        bool all = true;
        for (std::size_t k = 0; k < 4 && all; ++k) {
            const auto it = std::find(model_outputs->begin(), model_outputs->end(), op.outputs()->Get(flatbuffers::uoffset_t(k)));
            all = it != model_outputs->end() && std::size_t(it - model_outputs->begin()) < outputs.size();
            if (all) at[k] = std::size_t(it - model_outputs->begin());
        }
        if (!all) continue;
        const std::span<const std::uint8_t> raw = model.custom_options(op);
        const ValueMap options = read_flexbuffer_map(std::vector<std::uint8_t>(raw.begin(), raw.end()),
                                                     fmt::format("Operator {} (TFLite_Detection_PostProcess)", i));
        const auto int_option = [&](const char* key, std::int64_t fallback) {
            return options.contains(key) && options.at(key).is_number() ? std::int64_t(options.at(key).as_double())
                                                                        : fallback;
        };
        const bool regular = options.contains("use_regular_nms") && options.at("use_regular_nms").truthy();
        const std::int64_t per_anchor = regular ? 1 : int_option("max_classes_per_detection", 1);
        const std::int64_t filled = regular ? 1 : std::min(per_anchor, int_option("num_classes", per_anchor));
        NdArray& count = outputs[at[3]];
        const std::int64_t samples = count.ndim() == 0 ? 1 : count.dim(0);
        if (samples < 1 || per_anchor < 1 || count.dtype() != DType::Float32) return;
        for (std::size_t k = 0; k < 3; ++k)
            if (outputs[at[k]].dtype() != DType::Float32 || outputs[at[k]].size() % samples != 0) return;
        const std::int64_t slots = outputs[at[1]].size() / samples;
        if (outputs[at[0]].size() / samples != 4 * slots || outputs[at[2]].size() / samples != slots ||
            count.size() / samples < 1)
            return;
        std::span<float> boxes = outputs[at[0]].view<float>(), classes = outputs[at[1]].view<float>(),
                         scores = outputs[at[2]].view<float>();
        const std::span<float> counts = count.view<float>();
        const std::int64_t per_count = count.size() / samples;
        for (std::int64_t s = 0; s < samples; ++s) {
            const double n = counts[std::size_t(s * per_count)];
            for (std::int64_t q = 0; q < slots; ++q) {
                if (double(q / per_anchor) < n && q % per_anchor < filled) continue;
                const std::size_t slot = std::size_t(s * slots + q);
                classes[slot] = 0.0f;
                scores[slot] = 0.0f;
                for (std::size_t c = 0; c < 4; ++c) boxes[4 * slot + c] = 0.0f;
            }
        }
    }
}

// One detection post-process operator of the model, its options as the suppression reads them.
struct DetectionOperator {
    int index = -1;
    bool regular = false;
    std::int64_t per_anchor = 1;  // max_classes_per_detection (1 in the regular form)
    std::int64_t num_classes = 0;
    double score_threshold = 0.0;
};

std::vector<DetectionOperator> detection_operators(const TfliteModel& model) {
    std::vector<DetectionOperator> out;
    for (int i = 0; i < model.operator_count(); ++i) {
        const tflite::Operator& op = model.op(i);
        const tflite::OperatorCode& code = model.operator_code(op);
        if (!code.custom_code() || code.custom_code()->str() != "TFLite_Detection_PostProcess") continue;
        const std::span<const std::uint8_t> raw = model.custom_options(op);
        const ValueMap options = read_flexbuffer_map(std::vector<std::uint8_t>(raw.begin(), raw.end()),
                                                     fmt::format("Operator {} (TFLite_Detection_PostProcess)", i));
        const auto number = [&](const char* key, double fallback) {
            return options.contains(key) && options.at(key).is_number() ? options.at(key).as_double() : fallback;
        };
        DetectionOperator d;
        d.index = i;
        d.regular = options.contains("use_regular_nms") && options.at("use_regular_nms").truthy();
        d.per_anchor = d.regular ? 1 : std::int64_t(number("max_classes_per_detection", 1));
        d.num_classes = std::int64_t(number("num_classes", 0));
        d.score_threshold = number("nms_score_threshold", 0.0);
        out.push_back(d);
    }
    return out;
}

// Arm NN's detection post-process writes one class a kept anchor in the fast form, where the
// operator fills max_classes_per_detection slots of it (as the interpreter and the generated code
// do): with more than one class an anchor its outputs are no reference. Empty where it is one.
std::string armnn_detection_mismatch(const TfliteModel& model) {
    for (const DetectionOperator& d : detection_operators(model))
        if (!d.regular && std::min(d.per_anchor, d.num_classes) > 1)
            return fmt::format("operator {} (TFLite_Detection_PostProcess) keeps {} classes an anchor "
                               "(max_classes_per_detection {}, fast suppression), where Arm NN writes one",
                               d.index, std::min(d.per_anchor, d.num_classes), d.per_anchor);
    return {};
}

}  // namespace

namespace {

// The positions of a detection operator's four outputs among the model's, when all four are
// model outputs.
std::optional<std::array<std::size_t, 4>> detection_output_positions(const TfliteModel& model, int op_index,
                                                                     std::size_t n_outputs) {
    const auto* model_outputs = model.subgraph().outputs();
    const auto* outs = model.op(op_index).outputs();
    if (!model_outputs || !outs || outs->size() != 4) return std::nullopt;
    std::array<std::size_t, 4> at{};
    for (std::size_t k = 0; k < 4; ++k) {
        const auto it = std::find(model_outputs->begin(), model_outputs->end(), outs->Get(flatbuffers::uoffset_t(k)));
        if (it == model_outputs->end() || std::size_t(it - model_outputs->begin()) >= n_outputs) return std::nullopt;
        at[k] = std::size_t(it - model_outputs->begin());
    }
    return at;
}

bool has_equal_neighbours(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return std::adjacent_find(v.begin(), v.end()) != v.end();
}

// Whether equal scores of one sample (anchors x columns, the first `columns - num_classes` the
// background) leave the operator a choice: in the fast form equal best scores of anchors above
// the threshold, or equal class scores of such an anchor among its kept classes; in the regular
// form equal scores above the threshold.
bool scores_tie(const DetectionOperator& d, std::span<const double> s, std::int64_t anchors, std::int64_t columns) {
    const std::int64_t first = columns - d.num_classes;
    std::vector<double> candidates;
    for (std::int64_t a = 0; a < anchors; ++a) {
        std::vector<double> v(s.begin() + a * columns + first, s.begin() + (a + 1) * columns);
        if (d.regular) {
            for (const double x : v)
                if (x >= d.score_threshold) candidates.push_back(x);
            continue;
        }
        std::sort(v.begin(), v.end(), std::greater<>());
        if (v.empty() || v[0] < d.score_threshold) continue;
        candidates.push_back(v[0]);
        const double kth = v[std::size_t(std::min<std::int64_t>(d.per_anchor, std::int64_t(v.size())) - 1)];
        for (std::size_t c = 1; c < v.size() && v[c] >= kth; ++c)
            if (v[c] == v[c - 1]) return true;
    }
    return has_equal_neighbours(candidates);
}

}  // namespace

DetectionTieSettlement settle_detection_ties(const TfliteModel& model, const std::vector<NdArray>& scores,
                                             std::vector<NdArray>& outputs,
                                             const std::function<std::vector<NdArray>()>& float_run) {
    DetectionTieSettlement out;
    const std::vector<DetectionOperator> ops = detection_operators(model);
    struct Tied {
        std::size_t op;
        std::array<std::size_t, 4> at;
        std::vector<std::int64_t> samples;
    };
    std::vector<Tied> tied;
    std::int64_t samples = 0;
    for (std::size_t o = 0; o < ops.size() && o < scores.size(); ++o) {
        const auto at = detection_output_positions(model, ops[o].index, outputs.size());
        if (!at) continue;
        samples = outputs[(*at)[3]].ndim() == 0 ? 1 : outputs[(*at)[3]].dim(0);
        const NdArray& sc = scores[o];
        if (sc.ndim() != 3 || sc.dim(0) != samples || sc.dim(2) < ops[o].num_classes || ops[o].num_classes < 1) continue;
        const NdArray real = sc.astype(DType::Float64);
        const auto v = real.view<double>();
        Tied t{o, *at, {}};
        const std::int64_t per = sc.dim(1) * sc.dim(2);
        for (std::int64_t s = 0; s < samples; ++s)
            if (scores_tie(ops[o], v.subspan(std::size_t(s * per), std::size_t(per)), sc.dim(1), sc.dim(2)))
                t.samples.push_back(s);
        if (!t.samples.empty()) tied.push_back(std::move(t));
    }
    if (tied.empty()) return out;
    const auto list = [](const std::vector<std::int64_t>& v) {
        std::string r;
        for (std::size_t k = 0; k < v.size() && k < 10; ++k) r += (r.empty() ? "" : ", ") + std::to_string(v[k]);
        return v.size() > 10 ? fmt::format("{}, ... ({} in all)", r, v.size()) : r;
    };
    const std::string head = fmt::format(
        "TFLite reference: equal detection scores in sample(s) {} of operator {} (TFLite_Detection_PostProcess), which "
        "the interpreter orders its own way (an unstable sort)",
        list(tied[0].samples), ops[tied[0].op].index);
    out.warning = true;
    std::vector<NdArray> ir;
    try {
        ir = float_run();
    } catch (const Exception& e) {
        out.message = fmt::format("{}; the IR float run failed ({}): the interpreter's detections stand, and may fail "
                                  "correct code where the scores tie",
                                  head, e.what());
        return out;
    }
    // The float run stands in only where it holds the interpreter's detections: every output of
    // a sample without ties exactly; in a sample with ties the count and the same detections
    // (score, class, box), their order aside. Where the ties changed which ones are kept, the
    // interpreter's stand.
    std::string disagreement;
    for (const Tied& t : tied) {
        for (const std::size_t a : t.at)
            if (a >= ir.size() || ir[a].shape() != outputs[a].shape() || ir[a].dtype() != DType::Float32 ||
                outputs[a].dtype() != DType::Float32)
                disagreement = fmt::format("output {} has another shape or type", a);
        if (!disagreement.empty()) break;
        const std::int64_t slots = outputs[t.at[1]].size() / samples;
        const auto row = [&](const NdArray& a, std::int64_t s) {
            const std::int64_t n = a.size() / samples;
            const auto v = a.view<float>();
            return std::vector<float>(v.begin() + s * n, v.begin() + (s + 1) * n);
        };
        if (outputs[t.at[0]].size() != 4 * slots * samples || outputs[t.at[2]].size() != slots * samples) {
            disagreement = "the outputs hold no four values a box and one score a class";
            break;
        }
        // The regular form cuts the merged detections at max_detections: in a full output the
        // equals of its lowest score are the ties' choice. The float run's choice is taken where
        // every higher detection is the interpreter's, the number at the lowest score is the same,
        // and its own are distinct and no more in a class than the candidates of that class with
        // that score in the interpreter's score input.
        using Detection = std::array<float, 6>;  // score, class, box
        // Scores a float operator computes before this one (a logistic) may differ in their last
        // bits between the float run and the interpreter: equal within float32 rounding.
        const auto close = [](float a, float b) {
            return std::abs(a - b) <= 1e-6f * std::max({1.0f, std::abs(a), std::abs(b)});
        };
        const auto by_box = [](const Detection& x, const Detection& y) {
            return std::tie(x[1], x[2], x[3], x[4], x[5], x[0]) < std::tie(y[1], y[2], y[3], y[4], y[5], y[0]);
        };
        // The same detections in any order: class and box exactly, the score within rounding.
        const auto same = [&](std::vector<Detection> a, std::vector<Detection> b) {
            if (a.size() != b.size()) return false;
            std::sort(a.begin(), a.end(), by_box);
            std::sort(b.begin(), b.end(), by_box);
            for (std::size_t e = 0; e < a.size(); ++e)
                if (!std::equal(a[e].begin() + 1, a[e].end(), b[e].begin() + 1) || !close(a[e][0], b[e][0])) return false;
            return true;
        };
        const auto cut_among_equals = [&](const DetectionOperator& d, const std::vector<Detection>& mine,
                                          const std::vector<Detection>& theirs, std::int64_t s) {
            if (!d.regular || mine.size() != theirs.size() || mine.empty() ||
                row(outputs[t.at[3]], s).front() != float(slots))
                return false;
            const float low = theirs.front()[0];
            if (!close(mine.front()[0], low)) return false;
            std::vector<Detection> mine_above, theirs_above, mine_low;
            for (const Detection& e : mine) (close(e[0], low) ? mine_low : mine_above).push_back(e);
            for (const Detection& e : theirs)
                if (!close(e[0], low)) theirs_above.push_back(e);
            if (!same(mine_above, theirs_above)) return false;
            std::sort(mine_low.begin(), mine_low.end(), by_box);
            for (std::size_t e = 1; e < mine_low.size(); ++e)
                if (std::equal(mine_low[e].begin() + 1, mine_low[e].end(), mine_low[e - 1].begin() + 1)) return false;
            const NdArray& sc = scores[t.op];
            const std::int64_t anchors = sc.dim(1), columns = sc.dim(2), first = columns - d.num_classes;
            const NdArray real = sc.astype(DType::Float64);
            const auto v = real.view<double>();
            std::map<std::int64_t, std::int64_t> have, want;
            for (std::int64_t a = 0; a < anchors; ++a)
                for (std::int64_t c = first; c < columns; ++c)
                    if (close(float(v[std::size_t((s * anchors + a) * columns + c)]), low)) ++have[c - first];
            for (const Detection& e : mine_low) ++want[std::int64_t(e[1])];
            for (const auto& [c, n] : want)
                if (have[c] < n) return false;
            return true;
        };
        // The fast form keeps an anchor's best k classes: where its k-th best score ties with a
        // class outside them, which of those equals fills the last slots is the sort's choice. The
        // float run's choice is taken where its detections pair with the interpreter's (the same
        // box and scores), each pair keeps the same classes above its lowest score, and its own
        // lowest-score classes are distinct and, with the interpreter's, of that score in one
        // anchor's row of the score input. The slots past the detections are the same.
        const auto cut_among_classes = [&](const DetectionOperator& d, std::int64_t s) {
            const std::int64_t k = std::min(d.per_anchor, d.num_classes);
            const float count = row(outputs[t.at[3]], s).front();
            if (d.regular || k < 1 || !(count >= 1.0f) || float(slots / k) < count) return false;
            const std::int64_t n = std::int64_t(count);
            struct Kept {
                std::array<float, 4> box;
                std::vector<std::pair<float, float>> slots;  // score, class
                bool used = false;
            };
            const auto kept = [&](const std::vector<NdArray>& o, std::vector<float>& rest) {
                const std::vector<float> b = row(o[t.at[0]], s), c = row(o[t.at[1]], s), sc = row(o[t.at[2]], s);
                std::vector<Kept> got(static_cast<std::size_t>(n));
                for (std::int64_t q = 0; q < slots; ++q) {
                    const auto u = std::size_t(q);
                    if (q >= n * k) {
                        rest.insert(rest.end(), {sc[u], c[u], b[4 * u], b[4 * u + 1], b[4 * u + 2], b[4 * u + 3]});
                        continue;
                    }
                    Kept& e = got[u / std::size_t(k)];
                    const std::array<float, 4> box = {b[4 * u], b[4 * u + 1], b[4 * u + 2], b[4 * u + 3]};
                    if (q % k == 0) e.box = box;
                    else if (box != e.box) return std::vector<Kept>();  // one box a detection
                    e.slots.emplace_back(sc[u], c[u]);
                }
                for (Kept& e : got) std::sort(e.slots.begin(), e.slots.end(), std::greater<>());
                return got;
            };
            std::vector<float> mine_rest, theirs_rest;
            std::vector<Kept> mine = kept(ir, mine_rest), theirs = kept(outputs, theirs_rest);
            if (mine.empty() || theirs.empty() || mine_rest.size() != theirs_rest.size()) return false;
            for (std::size_t e = 0; e < mine_rest.size(); ++e)
                if (e % 6 == 0 ? !close(mine_rest[e], theirs_rest[e]) : mine_rest[e] != theirs_rest[e]) return false;
            const NdArray& sc = scores[t.op];
            const std::int64_t anchors = sc.dim(1), columns = sc.dim(2), first = columns - d.num_classes;
            const NdArray real = sc.astype(DType::Float64);
            const auto v = real.view<double>();
            // Whether anchor a's row holds every class of `x` at its score.
            const auto holds = [&](std::int64_t a, const Kept& x) {
                for (const auto& [score, cls] : x.slots) {
                    if (!(cls >= 0.0f) || cls >= float(d.num_classes) || cls != std::floor(cls)) return false;
                    if (!close(float(v[std::size_t((s * anchors + a) * columns + first + std::int64_t(cls))]), score))
                        return false;
                }
                return true;
            };
            for (const Kept& m : mine) {
                bool paired = false;
                for (Kept& th : theirs) {
                    if (th.used || th.box != m.box || th.slots.size() != m.slots.size()) continue;
                    const float low = m.slots.back().first;
                    bool match = true;
                    std::vector<float> low_classes;
                    for (std::size_t q = 0; q < m.slots.size() && match; ++q) {
                        match = close(m.slots[q].first, th.slots[q].first);
                        if (close(m.slots[q].first, low)) low_classes.push_back(m.slots[q].second);
                        else match = match && m.slots[q].second == th.slots[q].second;
                    }
                    std::sort(low_classes.begin(), low_classes.end());
                    if (!match || std::adjacent_find(low_classes.begin(), low_classes.end()) != low_classes.end()) continue;
                    for (std::int64_t a = 0; a < anchors && !paired; ++a) paired = holds(a, m) && holds(a, th);
                    if (paired) {
                        th.used = true;
                        break;
                    }
                }
                if (!paired) return false;
            }
            return true;
        };
        for (std::int64_t s = 0; s < samples && disagreement.empty(); ++s) {
            const bool is_tied = std::find(t.samples.begin(), t.samples.end(), s) != t.samples.end();
            if (!is_tied) {
                for (std::size_t k = 0; k < 4 && disagreement.empty(); ++k) {
                    const std::vector<float> a = row(ir[t.at[k]], s), b = row(outputs[t.at[k]], s);
                    const bool equal = k == 2 ? std::equal(a.begin(), a.end(), b.begin(), b.end(), close) : a == b;
                    if (!equal) disagreement = fmt::format("sample {} (without equal scores), output {}", s, t.at[k]);
                }
                continue;
            }
            if (row(ir[t.at[3]], s) != row(outputs[t.at[3]], s)) {
                disagreement = fmt::format("sample {}, the number of detections", s);
                break;
            }
            // The same detections, the order aside: each slot's score, class and box.
            bool nan = false;
            const auto detections = [&](const std::vector<NdArray>& o) {
                const std::vector<float> b = row(o[t.at[0]], s), c = row(o[t.at[1]], s), sc = row(o[t.at[2]], s);
                std::vector<Detection> d;
                for (std::int64_t q = 0; q < slots; ++q) {
                    const auto u = std::size_t(q);
                    d.push_back({sc[u], c[u], b[4 * u], b[4 * u + 1], b[4 * u + 2], b[4 * u + 3]});
                    for (const float x : d.back()) nan |= std::isnan(x);
                }
                // NaN has no place in the order: such a sample is no match.
                if (!nan) std::sort(d.begin(), d.end());
                return d;
            };
            const std::vector<Detection> mine = detections(ir), theirs = detections(outputs);
            if (nan || (!same(mine, theirs) && !cut_among_equals(ops[t.op], mine, theirs, s) &&
                        !cut_among_classes(ops[t.op], s)))
                disagreement = fmt::format("sample {}, the detections", s);
        }
        if (!disagreement.empty()) break;
    }
    if (!disagreement.empty()) {
        out.message = fmt::format("{}; the IR float run disagrees with the interpreter beyond the ties ({}): the "
                                  "interpreter's detections stand, and may fail correct code where the scores tie",
                                  head, disagreement);
        return out;
    }
    for (const Tied& t : tied)
        for (const std::size_t a : t.at) {
            const std::int64_t n = outputs[a].size() / samples;
            auto dst = outputs[a].view<float>();
            const auto src = ir[a].view<float>();
            for (const std::int64_t s : t.samples)
                std::copy(src.begin() + s * n, src.begin() + (s + 1) * n, dst.begin() + s * n);
        }
    out.warning = false;
    out.message = fmt::format("{}: there the detections are the IR float run's, which keeps equal scores in anchor and "
                              "class order as the generated code does, after it gave the interpreter's detections "
                              "there in another order, or a full output's own choice among equals of its lowest score, "
                              "or an anchor's own choice among classes of equal score in its last slots (and the interpreter's outputs exactly on the samples without equal scores)",
                              head);
    return out;
}

std::size_t TFLiteRunner::get_outputs_offset(std::span<const std::uint8_t> buffer, const tflite::SubGraph& subgraph,
                                             std::size_t index) {
    const auto* at = reinterpret_cast<const std::uint8_t*>(&subgraph);
    if (at < buffer.data() || at >= buffer.data() + buffer.size())
        throw ValueError("the subgraph does not lie in the given model buffer");
    // The FlatBuffers rule: the vtable lies the signed 32-bit value stored at the table before it;
    // the outputs field is the third (its vtable slot at byte 8).
    const std::size_t table = std::size_t(at - buffer.data());
    const std::int64_t vtable = std::int64_t(table) - std::int64_t(std::int32_t(le32(buffer, table)));
    if (vtable < 0 || std::size_t(vtable) >= buffer.size()) throw ValueError("the subgraph's vtable lies outside the buffer");
    const std::size_t vt = std::size_t(vtable);
    const std::size_t slot = tflite::SubGraph::VT_OUTPUTS;
    const std::size_t field = slot < le16(buffer, vt) ? le16(buffer, vt + slot) : 0;
    if (field == 0) return 0;
    const std::size_t vec = table + field + le32(buffer, table + field);
    return vec + 4 + 4 * index;
}

std::vector<std::uint8_t> TFLiteRunner::buffer_change_output_tensor_to(std::span<const std::uint8_t> model_buffer,
                                                                       std::int64_t new_tensor_i) {
    flatbuffers::Verifier verifier(model_buffer.data(), model_buffer.size());
    if (!tflite::VerifyModelBuffer(verifier)) throw ValueError("the model buffer does not contain a valid tflite model");
    const tflite::Model* root = tflite::GetModel(model_buffer.data());
    if (root->subgraphs() == nullptr || root->subgraphs()->size() == 0)
        throw ValueError("the model buffer has no subgraph whose output could change");
    const tflite::SubGraph& sg = *root->subgraphs()->Get(0);
    if (sg.outputs() == nullptr || sg.outputs()->size() == 0)
        throw ValueError("subgraph 0 of the model buffer has no output to replace");
    const std::size_t at = get_outputs_offset(model_buffer, sg, 0);
    std::vector<std::uint8_t> copy(model_buffer.begin(), model_buffer.end());
    const auto v = std::uint32_t(std::uint64_t(new_tensor_i) & 0xFFFFFFFFu);
    for (int b = 0; b < 4; ++b) copy[at + std::size_t(b)] = std::uint8_t(v >> (8 * b));
    return copy;
}

namespace {

// One input's samples for the engine (TFLiteRunner::_tf_prepare_input), `store_flags` the store's
// transpose flags and `graph` the generated one (none without).
NdArray engine_input(const NdArray& inp, const RunnerTensorInfo& details, std::size_t index,
                     const std::vector<bool>& transpose_inputs, const std::vector<bool>& store_flags,
                     const AIGraph* graph, Logger* logger) {
    const NdShape& s = details.shape;
    const bool store_flag = flag_at(store_flags, index);
    const bool model_flag = flag_at(transpose_inputs, index);
    // A model batch above one that the code holds as a data axis in front of each run's sample:
    // only the sample's channels move back (without it such data could not change layout).
    bool batch_as_data = false;
    if (graph != nullptr && !s.empty()) {
        std::vector<AILayerPtr> inputs;
        for (const AILayerPtr& head : graph->get_head_layers())
            if (head->is_input()) inputs.push_back(head);
        batch_as_data = index < inputs.size() && batch_held_as_data(model_port_shape(inputs[index].get(), 0), s[0]);
    }
    NdArray data = to_engine_layout(inp, s, store_flag, model_flag, details.name, logger, batch_as_data);
    const DType in_dtype = details.dtype.value_or(DType::Float32);
    if (in_dtype != DType::Float32 && data.dtype() == DType::Float32) {
        if (details.scale == 0.0)
            throw ValParamError(fmt::format("input {} ({}) has no quantisation scale: float data cannot be converted",
                                            details.name, details.dtype_name));
        const AIFormat fmt = AIFormat::build_from_numpy(in_dtype, {details.scale}, {AIZeroPoint(details.zero_point)},
                                                      AIQuantizerType::UNIFORM);
        data = quantization::quantize_values(data, fmt, logger).astype(in_dtype);
    }
    return data;
}

}  // namespace

NdArray TFLiteRunner::_tf_prepare_input(const NdArray& inp, const RunnerTensorInfo& details, std::size_t index,
                                        const std::vector<bool>& transpose_inputs) const {
    return engine_input(inp, details, index, transpose_inputs,
                        _input_output ? _input_output->transpose_input : std::vector<bool>{},
                        _network ? _network->get_graph().get() : nullptr, _logger);
}

namespace {

// `model` run by `eng` on `inputs` with `tensors` as its outputs (a copy of the model in a folder
// of its own, removed afterwards). RuntimeError from the engine passes unchanged.
std::vector<NdArray> run_with_subgraph_outputs(const TfliteModel& model, const std::vector<std::int32_t>& tensors,
                                               const std::vector<NdArray>& inputs, TfliteEngine eng,
                                               const RunnerConfig& cfg, TfliteRunnerSession* session) {
    const auto copy = TFLiteRunner::with_subgraph_outputs(model, tensors);
    // A folder of this call's own: a name made of the process and an address could be taken by
    // another user's file or link in the shared temporary folder, and ofstream would follow it.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane_layers_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw OSError(fmt::format("cannot make a folder for the per-layer model copy in {}: {}",
                                  std::filesystem::temp_directory_path().string(), std::strerror(errno)));
    struct RemoveDir {
        std::filesystem::path dir;
        ~RemoveDir() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } remove_dir{pattern};
    const std::filesystem::path file = remove_dir.dir / "layers.tflite";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(copy.data()), std::streamsize(copy.size()));
        if (!out) throw OSError(fmt::format("cannot write the per-layer model copy {}", file.string()));
    }
    return session && session->engine() == eng ? session->run(file, inputs) : tflite_reference_run(eng, file, inputs, cfg);
}

}  // namespace

std::vector<NdArray> tflite_layer_outputs(const TfliteModel& model, const std::vector<NdArray>& inputs,
                                          std::int64_t samples, TfliteEngine eng, const RunnerConfig& cfg, Logger& log,
                                          Report* report, TfliteRunnerSession* session) {
    // Every operator's first output, listed once; an operator without one is a missing entry.
    std::vector<std::int32_t> tensors;
    std::vector<int> slot(std::size_t(model.operator_count()), -1);
    for (int i = 0; i < model.operator_count(); ++i) {
        const auto* outs = model.op(i).outputs();
        if (!outs || outs->size() == 0 || outs->Get(0) < 0) continue;
        const std::int32_t t = outs->Get(0);
        auto it = std::find(tensors.begin(), tensors.end(), t);
        if (it == tensors.end()) it = tensors.insert(tensors.end(), t);
        slot[std::size_t(i)] = int(it - tensors.begin());
    }
    std::vector<NdArray> layers(slot.size());  // empty arrays: missing entries
    const auto store_layers = [&](const std::vector<NdArray>& got) {
        for (std::size_t i = 0; i < slot.size(); ++i)
            if (slot[i] >= 0 && std::size_t(slot[i]) < got.size()) {
                const NdArray& a = got[std::size_t(slot[i])];
                if (a.size() % std::max<std::int64_t>(samples, 1) != 0)
                    throw NotImplementedError(fmt::format("Mismatch in input batch size vs. internal batch size: operator "
                                                          "{} gives {} values for {} sample(s)",
                                                          i, a.size(), samples));
                layers[i] = a.reshape({samples, -1});
                log.debug(fmt::format("Collecting output of layer {}: tensor {}", i, tensors[std::size_t(slot[i])]));
            }
        return layers;
    };
    if (eng == TfliteEngine::EXACT)
        return store_layers(tflite_exact::exact_run(model, inputs, std::vector<int>(tensors.begin(), tensors.end())));
    std::vector<NdArray> got;
    try {
        got = run_with_subgraph_outputs(model, tensors, inputs, eng, cfg, session);
    } catch (const RuntimeError& e) {
        // The outputs stand; only the per-layer comparison goes without the reference.
        const std::string msg = std::string("TFLite reference: no per-layer data: ") + e.what();
        log.warning(msg);
        if (report) report->append_comment(msg);
        return layers;
    }
    return store_layers(got);
}

std::vector<NdArray> TFLiteRunner::per_layer(const TfliteModel& model, const std::vector<NdArray>& inputs,
                                             std::int64_t samples, TfliteEngine eng, const RunnerConfig& cfg,
                                             TfliteRunnerSession* session) {
    return tflite_layer_outputs(model, inputs, samples, eng, cfg, *_logger, _report, session);
}

std::vector<NdArray> TFLiteRunner::_ir_float_outputs(const std::string& model_file, const std::vector<NdArray>& inputs,
                                                     const json& conf, bool val_json) {
    InputOutput& store = *_input_output;
    std::vector<NdArray> outputs;
    AIGraph* ref_graph = nullptr;
    std::unique_ptr<AIIntermediateRepresentation> ref_ir;
    {
        ref_ir = import_tflite_for_float_reference(*_context, model_file);
        ref_graph = ref_ir->get_network()->get_graph().get();
        const AIGraph* graph = _network ? _network->get_graph().get() : nullptr;
        // The store holds the inputs in the generated code's layout: back to the model's.
        std::vector<NdArray> model_inputs;
        std::size_t i = 0;
        for (const auto& l : ref_graph->get_head_layers()) {
            if (!l->is_input() || i >= inputs.size()) continue;
            const ShapeList& outs = l->get_shapes(Direction::OUTPUT, Implementation::DL);
            NdShape s;
            if (!outs.empty() && outs[0]) s.assign(outs[0]->get_values().begin(), outs[0]->get_values().end());
            model_inputs.push_back(to_engine_layout(inputs[i], s, flag_at(store.transpose_input, i),
                                                    flag_at(tflite_transpose_flags(graph).inputs, i), l->get_name(),
                                                    _logger));
            ++i;
        }
        if (i < inputs.size()) model_inputs.insert(model_inputs.end(), inputs.begin() + std::ptrdiff_t(i), inputs.end());
        outputs = ir_float_run(*ref_graph, model_inputs);
        const std::vector<bool> model_flags = original_transpose_flags(graph).outputs;
        const auto& ref_outs = ref_graph->get_output_layers();
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            const std::optional<AIShape> code = code_output_shape(conf, val_json, graph, k);
            NdShape engine_shape;
            if (k < ref_outs.size() && ref_outs[k].first) {
                const ShapeList& s = ref_outs[k].first->get_shapes(Direction::OUTPUT, Implementation::DL);
                const auto port = std::size_t(std::max(ref_outs[k].second, 0));
                if (port < s.size() && s[port]) engine_shape.assign(s[port]->get_values().begin(), s[port]->get_values().end());
            }
            outputs[k] = restore_output_layout(outputs[k], engine_shape, code ? &*code : nullptr,
                                               flag_at(store.transpose_output, k), flag_at(model_flags, k),
                                               std::to_string(k), _logger);
        }
    }
    return outputs;
}

AIPassOutcome TFLiteRunner::_ir_float_reference(const std::string& model_file, const std::vector<NdArray>& inputs,
                                                const json& conf, bool val_json) {
    InputOutput& store = *_input_output;
    std::vector<NdArray> outputs;
    try {
        outputs = _ir_float_outputs(model_file, inputs, conf, val_json);
    } catch (const FloatRunDeclined& e) {
        const std::string msg = std::string(e.what()) + "; no reference outputs";
        _logger->warning(msg);
        _report->append_comment(msg);
        return AIPassOutcome::UNCHANGED;
    }
    const std::string msg = fmt::format("{}: the imported graph run in float32 (before any rewrite) stands in for the "
                                        "TFLite reference",
                                        kIrFloatReferenceLabel);
    _logger->info(msg);
    _report->append_comment(msg);
    store.set_data(IOType::OUTPUT, RunPlatform::X86_PYTHON, std::move(outputs));
    store.float_reference_label = kIrFloatReferenceLabel;
    return AIPassOutcome::SUCCESS;
}

TfliteEngine TFLiteRunner::engine(const Context& c) {
    const OptionValue v = c.get_option("validate.reference", json());
    if (v.is_null()) return TfliteEngine::EXACT;
    if (!v.is_string())
        throw ValParamError(fmt::format("validate.reference: {} is no TFLite reference engine; accepted values: exact, "
                                        "tflite, armnn",
                                        v.dump()));
    return tflite_engine_from_name(v.get<std::string>());
}

RunnerModelInfo TFLiteRunner::exact_model_info(const TfliteModel& model) {
    RunnerModelInfo info;
    info.runtime = tflite_exact::kExactEngineLabel;
    const auto describe = [&](const flatbuffers::Vector<std::int32_t>* list, std::vector<RunnerTensorInfo>& into) {
        if (!list) return;
        for (const std::int32_t index : *list) {
            const tflite::Tensor& t = model.tensor(index);
            RunnerTensorInfo r;
            r.name = model.tensor_name(t);
            r.index = index;
            if (t.shape())
                for (const std::int32_t d : *t.shape()) r.shape.push_back(d);
            switch (t.type()) {
                case tflite::TensorType::FLOAT32: r.dtype = DType::Float32; break;
                case tflite::TensorType::INT8: r.dtype = DType::Int8; break;
                case tflite::TensorType::UINT8: r.dtype = DType::UInt8; break;
                case tflite::TensorType::INT16: r.dtype = DType::Int16; break;
                case tflite::TensorType::INT32: r.dtype = DType::Int32; break;
                case tflite::TensorType::INT64: r.dtype = DType::Int64; break;
                case tflite::TensorType::BOOL: r.dtype = DType::Bool; break;
                default: break;
            }
            r.dtype_name = r.dtype ? std::string(dtype_name(*r.dtype)) : std::string(tflite::EnumNameTensorType(t.type()));
            if (const auto* q = t.quantization()) {
                if (q->scale())
                    for (const float v : *q->scale()) r.scales.push_back(v);
                if (q->zero_point())
                    for (const std::int64_t z : *q->zero_point()) r.zero_points.push_back(z);
                r.quantized_dimension = q->quantized_dimension();
                if (r.scales.size() == 1) r.scale = r.scales[0];
                if (r.zero_points.size() == 1) r.zero_point = r.zero_points[0];
            }
            into.push_back(std::move(r));
        }
    };
    describe(model.subgraph().inputs(), info.inputs);
    describe(model.subgraph().outputs(), info.outputs);
    return info;
}

AIPassOutcome TFLiteRunner::_no_engine_run(const std::string& why, const std::string& model_file,
                                           const std::vector<NdArray>& inputs, const json& conf, bool val_json) {
    // The user's reference outputs need no engine: they stay the run's reference.
    if (_input_output->has_data(IOType::OUTPUT, RunPlatform::USER_FILE)) {
        const std::string msg = why + "; the reference outputs given (--valoutput) stand alone";
        _logger->warning(msg);
        _report->append_comment(msg);
        return AIPassOutcome::UNCHANGED;
    }
    // The float run says that it stands in.
    _logger->warning(why);
    _report->append_comment(why);
    return _ir_float_reference(model_file, inputs, conf, val_json);
}

namespace {

// One run of the TFLite reference `eng` (`session` its runner process; none for the exact engine)
// on the store's `inputs`: what the engine was given, its outputs in the generated code's layout
// (one row a sample) and their sample count; `failure` says why an engine that read the model
// could not run it (the outputs then empty). `note` takes the run's warnings (none: quiet).
// `store`'s transpose flags grow in a run from a JSON description (a second run passes a copy).
struct TfliteReferenceRun {
    std::vector<NdArray> engine_inputs;
    std::vector<NdArray> outputs;
    std::int64_t samples = 1;
    std::string failure;
};

TfliteReferenceRun engine_reference_run(const Context& c, const AIGraph* graph, InputOutput& store, const json& conf,
                                        Report* report, Logger* note, const TfliteModel& model, TfliteEngine eng,
                                        TfliteRunnerSession* session, const RunnerModelInfo& info,
                                        const std::filesystem::path& model_name, std::vector<NdArray> inputs) {
    TfliteReferenceRun run;
    const bool val_json = option_truthy(c.get_option("validate.val_from_json", json()));
    // The model inputs the network does not take get their values here; the network's keep the
    // model's order around them.
    const std::vector<std::optional<NdArray>> fills = unread_shape_inputs(model);
    const auto n_fills = static_cast<std::size_t>(
        std::count_if(fills.begin(), fills.end(), [](const std::optional<NdArray>& f) { return f.has_value(); }));
    if (n_fills > 0 && fills.size() == info.inputs.size() && inputs.size() + n_fills == info.inputs.size()) {
        std::vector<NdArray> full;
        std::size_t next = 0;
        for (const auto& f : fills) {
            if (f) {
                const std::int64_t samples = inputs.empty() || inputs[0].ndim() == 0 ? 1 : inputs[0].dim(0);
                // One shape row per sample, as every input carries the sample axis first.
                std::vector<std::int32_t> rows;
                for (std::int64_t r = 0; r < samples; ++r)
                    for (std::int64_t k = 0; k < 4; ++k) rows.push_back(static_cast<std::int32_t>(f->get_int(k)));
                full.push_back(NdArray::from_bytes(DType::Int32, {samples, 4}, rows.data(), rows.size() * 4));
            } else {
                full.push_back(inputs[next++]);
            }
        }
        inputs = std::move(full);
    } else {
        if (inputs.size() != info.inputs.size())
            throw ValParamError(fmt::format("{} validation input(s) for the {} input(s) of {}", inputs.size(),
                                            info.inputs.size(), model_name.string()));
        if (inputs.size() > 1)
            inputs = order_inputs_by_name(std::move(inputs), info.inputs, c_input_names(conf, val_json, report));
    }
    const OriginalTransposeFlags original = tflite_transpose_flags(graph);
    // JSON mode: the layouts of the description's shapes; on the host the graph's flags, which
    // the generated code followed, win where they differ.
    const bool host = ascii_upper(option_text_or_empty(c.get_option("validate.mode", json()))) == "HOST";
    const std::vector<bool> transpose_inputs =
        val_json ? json_mode_transpose_flags(conf, true, host, graph ? &original.inputs : nullptr, store.transpose_input)
                 : original.inputs;
    for (std::size_t i = 0; i < inputs.size(); ++i)
        inputs[i] = engine_input(inputs[i], info.inputs[i], i, transpose_inputs, store.transpose_input, graph, note);

    run.engine_inputs = inputs;
    std::vector<NdArray>& outputs = run.outputs;
    try {
        outputs = eng == TfliteEngine::EXACT ? tflite_exact::exact_run(model, inputs)
                                             : session->run(model_name, inputs, info);
    } catch (const RuntimeError& e) {
        run.failure = e.what();
        return run;
    }
    const std::vector<bool> transpose_outputs =
        val_json ? json_mode_transpose_flags(conf, false, host, graph ? &original.outputs : nullptr, store.transpose_output)
                 : original.outputs;
    run.samples = outputs.empty() || outputs[0].ndim() == 0 ? 1 : outputs[0].dim(0);
    const std::string asked_out = option_text_or_empty(c.get_option("generate.outputs_ch_position", json()));
    const bool asked_output_position = !asked_out.empty() && !val_json;
    // Back to the generated model's layout, one row per sample.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::optional<AIShape> code = code_output_shape(conf, val_json, graph, i);
        const NdShape engine_shape = i < info.outputs.size() ? info.outputs[i].shape : outputs[i].shape();
        const std::string name = i < info.outputs.size() ? info.outputs[i].name : std::to_string(i);
        NdArray restored = restore_output_layout(outputs[i], engine_shape, code ? &*code : nullptr,
                                                 flag_at(store.transpose_output, i), flag_at(transpose_outputs, i),
                                                 name, note);
        // An asked channel position fixes the output's layout by the model alone: the comparison
        // takes that layout, not the generated graph's (which a wrong layout transpose also sets).
        if (asked_output_position) {
            const std::optional<NdArray> own = asked_position_reference(
                outputs[i], engine_shape, asked_out == "chfirst", flag_at(transpose_outputs, i));
            if (own && own->size() == restored.size()) {
                NdArray fitted = own->reshape(restored.shape());
                if (note && fitted.to_doubles() != restored.to_doubles())
                    note->warning(fmt::format("output {}: the generated model's layout differs from the one the "
                                                 "asked channel position gives the model's output; compared in the "
                                                 "asked one",
                                                 name));
                restored = std::move(fitted);
            }
        }
        outputs[i] = std::move(restored);
    }
    return run;
}

}  // namespace

AIPassOutcome TFLiteRunner::_exec() {
    const Context& c = *_context;
    if (_input_output == nullptr) throw AssertionError("the run has no validation data store");
    InputOutput& store = *_input_output;
    if (c.input_files.empty()) throw ValParamError("no model file to run the TFLite reference on");
    const std::filesystem::path model_name = c.input_files.front();
    const json& conf = _solution->get_c_config();
    const bool val_json = option_truthy(c.get_option("validate.val_from_json", json()));
    std::vector<NdArray> inputs = store.get_data(IOType::INPUT, RunPlatform::X86_PYTHON);
    Logger& log = *_logger;
    log.info("\nRunning the TFlite model...");

    const OptionValue details = c.get_option("validate.details", json());
    const bool validate_full = details.is_string() && ascii_upper(details.get<std::string>()) == "PER_LAYER_WITH_DATA";

    TfliteEngine eng = engine(c);
    const TfliteModelPtr model = TfliteModel::load(model_name.string());
    if (eng == TfliteEngine::EXACT) {
        // A model the exact engine cannot run goes to TFLite's interpreter, and the run says so.
        if (const std::string why = tflite_exact::exact_engine_lacks(*model); !why.empty()) {
            // A float model is no fault of the exact engine (it computes integer kernels): said, not warned.
            if (!tflite_exact::has_integer_activations(*model)) {
                log.info("TFLite reference: a float model, run by TFLite's interpreter (validate.reference=tflite)");
            } else {
                const std::string msg = fmt::format("TFLite reference: the exact engine cannot run the model ({}); "
                                                    "TFLite's interpreter (validate.reference=tflite) stands in",
                                                    why);
                log.warning(msg);
                _report->append_comment(msg);
            }
            eng = TfliteEngine::TFLITE;
        }
    }
    if (eng == TfliteEngine::ARMNN) {
        // The interpreter, not the float run, stands in: it is the reference the user would get
        // without the option.
        if (const std::string why = armnn_detection_mismatch(*model); !why.empty()) {
            const std::string msg = fmt::format("TFLite reference: Arm NN (validate.reference=armnn) is no reference for "
                                                "this model: {}; TFLite's interpreter (validate.reference=tflite) "
                                                "stands in",
                                                why);
            log.warning(msg);
            _report->append_comment(msg);
            eng = TfliteEngine::TFLITE;
        }
    }
    if (eng == TfliteEngine::ARMNN) {
        if (const std::string why = declined_reason(*model); !why.empty())
            return _no_engine_run("TFLite reference run declined: " + why, model_name.string(), inputs, conf, val_json);
    }
    RunnerConfig cfg = runner_config;
    cfg.logger = _logger;
    // One runner process for the info, the run and the per-layer run (the interpreter's start is
    // most of their cost).
    std::optional<TfliteRunnerSession> session;
    if (eng != TfliteEngine::EXACT) {
        session.emplace(eng, cfg);
        // The interpreter's answers kept with the build objects, as ONNX Runtime's.
        if (const std::optional<ObjectCache> cache = ObjectCache::from_option(c.get_option("generate.sizing_cache", json(true))))
            session->keep_answers_in(cache->answer_store());
    }
    RunnerModelInfo info;
    try {
        info = eng == TfliteEngine::EXACT ? exact_model_info(*model) : session->info(model_name);
    } catch (const ReferenceUnreadableModelError& e) {
        return _no_engine_run(std::string("TFLite reference run declined: the reference engine cannot read the model (") +
                                  e.what() + ")",
                              model_name.string(), inputs, conf, val_json);
    } catch (const RuntimeError& e) {
        // A runner that crashes or times out on the model: no reference from it, as below.
        return _no_engine_run(std::string("TFLite reference run failed: ") + e.what(), model_name.string(), inputs, conf,
                              val_json);
    }
    const std::string used = fmt::format("TFLite reference: {} (validate.reference={})", info.runtime,
                                         tflite_engine_name(eng));
    log.info(used);
    const std::vector<NdArray> store_inputs = inputs;
    const AIGraph* graph = _network ? _network->get_graph().get() : nullptr;
    TfliteReferenceRun run = engine_reference_run(c, graph, store, conf, _report, _logger, *model, eng,
                                                  session ? &*session : nullptr, info, model_name, inputs);
    // The engine read the model but cannot run it (a hybrid model, a conversion it lacks): not a
    // fault of the model or of the generated code.
    if (!run.failure.empty())
        return _no_engine_run("TFLite reference run failed: " + run.failure, model_name.string(), store_inputs, conf,
                              val_json);
    inputs = std::move(run.engine_inputs);
    std::vector<NdArray>& outputs = run.outputs;
    const std::int64_t samples = run.samples;
    clear_unwritten_detection_slots(*model, outputs);
    if (eng == TfliteEngine::TFLITE) {
        // The interpreter's own score inputs of each detection operator: a model input as given
        // it, else read from a copy of the model that lists the tensor as an output.
        std::vector<NdArray> det_scores;
        for (const DetectionOperator& d : detection_operators(*model)) {
            const auto* ins = model->op(d.index).inputs();
            const auto* model_inputs = model->subgraph().inputs();
            if (!ins || ins->size() < 2 || ins->Get(1) < 0 || !model_inputs) {
                det_scores.emplace_back();
                continue;
            }
            const std::int32_t t = ins->Get(1);
            NdArray v;
            const auto it = std::find(model_inputs->begin(), model_inputs->end(), t);
            try {
                if (it != model_inputs->end() && std::size_t(it - model_inputs->begin()) < inputs.size())
                    v = inputs[std::size_t(it - model_inputs->begin())];
                else if (const auto got = run_with_subgraph_outputs(*model, {t}, inputs, eng, cfg, &*session); !got.empty())
                    v = got[0];
            } catch (const RuntimeError& e) {
                log.warning(fmt::format("TFLite reference: the score input of operator {} (TFLite_Detection_PostProcess) "
                                        "could not be read ({}): equal scores there are not looked for",
                                        d.index, e.what()));
            }
            const tflite::Tensor& tensor = model->tensor(t);
            const auto* q = tensor.quantization();
            const auto* shape = tensor.shape();
            if (v.size() == 0 || !shape || shape->size() < 2) {
                det_scores.emplace_back();
                continue;
            }
            const std::int64_t anchors = shape->Get(shape->size() - 2), columns = shape->Get(shape->size() - 1);
            NdArray real = v.astype(DType::Float64);
            if (v.dtype() != DType::Float32 && q && q->scale() && q->scale()->size() == 1) {
                const double scale = q->scale()->Get(0);
                const double zero = q->zero_point() && q->zero_point()->size() == 1 ? double(q->zero_point()->Get(0)) : 0.0;
                for (double& x : real.view<double>()) x = (x - zero) * scale;
            }
            det_scores.push_back(anchors > 0 && columns > 0 && real.size() % (anchors * columns) == 0
                                     ? real.reshape({-1, anchors, columns})
                                     : NdArray());
        }
        if (!det_scores.empty()) {
            const DetectionTieSettlement settled = settle_detection_ties(
                *model, det_scores, outputs, [&] { return _ir_float_outputs(model_name.string(), store_inputs, conf, val_json); });
            if (!settled.message.empty()) {
                if (settled.warning)
                    log.warning(settled.message);
                else
                    log.info(settled.message);
                _report->append_comment(settled.message);
            }
        }
    }
    store.set_data(IOType::OUTPUT, RunPlatform::X86_TFLITE, std::move(outputs));
    // A float model's reference can run again on other inputs (the conditioning probe of a failed
    // check); a quantised model's codes a float32 step does not tell, and a detection's choices
    // among equal scores are no float function of its inputs.
    store.rerun_reference = nullptr;
    if (!tflite_exact::has_integer_activations(*model) && detection_operators(*model).empty()) {
        store.rerun_reference = [context = _context, network = _network, conf = conf, report = _report, eng,
                                 base = runner_config, model_name](const InputOutput& held,
                                                                   const std::vector<NdArray>& again, Logger* logger) {
            const TfliteModelPtr again_model = TfliteModel::load(model_name.string());
            RunnerConfig cfg = base;
            cfg.logger = logger;
            std::optional<TfliteRunnerSession> again_session;
            if (eng != TfliteEngine::EXACT) again_session.emplace(eng, cfg);
            const RunnerModelInfo again_info =
                eng == TfliteEngine::EXACT ? exact_model_info(*again_model) : again_session->info(model_name);
            InputOutput scratch = held;
            TfliteReferenceRun r = engine_reference_run(
                *context, network ? network->get_graph().get() : nullptr, scratch, conf, report, nullptr, *again_model,
                eng, again_session ? &*again_session : nullptr, again_info, model_name, again);
            if (!r.failure.empty()) throw RuntimeError("TFLite reference run failed: " + r.failure);
            return std::move(r.outputs);
        };
        store.rerun_reference_name = "TFLite reference";
    }
    // The report names the engine only once its outputs are the reference.
    _report->append_comment(used);
    if (validate_full)
        store.set_data(IOType::INTERNAL, RunPlatform::X86_TFLITE,
                       per_layer(*model, inputs, samples, eng, cfg, session ? &*session : nullptr));
    log.debug("Completed run");
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
