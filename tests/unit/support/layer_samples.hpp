// The least description each built layer class accepts, for tests that build every class of the
// factory: a class with mandatory attributes refuses an empty description, rightly; and a standard
// activation layer, as a merge takes one into the layer before it.
#pragma once

#include <memory>
#include <string>

#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"

namespace corvane::testing_support {

// Turns a class name into sample attributes, written straight into the caller's description, and
// separately builds a finished activation layer through the factory. The filler compares the name
// with one literal after another; a name that matches none still leaves with an attribute map,
// with nothing added to it. Writes use insert_or_assign, so for a key written twice the later
// value stays, and a value the caller had already set under such a key is replaced. The two
// convolution classes also receive a weight shape, which has to agree with their filter
// attributes. The activation builder does not go through the filler: it writes its own description
// and hands it to the factory.
inline void fill_required_attributes(AILayerDescription& d, const std::string& class_name) {
    // An existing map is kept and extended in place, so whoever shares that pointer sees the new
    // entries too.
    if (!d.attributes) d.attributes = std::make_shared<ValueMap>();
    ValueMap& a = *d.attributes;
    if (class_name == "Dense") {
        a.insert_or_assign("num_units", Value(2));
        a.insert_or_assign("use_bias", Value(false));
    }
    if (class_name == "Gemm") {
        for (const char* k : {"alpha", "beta"}) a.insert_or_assign(k, Value(1.0));
        for (const char* k : {"transa", "transb"}) a.insert_or_assign(k, Value(0));
        a.insert_or_assign("transout", Value(false));
        a.insert_or_assign("keep_num_dims", Value(true));
    }
    if (class_name == "Eltwise") a.insert_or_assign("operation", Value("add"));
    if (class_name == "Pool") {
        a.insert_or_assign("pool_function", Value("max"));
        a.insert_or_assign("pool_pad", Value(std::vector<std::int64_t>{0, 0, 0, 0}));
        a.insert_or_assign("pool_size", Value(std::vector<std::int64_t>{2, 2}));
        a.insert_or_assign("pool_stride", Value(std::vector<std::int64_t>{2, 2}));
    }
    if (class_name == "NonLinearity") a.insert_or_assign("nonlinearity", Value("relu"));
    // At most one branch of this else-if chain runs, while the plain ifs before and after it are
    // each tested on their own.
    if (class_name == "Conv2D") {
        a.insert_or_assign("filter_size", Value(std::vector<std::int64_t>{3, 3}));
        a.insert_or_assign("stride", Value(std::vector<std::int64_t>{1, 1}));
        a.insert_or_assign("use_bias", Value(false));
        a.insert_or_assign("pad_strategy", Value("valid"));
        // Sizes pair with axes by position: CH 4, H 3, W 3, CH_IN 4, which is 144 weights. H and W
        // repeat filter_size, so change them together. Only a shape is given here, no weight
        // values.
        d.shapes.weight_dl.insert_or_assign(
            "weights", std::make_shared<AIShape>(ShapeValues{4, 3, 3, 4},
                                                 ShapeMap{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN}));
    } else if (class_name == "Eltwise") {
        a.insert_or_assign("operation", Value("add"));
    } else if (class_name == "Pool") {
        a.insert_or_assign("pool_function", Value("max"));
        ValueMap pad;
        pad.insert_or_assign("H", Value::list({Value(0), Value(0)}));
        pad.insert_or_assign("W", Value::list({Value(0), Value(0)}));
        a.insert_or_assign("pool_pad", Value(std::move(pad)));
        a.insert_or_assign("pool_size", Value(std::vector<std::int64_t>{2, 2}));
        a.insert_or_assign("pool_stride", Value(std::vector<std::int64_t>{2, 2}));
    } else if (class_name == "Gemm") {
        for (const char* k : {"alpha", "beta"}) a.insert_or_assign(k, Value(1.0));
        // These writes come last for Gemm, so all four flags end as the boolean false,
        // keep_num_dims included.
        for (const char* k : {"transa", "transb", "transout", "keep_num_dims"}) a.insert_or_assign(k, Value(false));
    } else if (class_name == "Dense") {
        // Replaces the 2 written earlier: a Dense sample ends with 4 units and no bias.
        a.insert_or_assign("num_units", Value(4));
        a.insert_or_assign("use_bias", Value(false));
    }
    if (class_name == "Concat") a.insert_or_assign("orig_axis", Value(std::int64_t{-1}));
    if (class_name == "KeptState") {
        a.insert_or_assign("role", Value("read"));
        a.insert_or_assign("n_states", Value(std::int64_t{1}));
        a.insert_or_assign("state_shape", Value(std::vector<std::int64_t>{1, 2}));
    }
    if (class_name == "Lstm") {
        for (const char* k : {"activation_nl", "out_nl"}) a.insert_or_assign(k, Value("tanh"));
        a.insert_or_assign("recurrent_nl", Value("sigmoid"));
        // Of the boolean options only return_sequences, set just below, is on; a test of state
        // outputs, bias or direction has to switch its own flag on after this call.
        for (const char* k : {"go_backwards", "return_state", "return_cell", "stateful", "use_bias", "group_weights"})
            a.insert_or_assign(k, Value(false));
        a.insert_or_assign("return_sequences", Value(true));
        a.insert_or_assign("n_features", Value(2));
        a.insert_or_assign("num_units", Value(2));
        a.insert_or_assign("cell_clip", Value(0.0));
    }
    // Both classes take the same set, smaller than the Lstm one: no recurrent_nl, out_nl,
    // return_cell, group_weights or cell_clip.
    if (class_name == "Gru" || class_name == "Rnn") {
        a.insert_or_assign("activation_nl", Value("tanh"));
        for (const char* k : {"go_backwards", "return_state", "stateful", "use_bias"}) a.insert_or_assign(k, Value(false));
        a.insert_or_assign("return_sequences", Value(true));
        a.insert_or_assign("n_features", Value(2));
        a.insert_or_assign("num_units", Value(2));
    }
    if (class_name == "Transpose") a.insert_or_assign("transpose_shape_map", Value(false));
    if (class_name == "Pad") {
        ValueMap pads;
        // Only H gets an entry, a pair with one value for each end of the axis.
        pads.insert_or_assign("H", Value::list({Value(1), Value(1)}));
        a.insert_or_assign("pads", Value(std::move(pads)));
    }
    if (class_name == "SpaceToBatch" || class_name == "BatchToSpace") {
        ValueMap blocks, pairs;
        blocks.insert_or_assign("H", Value(2));
        pairs.insert_or_assign("H", Value::list({Value(0), Value(0)}));
        a.insert_or_assign("block_shape", Value(std::move(blocks)));
        // The two classes share block_shape but keep their pairs under different keys, "pad" for
        // SpaceToBatch and "crops" for BatchToSpace.
        a.insert_or_assign(class_name == "SpaceToBatch" ? "pad" : "crops", Value(std::move(pairs)));
    }
    if (class_name == "DepthToSpace" || class_name == "SpaceToDepth") a.insert_or_assign("block_size", Value(2));
    if (class_name == "Reduce") {
        a.insert_or_assign("operation", Value("mean"));
        // Axes are given by name here, not by number as in the orig_axis attributes.
        a.insert_or_assign("axes", Value::list({Value("H"), Value("W")}));
    }
    if (class_name == "ReduceLogSumExp") a.insert_or_assign("axes", Value::list({Value("H"), Value("W")}));
    if (class_name == "ConvTranspose") {
        ValueMap dilation, pad;
        dilation.insert_or_assign("H", Value(1));
        dilation.insert_or_assign("W", Value(1));
        pad.insert_or_assign("H", Value::list({Value(0), Value(0)}));
        pad.insert_or_assign("W", Value::list({Value(0), Value(0)}));
        a.insert_or_assign("dilation", Value(std::move(dilation)));
        a.insert_or_assign("filter_size", Value(std::vector<std::int64_t>{3, 3}));
        a.insert_or_assign("groups", Value(1));
        a.insert_or_assign("num_filters", Value(4));
        a.insert_or_assign("stride", Value(std::vector<std::int64_t>{2, 2}));
        a.insert_or_assign("use_bias", Value(false));
        a.insert_or_assign("pad", Value(std::move(pad)));
        // num_filters 4 matches CH, and filter_size 3 by 3 matches H and W; a change to one side
        // needs the same change to the other.
        d.shapes.weight_dl.insert_or_assign(
            "weights", std::make_shared<AIShape>(ShapeValues{4, 3, 3, 4},
                                                 ShapeMap{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN}));
    }
    if (class_name == "Resize") {
        ValueMap scales;
        scales.insert_or_assign("H", Value(2));
        a.insert_or_assign("mode", Value("upsample_zeros"));
        a.insert_or_assign("scales", Value(std::move(scales)));
    }
    if (class_name == "Eltwise") a.insert_or_assign("operation", Value("add"));
    if (class_name == "Pool") {
        a.insert_or_assign("pool_function", Value("max"));
        a.insert_or_assign("pool_size", Value(std::vector<std::int64_t>{2, 2}));
        a.insert_or_assign("pool_stride", Value(std::vector<std::int64_t>{2, 2}));
        // The last write of pool_pad, so a Pool sample ends with this string and not with the
        // number list or the per-axis map. With a 2 by 2 window, stride 2 and no padding, a 4 by 4
        // plane gives 2 by 2.
        a.insert_or_assign("pool_pad", Value("valid"));
    }
    if (class_name == "Reverse") a.insert_or_assign("orig_axis", Value(1));
    if (class_name == "Predict") {
        a.insert_or_assign("num_outputs", Value(2));
        a.insert_or_assign("weight_thr", Value(0.5));
    }
    if (class_name == "Gather") a.insert_or_assign("orig_axis", Value(std::int64_t{1}));
    if (class_name == "InstanceNormalization") a.insert_or_assign("epsilon", Value(1e-5));
    if (class_name == "LayerNormalization") a.insert_or_assign("epsilon", Value(1e-5));
    if (class_name == "Normalization") {
        a.insert_or_assign("p", Value(std::int64_t{2}));
        a.insert_or_assign("epsilon", Value(0.0));
    }
    if (class_name == "LocalResponseNormalization") {
        a.insert_or_assign("before", Value(std::int64_t{1}));
        a.insert_or_assign("after", Value(std::int64_t{1}));
        a.insert_or_assign("alpha", Value(1e-4));
        a.insert_or_assign("beta", Value(0.75));
        a.insert_or_assign("bias", Value(1.0));
    }
    // Sums over d, a batched matrix product with the second operand transposed: shapes (1,2,3,4)
    // and (1,2,5,4) give (1,2,3,5). Both inputs need four axes and must agree on b, h and d.
    if (class_name == "Einsum") a.insert_or_assign("equation", Value("bhqd,bhkd->bhqk"));
    if (class_name == "TimeDelay") {
        a.insert_or_assign("mask", Value::list({Value(0), Value(2)}));
        a.insert_or_assign("num_units", Value(2));
        a.insert_or_assign("use_bias", Value(false));
    }
    if (class_name == "Pack") a.insert_or_assign("ir_axis", Value("W"));
    if (class_name == "Custom") {
        a.insert_or_assign("custom_class", Value("TimesTwo"));
        // The key is present though its list is empty.
        a.insert_or_assign("output_shape", Value::list({}));
    }
}

// The factory's activation "act" of `kind`, with `extra` attributes.
inline AILayerPtr activation(const std::string& kind, ValueMap extra = {}) {
    AILayerDescription d;
    d.name = "act";
    d.layer_type = AILayerType::NON_LINEARITY;
    // A new map for each call, so entries written here reach no other description.
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("nonlinearity", kind);
    // Extras go in after the kind, so an extra named "nonlinearity" would replace it.
    for (auto& [k, v] : extra) d.attributes->insert_or_assign(k, v);
    return AILayerFactory::standard().create_layer(d);
}

}  // namespace corvane::testing_support
