// A strided slice that the slice kernel cannot run (a step other than 1) becomes a chain of
// gathers, one per sliced axis, each taking the positions start, start + step, ... before end.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/gather/gather.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "irs/objects/layers/slice/slice.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

// Plans first, then rewires. The first loop walks the input's axes and records one Step per axis
// that really shrinks or reorders, threading the shape from each step to the next; the second
// turns each Step into an index constant and a gather. The graph is first modified at
// replace_layer, so the checks above it throw with the graph as it was, and false means that no
// axis needed a gather. The slice itself is not read after it has been replaced.
bool replace_slice_by_gathers(AILayer& slice, AIGraph* graph, AILayerFactory* factory) {
    ai_assert(graph != nullptr && factory != nullptr, "the slice replacement needs a graph and a factory");
    const ShapeList& ins = slice.get_shapes(Direction::INPUT);
    if (ins.empty() || !ins[0]) throw IndexError(fmt::format("Slice {}: no input shape", slice.get_name()));
    const auto starts = slice_axis_map(slice.get_attribute("starts"));
    const auto ends = slice_axis_map(slice.get_attribute("ends"));
    // Strides may be absent, hence the default here; an axis without an entry then gets step 1
    // from find below.
    const auto strides = slice_axis_map(slice.get_attribute("strides", Value()));
    // Linear lookup with a fallback. Both returns must deduce the same type, so the mapped values
    // have to be std::int64_t like d.
    auto find = [](const auto& m, AIShapeMap a, std::int64_t d) {
        for (const auto& [k, v] : m)
            if (k == a) return v;
        return d;
    };
    // Everything is worked out before the graph changes.
    struct Step {
        AIShapeMap axis;
        std::vector<std::int32_t> positions;
        // Each step's in is the out of the step before it; the first one's is the slice's input.
        AIShapePtr in, indices, out;
    };
    std::vector<Step> steps;
    AIShapePtr current = ins[0];
    // The gathers follow the order of the input's axes, not the order in starts. An axis named
    // only in ends or strides is passed over.
    for (const AIShapeMap axis : ins[0]->get_shape_map()) {
        bool listed = false;
        for (const auto& [a, v] : starts) listed = listed || a == axis;
        if (!listed) continue;
        const std::int64_t size = ins[0]->get_value(axis);
        const std::int64_t start = find(starts, axis, 0), end = find(ends, axis, size), step = find(strides, axis, 1);
        const SliceAxisBounds b{start, end, step};
        // Bounds on the batch past its one element: the model's batch above one, which the batch
        // of one made an outer data axis; the network computes that batch whole.
        if (axis == AIShapeMap::BATCH && !(start == 0 && b.count() == size))
            throw NotImplementedError(fmt::format("Slice {}: slicing the batch axis ([{}:{}:{}]) is not supported",
                                                  slice.get_name(), start, end, step));
        std::vector<std::int32_t> positions;
        // The count decides where the walk stops, so a negative step works too: start 4, step -2
        // and a count of 3 give 4, 2, 0.
        for (std::int64_t k = 0, at = start; k < b.count(); ++k, at += step) {
            // A position below zero is refused here, not counted from the end of the axis.
            if (at < 0 || at >= size)
                throw InvalidModelError(fmt::format("Slice {}: position {} of axis {} lies outside its size {}",
                                                    slice.get_name(), at, ai_enum_name(axis), size));
            positions.push_back(static_cast<std::int32_t>(at));
        }
        // This comes before the full-range test below, so a listed axis without positions throws
        // and is never skipped as unchanged.
        if (positions.empty())
            throw NotImplementedError(fmt::format("Slice {}: its output would be empty", slice.get_name()));
        // The whole axis in its own order needs no gather. If this holds for every listed axis,
        // steps stays empty and the function returns false.
        if (start == 0 && end == size && step == 1) continue;
        ShapeValues v = current->get_values();
        const auto pos = current->index_of(axis);
        if (!pos) throw AssertionError(fmt::format("Slice {}: axis {} left the shape", slice.get_name(), ai_enum_name(axis)));
        // Only this axis changes size: on (1, 10, 4), taking 1, 4, 7 of the middle axis gives (1,
        // 3, 4). A single position leaves the axis in place with size 1.
        v[*pos] = static_cast<std::int64_t>(positions.size());
        auto out = std::make_shared<AIShape>(v, current->get_shape_map());
        auto indices = std::make_shared<AIShape>(ShapeValues{static_cast<std::int64_t>(positions.size())},
                                                 ShapeMap{AIShapeMap::CH});
        // The positions are moved away here, so both shapes that depend on their count have to be
        // built earlier.
        steps.push_back({axis, std::move(positions), current, indices, out});
        current = out;
    }
    if (steps.empty()) return false;
    // A sample picked out of a model batch above one (held as a data axis behind the batch of
    // one) leaves that axis with one element, where the slice's readers take its output as a
    // batch of one without it: a reshape to that output gives them the shape they read.
    const ShapeList& slice_outs = slice.get_shapes(Direction::OUTPUT);
    const AIShapePtr wanted = slice_outs.empty() ? nullptr : slice_outs[0];
    // Only the axis labels are compared: labels (BATCH, H, CH) against (BATCH, CH) call for the
    // reshape. Without a recorded output shape there is none.
    const bool renamed = wanted && wanted->get_shape_map() != current->get_shape_map();
    if (renamed && wanted->get_sample_size() != current->get_sample_size())
        throw AssertionError(fmt::format("Slice {}: its gathers give {} where its output is {}", slice.get_name(),
                                         current->str(), wanted->str()));
    const AIFormatPtr data_format = slice.get_format("in_0");
    const AIFormatPtr out_format = slice.get_format("out_0", data_format);
    const auto s32 = std::make_shared<AIFormat>(AIFormatType::SIGNED, 32);
    std::vector<AILayerPtr> gathers, constants;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        // The suffix counts steps, not axes, so skipped axes leave no gap in the numbering.
        const std::string name = steps.size() == 1 ? slice.get_name() + "_gather"
                                                   : fmt::format("{}_gather_{}", slice.get_name(), i);
        AILayerDescription c;
        c.name = name + "_indices";
        c.layer_type = AILayerType::PLACEHOLDER;
        c.original_layer_type = slice.get_original_layer_type();
        c.original_id = slice.get_original_id();
        // The positions travel as an Int32 array in the constant's params, matching the signed
        // 32-bit format set on its output and on the gather's second input.
        c.params.emplace_back(Value(std::make_shared<NdArray>(NdArray::from_values(
            s.positions, NdShape{static_cast<std::int64_t>(s.positions.size())}, DType::Int32))));
        c.attributes = std::make_shared<ValueMap>();
        c.formats.insert_or_assign("out_0", s32);
        c.shapes.output_dl = {s.indices};
        c.shapes.weight_dl.insert_or_assign("out_0", s.indices);
        constants.push_back(factory->create_layer(std::move(c)));

        AILayerDescription g;
        g.name = name;
        g.layer_type = AILayerType::GATHER;
        g.original_layer_type = slice.get_original_layer_type();
        g.original_id = slice.get_original_id();
        g.corresponding_name = slice.get_corresponding_name();
        g.attributes = std::make_shared<ValueMap>();
        g.attributes->insert_or_assign("axis", axis_value(s.axis));
        // Only the first gather reads the slice's input format. It already writes the output
        // format, which the later gathers and the reshape keep, so any change of format happens
        // once.
        g.formats.insert_or_assign("in_0", i == 0 ? data_format : out_format);
        g.formats.insert_or_assign("in_1", s32);
        g.formats.insert_or_assign("out_0", out_format);
        g.shapes.input_dl = {s.in, s.indices};
        g.shapes.output_dl = {s.out};
        gathers.push_back(factory->create_layer(std::move(g)));
    }
    // The reshape goes last in the same list, so it is chained like a gather while gathers[i]
    // still pairs with constants[i].
    if (renamed)
        gathers.push_back(factory->create_layer(reshape_layer_description(
            slice.get_name() + "_reshape", slice.get_original_layer_type(), slice.get_original_id(), current, wanted,
            out_format)));
    for (const auto& l : gathers) l->set_logger(slice.get_logger());
    for (const auto& l : constants) l->set_logger(slice.get_logger());
    graph->replace_layer(&slice, gathers[0]);
    // Starts at 1 because gathers[0] is already in the graph; each later layer names the one
    // before it as its predecessor, so the order matters.
    for (std::size_t i = 1; i < gathers.size(); ++i) graph->add_layer(gathers[i], {{gathers[i - 1], 0}}, true);
    // Runs over the constants, not the gathers: a final reshape has no index input.
    for (std::size_t i = 0; i < constants.size(); ++i) {
        graph->add_layer(constants[i], {});
        // Output 0 of the constant feeds input 1 of its gather, the indices port; input 0 carries
        // the data.
        graph->add_edge(constants[i].get(), gathers[i].get(), 0, 1);
    }
    // The constants were added after the gathers that read them, so the order is rebuilt once all
    // edges exist.
    graph->topological_sort();
    return true;
}

}  // namespace corvane
