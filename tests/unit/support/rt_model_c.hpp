// Writes a TFLite int8 model as a C99 program over the run-time library: one static tensor per
// model tensor, one layer description per operator, a main that runs them in order and prints
// each network output in hex between two markers. Test support only: it stands in for the
// generated code so that whole models run on the host and on the emulated board.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "grouped_weights.hpp"
#include "tflite_min_reader.hpp"

namespace rtc {

inline std::string flt(float v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.9gf", double(v));
    std::string s = b;
    if (s.find_first_of(".eE") == std::string::npos) s.insert(s.size() - 1, ".0");
    return s;
}

struct Dims4 {
    int n = 1, h = 1, w = 1, c = 1;
};
inline Dims4 dims4(const std::vector<int32_t>& s) {
    std::vector<int32_t> v(s.size() < 4 ? 4 - s.size() : 0, 1);
    v.insert(v.end(), s.begin(), s.end());
    return {v[v.size() - 4], v[v.size() - 3], v[v.size() - 2], v[v.size() - 1]};
}

inline int same_pad(int in, int filter, int stride, int dilation, int out) {
    const int eff = (filter - 1) * dilation + 1;
    return std::max((out - 1) * stride + eff - in, 0) / 2;
}

class ModelC {
public:
    explicit ModelC(const tflmin::Model& m) : m_(m), data_(m) {}

    // Returns an empty text and sets `why` when an operator has no kernel here.
    std::string write(const std::vector<std::vector<int8_t>>& inputs, std::string& why) {
        std::ostringstream body;
        for (size_t i = 0; i < m_.operators.size(); ++i)
            if (!op(int(i), m_.operators[i], why)) return {};
        std::ostringstream out;
        out << "#include <string.h>\n#include \"corvane_rt.h\"\n"
            << "#ifdef CORVANE_RT_SEMIHOSTING\nvoid semihosting_write0(const char* text);\n"
            << "static void put(const char* s) { semihosting_write0(s); }\n#else\n#include <stdio.h>\n"
            << "static void put(const char* s) { fputs(s, stdout); }\n#endif\n"
            << "static char line[80];\n"
            << "static void hex(const ai_i8* p, ai_size n) {\n  static const char d[] = \"0123456789abcdef\";\n"
            << "  ai_size i, k = 0;\n  for (i = 0; i < n; ++i) {\n    line[k++] = d[((ai_u8)p[i]) >> 4];\n"
            << "    line[k++] = d[((ai_u8)p[i]) & 15];\n    if (k == 64 || i + 1 == n) { line[k++] = '\\n'; line[k] = 0; "
            << "put(line); k = 0; }\n  }\n}\n"
            ;
        if (uses_relu6_)
            out << "static const ai_float relu6_data[] = {6.0f};\n"
                << "static const ai_array relu6_params = {LISIDUL_FORMAT_FLOAT, 1, (ai_handle)relu6_data};\n";
        if (uses_n1to1_)
            out << "static const ai_float n1to1_data[] = {-1.0f, 1.0f};\n"
                << "static const ai_array n1to1_params = {LISIDUL_FORMAT_FLOAT, 2, (ai_handle)n1to1_data};\n";
        for (const auto& [k, text] : tensors_) out << text;
        out << decls_.str();
        // CORVANE_RT_RUNS repeats the inference, for instruction counts per inference.
        out << "#ifndef CORVANE_RT_RUNS\n#define CORVANE_RT_RUNS 1\n#endif\n";
        out << "int main(void) {\n  int run;\n";
        for (size_t i = 0; i < m_.inputs.size() && i < inputs.size(); ++i) {
            out << "  static const ai_i8 input" << i << "[] = {";
            for (size_t j = 0; j < inputs[i].size(); ++j) out << (j ? "," : "") << int(inputs[i][j]);
            out << "};\n";
        }
        out << "  for (run = 0; run < CORVANE_RT_RUNS; ++run) {\n";
        for (size_t i = 0; i < m_.inputs.size() && i < inputs.size(); ++i)
            out << "  memcpy(t" << m_.inputs[i] << ".data, input" << i << ", sizeof input" << i << ");\n";
        out << calls_.str() << "  }\n";
        out << "  put(\"BEGIN-RESULTS\\n\");\n";
        for (int o : m_.outputs) out << "  hex((const ai_i8*)t" << o << ".data, t" << o << ".byte_size);\n";
        out << "  put(\"END-RESULTS\\n\");\n  return 0;\n}\n";
        return out.str();
    }

private:
    const tflmin::Model& m_;
    rtref::ModelData data_;  // the constants as the generated code holds them
    std::map<int, std::string> tensors_;
    std::ostringstream decls_, calls_;
    int views_ = 0;
    bool uses_relu6_ = false, uses_n1to1_ = false;

