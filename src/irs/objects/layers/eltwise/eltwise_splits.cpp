// The element-wise layer's split rewrites: a mean becomes a sum and a multiplication by 1/n, a
// squared difference a subtraction and a multiplication of the difference by itself, a floor
// division a division and a floor (with casts to float32 around integer operands), a floor
// modulo a - floor(a / b) * b (an integer one a single "mod", whose integer form is already the
// floor modulo), and an operand of lower rank gets a reshape on its edge into the layer.
//
// Every rewrite builds all its layers, shapes and formats first and edits the graph only once
// nothing can fail any more: a refusal or an error leaves the graph as it was. Operands the layer
// absorbed as constants (its parameter records, at the input ports no edge feeds) go with the
// operand to every new layer that reads it.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/eltwise/eltwise.hpp"
#include "irs/objects/layers/eltwise/eltwise_rewrites.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

AIGraph& eltwise_splits_graph_of(AILayer& layer, AIGraph* given) {
    AIGraph* g = given ? given : layer.get_graph();
    ai_assert(g != nullptr, fmt::format("{} is in no graph", layer.get_name()));
    return *g;
}

std::string eltwise_splits_op_of(const AILayer& layer) { return layer.get_attribute("operation").as_string(); }

std::string id_text(const AILayer& layer) {
    const auto id = layer.get_original_id();
    return id ? std::to_string(*id) : std::string("None");
}

// Where one operand of a layer comes from: a producer's output, or a constant record the layer
// absorbed.
struct Source {
    AILayerPtr producer;
    int out_port = 0;
    ValueMapPtr param;
};

// The layer's operands by input port: edges where they exist, its parameter records on the
// other ports in port order.
std::vector<Source> sources_of(const AIGraph& graph, const AILayer& layer, std::size_t ports) {
    std::vector<Source> out(ports);
    std::vector<bool> fed(ports, false);
    for (const auto& [p, order] : graph.get_predecessor_layers_with_ports(&layer)) {
        const auto port = static_cast<std::size_t>(order.second);
        ai_assert(port < ports && !fed[port],
                  fmt::format("{}: input {} is fed more than once or lies past its {} inputs", layer.get_name(), port, ports));
        out[port] = {p, order.first, nullptr};
        fed[port] = true;
    }
    const ParamList& params = layer.get_params();
    std::size_t k = 0;
    for (std::size_t port = 0; port < ports; ++port) {
        if (fed[port]) continue;
        ai_assert(k < params.size(), fmt::format("{}: input {} has neither a producer nor a constant", layer.get_name(), port));
        out[port].param = params[k++];
    }
    ai_assert(k == params.size(),
              fmt::format("{}: {} constants for {} open inputs", layer.get_name(), params.size(), k));
    return out;
}

std::size_t input_count(const AILayer& layer) {
    const std::size_t n = layer.get_shapes(Direction::INPUT, Implementation::DL).size();
    ai_assert(n >= 1, fmt::format("{} has no input shapes", layer.get_name()));
    return n;
}

// Formats of a new layer: `in` per input port, `out` on port 0; C-view keys too when `like`
// holds them.
AIFormatMap port_formats(const AILayer& like, const std::vector<AIFormatPtr>& in, const AIFormatPtr& out) {
    AIFormatMap f;
    f.insert_or_assign("out_0", out);
    for (std::size_t i = 0; i < in.size(); ++i) f.insert_or_assign("in_" + std::to_string(i), in[i]);
    if (const_cast<AILayer&>(like).get_formats().contains("c_out_0")) {
        f.insert_or_assign("c_out_0", out);
        for (std::size_t i = 0; i < in.size(); ++i) f.insert_or_assign("c_in_" + std::to_string(i), in[i]);
    }
    return f;
}

struct Shapes {
    ShapeList in_dl, out_dl, in_c, out_c;
};

Shapes shapes_of(const AILayer& l) {
    return {l.get_shapes(Direction::INPUT, Implementation::DL), l.get_shapes(Direction::OUTPUT, Implementation::DL),
            l.get_shapes(Direction::INPUT, Implementation::C), l.get_shapes(Direction::OUTPUT, Implementation::C)};
}

