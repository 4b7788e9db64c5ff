#include "passes/middleend/analysis/c_formats_weights_channels_mapper.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/transpose/transpose.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "passes/middleend/analysis/dense_weight_rows.hpp"
#include "passes/middleend/tensors/unique_names.hpp"

namespace corvane {

namespace {

const AIShapePtr* first_port(const ShapeList& list) { return list.empty() || !list[0] ? nullptr : &list[0]; }

// A model batch above one kept as data axes right behind the batch (AIShape::add_batch_one)
// holds whole samples one after another in both layouts: the channel order is a matter of each
// sample. `shape` without those axes, their element count and their labels.
struct Samples {
    AIShape shape;
    std::int64_t count = 1;
    std::vector<AIShapeMap> outer;
};

Samples per_sample(const AIShape& model) {
    ShapeValues values = model.get_values();
    ShapeMap axes = model.get_shape_map();
    std::int64_t count = 1;
    std::vector<AIShapeMap> outer;
    while (relabelled_batch_behind(axes)) {
        count *= values[1];
        outer.push_back(axes[1]);
        axes.erase(axes.begin() + 1);
        values.erase(values.begin() + 1);
    }
    return Samples{AIShape(std::move(values), std::move(axes)), count, std::move(outer)};
}

// The axes of a code view in the model's order, for one sample: `order` names the code view's
// axes without the batch and a relabelled batch's (`outer`, in front in both views), in the
// order the model holds them.
ShapeMap sample_axes(const AIShape& code, const std::vector<AIShapeMap>& outer) {
    ShapeMap axes;
    for (const AIShapeMap a : code.get_shape_map())
        if (a != AIShapeMap::BATCH && std::find(outer.begin(), outer.end(), a) == outer.end()) axes.push_back(a);
    return axes;
}

// Where the axes of a model-view tensor lie in a channel-last buffer of the generated code:
// `samples` blocks (a relabelled batch, its code-view labels `outer`) each holding one sample's
// axes in the code view's order; `order` names those axes in the model's order. `moved`: the two
// orders differ. `channels_first`: the model holds each sample's channels first and the code its
// other axes in the same order, so that a vector read from the buffer takes channel_last_rows.
struct Layout {
    bool moved = false;
    bool channels_first = false;
    std::int64_t samples = 1;
    std::int64_t channels = 0;
    std::int64_t spatial = 0;
    std::vector<AIShapeMap> outer;
    ShapeMap order;
};

// A channel-first model view (behind a relabelled batch) of more than one channel and more than
// one element per channel, over a channel-last code view.
Layout channels_first_layout(const AIShape& model, const AIShape& code) {
    Samples in = per_sample(model);
    const AIShape& s = in.shape;
    if (!s.is_channel_first() || s.is_channel_last() || !s.has_axis(AIShapeMap::CH)) return {};
    // A buffer already laid out channel first holds the model's order.
    if (!code.is_channel_last() || code.is_channel_first()) return {};
    const std::int64_t channels = s.get_value(AIShapeMap::CH);
    const std::int64_t spatial = channels > 0 ? s.get_sample_size() / channels : 0;
    if (channels <= 1 || spatial <= 1) return {};
    ShapeMap order{AIShapeMap::CH};
    for (const AIShapeMap a : sample_axes(code, in.outer))
        if (a != AIShapeMap::CH) order.push_back(a);
    return Layout{true, true, in.count, channels, spatial, std::move(in.outer), std::move(order)};
}

// The axes of more than one element, in order, without the batch.
ShapeMap long_axes(const AIShape& s) {
    ShapeMap axes;
    for (const AIShapeMap a : s.get_shape_map())
        if (a != AIShapeMap::BATCH && s.get_value(a) > 1) axes.push_back(a);
    return axes;
}

// A model view holding the channels between other axes over the same axes, of the same sizes, as
// a channel-last code view, the orders of their long axes differing (a batch above one moved
// behind a transpose).
Layout middle_channels_layout(const AIShape& model, const AIShape& code) {
    if (!model.has_axis(AIShapeMap::CH) || model.is_channel_first() || model.is_channel_last()) return {};
    if (!code.is_channel_last() || code.is_channel_first()) return {};
    ShapeMap order = sample_axes(model, {});
    const ShapeMap code_order = sample_axes(code, {});
    if (order.size() != code_order.size() || !std::is_permutation(order.begin(), order.end(), code_order.begin()))
        return {};
    if (long_axes(model) == long_axes(code)) return {};
    for (const AIShapeMap a : order)
        if (code.get_value(a) != model.get_value(a)) return {};
    const std::int64_t channels = model.get_value(AIShapeMap::CH);
    const std::int64_t spatial = channels > 0 ? model.get_sample_size() / channels : 0;
    return Layout{true, false, 1, channels, spatial, {}, std::move(order)};
}

// `middle`: the tensor may hold its channels between other axes in the code's order (only a
// transpose lays one out so; a reshape's copy keeps the model's, which the readers of its
// channels-alone records rely on).
Layout layout_of(const AIShapePtr* model, const AIShapePtr* code, bool middle) {
    if (!model || !code || !*model || !*code) return {};
    if (middle)
        if (Layout l = middle_channels_layout(**model, **code); l.moved) return l;
    return channels_first_layout(**model, **code);
}

// A reshape copies its input buffer as it is: where the model orders of its input and output
// agree but a code buffer's order differs from the model's, a code-only transpose in front puts
// the model's order back (`before`), one behind lays the copy out as the readers expect
// (`after`). Input and output laid out alike (the same samples of the same channels, the
// spatial axes merged, split or padded with ones) need neither.
struct Site {
    AILayerPtr reshape;
    AIShapePtr model_in;
    AIShapePtr model_out;
    Layout in;
    Layout out;
    bool before = false;
    bool after = false;
};

// The reshape's input comes from a transpose that relabels a model input's bytes. The transposes
// a rewrite puts around its own layers (a product's grouping, say) already hand on the order
// their readers take.
bool reads_a_relabelled_input(const AILayerPtr& layer) {
    const AIGraph* graph = layer->_graph();
    if (graph == nullptr || !graph->contains(layer.get())) return false;
    const std::vector<AILayerPtr> producers = graph->get_predecessor_layers(layer);
    if (producers.empty() || !producers.front() || !producers.front()->is_transpose()) return false;
    const std::vector<AILayerPtr> sources = graph->get_predecessor_layers(producers.front());
    return sources.size() == 1 && sources.front() && sources.front()->is_input();
}

std::optional<Site> site_of(const AILayerPtr& layer) {
    if (!layer->is_reshape()) return std::nullopt;
    const AIShapePtr* in = first_port(layer->get_shapes(Direction::INPUT, Implementation::DL));
    const AIShapePtr* out = first_port(layer->get_shapes(Direction::OUTPUT, Implementation::DL));
    const AIShapePtr* c_in = first_port(layer->get_shapes(Direction::INPUT, Implementation::C));
    const AIShapePtr* c_out = first_port(layer->get_shapes(Direction::OUTPUT, Implementation::C));
    if (!in || !out || !c_in) return std::nullopt;
    // A model input relabelled by a transpose: the channels between other axes read in the code's
    // order, unless the reshape keeps every size.
    if (const Layout from = middle_channels_layout(**in, **c_in);
        from.moved && (*in)->get_non_batch_values() != (*out)->get_non_batch_values() && reads_a_relabelled_input(layer)) {
        const Layout to = layout_of(out, c_out, true);
        return Site{layer, *in, *out, from, to, true, to.moved};
    }
    const Layout from = layout_of(in, c_in, false);
    const Layout to = layer->get_attribute("copies_code_order", Value(false)).truthy() ? Layout{}
                                                                                          : layout_of(out, c_out, false);
    if (from.moved && to.moved && from.samples == to.samples && from.channels == to.channels) return std::nullopt;
    if (!from.moved && !to.moved) return std::nullopt;
    return Site{layer, *in, *out, from, to, from.moved, to.moved};
}

// The axes of more than one element of a code view in the order its buffer holds them: those
// counted into n as the shape lists them, then h, w, ch. None when another axis holds more than
// one element (it has no place in that order).
std::optional<ShapeMap> memory_axes(const AIShape& c) {
    using A = AIShapeMap;
    ShapeMap axes;
    for (std::size_t k = 0; k < c.size(); ++k) {
        const A a = c.get_shape_map()[k];
        if (c.get_values()[k] == 1) continue;
        if (a == A::BATCH || folded_into_n(c, a)) axes.push_back(a);
        else if (a != A::H && a != A::W && a != A::CH) return std::nullopt;
    }
    for (A a : {A::H, A::W, A::CH})
        if (c.get_value(a, 1) != 1) axes.push_back(a);
    return axes;
}

// The mapping as the kernel of up to six axes runs it: the input's sizes in memory order and, per
// output axis in its memory order, the position of the input axis it reads. None when an axis has
// no place in that order, a size does not fit, or there are more than six axes.
std::optional<Transpose::NdForm> nd_form_of(const AxisMapping& mapping, const AIShape& c_in, const AIShape& c_out) {
    const auto in_axes = memory_axes(c_in), out_axes = memory_axes(c_out);
    if (!in_axes || !out_axes || in_axes->size() != out_axes->size() || in_axes->size() > 6 || in_axes->empty())
        return std::nullopt;
    Transpose::NdForm nd;
    for (const AIShapeMap a : *in_axes) nd.in_dims.push_back(c_in.get_value(a));
    std::vector<bool> taken(in_axes->size(), false);
    for (const AIShapeMap a : *out_axes) {
        const AIShapeMap from = mapping_at(mapping, a).value_or(a);
        const auto at = static_cast<std::size_t>(std::find(in_axes->begin(), in_axes->end(), from) - in_axes->begin());
        if (at == in_axes->size() || taken[at] || c_in.get_value(from) != c_out.get_value(a)) return std::nullopt;
        taken[at] = true;
        nd.perm.push_back(static_cast<std::int64_t>(at));
    }
    return nd;
}

// What a code-only transpose runs: a mapping of the (n, h, w, ch) kernels, or (`nd`) the kernel
// of up to six axes.
struct CodeTranspose {
    AxisMapping mapping;
    std::optional<Transpose::NdForm> nd;
};

// The kernels walk (n, h, w, ch) tensors: an outer axis of a code view (a five-axis tensor's
// depth) is counted into n. A mapping that moves such an axis is given to the kernel that lets n
// move, the axis read as n where it is alone there; a mapping that moves none stays as it is.
// Where the axis shares n with another of more than one element (a model batch above one beside
// a depth, say), the kernel of up to six axes in memory order takes the mapping; NotImplementedError
// naming the reshape when it cannot either (kernel_axis_for, or the mapping's form).
CodeTranspose kernel_mapping(const AxisMapping& mapping, const AIShape& c_in, const AIShape& c_out,
                             const std::string& reshape) {
    using A = AIShapeMap;
    auto outer = [](A a) { return a != A::BATCH && a != A::H && a != A::W && a != A::CH; };
    const bool moves_outer = std::any_of(mapping.begin(), mapping.end(), [&](const auto& e) {
        return e.first != e.second && (outer(e.first) || outer(e.second)) &&
               c_out.get_value(e.first, 1) * c_in.get_value(e.second, 1) > 1;
    });
    if (!moves_outer) return {mapping, std::nullopt};
    // Kernel axis of the output <- kernel axis of the input, for the axes of more than one element.
    auto four_axes = [&]() {
        AxisMapping kernel;
        for (const auto& [to, from] : mapping) {
            if (c_out.get_value(to, 1) == 1) continue;
            const A ko = kernel_axis_for(c_out, to, reshape), ki = kernel_axis_for(c_in, from, reshape);
            if (outer(ko) || outer(ki) || mapping_at(kernel, ko))
                throw NotImplementedError(fmt::format("{}: the code-view mapping {} of {} -> {} has no form the "
                                                      "transpose kernel runs",
                                                      reshape, mapping_text(mapping), c_in.str(), c_out.str()));
            kernel.emplace_back(ko, ki);
        }
        complete_kernel_mapping(kernel);
        return kernel_slots(kernel);
    };
    try {
        return {four_axes(), std::nullopt};
    } catch (const NotImplementedError&) {
        if (auto nd = nd_form_of(mapping, c_in, c_out)) return {{}, std::move(nd)};
        throw;
    }
}

// A transpose of the generated code only, beside `reshape`: the model view is `model_shape` on
// both sides, the code view goes from `c_in` to `c_out`; its formats are those of the reshape's
// `port` ("in_0" or "out_0") and the port's C twin.
AILayerPtr code_only_transpose(AIGraph& graph, const AILayer& reshape, const std::string& suffix,
                               const CodeTranspose& kernel, const AIShapePtr& model_shape, const AIShapePtr& c_in,
                               const AIShapePtr& c_out, const std::string& port) {
    UniqueLayerNames names(graph);
    AILayerDescription d;
    d.name = names.take(reshape.get_name() + suffix);
    d.layer_type = AILayerType::TRANSPOSE;
    d.original_layer_type = std::string();
    d.original_id = reshape.get_original_id();
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("c_remapping", axis_mapping_value(kernel.mapping));
    if (kernel.nd) {
        d.attributes->insert_or_assign("c_nd_dims", Value(kernel.nd->in_dims));
        d.attributes->insert_or_assign("c_nd_perm", Value(kernel.nd->perm));
    }
    d.attributes->insert_or_assign("transpose_shape_map", Value(false));
    d.formats.insert_or_assign("in_0", reshape.get_format(port));
    d.formats.insert_or_assign("out_0", reshape.get_format(port));
    d.formats.insert_or_assign("c_in_0", reshape.get_format("c_" + port));
    d.formats.insert_or_assign("c_out_0", reshape.get_format("c_" + port));
    AILayerPtr transpose = AILayerFactory::standard().create_layer(std::move(d));
    transpose->set_shapes(ShapeList{model_shape}, Direction::INPUT, Implementation::DL);
    transpose->set_shapes(ShapeList{c_in}, Direction::INPUT, Implementation::C);
    transpose->set_shapes(ShapeList{model_shape}, Direction::OUTPUT, Implementation::DL);
    transpose->set_shapes(ShapeList{c_out}, Direction::OUTPUT, Implementation::C);
    if (reshape._context() != nullptr) transpose->set_context(reshape._context());
    return transpose;
}

// A transpose of the generated code only, in front of the reshape: it lays the channel-last
// buffer out in the model's channel-first order. The model view is the same on both sides.
void put_model_order_back(AIGraph& graph, const Site& site, Logger* logger) {
    AILayer& reshape = *site.reshape;
    const AIShapePtr c_in = reshape.get_shapes(Direction::INPUT, Implementation::C).at(0);
    const ShapeMap& c_map = c_in->get_shape_map();
    if (c_map.empty() || c_map.back() != AIShapeMap::CH)
        throw AssertionError(fmt::format("{}: the C input shape {} of a channel-first reshape is not channel last",
                                         reshape.get_name(), c_in->str()));
    // Output axis k of a sample's code view carries the model's axis k; the axes of a relabelled
    // batch stay in front.
    AxisMapping mapping;
    ShapeValues values = c_in->get_values();
    const std::vector<AIShapeMap>& outer = site.in.outer;
    std::size_t k = 0;
    for (std::size_t i = 0; i < c_map.size(); ++i) {
        if (c_map[i] == AIShapeMap::BATCH) continue;
        if (std::find(outer.begin(), outer.end(), c_map[i]) != outer.end()) {
            mapping.emplace_back(c_map[i], c_map[i]);
            continue;
        }
        const AIShapeMap from = site.in.order.at(k++);
        mapping.emplace_back(c_map[i], from);
        values[i] = c_in->get_value(from);
    }
    const auto c_out = std::make_shared<AIShape>(values, c_map);
    const CodeTranspose kernel = kernel_mapping(mapping, *c_in, *c_out, reshape.get_name());

    AILayerPtr transpose = code_only_transpose(graph, reshape, "_model_order", kernel, site.model_in, c_in, c_out, "in_0");

    const std::vector<LayerWithPorts> producers = graph.get_predecessor_layers_with_ports(site.reshape.get());
    if (producers.empty() || !producers[0].first)
        throw AssertionError(fmt::format("{}: a channel-first reshape without a producer", reshape.get_name()));
    graph.add_layer_between_layers(transpose, producers[0].first.get(), site.reshape.get());
    reshape.get_shapes(Direction::INPUT, Implementation::C).at(0) = c_out;
    if (logger) logger->debug(fmt::format("{} reads its input through {} in the model's channel order",
                                          reshape.get_name(), transpose->get_name()));
}

// A transpose of the generated code only, behind the reshape: it lays the model-order copy out
// as the readers of the reshape's output expect. The model view is the same on both sides. Its
// input view is the output's, each axis of a sample holding the size of the model's axis in its
// place.
void put_code_order_after(AIGraph& graph, const Site& site, Logger* logger) {
    AILayer& reshape = *site.reshape;
    const AIShapePtr c_out = reshape.get_shapes(Direction::OUTPUT, Implementation::C).at(0);
    const ShapeMap& c_map = c_out->get_shape_map();
    if (c_map.empty() || c_map.back() != AIShapeMap::CH)
        throw AssertionError(fmt::format("{}: the C output shape {} of a channel-first reshape is not channel last",
                                         reshape.get_name(), c_out->str()));
    // The copy's axis k of a sample holds the model's axis k; an output axis takes the data of
    // the copy's axis that holds it. The axes of a relabelled batch stay in front.
    const std::vector<AIShapeMap>& outer = site.out.outer;
    const ShapeMap& order = site.out.order;
    std::vector<std::size_t> axes;
    AxisMapping mapping;
    for (std::size_t i = 0; i < c_map.size(); ++i) {
        if (c_map[i] == AIShapeMap::BATCH) continue;
        if (std::find(outer.begin(), outer.end(), c_map[i]) != outer.end()) mapping.emplace_back(c_map[i], c_map[i]);
        else axes.push_back(i);
    }
    if (order.size() != axes.size())
        throw AssertionError(fmt::format("{}: the C output shape {} does not hold the model's axes of a sample",
                                         reshape.get_name(), c_out->str()));
    ShapeValues in_values = c_out->get_values();
    for (std::size_t k = 0; k < axes.size(); ++k) in_values[axes[k]] = c_out->get_value(order[k]);
    for (std::size_t k = 0; k < axes.size(); ++k) {
        const auto at = static_cast<std::size_t>(std::find(order.begin(), order.end(), c_map[axes[k]]) - order.begin());
        if (at >= axes.size())
            throw AssertionError(fmt::format("{}: an axis of the C output shape {} is not one of the model's",
                                             reshape.get_name(), c_out->str()));
        mapping.emplace_back(c_map[axes[k]], c_map[axes[at]]);
    }
    const auto c_in = std::make_shared<AIShape>(in_values, c_map);
    const CodeTranspose kernel = kernel_mapping(mapping, *c_in, *c_out, reshape.get_name());

    AILayerPtr transpose =
        code_only_transpose(graph, reshape, "_code_order", kernel, site.model_out, c_in, c_out, "out_0");
    // It takes over every reader of the output and its place in the output list.
    graph.add_layer(transpose, {{site.reshape, 0}}, true);
    reshape.get_shapes(Direction::OUTPUT, Implementation::C).at(0) = c_in;
    if (logger) logger->debug(fmt::format("{} hands its output on through {} in the code's channel order",
                                          reshape.get_name(), transpose->get_name()));
}


// ---------------------------------------------------------------- one copy for a reshaped transpose
// A reshape -> transpose -> reshape of one sample whose reshapes each got their code-only moves
// (a channel shuffle: view (N, G, C/G, H, W), swap the groups, view back) runs five copies; in
// memory the chain is one permutation of the input buffer. Taken here as the model transpose's
// kernel of up to six axes, the four moves go and the reshapes hand the bytes on as they are.

// The permutation as source offsets per destination offset: the channel-last input buffer of
// `in` (model axes BATCH, CH, H, W), read through the model's reshape to `mid` (five axes, their
// sizes listed in the model's order),
// permuted by `perm`, reshaped to `out` and written channel last.
std::vector<std::int64_t> chain_sources(const AIShape& in, const AIShape& mid, const std::vector<std::int64_t>& perm,
                                        const AIShape& out) {
    const ShapeValues& iv = in.get_values();  // N, C, H, W
    const std::int64_t n = iv[0], c = iv[1], h = iv[2], w = iv[3];
    std::vector<std::int64_t> model(static_cast<std::size_t>(n * c * h * w));
    // Element k of the model's (N, C, H, W) order lies at offset ((b h + y) w + x) c + ch of the buffer.
    for (std::int64_t b = 0, k = 0; b < n; ++b)
        for (std::int64_t ch = 0; ch < c; ++ch)
            for (std::int64_t y = 0; y < h; ++y)
                for (std::int64_t x = 0; x < w; ++x, ++k)
                    model[static_cast<std::size_t>(k)] = ((b * h + y) * w + x) * c + ch;
    // The transpose of the reshaped (row-major) tensor, in row-major order.
    const ShapeValues& md = mid.get_values();
    const std::size_t r = md.size();
    std::vector<std::int64_t> stride(r, 1), odim(r);
    for (std::size_t k = r; k-- > 1;) stride[k - 1] = stride[k] * md[k];
    for (std::size_t k = 0; k < r; ++k) odim[k] = md[static_cast<std::size_t>(perm[k])];
    std::vector<std::int64_t> permuted;
    permuted.reserve(model.size());
    std::vector<std::int64_t> at(r, 0);
    for (std::size_t done = 0; done < model.size(); ++done) {
        std::int64_t src = 0;
        for (std::size_t k = 0; k < r; ++k) src += at[k] * stride[static_cast<std::size_t>(perm[k])];
        permuted.push_back(model[static_cast<std::size_t>(src)]);
        for (std::size_t k = r; k-- > 0;) {
            if (++at[k] < odim[k]) break;
            at[k] = 0;
        }
    }
    // The row-major (N, C', H', W') result written channel last.
    const ShapeValues& ov = out.get_values();
    const std::int64_t c2 = ov[1], h2 = ov[2], w2 = ov[3];
    std::vector<std::int64_t> sources(model.size());
    for (std::int64_t b = 0, k = 0; b < n; ++b)
        for (std::int64_t ch = 0; ch < c2; ++ch)
            for (std::int64_t y = 0; y < h2; ++y)
                for (std::int64_t x = 0; x < w2; ++x, ++k)
                    sources[static_cast<std::size_t>(((b * h2 + y) * w2 + x) * c2 + ch)] = permuted[static_cast<std::size_t>(k)];
    return sources;
}

// The form of the kernel of up to six axes that moves `sources` (offsets read per offset written):
// the output's axes found innermost first, each a run of equal steps in the input, then the input's
// sizes ordered by those steps. None when no such form of at most six axes gives every offset.
std::optional<Transpose::NdForm> nd_form_of_sources(const std::vector<std::int64_t>& sources) {
    const auto n = static_cast<std::int64_t>(sources.size());
    if (n < 2 || sources[0] != 0) return std::nullopt;
    std::vector<std::int64_t> lengths, steps;  // output axes, innermost first
    std::int64_t block = 1;
    while (block < n) {
        const std::int64_t step = sources[static_cast<std::size_t>(block)] - sources[0];
        std::int64_t len = 1;
        while ((len + 1) * block <= n && sources[static_cast<std::size_t>(len * block)] == len * step) ++len;
        while (n % (len * block) != 0) --len;
        if (len < 2 || lengths.size() == 6) return std::nullopt;
        lengths.push_back(len);
        steps.push_back(step);
        block *= len;
    }
    // Every offset by the form.
    for (std::int64_t d = 0; d < n; ++d) {
        std::int64_t rest = d, src = 0;
        for (std::size_t k = 0; k < lengths.size(); ++k) {
            src += (rest % lengths[k]) * steps[k];
            rest /= lengths[k];
        }
        if (src != sources[static_cast<std::size_t>(d)]) return std::nullopt;
    }
    // The input's axes by falling step: each step the product of the sizes inside it.
    std::vector<std::size_t> by_step(lengths.size());
    for (std::size_t k = 0; k < by_step.size(); ++k) by_step[k] = k;
    std::sort(by_step.begin(), by_step.end(), [&](std::size_t a, std::size_t b) { return steps[a] > steps[b]; });
    std::int64_t inner = 1;
    for (std::size_t k = by_step.size(); k-- > 0;) {
        if (steps[by_step[k]] != inner) return std::nullopt;
        inner *= lengths[by_step[k]];
    }
    Transpose::NdForm nd;
    for (std::size_t a : by_step) nd.in_dims.push_back(lengths[a]);
    // Output axes outermost first, each naming its input axis.
    for (std::size_t k = lengths.size(); k-- > 0;) {
        const auto at = std::find(by_step.begin(), by_step.end(), k) - by_step.begin();
        nd.perm.push_back(static_cast<std::int64_t>(at));
    }
    return nd;
}

bool code_only_move(const AILayerPtr& layer, const std::string& suffix) {
    const std::string& name = layer->get_name();
    return layer->is_transpose() && !layer->is_attribute("dl_remapping") && layer->is_attribute("c_remapping") &&
           name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The one successor of `layer`, when it has one and is its only reader.
AILayerPtr only_next(const AIGraph& graph, const AILayerPtr& layer) {
    const std::vector<AILayerPtr> next = graph.get_successor_layers(layer);
    if (next.size() != 1 || !next[0] || graph.is_output_layer(layer) || graph.get_predecessor_layers(next[0]).size() != 1)
        return nullptr;
    return next[0];
}

// The chains whose moves went: from the model-order move in front of the first reshape.
bool collapse_reshaped_transpose(AIGraph& graph, const AILayerPtr& first, Logger* logger) {
    using A = AIShapeMap;
    if (!code_only_move(first, "_model_order")) return false;
    const AILayerPtr r1 = only_next(graph, first);
    const AILayerPtr t2 = r1 ? only_next(graph, r1) : nullptr;
    const AILayerPtr x = t2 ? only_next(graph, t2) : nullptr;
    const AILayerPtr t3 = x ? only_next(graph, x) : nullptr;
    const AILayerPtr r3 = t3 ? only_next(graph, t3) : nullptr;
    const AILayerPtr last = r3 ? only_next(graph, r3) : nullptr;
    if (!last || !r1->is_reshape() || !code_only_move(t2, "_code_order") || !x->is_transpose() ||
        !code_only_move(t3, "_model_order") || !r3->is_reshape() || !code_only_move(last, "_code_order") ||
        graph.is_output_layer(last))
        return false;
    auto* transpose = dynamic_cast<Transpose*>(x.get());
    const Value dl = x->get_attribute("dl_remapping", Value());
    if (!transpose || !dl.is_list()) return false;
    std::vector<std::int64_t> perm;
    for (const Value& v : dl.as_list()) {
        if (!v.is_int()) return false;
        perm.push_back(v.as_int());
    }
    const AIShapePtr* in = first_port(r1->get_shapes(Direction::INPUT, Implementation::DL));
    const AIShapePtr* mid = first_port(r1->get_shapes(Direction::OUTPUT, Implementation::DL));
    const AIShapePtr* xin = first_port(x->get_shapes(Direction::INPUT, Implementation::DL));
    const AIShapePtr* xout = first_port(x->get_shapes(Direction::OUTPUT, Implementation::DL));
    const AIShapePtr* r3in = first_port(r3->get_shapes(Direction::INPUT, Implementation::DL));
    const AIShapePtr* out = first_port(r3->get_shapes(Direction::OUTPUT, Implementation::DL));
    const ShapeMap four{A::BATCH, A::CH, A::H, A::W};
    if (!in || !mid || !xin || !xout || !r3in || !out || (*in)->get_shape_map() != four ||
        (*out)->get_shape_map() != four || (*mid)->get_shape_map() != ShapeMap{A::BATCH, A::CH, A::D, A::H, A::W} ||
        (*in)->get_value(A::BATCH) != 1 || !(**mid == **xin) ||
        !(**xout == **r3in) || perm.size() != (*mid)->size())
        return false;
    std::vector<std::int64_t> sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t k = 0; k < sorted.size(); ++k)
        if (sorted[k] != static_cast<std::int64_t>(k)) return false;
    std::int64_t count = 1;
    for (std::int64_t v : (*in)->get_values()) count *= v;
    std::int64_t mid_count = 1, out_count = 1;
    for (std::int64_t v : (*mid)->get_values()) mid_count *= v;
    for (std::int64_t v : (*out)->get_values()) out_count *= v;
    if (count < 2 || mid_count != count || out_count != count || count > (std::int64_t{1} << 24)) return false;
    const auto nd = nd_form_of_sources(chain_sources(**in, **mid, perm, **out));
    if (!nd) return false;
    // The code views the reshapes keep: the buffers in front of and behind the moves that go.
    const AIShapePtr c_in = first->get_shapes(Direction::INPUT, Implementation::C).at(0);
    const AIShapePtr c_out = last->get_shapes(Direction::OUTPUT, Implementation::C).at(0);
    const AIShapePtr x_c_in = x->get_shapes(Direction::INPUT, Implementation::C).at(0);
    const AIShapePtr x_c_out = x->get_shapes(Direction::OUTPUT, Implementation::C).at(0);
    if (!c_in || !c_out || !x_c_in || !x_c_out) return false;
    graph.remove_layer(first, true);
    graph.remove_layer(t2, true);
    graph.remove_layer(t3, true);
    graph.remove_layer(last, true);
    r1->get_shapes(Direction::INPUT, Implementation::C).at(0) = c_in;
    r1->get_shapes(Direction::OUTPUT, Implementation::C).at(0) = x_c_in;
    r3->get_shapes(Direction::INPUT, Implementation::C).at(0) = x_c_out;
    r3->get_shapes(Direction::OUTPUT, Implementation::C).at(0) = c_out;
    x->set_attribute("c_nd_dims", Value(nd->in_dims));
    x->set_attribute("c_nd_perm", Value(nd->perm));
    x->set_attribute("c_remapping", axis_mapping_value({}));
    if (logger)
        logger->debug(fmt::format("{} -> {} -> {} runs as one copy: {} over the input's axes ({})", r1->get_name(),
                                  x->get_name(), r3->get_name(), x->get_name(), fmt::join(nd->in_dims, ", ")));
    return true;
}
}  // namespace

std::vector<std::int64_t> CFormatsWeightsChannelsMapper::channel_last_rows(std::int64_t channels,
                                                                          std::int64_t spatial,
                                                                          std::int64_t samples) {
    std::vector<std::int64_t> order;
    order.reserve(static_cast<std::size_t>(samples * channels * spatial));
    for (std::int64_t n = 0; n < samples; ++n)
        for (std::int64_t s = 0; s < spatial; ++s)
            for (std::int64_t c = 0; c < channels; ++c) order.push_back((n * channels + c) * spatial + s);
    return order;
}

bool CFormatsWeightsChannelsMapper::_has_to_be_executed() {
    if (!GraphPass::_has_to_be_executed()) return false;
    // A channel-last graph holds a channel-first activation too where a model input's own layout
    // transpose only relabelled the input's bytes: a reshape of it reads them in the code's order.
    for (const AILayerPtr& layer : _graph->get_layers())
        if (site_of(layer)) return true;
    return _skip("no reshape reads a channel-first activation with spatial axes");
}

AIPassOutcome CFormatsWeightsChannelsMapper::_exec() {
    std::vector<Site> sites;
    for (const AILayerPtr& layer : _graph->get_layers())
        if (auto s = site_of(layer)) sites.push_back(std::move(*s));
    for (const Site& s : sites) {
        if (s.before) {
            // A vector in the code's order read only by matrix products: their weight rows take that order.
            const auto readers =
                s.after || !s.in.channels_first
                    ? std::nullopt
                    : dense_row_readers(*_graph, *s.reshape, s.in.samples * s.in.channels * s.in.spatial);
            if (readers) {
                const std::vector<std::int64_t> order = channel_last_rows(s.in.channels, s.in.spatial, s.in.samples);
                for (const DenseRows& rows : *readers) {
                    reorder_dense_rows(rows, order);
                    _logger->debug(fmt::format("Weight rows of {} follow the channel-last order of {}",
                                               rows.dense->get_name(), s.reshape->get_name()));
                }
            } else {
                put_model_order_back(*_graph, s, _logger);
            }
        }
        if (s.after) put_code_order_after(*_graph, s, _logger);
    }
    for (const AILayerPtr& layer : _graph->get_layers())
        if (_graph->contains(layer)) collapse_reshaped_transpose(*_graph, layer, _logger);
    const bool changed = !sites.empty();
    if (changed) _graph->topological_sort();
    return changed ? AIPassOutcome::SUCCESS : AIPassOutcome::UNCHANGED;
}

}  // namespace corvane
