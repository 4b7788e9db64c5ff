// The reshape in an ONNX export: one Reshape node whose target is an int64 initialiser, the
// layer's output sizes as the export lays them out. A reshape of channel-last data (a TFLite
// flatten, say) in a part exported channel first reads its elements in channel-last order
// again: a Transpose to that order before it, and one back after it where its output has more
// than two axes. The mirror case, channel-first data (an ONNX model's) in a part exported channel
// last, reads in channel-first order: a Transpose to it before (none for a graph input, which
// holds the model's order) and one back to channel last after.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <functional>
#include <numeric>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/samples_axis.hpp"
#include "irs/objects/layers/recurrent/recurrent_layer.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

// The permutation that takes a channel-first tensor (batch, channel, spatial...) to channel
// last, or back.
std::vector<std::int64_t> channel_perm(std::size_t rank, bool to_last) {
    std::vector<std::int64_t> p(rank);
    std::iota(p.begin(), p.end(), 0);
    if (to_last) std::rotate(p.begin() + 1, p.begin() + 2, p.end());
    else std::rotate(p.begin() + 1, p.end() - 1, p.end());
    return p;
}

bool needs_transpose(const ShapeList& shapes, const std::string& pos) {
    return pos == "chfirst" && !shapes.empty() && shapes.front() && shapes.front()->size() > 2 &&
           shapes.front()->is_channel_last();
}

// A side the model holds channel first that a part exported channel last lays out channel last:
// the model's channel position (behind the samples of a batch above one, or 1).
std::optional<std::size_t> held_channel_last(const ShapeList& shapes, const std::string& pos) {
    if (pos != "chlast" || shapes.empty() || !shapes.front() || shapes.front()->size() <= 2) return std::nullopt;
    if (shapes.front()->is_channel_first() && !shapes.front()->is_channel_last()) return 1;
    return channel_behind_samples(*shapes.front());
}

// The constant target of a model's own ONNX Reshape that gives a graph output, when the exported
// sizes `sizes` are that target with axes of one elsewhere (the reshape back after a sequence-first
// product by a matrix, (1, 1, 10, 5) for the model's (10, 1, 5)), but not that target behind
// leading ones (the export's own reshape to the model's output sizes takes those away): the same
// elements in the same order, under the model's own sizes. None for any other reshape.
std::optional<std::vector<std::int64_t>> own_target_at_output(const Reshape& layer, AIGraph* graph,
                                                             const std::vector<std::int64_t>& sizes) {
    const Value op = layer.get_attribute("onnx_op", Value());
    const Value shape = layer.get_attribute("onnx_shape", Value());
    if (!graph || !op.is_string() || op.as_string() != "Reshape" || !shape.is_list() ||
        layer.get_attribute("onnx_model_sizes", Value()).is_list())
        return std::nullopt;
    bool at_output = false;
    for (const auto& o : graph->get_output_layers()) at_output = at_output || o.first.get() == &layer;
    std::vector<std::int64_t> target;
    for (const Value& v : shape.as_list()) target.push_back(v.as_int());
    if (!at_output || target.empty() || target == sizes ||
        std::any_of(target.begin(), target.end(), [](std::int64_t d) { return d < 1; }))
        return std::nullopt;
    auto above_one = [](const std::vector<std::int64_t>& d) {
        std::vector<std::int64_t> r;
        std::copy_if(d.begin(), d.end(), std::back_inserter(r), [](std::int64_t x) { return x != 1; });
        return r;
    };
    if (above_one(target) != above_one(sizes)) return std::nullopt;
    if (sizes.size() > target.size() &&
        std::equal(target.begin(), target.end(), sizes.end() - static_cast<std::ptrdiff_t>(target.size())) &&
        std::all_of(sizes.begin(), sizes.end() - static_cast<std::ptrdiff_t>(target.size()),
                    [](std::int64_t d) { return d == 1; }))
        return std::nullopt;
    return target;
}

