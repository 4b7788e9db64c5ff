// Builds, from a TFLite int8 model, the network description that the rendering passes and the
// layer classes give the C writers (the c_conf layout of the rendering side): tensor, array and
// quantisation records, one activation pool and one weight pool, layer records with their tensor
// chains and kernel tags, and the I/O records. Test support only: it stands in for the passes
// and layer classes that fill c_conf, so the writers can be run on real models.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "unit/support/grouped_weights.hpp"
#include "unit/support/tflite_min_reader.hpp"

namespace cconf_fixture {

using json = nlohmann::ordered_json;

// Leading padding of TFLite's SAME mode on one axis: half of what the filter needs beyond the
// input, rounded down. Input 5, filter 3, stride 1, output 5 gives (4 + 3 - 5) / 2 = 1; input 224,
// filter 3, stride 2, output 112 needs 1 in total and gives 0. The clamp covers strides wider than
// the filter, where the need can turn negative.
inline int same_pad(int in, int filter, int stride, int dilation, int out) {
    const int eff = (filter - 1) * dilation + 1;
    return std::max((out - 1) * stride + eff - in, 0) / 2;
}

// One object describes one model: the constructor lays out the empty records, build() walks the
// operators in order and op() adds tensors on first use, so offsets and record order follow the
// operator list. conf() is complete only after build() has returned an empty text, and the model
// must outlive the object, which keeps a reference to it.
class FromTflite {
public:
    FromTflite(const tflmin::Model& m, std::string name) : m_(m), data_(m) {
        conf_["net_name"] = std::move(name);
        for (const char* k : {"tensors", "arrays", "formats"}) conf_[k] = json::array();
        conf_["layers"] = json::array({json::array()});
        conf_["activations"] = {{"size", 0}, {"buffers", json::array()}};
        conf_["weights"] = {{"size", 0}, {"buffers", json::array()}};
        conf_["c_net_in"] = json::array();
        conf_["c_net_out"] = json::array();
    }

    // Empty text: every operator was described; else the reason it was not.
    std::string build() {
        // Records are appended, never reset, so a second call would describe the layers and pools
        // twice. On a refused operator the records made so far stay in conf_, without I/O or pool
        // entries.
        for (size_t i = 0; i < m_.operators.size(); ++i) {
            const std::string why = op(int(i), m_.operators[i]);
            if (!why.empty()) return why;
        }
        for (int k : m_.inputs) conf_["c_net_in"].push_back(io(k));
        for (int k : m_.outputs) conf_["c_net_out"].push_back(io(k));
        conf_["activations"]["size"] = act_size_;
        conf_["activations"]["buffers"].push_back({{"name", "pool_0"}, {"pool_id", 0}, {"pool_size", act_size_}});
        conf_["weights"]["size"] = weights_.size();
        conf_["weights"]["buffers"].push_back({{"name", "weights_0"},
                                               {"pool_id", 0},
                                               {"pool_size", weights_.size()},
                                               {"buffer_data", json::binary(weights_)}});
        return {};
    }
    json& conf() { return conf_; }
    // The weight pool's bytes.
    const std::vector<std::uint8_t>& weights() const { return weights_; }

private:
    const tflmin::Model& m_;
    // tensor() copies from here, not from the model, so that grouped dense weights reach the pool
    // in their grouped form.
    rtref::ModelData data_;  // the constants as the generated code holds them
    json conf_ = json::object();
    std::map<std::string, bool> made_;
    std::int64_t act_size_ = 0;
    std::vector<std::uint8_t> weights_;
    // Numbers the dense input views v0, v1 and so on, so two layers reading the same tensor get
    // separate view records.
    int views_ = 0;

    // Rounds up to a multiple of 8: 13 becomes 16, 16 stays 16.
    static size_t align8(size_t v) { return (v + 7) & ~size_t(7); }