    std::string tensor(int k, bool int32 = false) {
        const std::string name = "t" + std::to_string(k);
        if (tensors_.count(k)) return name;
        const auto& t = m_.tensors.at(k);
        const Dims4 d = dims4(t.shape);
        const size_t count = size_t(d.n) * d.h * d.w * d.c;
        const auto& raw = data_.of(k);
        std::ostringstream s;
        const char* ct = int32 ? "ai_i32" : "ai_i8";
        if (raw.empty()) {
            s << "static " << ct << " " << name << "_data[" << count << "];\n";
        } else {
            s << "static const " << ct << " " << name << "_data[] = {";
            for (size_t i = 0; i < count; ++i) {
                if (i) s << ",";
                if (int32) {
                    int32_t v;
                    std::memcpy(&v, raw.data() + 4 * i, 4);
                    s << v;
                } else {
                    s << int(int8_t(raw[i]));
                }
            }
            s << "};\n";
        }
        std::string intq = "{0, NULL, NULL}";
        if (!t.scale.empty() && !int32) {
            s << "static const ai_float " << name << "_scale[] = {";
            for (size_t i = 0; i < t.scale.size(); ++i) s << (i ? "," : "") << flt(t.scale[i]);
            s << "};\nstatic const ai_i8 " << name << "_zero[] = {" << (t.zero_point.empty() ? 0 : t.zero_point[0])
              << "};\n";
            intq = "{" + std::to_string(t.scale.size()) + ", " + name + "_scale, " + name + "_zero}";
        }
        s << "static ai_tensor " << name << " = {(ai_handle)" << name << "_data, "
          << (int32 ? "LISIDUL_FORMAT_S32" : "LISIDUL_FORMAT_S8") << ", 0, " << d.n << ", " << d.h << ", " << d.w
          << ", " << d.c << ", " << intq << ", " << count * (int32 ? 4 : 1) << "};\n";
        tensors_[k] = s.str();
        return name;
    }

    std::string act(int code) {
        uses_relu6_ = uses_relu6_ || code == 3;
        uses_n1to1_ = uses_n1to1_ || code == 2;
        if (code == 1) return ".nl_func = AI_HANDLE_PTR(nl_func_relu_array_integer)";
        if (code == 3) return ".nl_func = AI_HANDLE_PTR(nl_func_relu_array_integer), .nl_params = &relu6_params";
        if (code == 2) return ".nl_func = AI_HANDLE_PTR(nl_func_clip_array_integer), .nl_params = &n1to1_params";
        return ".nl_func = NULL";
    }

    void lists(const std::string& l, const std::vector<std::string>& in, const std::vector<std::string>& out,
               const std::vector<std::string>& w) {
        auto list = [&](const char* suffix, const std::vector<std::string>& v) {
            if (v.empty()) return;
            decls_ << "static ai_tensor* " << l << suffix << "[] = {";
            for (size_t i = 0; i < v.size(); ++i) decls_ << (i ? ", " : "") << (v[i] == "NULL" ? "NULL" : "&" + v[i]);
            decls_ << "};\n";
        };
        list("_in", in);
        list("_out", out);
        list("_w", w);
    }