// Whether a recurrent layer's output reaches `layer` through data movement only (the model's
// transposes and reshapes, the export's layout transposes), each read at its first input.
bool behind_recurrent_layer(const AILayer& layer, AIGraph* graph) {
    std::vector<AILayerPtr> from = graph->get_predecessor_layers(&layer);
    for (std::size_t hops = 0; !from.empty() && from.front() && hops < 16; ++hops) {
        if (dynamic_cast<const RecurrentLayer*>(from.front().get())) return true;
        if (!dynamic_cast<const DataMovementLayer*>(from.front().get())) return false;
        from = graph->get_predecessor_layers(from.front().get());
    }
    return false;
}

// The model's own output sizes behind a leading one, where the layer's sizes `sizes` are the
// same sizes in another order: behind a recurrent layer over a batch above one the code relabels
// the reshape's output with the batch first ((1, 2, 4, 6) for torch's (4, 2, 6) of steps, batch,
// both directions' units), while the values come in the model's order. `model_in`, `model_out`:
// the model's sizes of the node's data input and output; `read`: the sizes the exported Reshape
// node reads. Only where those are the model's input sizes (behind a leading one) does the node
// give the model's tensor. Written so, any reader computes on the model's axes (the export
// declares what each of its nodes then gives). None for any other reshape, and for one that gives
// a graph output (the output's own reshape to the model's sizes follows there).
std::optional<std::vector<std::int64_t>> relabelled_model_sizes(const Reshape& layer, AIGraph* graph,
                                                                const std::vector<std::int64_t>& sizes,
                                                                const std::vector<std::int64_t>& read,
                                                                std::vector<std::int64_t> model_in,
                                                                const std::vector<std::int64_t>& model_out) {
    std::vector<std::int64_t> target = model_out;
    if (!graph || model_in.empty() || target.empty()) return std::nullopt;
    if (read.size() == model_in.size() + 1 && read.front() == 1) model_in.insert(model_in.begin(), 1);
    if (target.size() + 1 == sizes.size()) target.insert(target.begin(), 1);
    // The relabelling moves outer axes only: the innermost, which readers' constants and axes
    // name alike in both views, keeps its size.
    if (read != model_in || target == sizes || target.size() != sizes.size() || target.back() != sizes.back() ||
        !std::is_permutation(target.begin(), target.end(), sizes.begin()) || !behind_recurrent_layer(layer, graph))
        return std::nullopt;
    for (const auto& o : graph->get_output_layers())
        if (o.first.get() == &layer) return std::nullopt;
    return target;
}

// Where a side holds a model batch above one as a data axis that its label order puts behind
// another axis ((BATCH, CH, E, D, H, W) for the model's (N, G, C/G, H, W) of a channel shuffle,
// E the samples): the samples' position. The exported tensor is laid out in label order, while
// the bytes a Reshape node reads or writes keep the model's samples outermost; the node works
// on the model's view (the samples right behind the batch of one) and a Transpose moves them
// to their place. `model`: the model's own sizes of that side. None for any other shape.
std::optional<std::size_t> displaced_samples(const ShapeList& shapes, const std::vector<std::int64_t>& model,
                                             std::optional<AIShapeMap> noted = std::nullopt) {
    if (shapes.empty() || !shapes.front()) return std::nullopt;
    const AIShape& shape = *shapes.front();
    const ShapeMap& map = shape.get_shape_map();
    const std::vector<std::int64_t>& values = shape.get_values();
    if (map.size() < 3 || map.size() != values.size() || map.front() != AIShapeMap::BATCH || values.front() != 1 ||
        model.size() + 1 != map.size() || model.front() <= 1)
        return std::nullopt;
    // The model's view of the label order with the samples at `k` moved right behind the batch.
    auto model_view = [&](std::size_t k) {
        std::vector<std::int64_t> view;
        for (std::int64_t p : axis_moved(map.size(), k, 1))
            if (p != 0) view.push_back(values[static_cast<std::size_t>(p)]);
        return view == model;
    };
    // The label the batch-of-one rewrite noted for the samples: another axis may lie outside them
    // (the first split of a view of six axes over a batch, as torch's PixelUnshuffle writes it).
    // Noted right behind the batch of one, they are where the model's view has them: nothing moves.
    if (noted)
        if (const auto at = shape.index_of(*noted)) {
            if (*at == 1 && values[1] == model.front()) return std::nullopt;
            if (*at >= 2 && n_label(*noted) && model_view(*at)) return *at;
        }
    // Else the samples lie outside every other axis in the code's layout.
    std::size_t k = 1;
    for (std::size_t j = 2; j < map.size(); ++j)
        if (to_c(map[j]) > to_c(map[k])) k = j;
    if (k < 2 || !n_label(map[k]) || !model_view(k)) return std::nullopt;
    return k;
}

}  // namespace