AILayerPtr create(AILayerFactory& factory, const AILayer& like, const std::string& name, AILayerType type,
                  ValueMapPtr attributes, AIFormatMap formats, const Shapes& s, bool keep_original_type = true) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = type;
    d.original_layer_type = keep_original_type ? like.get_original_layer_type() : std::optional<std::string>("");
    d.original_id = like.get_original_id();
    d.attributes = std::move(attributes);
    d.formats = std::move(formats);
    d.shapes.input_dl = s.in_dl;
    d.shapes.output_dl = s.out_dl;
    d.shapes.input_c = s.in_c;
    d.shapes.output_c = s.out_c;
    AILayerPtr l = factory.create_layer(std::move(d));
    l->set_logger(like.get_logger());
    l->set_context(like._context());
    return l;
}

ValueMapPtr one_attribute(const std::string& key, Value v) {
    auto a = std::make_shared<ValueMap>();
    a->insert_or_assign(key, std::move(v));
    return a;
}

// A layer of the plan with the sources of its input ports (none: an earlier layer of the plan).
struct Planned {
    AILayerPtr layer;
    std::vector<Source> inputs;
};

// Adds the planned layers in order, each wired to its sources (absorbed constants copied as its
// own records), hands every consumer and graph-output entry of `old` to `last` and removes `old`.
void apply_plan(AIGraph& graph, AILayer& old, const std::vector<Planned>& plan, const AILayerPtr& last) {
    const AILayerPtr keep = graph.get_layer_ptr(&old);
    const std::vector<LayerWithPorts> consumers = graph.get_successor_layers_with_ports(&old);
    std::vector<LayerOutput> outputs = graph.get_output_layers();
    for (const Planned& p : plan) {
        graph.add_layer(p.layer, {});
        for (std::size_t i = 0; i < p.inputs.size(); ++i) {
            const Source& s = p.inputs[i];
            if (s.producer) {
                graph.add_edge(s.producer.get(), p.layer.get(), s.out_port, static_cast<int>(i));
            } else {
                // Stored past set_params (whose check refuses the "shape" entry of a folded constant).
                const_cast<ParamList&>(p.layer->get_params()).push_back(std::make_shared<ValueMap>(*s.param));
            }
        }
    }
    for (const auto& [consumer, order] : consumers) {
        graph.remove_edge_order(&old, consumer.get(), order);
        graph.add_edge(last.get(), consumer.get(), 0, order.second);
    }
    for (auto& o : outputs)
        if (o.first.get() == &old) o = {last, 0};
    graph.remove_layer(keep.get(), false);
    graph.set_output_layers(std::move(outputs));
    graph.topological_sort();
}

Source from(const AILayerPtr& l) { return {l, 0, nullptr}; }

ShapeList first(const ShapeList& s) { return s.empty() ? ShapeList{} : ShapeList{s.front()}; }
ShapeList twice(const ShapeList& s) { return s.empty() ? ShapeList{} : ShapeList{s.front(), s.front()}; }

}  // namespace

// ---------------------------------------------------------------- mean

