/*
 * Computes cosine windows and mel filter matrices in double precision while a model is imported,
 * and puts Constant nodes in place of the nodes that ask for them. fold_signal_constants first
 * looks for a node that concerns it, then maps the constant tensors by name, checks the scalars of
 * DFT and STFT, and last rebuilds the node list. The map points into the graph being read, so the
 * new list is filled apart and moved in at the end, followed by one rescan of the types. The two
 * numeric functions know nothing of the graph and rely on their caller to check sizes and edges.
 */
#include "passes/frontend/onnx/onnx_signal_fold.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "passes/frontend/onnx/onnx_conv_spell_out.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// Weights of the constant, cos(x) and cos(2x) terms, in the order onnx_cosine_window takes them.
// The a1 term is subtracted there, so a1 is stored positive; a2 = 0 leaves a window of one cosine.
struct Window {
    double a0, a1, a2;
};

// The coefficients of the operators' function bodies (Hamming's are 25/46 and 21/46).
const std::map<std::string, Window> kWindows = {{"HannWindow", {0.5, 0.5, 0.0}},
                                               {"HammingWindow", {25.0 / 46.0, 21.0 / 46.0, 0.0}},
                                               {"BlackmanWindow", {0.42, 0.5, 0.08}}};

// The attribute's type is not looked at. An absent attribute gives `fallback`, so each caller
// passes the operator's default (1 for periodic, FLOAT for output_datatype).
std::int64_t int_attribute(const onnx::NodeProto& node, const char* name, std::int64_t fallback) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return a.i();
    return fallback;
}

// The mel scale is close to linear at low frequencies and logarithmic above; 1000 Hz comes out at
// about 1000 mel.
double mel_of(double hertz) { return 2595.0 * std::log10(1.0 + hertz / 700.0); }
// Exact inverse of mel_of, so points spaced evenly in mel can be turned back into frequencies.
double hertz_of(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

}  // namespace

// `size` must be 1 or more: it is cast to an unsigned length, and a negative one would ask for a
// huge vector. The fold checks this before calling.
std::vector<double> onnx_cosine_window(std::int64_t size, bool periodic, double a0, double a1, double a2) {
    std::vector<double> w(static_cast<std::size_t>(size));
    // A periodic window leaves out the end point that would repeat the first. Hann of size 4,
    // periodic, gives 0, 0.5, 1, 0.5; of size 5, symmetric, it gives 0, 0.5, 1, 0.5, 0, both with
    // n = 4.
    const std::int64_t n = periodic ? size : size - 1;
    for (std::int64_t k = 0; k < size; ++k) {
        // A symmetric window of one point divides by zero in the definition; numpy gives 1 there.
        if (n == 0) {
            w[static_cast<std::size_t>(k)] = 1.0;
            continue;
        }
        const double x = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        w[static_cast<std::size_t>(k)] = a0 - a1 * std::cos(x) + a2 * std::cos(2.0 * x);
    }
    return w;
}