    // A tensor record (and its array) named `name` over model tensor k, with the shape `dims`
    // along `axes`.
    std::string tensor(int k, bool int32 = false, std::vector<std::int64_t> dims = {},
                       std::vector<std::string> axes = {}, std::string name = {}) {
        if (name.empty()) name = "t" + std::to_string(k);
        // The first description of a name wins: later calls get the reference back, and their
        // shape, axes and width are ignored. This keeps one array and one offset per tensor
        // however many operators use it.
        if (made_.count(name)) return "&" + name;
        const auto& t = m_.tensors.at(k);
        if (dims.empty()) {
            std::vector<std::int64_t> s(t.shape.begin(), t.shape.end());
            while (s.size() < 4) s.insert(s.begin(), 1);
            dims = s;
            axes = {"BATCH", "H", "W", "CH"};
        }
        std::int64_t count = 1;
        for (auto d : dims) count *= d;
        const std::string aname = name + "_array";
        json array = {{"name", aname},
                      {"c_id", conf_["arrays"].size()},
                      {"fmt", {{"this_type", "FORMAT"}, {"format_type", "SIGNED"}, {"bit_size", int32 ? 32 : 8}}},
                      {"fmt_data", int32 ? "LISIDUL_FORMAT_S32" : "LISIDUL_FORMAT_S8"},
                      {"c_flags", ""},
                      {"size", count}};
        const auto& raw = data_.of(k);
        const bool constant = !raw.empty() && name.rfind("v", 0) != 0;
        // A reshaped view shares its model tensor's array place.
        const std::string base = "t" + std::to_string(k) + "_array";
        if (name != "t" + std::to_string(k)) {
            // The base array has to be recorded before the search below, or the view would get no
            // offset, pool or type. The call passes no name, so it takes the base name and does
            // not enter this branch again.
            tensor(k, int32);
            for (const auto& a : conf_["arrays"])
                if (a["name"] == base) {
                    array["offset"] = a["offset"];
                    array["pool_id"] = a["pool_id"];
                    array["tensor_type"] = a["tensor_type"];
                }
        } else if (constant) {
            // The gap up to the aligned offset is zero-filled: with 13 bytes stored, the next
            // constant starts at 16. The offset is thus an index into weights_.
            const size_t off = align8(weights_.size());
            weights_.resize(off, 0);
            weights_.insert(weights_.end(), raw.begin(), raw.end());
            array["offset"] = off;
            array["pool_id"] = 0;
            array["tensor_type"] = "WEIGHTS";
        } else {
            // Each non-constant tensor keeps a place of its own; nothing is reused once its last
            // reader is done. After a 10-byte tensor, an int8 one of 6 elements starts at 16 and
            // the pool size becomes 22.
            const size_t off = align8(size_t(act_size_));
            act_size_ = std::int64_t(off) + count * (int32 ? 4 : 1);
            array["offset"] = off;
            array["pool_id"] = 0;
            array["tensor_type"] = "ACTIVATIONS";
        }
        // false stands for no quantisation record; the is_object() tests below turn it into flags
        // 0x0 and a NULL reference. Int32 tensors, the biases here, always stay that way.
        array["intq"] = false;
        if (!t.scale.empty() && !int32) {
            json q = {{"name", aname + "_intq"}, {"scale", json::array()}, {"zero", json::array()}, {"bit_size", 8},
                      {"signed", true}, {"c_format", "LISIDUL_FORMAT_S8"}};
            // As many scales as the model gives, so per-channel weights list one per channel, but
            // a single zero point: the first, or 0 if the model has none.
            for (float s : t.scale) q["scale"].push_back(double(s));
            q["zero"].push_back(t.zero_point.empty() ? 0 : t.zero_point[0]);
            array["intq"] = q;
            conf_["formats"].push_back(q);
        }
        conf_["arrays"].push_back(array);
        conf_["tensors"].push_back({{"name", name},
                                    {"shape", {{"shape", dims}, {"axes", axes}}},
                                    {"tensor_type", array["tensor_type"]},
                                    {"id", conf_["tensors"].size()},
                                    {"flags", array["intq"].is_object() ? "0x1" : "0x0"},
                                    {"intq", array["intq"].is_object() ? "&" + aname + "_intq" : "NULL"},
                                    {"arrays", json::array({{{"array", "&" + aname}}})}});
        made_[name] = true;
        return "&" + name;
    }