bool eltwise_rewrites::split_mean(AILayer& layer, AIGraph* given, AILayerFactory* factory, AILayer*) {
    if (eltwise_splits_op_of(layer) != "avg") return false;
    AIGraph& graph = eltwise_splits_graph_of(layer, given);
    ai_assert(factory != nullptr, fmt::format("{}: the mean split needs the layer factory", layer.get_name()));
    const std::string& name = layer.get_name();
    const std::size_t n = input_count(layer);
    (void)sources_of(graph, layer, n);  // every input port has its operand
    const AIFormatPtr out_fmt = layer.get_format("out_0");
    const Shapes s = shapes_of(layer);

    // The layer becomes the sum of the same inputs; a multiplication by the float32 nearest to
    // 1/n follows it.
    ai_assert(!s.out_dl.empty() && s.out_dl.front(), fmt::format("{} has no output shape", name));
    // One element on the output's own axes: the multiplication broadcasts it in every view.
    const ShapeMap& axes = s.out_dl.front()->get_shape_map();
    const NdArray factor =
        NdArray::full(NdShape(std::max<std::size_t>(axes.size(), 1), 1), 1.0 / static_cast<double>(n), DType::Float32);
    auto weight = axes.empty() ? std::make_shared<AIShape>(ShapeValues{1}, ShapeMap{AIShapeMap::CH})
                               : std::make_shared<AIShape>(ShapeValues(axes.size(), 1), axes);
    AILayerDescription kd;
    kd.name = name + "_Placeholder";
    kd.layer_type = AILayerType::PLACEHOLDER;
    kd.original_layer_type = "";
    kd.original_id = layer.get_original_id();
    kd.params.emplace_back(Value(std::make_shared<NdArray>(factor)));
    kd.attributes = std::make_shared<ValueMap>();
    kd.formats.insert_or_assign("out_0", out_fmt);
    kd.shapes.output_dl = {weight};
    kd.shapes.weight_dl.insert_or_assign("out_0", weight);
    AILayerPtr constant = factory->create_layer(std::move(kd));
    constant->set_logger(layer.get_logger());
    Shapes ms{{s.out_dl.front(), weight}, s.out_dl, {}, {}};
    AILayerPtr mul = create(*factory, layer, name + "_Mul", AILayerType::ELTWISE,
                            one_attribute("operation", Value(std::string("mul"))),
                            port_formats(layer, {out_fmt, out_fmt}, out_fmt), ms, false);

    const AILayerPtr self = graph.get_layer_ptr(&layer);
    const std::vector<LayerWithPorts> consumers = graph.get_successor_layers_with_ports(&layer);
    std::vector<LayerOutput> outputs = graph.get_output_layers();
    layer.set_attribute("operation", Value(std::string("sum")));
    graph.add_layer(constant, {});
    graph.add_layer(mul, {{self, 0}, {constant, 0}});
    for (const auto& [consumer, order] : consumers) {
        graph.remove_edge_order(&layer, consumer.get(), order);
        graph.add_edge(mul.get(), consumer.get(), 0, order.second);
    }
    for (auto& o : outputs)
        if (o.first.get() == &layer) o = {mul, 0};
    graph.set_output_layers(std::move(outputs));
    graph.topological_sort();
    return true;
}

// ---------------------------------------------------------------- squared difference

bool eltwise_rewrites::split_squared_difference(AILayer& layer, AIGraph* given, AILayerFactory* factory, AILayer*) {
    if (eltwise_splits_op_of(layer) != "squared_diff") return false;
    AIGraph& graph = eltwise_splits_graph_of(layer, given);
    ai_assert(factory != nullptr, fmt::format("{}: the squared-difference split needs the layer factory", layer.get_name()));
    const std::string id = id_text(layer);
    const std::vector<Source> ins = sources_of(graph, layer, 2);
    const AIFormatPtr out = layer.get_format("out_0");
    // The difference is signed and on no scale of the model's: in an export a quantised one is
    // carried in float (on the output's codes it lost every negative difference), squared, and
    // rounded once to the output's codes.
    const Context* context = layer._context();
    const bool exported = context && context->get_command() == Command::EXPORT_ONNX;
    const AIFormatPtr difference = exported && out && !out->is_float() ? AIFormat::get_default_float32() : out;
    const Shapes s = shapes_of(layer);
    AILayerPtr sub = create(*factory, layer, "Squared_diff_" + id + "_Sub", AILayerType::ELTWISE,
                            one_attribute("operation", Value(std::string("sub"))),
                            port_formats(layer, {layer.get_format("in_0"), layer.get_format("in_1")}, difference), s);
    AILayerPtr mul = create(*factory, layer, "Squared_diff_" + id + "_Mul", AILayerType::ELTWISE,
                            one_attribute("operation", Value(std::string("mul"))),
                            port_formats(layer, {difference, difference}, out),
                            {twice(s.out_dl), s.out_dl, twice(s.out_c), s.out_c});
    apply_plan(graph, layer, {{sub, ins}, {mul, {from(sub), from(sub)}}}, mul);
    return true;
}

// ---------------------------------------------------------------- floor division and modulo