// Needs at least one mel bin, a positive sample rate and 0 <= lower < upper. A filter that reaches
// past the spectrum throws InvalidModelError without naming a node; the fold catches it and adds
// the name.
std::vector<double> onnx_mel_weight_matrix(std::int64_t num_mel_bins, std::int64_t dft_length,
                                           std::int64_t sample_rate, double lower_edge_hertz,
                                           double upper_edge_hertz) {
    // A real signal's spectrum has this many distinct bins: a DFT of length 16 gives 9, numbered 0
    // to 8.
    const std::int64_t rows = dft_length / 2 + 1;
    const double low = mel_of(lower_edge_hertz), high = mel_of(upper_edge_hertz);
    // The span is divided by the number of edge points, not by the gaps between them, so the last
    // edge stays one step below `high`. From 0 to 1000 mel with 3 filters the step is 200 and the
    // edges are 0, 200, 400, 600 and 800.
    const double step = (high - low) / static_cast<double>(num_mel_bins + 2);
    std::vector<std::int64_t> bin(static_cast<std::size_t>(num_mel_bins + 2));
    for (std::int64_t k = 0; k < num_mel_bins + 2; ++k) {
        // Evenly spaced in mel, then converted to hertz and floored to a spectrum bin. With
        // dft_length 16 and sample_rate 8000, 1000 Hz gives 17 * 1000 / 8000 = 2.125, so bin 2.
        // Each step is increasing, so the bins never decrease, though neighbours can be equal.
        const double f = hertz_of(static_cast<double>(k) * step + low);
        bin[static_cast<std::size_t>(k)] =
            static_cast<std::int64_t>(std::floor(static_cast<double>(dft_length + 1) * f / static_cast<double>(sample_rate)));
    }
    std::vector<double> m(static_cast<std::size_t>(rows * num_mel_bins), 0.0);
    // Every write goes through this row check. A row of `rows` or more would index beyond the end
    // of `m`; the column needs no check, as it is the loop's own filter number.
    auto at = [&](std::int64_t r, std::int64_t c) -> double& {
        if (r < 0 || r >= rows)
            throw InvalidModelError(fmt::format("mel bin {} falls on spectrum bin {}, outside the {} bins of a DFT of "
                                                "length {}",
                                                c, r, rows, dft_length));
        return m[static_cast<std::size_t>(r * num_mel_bins + c)];
    };
    // Filter i rises from edge i to edge i + 1 and falls to edge i + 2, so its falling side covers
    // the same bins as the rising side of filter i + 1.
    for (std::int64_t i = 0; i < num_mel_bins; ++i) {
        const std::int64_t l = bin[static_cast<std::size_t>(i)], c = bin[static_cast<std::size_t>(i + 1)],
                           h = bin[static_cast<std::size_t>(i + 2)];
        // Two edges floored to the same bin leave no rising side, and the slope below would divide
        // by zero; the filter keeps its peak of 1 at that bin.
        if (c == l) {
            at(c, i) = 1.0;
        } else {
            // With l = 2 and c = 4 the rows 2, 3 and 4 get 0, 0.5 and 1.
            for (std::int64_t j = l; j <= c; ++j) at(j, i) = static_cast<double>(j - l) / static_cast<double>(c - l);
        }
        // Starts at the peak again and writes the same 1 there. With c = 4 and h = 8 the rows 4 to
        // 7 get 1, 0.75, 0.5 and 0.25. Row h would be 0 and is not touched, so h may equal `rows`;
        // when h equals c the loop is empty and nothing is divided by zero.
        for (std::int64_t j = c; j < h; ++j) at(j, i) = static_cast<double>(h - j) / static_cast<double>(h - c);
    }
    return m;
}