std::int64_t Reshape::compute_onnx_exporter_shape(AIGraph* graph, AILayerFactory* factory,
                                                  OnnxChannelPositions& is_onnx_ch_last_layers, std::int64_t layer_idx) {
    const std::string pos = is_onnx_ch_last_layers.at(get_name()) ? "chlast" : "chfirst";
    onnx_last_input_.clear();
    onnx_last_output_.clear();
    onnx_first_input_.clear();
    onnx_first_output_.clear();
    const ShapeList& ins = get_shapes(Direction::INPUT);
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    if (needs_transpose(ins, pos)) onnx_last_input_ = ins.front()->get_values();
    if (needs_transpose(outs, pos)) onnx_last_output_ = outs.front()->get_values();
    onnx_first_input_ch_ = onnx_first_output_ch_ = 1;
    if (const auto ch = held_channel_last(ins, pos)) {
        onnx_first_input_ = ins.front()->get_values();
        onnx_first_input_ch_ = *ch;
    }
    if (const auto ch = held_channel_last(outs, pos)) {
        onnx_first_output_ = outs.front()->get_values();
        onnx_first_output_ch_ = *ch;
    }
    onnx_mapped_ = true;
    return AILayer::compute_onnx_exporter_shape(graph, factory, is_onnx_ch_last_layers, layer_idx);
}