namespace {

bool eltwise_splits_is_f32(const AIFormatPtr& f) { return f && *f == *AIFormat::get_default_float32(); }

// The operands made float32 where they are not: a cast behind a computed operand, a float32
// copy of a constant (a placeholder's or an absorbed record's values).
struct FloatOperands {
    std::vector<Planned> casts;  // layers to add first
    std::vector<Source> sources;
    std::vector<AILayerPtr> dropped;  // placeholders only the split layer read
};

FloatOperands float_operands(const AIGraph& graph, AILayer& layer, AILayerFactory& factory, const std::string& prefix,
                             const std::vector<Source>& ins) {
    FloatOperands out;
    const AIFormatPtr& f32 = AIFormat::get_default_float32();
    for (std::size_t i = 0; i < ins.size(); ++i) {
        Source s = ins[i];
        const std::string key = "in_" + std::to_string(i);
        const AIFormatPtr fmt = layer.get_format(key);
        if (s.param) {
            const Value& v = s.param->at("values");
            ai_assert(v.is_array() && v.as_array(), fmt::format("{}: constant {} holds no array", layer.get_name(), i));
            if (v.as_array()->dtype() != DType::Float32) {
                auto rec = std::make_shared<ValueMap>(*s.param);
                rec->insert_or_assign("values", Value(std::make_shared<NdArray>(v.as_array()->astype(DType::Float32))));
                s.param = rec;
            }
        } else if (s.producer->is_placeholder()) {
            const ParamList& params = s.producer->get_params();
            ai_assert(!params.empty() && params[0]->contains("values"),
                      fmt::format("constant {} has no values", s.producer->get_name()));
            const NdArrayPtr& values = params[0]->at("values").as_array();
            if (values->dtype() != DType::Float32 || !eltwise_splits_is_f32(s.producer->get_format("out_0"))) {
                AILayerDescription d;
                d.name = fmt::format("floordiv_div_placeholder_{}_{}", layer.get_name(), i);
                d.layer_type = AILayerType::PLACEHOLDER;
                d.original_layer_type = layer.get_original_layer_type();
                d.original_id = layer.get_original_id();
                d.params.emplace_back(Value(std::make_shared<NdArray>(values->astype(DType::Float32))));
                d.attributes = std::make_shared<ValueMap>();
                d.formats.insert_or_assign("out_0", f32);
                d.shapes.output_dl = s.producer->get_shapes(Direction::OUTPUT, Implementation::DL);
                d.shapes.weight_dl = s.producer->get_weight_shapes(Implementation::DL);
                d.shapes.output_c = s.producer->get_shapes(Direction::OUTPUT, Implementation::C);
                d.shapes.weight_c = s.producer->get_weight_shapes(Implementation::C);
                AILayerPtr copy = factory.create_layer(std::move(d));
                copy->set_logger(layer.get_logger());
                if (graph.get_successor_layers(s.producer.get()).size() == 1) out.dropped.push_back(s.producer);
                out.casts.push_back({copy, {}});
                s = from(copy);
            }
        } else if (!eltwise_splits_is_f32(fmt)) {
            const Shapes ps = shapes_of(*s.producer);
            auto pick = [&](const ShapeList& l) {
                const auto port = static_cast<std::size_t>(s.out_port);
                return port < l.size() ? ShapeList{l[port]} : ShapeList{};
            };
            const ShapeList dl = pick(ps.out_dl), c = pick(ps.out_c);
            AILayerPtr cast = create(factory, layer, fmt::format("{}_Cast_before_div_{}", prefix, i), AILayerType::CAST,
                                     one_attribute("keep_float", Value(false)), port_formats(layer, {fmt}, f32),
                                     {dl, dl, c, c});
            out.casts.push_back({cast, {s}});
            s = from(cast);
        }
        out.sources.push_back(s);
    }
    return out;
}

}  // namespace