// Every check and computation comes before the new node list is moved in, so an exception leaves
// the graph's nodes as they were.
void fold_signal_constants(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    // The keys of kWindows decide which window operators are folded. A node of another domain that
    // shares such a name is left alone.
    auto folded_here = [](const onnx::NodeProto& n) {
        return OnnxModel::domain_of(n).empty() && (kWindows.contains(n.op_type()) || n.op_type() == "MelWeightMatrix");
    };
    bool any = false;
    for (const auto& n : g.node())
        any = any || folded_here(n) || (OnnxModel::domain_of(n).empty() && (n.op_type() == "DFT" || n.op_type() == "STFT"));
    if (!any) return;

    // Holds pointers to tensors inside the graph, both initialisers and Constant attributes. They
    // stay valid only while the graph is unchanged, and must not be used once the node list has
    // been replaced.
    std::map<std::string, const onnx::TensorProto*> constants;
    for (const auto& t : g.initializer()) constants.emplace(t.name(), &t);
    std::set<std::string> inputs;
    for (const auto& in : g.input()) {
        // An initialiser that is also a graph input is just a default the caller may override, so
        // its value cannot be baked in.
        constants.erase(in.name());
        inputs.insert(in.name());
    }
    // Only a Constant that holds a tensor in `value` counts as a known scalar here.
    for (const onnx::NodeProto& node : g.node())
        if (node.op_type() == "Constant" && OnnxModel::domain_of(node).empty() && node.output_size() == 1)
            for (const auto& a : node.attribute())
                if (a.name() == "value" && a.has_t()) constants.emplace(node.output(0), &a.t());
    // Used for the wording of the errors alone; whether a scalar is accepted depends on
    // `constants`.
    const std::set<std::string> run_time = onnx_run_time_tensors(g);

    // A node without a name is identified by its first output.
    auto where_of = [&](const onnx::NodeProto& node) {
        return node.name().empty() ? fmt::format("{}: the {} node giving '{}'", model.filename(), node.op_type(),
                                                 node.output_size() ? node.output(0) : std::string())
                                   : fmt::format("{}: {} node '{}'", model.filename(), node.op_type(), node.name());
    };
    auto origin = [&](const std::string& t) {
        return inputs.contains(t) ? "a graph input" : run_time.contains(t) ? "computed from a graph input" : "computed in the graph";
    };
    // DFT and STFT stay nodes for their layer; the scalars that set their output's shape must be
    // constants, which the layer takes in.
    for (const onnx::NodeProto& node : g.node()) {
        if (!OnnxModel::domain_of(node).empty() || (node.op_type() != "DFT" && node.op_type() != "STFT")) continue;
        const bool stft = node.op_type() == "STFT";
        // Input positions whose values decide the output's shape, with the names the error uses.
        const std::vector<std::pair<int, const char*>> ports =
            stft ? std::vector<std::pair<int, const char*>>{{1, "frame_step"}, {3, "frame_length"}}
                 : std::vector<std::pair<int, const char*>>{{1, "dft_length"}, {2, "axis"}};
        for (const auto& [k, role] : ports) {
            // An optional input may be cut off the end of the list or given as an empty name; both
            // mean it is not set, and there is nothing to check.
            if (k >= node.input_size() || node.input(k).empty() || constants.contains(node.input(k))) continue;
            throw NotImplementedError(fmt::format("{}: its {} '{}' is {}; it sets the shape of the output, which must "
                                                  "be known when the code is generated (a constant {} is supported)",
                                                  where_of(node), role, node.input(k), origin(node.input(k)), role));
        }
    }
    // Comes after the DFT and STFT check, so that a graph holding those alone is still checked but
    // is not rebuilt or rescanned.
    if (!std::any_of(g.node().begin(), g.node().end(), folded_here)) return;

    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    // Each node is copied or replaced at its own place, so the order of the list holds and a
    // Constant still comes before the nodes that read it.
    for (const onnx::NodeProto& node : g.node()) {
        if (!folded_here(node)) {
            *nodes.Add() = node;
            continue;
        }
        const std::string& type = node.op_type();
        const std::string what = where_of(node);
        const int wanted = type == "MelWeightMatrix" ? 5 : 1;
        if (node.input_size() != wanted || node.output_size() != 1 || node.output(0).empty())
            throw InvalidModelError(fmt::format("{}: {} inputs and {} outputs ({} inputs, one output expected)", what,
                                                node.input_size(), node.output_size(), wanted));
        static const char* const kMelNames[] = {"num_mel_bins", "dft_length", "sample_rate", "lower_edge_hertz",
                                                "upper_edge_hertz"};
        std::vector<double> scalars;
        for (int k = 0; k < wanted; ++k) {
            const std::string& t = node.input(k);
            const char* role = type == "MelWeightMatrix" ? kMelNames[k] : "size";
            const auto c = constants.find(t);
            if (c == constants.end()) {
                const std::string from = origin(t);
                throw NotImplementedError(fmt::format("{}: its {} '{}' is {}; it sets the shape of the output, which "
                                                      "must be known when the code is generated (a constant {} is "
                                                      "supported)",
                                                      what, role, t, from, role));
            }
            const NdArray v = model.tensor_values(*c->second, t);
            // One element of any rank passes, so a tensor of shape [1] serves as well as a true
            // scalar.
            if (v.size() != 1)
                throw InvalidModelError(fmt::format("{}: its {} '{}' holds {} values, not one", what, role, t, v.size()));
            // All scalars travel as doubles, which hold integers exactly up to 2^53; the sizes are
            // cast back below.
            scalars.push_back(v.to_doubles()[0]);
        }
        const std::int64_t elem = int_attribute(node, "output_datatype", onnx::TensorProto::FLOAT);
        if (elem != onnx::TensorProto::FLOAT && elem != onnx::TensorProto::FLOAT16 && elem != onnx::TensorProto::DOUBLE)
            throw NotImplementedError(fmt::format("{}: output_datatype {} (float32, float16 and double outputs are "
                                                  "supported)",
                                                  what, elem));
        std::vector<double> values;
        NdShape shape;
        if (type == "MelWeightMatrix") {
            const auto bins = static_cast<std::int64_t>(scalars[0]), length = static_cast<std::int64_t>(scalars[1]),
                       rate = static_cast<std::int64_t>(scalars[2]);
            const double low = scalars[3], high = scalars[4];
            if (bins < 1 || length < 1 || rate < 1)
                throw InvalidModelError(fmt::format("{}: num_mel_bins {}, dft_length {} and sample_rate {} (each must "
                                                    "be 1 or more)",
                                                    what, bins, length, rate));
            // Written as negated comparisons so that a NaN edge, for which every comparison is
            // false, is refused too.
            if (!(low >= 0.0) || !(high > low))
                throw InvalidModelError(fmt::format("{}: lower_edge_hertz {} and upper_edge_hertz {} (0 <= lower < "
                                                    "upper needed)",
                                                    what, low, high));
            // The matrix function knows only bin numbers, so its error is thrown again with the
            // node and with the two values that usually explain it.
            try {
                values = onnx_mel_weight_matrix(bins, length, rate, low, high);
            } catch (const InvalidModelError& e) {
                throw InvalidModelError(fmt::format("{}: {} (upper_edge_hertz {} for sample_rate {})", what,
                                                    e.mess().value_or(""), high, rate));
            }
            shape = {length / 2 + 1, bins};
        } else {
            const auto size = static_cast<std::int64_t>(scalars[0]);
            if (size < 1) throw InvalidModelError(fmt::format("{}: a window of size {}", what, size));
            const Window& w = kWindows.at(type);
            values = onnx_cosine_window(size, int_attribute(node, "periodic", 1) != 0, w.a0, w.a1, w.a2);
            shape = {size};
        }
        const DType dtype = onnx_elem_dtype(static_cast<std::int32_t>(elem), what);
        // Values are computed in double whatever the output type and converted here once.
        const NdArray out = NdArray::from_doubles(values, shape, dtype);
        onnx::NodeProto c;
        c.set_op_type("Constant");
        c.set_name(node.name().empty() ? node.output(0) + "_folded" : node.name());
        // The output keeps its tensor name, so the nodes that read it need no change.
        c.add_output(node.output(0));
        onnx::AttributeProto* a = c.add_attribute();
        a->set_name("value");
        a->set_type(onnx::AttributeProto::TENSOR);
        onnx::TensorProto* t = a->mutable_t();
        t->set_data_type(static_cast<std::int32_t>(elem));
        for (std::int64_t d : shape) t->add_dims(d);
        // The raw bytes carry no type or shape of their own: data_type and dims above must
        // describe the same array, `out`, in its row-major order.
        t->set_raw_data(std::string(reinterpret_cast<const char*>(out.bytes()), out.nbytes()));
        *nodes.Add() = std::move(c);
    }
    *g.mutable_node() = std::move(nodes);
    // Has to follow the replacement of the node list, since it reads the types from the graph as
    // it now stands.
    model.rescan_types();
}

}  // namespace corvane