    json io(int k) {
        return {{"ptr", "&t" + std::to_string(k)}, {"name", "t" + std::to_string(k)}};
    }

    // Turns the fused activation code into the .nl_func parameter. The bounded forms also append a
    // float array (6 for code 3, -1 and 1 in the last branch) that .nl_params refers to by name,
    // so the caller has to pass `arrays` on to layer(). The prefix `l` keeps the names of two
    // layers apart.
    std::string act(int code, std::vector<json>& arrays, const std::string& l) {
        if (code == 0) return ".nl_func = NULL";
        if (code == 1) return ".nl_func = AI_HANDLE_PTR(nl_func_relu_array_integer)";
        if (code == 3) {
            arrays.push_back({{"name", l + "_relu6"}, {"format", "LISIDUL_FORMAT_FLOAT"}, {"c_type", "ai_float"}, {"values", {6.0}}});
            return ".nl_func = AI_HANDLE_PTR(nl_func_relu_array_integer), .nl_params = &" + l + "_relu6";
        }
        arrays.push_back({{"name", l + "_clip"}, {"format", "LISIDUL_FORMAT_FLOAT"}, {"c_type", "ai_float"}, {"values", {-1.0, 1.0}}});
        return ".nl_func = AI_HANDLE_PTR(nl_func_clip_array_integer), .nl_params = &" + l + "_clip";
    }

    // Appends the record of operator i. `in`, `out` and `w` hold references as tensor() returns
    // them, or the text NULL for a missing bias. The name and the layer id both come from i, so
    // the id equals the operator's index in the model.
    void layer(int i, const std::string& postfix, const std::string& type, const std::string& forward,
               std::vector<std::string> in, std::vector<std::string> out, std::vector<std::string> w,
               std::vector<std::string> params, std::vector<json> arrays = {}) {
        const std::string l = "L" + std::to_string(i);
        json chain = {{"name", l + "_chain"}, {"input", in}, {"output", out}, {"weights", w}, {"scratch", {"NULL"}}};
        conf_["layers"][0].push_back({{"name", l},
                                      {"tensor_chain", chain},
                                      {"layer_name", l + "_layer"},
                                      {"c_code_emit", true},
                                      {"is_wrapped", false},
                                      {"arrays", arrays},
                                      {"tags",
                                       {{"c_layer_type", type},
                                        {"c_layer_id", i},
                                        {"c_layer_forward", forward},
                                        {"c_layer_postfix", postfix},
                                        {"c_param_strings", params},
                                        {"c_layer_flags", "0x0"},
                                        {"c_layer_klass", "NULL"}}}});
    }

    // Last four dimensions, with ones in front of shorter shapes, so callers can index fixed
    // places: dense weights {10, 32} become {1, 1, 10, 32}, with the inputs at [3] and the outputs
    // at [2].
    static std::vector<int> dims4(const std::vector<int32_t>& s) {
        std::vector<int> v(s.size() < 4 ? 4 - s.size() : 0, 1);
        v.insert(v.end(), s.begin(), s.end());
        return {v[v.size() - 4], v[v.size() - 3], v[v.size() - 2], v[v.size() - 1]};
    }