bool eltwise_rewrites::split_floor_div(AILayer& layer, AIGraph* given, AILayerFactory* factory, AILayer*) {
    if (eltwise_splits_op_of(layer) != "floor_div") return false;
    AIGraph& graph = eltwise_splits_graph_of(layer, given);
    ai_assert(factory != nullptr, fmt::format("{}: the floor-division split needs the layer factory", layer.get_name()));
    const std::string id = id_text(layer);
    const std::vector<Source> ins = sources_of(graph, layer, 2);
    const AIFormatPtr out = layer.get_format("out_0");
    const AIFormatPtr in0 = layer.get_format("in_0"), in1 = layer.get_format("in_1");
    const Shapes s = shapes_of(layer);
    const Shapes o{first(s.out_dl), s.out_dl, first(s.out_c), s.out_c};
    const bool cast = !in0->is_float() || !out->is_float();
    std::vector<Planned> plan;
    AILayerPtr last;
    if (!cast) {
        AILayerPtr div = create(*factory, layer, "Floor_div_" + id + "_Div", AILayerType::ELTWISE,
                                one_attribute("operation", Value(std::string("div"))), port_formats(layer, {in0, in1}, out), s);
        AILayerPtr floor = create(*factory, layer, "FloorDiv_" + id + "_Floor", AILayerType::NON_LINEARITY,
                                  one_attribute("nonlinearity", Value(std::string("floor"))), port_formats(layer, {out}, out), o,
                                  false);
        plan = {{div, ins}, {floor, {from(div)}}};
        last = floor;
    } else {
        // Integer operands or result: the division and the floor run in float32 between casts.
        const std::string prefix = "Floor_div_" + id;
        FloatOperands fo = float_operands(graph, layer, *factory, prefix, ins);
        const AIFormatPtr& f32 = AIFormat::get_default_float32();
        AILayerPtr div = create(*factory, layer, prefix + "_Div", AILayerType::ELTWISE,
                                one_attribute("operation", Value(std::string("div"))), port_formats(layer, {f32, f32}, f32), s);
        AILayerPtr floor = create(*factory, layer, prefix + "_Floor", AILayerType::NON_LINEARITY,
                                  one_attribute("nonlinearity", Value(std::string("floor"))), port_formats(layer, {f32}, f32), o);
        AILayerPtr back = create(*factory, layer, prefix + "_Cast_after_floor", AILayerType::CAST,
                                 one_attribute("keep_float", Value(false)), port_formats(layer, {f32}, out), o, false);
        plan = std::move(fo.casts);
        plan.push_back({div, fo.sources});
        plan.push_back({floor, {from(div)}});
        plan.push_back({back, {from(floor)}});
        last = back;
        apply_plan(graph, layer, plan, last);
        for (const AILayerPtr& k : fo.dropped)
            if (graph.get_successor_layers(k.get()).empty()) graph.remove_layer(k.get(), false);
        return true;
    }
    apply_plan(graph, layer, plan, last);
    return true;
}

bool eltwise_rewrites::split_floor_mod(AILayer& layer, AIGraph* given, AILayerFactory* factory, AILayer*) {
    if (eltwise_splits_op_of(layer) != "floor_mod") return false;
    AIGraph& graph = eltwise_splits_graph_of(layer, given);
    ai_assert(factory != nullptr, fmt::format("{}: the floor-modulo split needs the layer factory", layer.get_name()));
    const std::string id = id_text(layer);
    const std::vector<Source> ins = sources_of(graph, layer, 2);
    const AIFormatPtr out = layer.get_format("out_0");
    const AIFormatPtr in0 = layer.get_format("in_0"), in1 = layer.get_format("in_1");
    const Shapes s = shapes_of(layer);
    if (!in0->is_float() || !out->is_float()) {
        // An integer modulo: the "mod" of integers takes the divisor's sign, the floor modulo.
        AILayerPtr mod = create(*factory, layer, "Floor_mod_" + id + "_Mod", AILayerType::ELTWISE,
                                one_attribute("operation", Value(std::string("mod"))), port_formats(layer, {in0, in1}, out), s);
        apply_plan(graph, layer, {{mod, ins}}, mod);
        return true;
    }
    // a - floor(a / b) * b: a zero divisor gives NaN, as the direct kernel's fmod does.
    const Shapes o{first(s.out_dl), s.out_dl, first(s.out_c), s.out_c};
    auto two = [](const ShapeList& a, const ShapeList& b, std::size_t i) {
        return a.empty() || b.size() <= i ? ShapeList{} : ShapeList{a.front(), b[i]};
    };
    auto two_r = [](const ShapeList& a, std::size_t i, const ShapeList& b) {
        return b.empty() || a.size() <= i ? ShapeList{} : ShapeList{a[i], b.front()};
    };
    AILayerPtr div = create(*factory, layer, "Floor_mod_" + id + "_Div", AILayerType::ELTWISE,
                            one_attribute("operation", Value(std::string("div"))), port_formats(layer, {in0, in1}, out), s);
    AILayerPtr floor = create(*factory, layer, "FloorMod_" + id + "_Floor", AILayerType::NON_LINEARITY,
                              one_attribute("nonlinearity", Value(std::string("floor"))), port_formats(layer, {out}, out), o,
                              false);
    AILayerPtr mul = create(*factory, layer, "Floor_mod_" + id + "_Mul", AILayerType::ELTWISE,
                            one_attribute("operation", Value(std::string("mul"))), port_formats(layer, {out, in1}, out),
                            {two(s.out_dl, s.in_dl, 1), s.out_dl, two(s.out_c, s.in_c, 1), s.out_c});
    AILayerPtr sub = create(*factory, layer, "Floor_mod_" + id + "_Sub", AILayerType::ELTWISE,
                            one_attribute("operation", Value(std::string("sub"))), port_formats(layer, {in0, out}, out),
                            {two_r(s.in_dl, 0, s.out_dl), s.out_dl, two_r(s.in_c, 0, s.out_c), s.out_c});
    apply_plan(graph, layer,
               {{div, ins}, {floor, {from(div)}}, {mul, {from(floor), ins[1]}}, {sub, {ins[0], from(mul)}}}, sub);
    return true;
}