OnnxTensorNode Reshape::get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                             const std::vector<AILayerPtr>& inputs, bool, bool channel_last) {
    if (tensors.empty()) throw AssertionError(fmt::format("ONNX export of {}: no input tensor", get_name()));
    // Which order a reshape of the model reads its elements in is known once the shape mapping
    // noted its layouts; the layout layers the export inserts are made for the exported order.
    const auto& original = get_original_layer_type();
    if (!channel_last && !onnx_mapped_ && original && !original->empty())
        throw NotImplementedError(fmt::format("ONNX export of Reshape {} in a part exported channel first", get_name()));
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs.front()) throw IndexError(fmt::format("{} has no output shape", get_name()));
    std::vector<std::int64_t> sizes = outs.front()->get_values();
    // A reshape that gives a model output the model's own sizes after a transpose of its batch of
    // one (the import's split) writes those sizes: the shape the code relabelled holds an extra
    // leading one, which would change the export's interface, not its bytes.
    const Value model_sizes = get_attribute("onnx_model_sizes", Value());
    if (graph && model_sizes.is_list() && onnx_first_output_.empty() && onnx_last_output_.empty()) {
        bool at_output = false;
        for (const auto& o : graph->get_output_layers()) at_output = at_output || o.first.get() == this;
        // Only where no layer reads it: a reader takes the tensor as the code holds it.
        at_output = at_output && graph->get_successor_layers(this).empty();
        std::vector<std::int64_t> own;
        for (const Value& v : model_sizes.as_list()) own.push_back(v.as_int());
        auto count = [](const std::vector<std::int64_t>& d) {
            return std::accumulate(d.begin(), d.end(), std::int64_t{1}, std::multiplies<>());
        };
        if (at_output && !own.empty() && count(own) == count(sizes)) sizes = own;
    }
    // (Written so, the output is the model's own tensor: no samples are placed in it below.)
    bool own_at_output = false;
    if (const auto own = own_target_at_output(*this, graph, sizes); own && onnx_first_output_.empty() && onnx_last_output_.empty()) {
        sizes = *own;
        own_at_output = true;
    }
    const std::string base = fmt::format("{}_{}", std::get<2>(has_onnx_corresponding_layer()), index);
    // An integer mean's view of its rows copies the code's bytes: read in the code's channel-last
    // order, they come out in it too, and move to the channel-first layout its output is exported
    // in ((1, 1, 1, 24) holds the (3, 8) of a (1, 8, 3, 1) channels last).
    if (get_attribute("copies_code_order", Value(false)).truthy() && !onnx_last_input_.empty() &&
        onnx_last_output_.empty() && onnx_first_output_.empty() && outs.front()->size() > 2 &&
        outs.front()->is_channel_first() && !outs.front()->is_channel_last() && !own_at_output) {
        const std::vector<std::int64_t> perm = channel_perm(sizes.size(), true);
        for (std::int64_t p : perm) onnx_last_output_.push_back(sizes[static_cast<std::size_t>(p)]);
    }
    // A graph input the export gave no layout transpose holds the model's order whatever its
    // exported sizes: only data a layer of the export wrote is laid out channel last.
    const bool from_input = !inputs.empty() && inputs.front() && inputs.front()->is_input();
    const bool in_first = !onnx_first_input_.empty() && !from_input;
    const bool out_first = !onnx_first_output_.empty();
    std::vector<std::int64_t> target =
        out_first ? onnx_first_output_ : (onnx_last_output_.empty() ? sizes : onnx_last_output_);
    onnx_written_output_.clear();
    if (!out_first && onnx_last_output_.empty()) {
        // The sizes the Reshape node reads: those of the transpose put before it, or the layer's input.
        const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
        const std::vector<std::int64_t> read =
            in_first ? onnx_first_input_
                     : (!onnx_last_input_.empty() ? onnx_last_input_
                                                  : (ins.empty() || !ins.front() ? std::vector<std::int64_t>{}
                                                                                  : ins.front()->get_values()));
        if (const auto own = relabelled_model_sizes(*this, graph, sizes, read, onnx_model_in_, onnx_model_out_))
            target = sizes = onnx_written_output_ = *own;
    }

    // Samples a label order puts behind another axis: the node reads and writes the model's view
    // (a model's own Reshape, whose sizes the export noted from the model file).
    const ShapeList& dl_ins = get_shapes(Direction::INPUT, Implementation::DL);
    const Value own_op = get_attribute("onnx_op", Value());
    // A graph with a recurrent layer keeps its own relabelled forms (relabelled_model_sizes).
    bool recurrent = false;
    if (graph)
        for (const AILayerPtr& l : graph->get_layers()) recurrent = recurrent || dynamic_cast<const RecurrentLayer*>(l.get());
    // A model's Squeeze or Unsqueeze of a recurrent sequence held as the code holds it moves the
    // samples like its Reshape (torch's unsqueeze(1) of a transposed sequence over a batch above one).
    const bool held_view = recurrent && onnx_input_held_ && own_op.is_string() && graph &&
                           (own_op.as_string() == "Reshape" || own_op.as_string() == "Unsqueeze" ||
                            own_op.as_string() == "Squeeze");
    // A model's Squeeze, Unsqueeze or Flatten is a view of its bytes as its Reshape is (the Squeeze
    // of a Conv's batch of one, whose channels become the samples of a batch above one).
    const bool model_view_op = own_op.is_string() && (own_op.as_string() == "Reshape" || own_op.as_string() == "Squeeze" ||
                                                      own_op.as_string() == "Unsqueeze" || own_op.as_string() == "Flatten");
    const bool model_reshape = own_op.is_string() && graph && ((model_view_op && !recurrent) || held_view);
    // (Where those forms wrote nothing, the input's samples are read from their place as in any
    // graph: a plain Reshape of the held layout would flatten a recurrent sequence in another
    // order. The output keeps the forms the recurrent outputs are written with.)
    const bool model_input_view = (((own_op.is_string() && own_op.as_string() == "Reshape") || (model_view_op && !recurrent)) && graph &&
                                   (!recurrent || onnx_written_output_.empty())) ||
                                  (held_view && onnx_written_output_.empty());
    // The rewrite's notes name the samples outside a recurrent graph (there a relabelled
    // sequence's bytes follow the forms above).
    std::optional<AIShapeMap> noted_in, noted_out;
    if (graph && !recurrent && !outs.empty() && outs.front()) {
        noted_out = held_samples_view(*graph, *this, 0, *outs.front()).noted;
        for (const auto& [producer, order] : graph->get_predecessor_layers_with_ports(this))
            if (order.second == 0 && producer && !dl_ins.empty() && dl_ins.front())
                noted_in = held_samples_view(*graph, *producer, order.first, *dl_ins.front()).noted;
    }
    const std::optional<std::size_t> in_samples = model_input_view && onnx_last_input_.empty() && !in_first
                                                      ? displaced_samples(dl_ins, onnx_model_in_, noted_in)
                                                      : std::nullopt;
    // The reshape the import put behind a transpose that moves a batch of one (its model sizes
    // noted there) reads the transposed bytes, the samples right behind that batch: where its
    // output holds them behind another axis, they are placed as a model Reshape places them.
    std::vector<std::int64_t> model_out = onnx_model_out_;
    // (Not where the model's own sizes are written at a graph output: those are the model's view.)
    const bool batch_split = !own_op.is_string() && model_sizes.is_list() && graph && !recurrent &&
                             sizes == outs.front()->get_values() &&
                             (original == std::optional<std::string>("Transpose") ||
                              original == std::optional<std::string>("TRANSPOSE"));
    if (batch_split && model_out.empty())
        for (const Value& v : model_sizes.as_list()) model_out.push_back(v.as_int());
    // A reshape of the code's own (a gather's view given back its axes) records no model sizes:
    // where the rewrite noted the samples its output holds behind the channels, the bytes it reads
    // keep them outermost, and the model's view has them right behind the batch of one.
    if (model_reshape && model_out.empty() && onnx_model_out_.empty() && noted_out && n_label(*noted_out) && graph &&
        !own_at_output && !outs.empty() && outs.front())
        if (const auto at = outs.front()->index_of(*noted_out); at && *at >= 2) {
            const ShapeValues& held = outs.front()->get_values();
            for (std::int64_t p : axis_moved(held.size(), *at, 1))
                if (p != 0) model_out.push_back(held[static_cast<std::size_t>(p)]);
        }
    const std::optional<std::size_t> out_samples = (model_reshape || batch_split) && !own_at_output && !out_first &&
                                                           onnx_last_output_.empty() && onnx_written_output_.empty() &&
                                                           target == sizes
                                                       ? displaced_samples(outs, model_out, noted_out)
                                                       : std::nullopt;
    // A model batch above one that a side holds behind other axes where the export found no
    // place for it: a plain Reshape of the model's bytes would shuffle the samples into the data.
    auto samples_misplaced = [](const ShapeList& shapes, const std::vector<std::int64_t>& model) {
        if (shapes.empty() || !shapes.front() || model.empty() || model.front() <= 1) return false;
        const AIShape& shape = *shapes.front();
        const std::vector<std::int64_t>& values = shape.get_values();
        return shape.get_shape_map().front() == AIShapeMap::BATCH && values.front() == 1 &&
               values.size() == model.size() + 1 && !std::equal(values.begin() + 1, values.end(), model.begin());
    };
    if (model_reshape && !onnx_model_out_.empty()) {
        const bool in_misplaced = onnx_last_input_.empty() && !in_first && !in_samples && samples_misplaced(dl_ins, onnx_model_in_);
        const bool out_misplaced = !own_at_output && !out_first && onnx_last_output_.empty() && onnx_written_output_.empty() && target == sizes &&
                                   !out_samples && samples_misplaced(outs, onnx_model_out_);
        if (in_misplaced || out_misplaced)
            throw NotImplementedError(fmt::format(
                "ONNX export of Reshape {}: its {} {} holds the model's batch of {} behind other axes (the model's {}), "
                "on an axis the export cannot place",
                get_name(), in_misplaced ? "input" : "output", (in_misplaced ? dl_ins : outs).front()->str(),
                (in_misplaced ? onnx_model_in_ : onnx_model_out_).front(),
                fmt::format("({})", fmt::join(in_misplaced ? onnx_model_in_ : onnx_model_out_, ", "))));
    }
    onnx_placed_samples_ = out_samples;
    if (out_samples) {
        target = {1};
        target.insert(target.end(), model_out.begin(), model_out.end());
    }

    OnnxTensorNode out;
    std::string data = tensors.front();
    if (in_samples) {
        // Its own name: the reshaped data of an output side that moves samples is "_samples_first".
        const std::string moved = base + "_samples_first_in";
        onnx::NodeProto t = onnx_node("Transpose", {data}, {moved}, moved);
        add_onnx_attribute(t, "perm", axis_moved(dl_ins.front()->size(), *in_samples, 1));
        out.nodes.push_back(std::move(t));
        data = moved;
    }
    if (!onnx_last_input_.empty() || in_first) {
        const std::string moved = in_first ? base + "_to_first_in" : base + "_to_last";
        onnx::NodeProto t = onnx_node("Transpose", {data}, {moved}, moved);
        const std::size_t rank = onnx_first_input_.size();
        // An input whose exported view holds the channels leading, no batch ahead of them (a
        // recurrent layer's output): they move from axis 0, not from axis 1.
        const ShapeList& viewed = get_shapes(Direction::INPUT, Implementation::DL);
        const bool channels_lead = !in_first && !viewed.empty() && viewed.front() &&
                                   viewed.front()->size() == onnx_last_input_.size() &&
                                   viewed.front()->index_of(AIShapeMap::CH) == std::optional<std::size_t>(0);
        add_onnx_attribute(t, "perm", in_first        ? axis_moved(rank, rank - 1, onnx_first_input_ch_)
                                      : channels_lead ? axis_moved(onnx_last_input_.size(), 0, onnx_last_input_.size() - 1)
                                                      : channel_perm(onnx_last_input_.size(), true));
        out.nodes.push_back(std::move(t));
        data = moved;
    }
    out.initializers.push_back(onnx_int64_tensor(base + "_shape", target));
    const bool out_moved = !onnx_last_output_.empty() || out_first;
    const std::string reshaped = out_first   ? base + "_first"
                                 : out_moved ? base + "_last"
                                 : out_samples ? base + "_samples_first"
                                               : base + "_out_0";
    // The data only: a target given as a second tensor is the initialiser now.
    tensors = {data, base + "_shape"};
    out.nodes.push_back(onnx_node("Reshape", tensors, {reshaped}, base));
    if (out_moved) {
        const std::string name = out_first ? base + "_to_last_out" : base + "_to_first";
        onnx::NodeProto t = onnx_node("Transpose", {reshaped}, {base + "_out_0"}, name);
        const std::size_t rank = onnx_first_output_.size();
        add_onnx_attribute(t, "perm", out_first ? axis_moved(rank, onnx_first_output_ch_, rank - 1)
                                                : channel_perm(onnx_last_output_.size(), false));
        out.nodes.push_back(std::move(t));
    }
    if (out_samples) {
        onnx::NodeProto t = onnx_node("Transpose", {reshaped}, {base + "_out_0"}, base + "_samples_placed");
        add_onnx_attribute(t, "perm", axis_moved(target.size(), 1, *out_samples));
        out.nodes.push_back(std::move(t));
    }
    // A reshape moves its elements only: plain 8-bit codes (read with a run-time scale) and the
    // narrow integers of a model input its casts read keep their type.
    const std::int32_t type = onnx_moved_element_type(*this);
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", type, sizes));
    return out;
}

}  // namespace corvane