    // Describes operator i and returns an empty text, or the reason for refusing it, which ends
    // build(). The output tensor is described before the inputs, so the first operator's computed
    // output gets offset 0 and an activation input lies behind it.
    std::string op(int i, const tflmin::Operator& op) {
        using namespace tflmin;
        const Table& o = op.options;
        if (op.outputs.size() != 1) return "several outputs";
        const std::string out = tensor(op.outputs[0]);
        const auto od = dims4(m_.tensors[op.outputs[0]].shape);
        const std::string l = "L" + std::to_string(i);
        switch (op.builtin) {
            case CONV_2D:
            case DEPTHWISE_CONV_2D: {
                const bool dw = op.builtin == DEPTHWISE_CONV_2D;
                const auto id = dims4(m_.tensors[op.inputs[0]].shape), wd = dims4(m_.tensors[op.inputs[1]].shape);
                const std::string in = tensor(op.inputs[0]);
                // TFLite keeps convolution filters as (output, height, width, input), hence the
                // axis names given here; a depthwise filter is (1, height, width, channels) and
                // fits the default ones.
                const std::string w = dw ? tensor(op.inputs[1])
                                         : tensor(op.inputs[1], false, {wd[0], wd[1], wd[2], wd[3]}, {"CH", "H", "W", "CH_IN"});
                // The bias is optional: TFLite leaves the input out or gives index -1.
                const std::string b = op.inputs.size() > 2 && op.inputs[2] >= 0
                                          ? tensor(op.inputs[2], true, {std::int64_t(m_.tensors[op.inputs[2]].shape[0])}, {"CH"})
                                          : "NULL";
                const int padding = o.scalar<int8_t>(0, 0), sw = o.scalar<int32_t>(1, 1), sh = o.scalar<int32_t>(2, 1);
                // Depthwise options hold a depth multiplier at position 3, which moves the
                // activation and both dilations one place on.
                const int a = o.scalar<int8_t>(dw ? 4 : 3, 0);
                const int dlw = o.scalar<int32_t>(dw ? 5 : 4, 1), dlh = o.scalar<int32_t>(dw ? 6 : 5, 1);
                const int ph = padding == 0 ? same_pad(id[1], wd[1], sh, dlh, od[1]) : 0;
                const int pw = padding == 0 ? same_pad(id[2], wd[2], sw, dlw, od[2]) : 0;
                std::vector<json> arrays;
                const std::string nl = act(a, arrays, l);
                // Strides and dilations are written width first, paddings height first. For a
                // plain convolution the groups follow from the channel counts: 16 input channels
                // on filters 4 deep give 4.
                layer(i, "conv2d", "conv2d_type", dw ? "forward_dw_dm_sssa8_ch" : "forward_conv2d_sssa8_ch", {in}, {out},
                      {w, b},
                      {".groups = " + std::to_string(dw ? 1 : id[3] / wd[3]), nl,
                       ".filter_stride = AI_SHAPE_2D_INIT(" + std::to_string(sw) + ", " + std::to_string(sh) + ")",
                       ".dilation = AI_SHAPE_2D_INIT(" + std::to_string(dlw) + ", " + std::to_string(dlh) + ")",
                       ".filter_pad = AI_SHAPE_INIT(4, " + std::to_string(ph) + ", " + std::to_string(pw) + ", " +
                           std::to_string(ph) + ", " + std::to_string(pw) + ")",
                       ".in_ch_format = AI_LAYER_FORMAT_CHANNEL_LAST_VALID",
                       ".out_ch_format = AI_LAYER_FORMAT_CHANNEL_LAST_VALID"},
                      arrays);
                return {};
            }
            case FULLY_CONNECTED: {
                const auto id = dims4(m_.tensors[op.inputs[0]].shape), wd = dims4(m_.tensors[op.inputs[1]].shape);
                // All input elements are spread over rows of n_in: a {2, 4, 4, 2} input has 64
                // elements and, with weights of 32 inputs, gives a view of 2 rows.
                const int total = id[0] * id[1] * id[2] * id[3];
                // Has to run before the weights are described below: tensor() copies the bytes
                // into the pool on first use, and a later grouping would not reach it.
                data_.group_dense_weights(op.inputs[1], std::size_t(wd[3]));
                // The input seen as (rows, 1, 1, n_in): a second tensor over the same array.
                const std::string view = tensor(op.inputs[0], false, {total / wd[3], 1, 1, wd[3]},
                                                {"BATCH", "H", "W", "CH"}, "v" + std::to_string(views_++));
                const std::string w = tensor(op.inputs[1], false, {wd[2], wd[3]}, {"CH", "CH_IN"});
                const std::string b = op.inputs.size() > 2 && op.inputs[2] >= 0
                                          ? tensor(op.inputs[2], true, {std::int64_t(m_.tensors[op.inputs[2]].shape[0])}, {"CH"})
                                          : "NULL";
                std::vector<json> arrays;
                const std::string nl = act(o.scalar<int8_t>(0, 0), arrays, l);
                layer(i, "dense", "dense_type",
                      m_.tensors[op.inputs[1]].scale.size() > 1 ? "forward_dense_integer_SSSA_ch" : "forward_dense_integer_SSSA",
                      {view}, {out}, {w, b}, {nl}, arrays);
                return {};
            }
            case SOFTMAX: {
                const std::string in = tensor(op.inputs[0]);
                std::vector<json> arrays = {{{"name", l + "_beta"}, {"format", "LISIDUL_FORMAT_FLOAT"}, {"c_type", "ai_float"},
                                             {"values", {double(o.scalar<float>(0, 1.0f))}}}};
                layer(i, "sm", "sm_type", "forward_sm_integer", {in}, {out}, {},
                      {".nl_params = &" + l + "_beta", ".axis = AI_AXIS_CHANNEL"}, arrays);
                return {};
            }
            case MAX_POOL_2D:
            case AVERAGE_POOL_2D: {
                // The pool record written below has no .nl_func parameter, so a fused activation
                // would be lost without notice; it is refused instead.
                if (o.scalar<int8_t>(5, 0) != 0) return "fused activation on a pool";
                const std::string in = tensor(op.inputs[0]);
                const auto id = dims4(m_.tensors[op.inputs[0]].shape);
                const int padding = o.scalar<int8_t>(0, 0), sw = o.scalar<int32_t>(1, 1), sh = o.scalar<int32_t>(2, 1);
                const int fw = o.scalar<int32_t>(3, 1), fh = o.scalar<int32_t>(4, 1);
                const int ph = padding == 0 ? same_pad(id[1], fh, sh, 1, od[1]) : 0;
                const int pw = padding == 0 ? same_pad(id[2], fw, sw, 1, od[2]) : 0;
                layer(i, "pool", "pool_type", op.builtin == MAX_POOL_2D ? "forward_mp_integer_INT8" : "forward_ap_integer_INT8",
                      {in}, {out}, {},
                      {".pool_size = AI_SHAPE_2D_INIT(" + std::to_string(fw) + ", " + std::to_string(fh) + ")",
                       ".pool_stride = AI_SHAPE_2D_INIT(" + std::to_string(sw) + ", " + std::to_string(sh) + ")",
                       ".pool_pad = AI_SHAPE_INIT(4, " + std::to_string(ph) + ", " + std::to_string(pw) + ", " +
                           std::to_string(ph) + ", " + std::to_string(pw) + ")"});
                return {};
            }
            case ADD:
            case MUL: {
                if (!m_.data(op.inputs[0]).empty() || !m_.data(op.inputs[1]).empty()) return "constant operand";
                if (o.scalar<int8_t>(0, 0) != 0) return "fused activation on an element-wise operator";
                const bool add = op.builtin == ADD;
                // The braced list is evaluated left to right, so when both operands are new the
                // left one gets the lower offset. For x + x the second call returns the same
                // reference.
                layer(i, "eltwise", "eltwise_integer_type", "forward_eltwise_integer_INT8",
                      {tensor(op.inputs[0]), tensor(op.inputs[1])}, {out}, {},
                      {std::string(".operation = ") + (add ? "ai_sum_f32" : "ai_mul_f32"),
                       std::string(".buffer_operation = ") + (add ? "ai_sum_buffer_INT8" : "ai_mul_buffer_INT8")});
                return {};
            }
            case RESHAPE:
                // Input and output have separate array records and places, unlike the dense view,
                // which shares the place of its tensor.
                layer(i, "reshape", "reshape_type", "forward_reshape", {tensor(op.inputs[0])}, {out}, {}, {});
                return {};
            default: return "operator " + std::to_string(op.builtin);
        }
    }
};

}  // namespace cconf_fixture