// ---------------------------------------------------------------- reshape before the layer

bool eltwise_rewrites::reshape_eltwise(AILayer& layer, AIGraph* given, AILayerFactory* factory, AILayer*) {
    AIGraph& graph = eltwise_splits_graph_of(layer, given);
    if (!can_reshape_eltwise(layer, &graph, nullptr, nullptr, nullptr)) return false;
    ai_assert(factory != nullptr, fmt::format("{}: the reshape before it needs the layer factory", layer.get_name()));
    std::vector<LayerWithPorts> preds = graph.get_predecessor_layers_with_ports(&layer);
    std::stable_sort(preds.begin(), preds.end(), [](const LayerWithPorts& a, const LayerWithPorts& b) {
        return a.second.second < b.second.second;
    });
    auto out_shape = [&](const LayerWithPorts& p) {
        const ShapeList& outs = p.first->get_shapes(Direction::OUTPUT, Implementation::DL);
        const auto port = static_cast<std::size_t>(p.second.first);
        ai_assert(port < outs.size() && outs[port], fmt::format("{} has no output shape {}", p.first->get_name(), port));
        return outs[port];
    };
    const AIShapePtr s0 = out_shape(preds[0]), s1 = out_shape(preds[1]);
    const bool low_is_1 = s0->get_values().size() > s1->get_values().size();
    const LayerWithPorts& low = low_is_1 ? preds[1] : preds[0];
    const int edge = low.second.second;
    const AIShapePtr min_shape = low_is_1 ? s1 : s0;
    AIShapePtr max_shape = low_is_1 ? s0 : s1;
    const ShapeList in_dl = layer.get_shapes(Direction::INPUT, Implementation::DL);
    const auto other = static_cast<std::size_t>(low_is_1 ? preds[0].second.second : preds[1].second.second);
    // A batch of more than one: the layer's own view of the other operand is the reference.
    if (max_shape->get_value(AIShapeMap::BATCH, 1) > 1 && other < in_dl.size() && in_dl[other]) max_shape = in_dl[other];
    const std::size_t diff = max_shape->get_values().size() > min_shape->get_values().size()
                                 ? max_shape->get_values().size() - min_shape->get_values().size()
                                 : min_shape->get_values().size() - max_shape->get_values().size();
    const bool channel_last = max_shape->is_channel_last();
    ShapeValues sizes{1};
    const ShapeValues rest = min_shape->get_non_batch_values();
    if (channel_last) sizes.insert(sizes.end(), diff, 1);
    sizes.insert(sizes.end(), rest.begin(), rest.end());
    if (!channel_last) sizes.insert(sizes.end(), diff, 1);
    auto target = std::make_shared<AIShape>(sizes, channel_last);
    ai_assert(static_cast<std::size_t>(edge) < in_dl.size(), fmt::format("{}: no input shape {}", layer.get_name(), edge));
    ShapeList new_in = in_dl;
    new_in[static_cast<std::size_t>(edge)] = target;
    const AIFormatPtr fmt = low.first->get_format("out_0");
    AILayerPtr reshape = factory->create_layer(reshape_layer_description(
        "Reshape_eltwise" + id_text(layer), std::string(), low.first->get_original_id(), min_shape, target, fmt));
    reshape->set_logger(layer.get_logger());

    // Only the edge into this layer is reshaped: the producer's other consumers keep its tensor.
    graph.remove_edge_order(low.first.get(), &layer, low.second);
    graph.add_layer(reshape, {{low.first, low.second.first}});
    graph.add_edge(reshape.get(), &layer, 0, edge);
    layer.set_shapes(new_in, Direction::INPUT, Implementation::DL);
    graph.topological_sort();
    return true;
}

}  // namespace corvane