    static std::string common(const std::string& l, int id, size_t n_in, size_t n_w) {
        std::ostringstream s;
        s << ".id = " << id << ", .in = " << l << "_in, .n_in = " << n_in << ", .out = " << l << "_out, .n_out = 1";
        if (n_w) s << ", .weights = " << l << "_w, .n_weights = " << n_w;
        return s.str();
    }

    void call(const std::string& fn, const std::string& l) {
        calls_ << "  " << fn << "((ai_layer*)&" << l << ");\n  if (" << l << ".status != AI_LAYER_STATUS_OK) { "
               << "put(\"LAYER-FAILED " << l << "\\n\"); return 1; }\n";
    }

    bool op(int i, const tflmin::Operator& op, std::string& why) {
        using namespace tflmin;
        const std::string l = "L" + std::to_string(i);
        const Table& o = op.options;
        if (op.outputs.size() != 1) return why = "several outputs", false;
        const std::string out = tensor(op.outputs[0]);
        const Dims4 od = dims4(m_.tensors[op.outputs[0]].shape);
        switch (op.builtin) {
            case CONV_2D:
            case DEPTHWISE_CONV_2D: {
                const bool dw = op.builtin == DEPTHWISE_CONV_2D;
                const Dims4 id = dims4(m_.tensors[op.inputs[0]].shape), wd = dims4(m_.tensors[op.inputs[1]].shape);
                const std::string in = tensor(op.inputs[0]), w = tensor(op.inputs[1]);
                const std::string b = op.inputs.size() > 2 && op.inputs[2] >= 0 ? tensor(op.inputs[2], true) : "NULL";
                const int padding = o.scalar<int8_t>(0, 0), sw = o.scalar<int32_t>(1, 1), sh = o.scalar<int32_t>(2, 1);
                const int a = o.scalar<int8_t>(dw ? 4 : 3, 0);
                const int dlw = o.scalar<int32_t>(dw ? 5 : 4, 1), dlh = o.scalar<int32_t>(dw ? 6 : 5, 1);
                const int ph = padding == 0 ? same_pad(id.h, wd.h, sh, dlh, od.h) : 0;
                const int pw = padding == 0 ? same_pad(id.w, wd.w, sw, dlw, od.w) : 0;
                lists(l, {in}, {out}, {w, b});
                decls_ << "static ai_layer_conv2d " << l << " = {" << common(l, i, 1, 2) << ", .groups = "
                       << (dw ? 1 : id.c / wd.c) << ", " << act(a) << ", .filter_stride = AI_SHAPE_2D_INIT(" << sw
                       << ", " << sh << "), .dilation = AI_SHAPE_2D_INIT(" << dlw << ", " << dlh
                       << "), .filter_pad = AI_SHAPE_INIT(4, " << ph << ", " << pw << ", " << ph << ", " << pw
                       << "), .in_ch_format = AI_LAYER_FORMAT_CHANNEL_LAST_VALID, .out_ch_format = "
                          "AI_LAYER_FORMAT_CHANNEL_LAST_VALID};\n";
                call(dw ? "forward_dw_dm_sssa8_ch" : "forward_conv2d_sssa8_ch", l);
                return true;
            }
            case FULLY_CONNECTED: {
                const Dims4 id = dims4(m_.tensors[op.inputs[0]].shape), wd = dims4(m_.tensors[op.inputs[1]].shape);
                data_.group_dense_weights(op.inputs[1], std::size_t(wd.c));
                const std::string in = tensor(op.inputs[0]), w = tensor(op.inputs[1]);
                const std::string b = op.inputs.size() > 2 && op.inputs[2] >= 0 ? tensor(op.inputs[2], true) : "NULL";
                const int total = id.n * id.h * id.w * id.c;
                // The input seen as (rows, 1, 1, n_in).
                const std::string view = "v" + std::to_string(views_++);
                decls_ << "static ai_tensor " << view << ";\n";
                calls_ << "  " << view << " = " << in << ";\n  " << view << ".n = " << total / wd.c << "; " << view
                       << ".h = 1; " << view << ".w = 1; " << view << ".ch = " << wd.c << ";\n";
                lists(l, {view}, {out}, {w, b});
                decls_ << "static ai_layer_dense " << l << " = {" << common(l, i, 1, 2) << ", "
                       << act(o.scalar<int8_t>(0, 0)) << "};\n";
                call(m_.tensors[op.inputs[1]].scale.size() > 1 ? "forward_dense_integer_SSSA_ch"
                                                               : "forward_dense_integer_SSSA",
                     l);
                return true;
            }
            case SOFTMAX: {
                const std::string in = tensor(op.inputs[0]);
                lists(l, {in}, {out}, {});
                decls_ << "static const ai_float " << l << "_beta[] = {" << flt(o.scalar<float>(0, 1.0f)) << "};\n"
                       << "static const ai_array " << l << "_params = {LISIDUL_FORMAT_FLOAT, 1, (ai_handle)" << l
                       << "_beta};\nstatic ai_layer_sm " << l << " = {" << common(l, i, 1, 0) << ", .nl_params = &"
                       << l << "_params, .axis = AI_AXIS_CHANNEL};\n";
                call("forward_sm_integer", l);
                return true;
            }
            case MAX_POOL_2D:
            case AVERAGE_POOL_2D: {
                if (o.scalar<int8_t>(5, 0) != 0) return why = "fused activation on a pool", false;
                const std::string in = tensor(op.inputs[0]);
                const Dims4 id = dims4(m_.tensors[op.inputs[0]].shape);
                const int padding = o.scalar<int8_t>(0, 0), sw = o.scalar<int32_t>(1, 1), sh = o.scalar<int32_t>(2, 1);
                const int fw = o.scalar<int32_t>(3, 1), fh = o.scalar<int32_t>(4, 1);
                const int ph = padding == 0 ? same_pad(id.h, fh, sh, 1, od.h) : 0;
                const int pw = padding == 0 ? same_pad(id.w, fw, sw, 1, od.w) : 0;
                lists(l, {in}, {out}, {});
                decls_ << "static ai_layer_pool " << l << " = {" << common(l, i, 1, 0) << ", .pool_size = AI_SHAPE_2D_INIT("
                       << fw << ", " << fh << "), .pool_stride = AI_SHAPE_2D_INIT(" << sw << ", " << sh
                       << "), .pool_pad = AI_SHAPE_INIT(4, " << ph << ", " << pw << ", " << ph << ", " << pw << ")};\n";
                call(op.builtin == MAX_POOL_2D ? "forward_mp_integer_INT8" : "forward_ap_integer_INT8", l);
                return true;
            }
            case ADD:
            case MUL: {
                if (!m_.data(op.inputs[0]).empty() || !m_.data(op.inputs[1]).empty()) return why = "constant operand", false;
                const std::string a = tensor(op.inputs[0]), b = tensor(op.inputs[1]);
                lists(l, {a, b}, {out}, {});
                const bool add = op.builtin == ADD;
                decls_ << "static ai_layer_eltwise " << l << " = {" << common(l, i, 2, 0) << ", .operation = "
                       << (add ? "ai_sum_f32" : "ai_mul_f32") << ", .buffer_operation = "
                       << (add ? "ai_sum_buffer_INT8" : "ai_mul_buffer_INT8") << "};\n";
                call("forward_eltwise_integer_INT8", l);
                const int a_code = o.scalar<int8_t>(0, 0);
                if (a_code == 1)
                    calls_ << "  nl_func_relu_array_integer(" << out << ".data, " << out << ".data, " << out
                           << ".byte_size, NULL, &" << out << ", &" << out << ");\n";
                else if (a_code != 0)
                    return why = "fused activation " + std::to_string(a_code) + " on an element-wise operator", false;
                return true;
            }
            case RESHAPE: {
                const std::string in = tensor(op.inputs[0]);
                lists(l, {in}, {out}, {});
                decls_ << "static ai_layer_reshape " << l << " = {" << common(l, i, 1, 0) << "};\n";
                call("forward_reshape", l);
                return true;
            }
            default: why = "operator " + std::to_string(op.builtin); return false;
        }
    }
};

}  // namespace rtc
