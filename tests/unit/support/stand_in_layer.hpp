// The tests' stand-in layer class: a concrete layer that computes nothing, whose parameter
// names, kernel names and record a test sets as it needs. `StandInOf<Bases...>` stands on the
// family bases a test is about (AILayer alone for StandInLayer); `LiteStandIn<Bases...>` adds
// the lite base with a kernel table and signature the test gives. A test that must refine one
// more operation derives from them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_lite.hpp"
#include "irs/objects/layers/bases/computation_layer.hpp"

namespace corvane::testing_support {

template <class... Bases>
class StandInOf : public Bases... {
    static_assert(sizeof...(Bases) > 0 && (std::is_base_of_v<AILayer, Bases> && ...));

public:
    using ComputedShapes = AILayer::ComputedShapes;
    using ValueArrays = AILayer::ValueArrays;

    // Names the shared base too: the stand-in may be the most derived class. A class derived
    // from a stand-in over a family base names AILayer itself (it is a virtual base there).
    explicit StandInOf(AILayerDescription d, std::vector<std::string> mandatory_attributes = {},
                       ValueMap optional_attributes = {})
        : AILayer(std::move(d), std::move(mandatory_attributes), std::move(optional_attributes)) {}
    // A named layer of `type` with no attributes.
    explicit StandInOf(const std::string& name, AILayerType type = AILayerType::IDENTITY)
        : AILayer(describe(name, type), {}, ValueMap{}) {}

    bool is_input() const override { return this->get_type_enum() == AILayerType::INPUT; }
    bool is_placeholder() const override { return answers_placeholder; }
    bool _optimize_add_batch_one() override { return false; }
    // A computation base's answer where there is one, else the one family base's own answer,
    // else no port is format-independent.
    std::vector<int> get_independent_formats_idx(Direction d) const override {
        if constexpr ((std::is_base_of_v<ComputationLayer, Bases> || ...)) {
            return ComputationLayer::get_independent_formats_idx(d);
        } else if constexpr (sizeof...(Bases) == 1 && (declares_formats_idx<Bases>() && ...)) {
            return (Bases::get_independent_formats_idx(d), ...);
        } else {
            return this->_no_independent_formats(d);
        }
    }
    std::optional<ValueMap> _get_complexity(const ShapeList&, const ShapeList&) override { return std::nullopt; }
    ComputedShapes compute_shapes(AIGraph*, const ShapeList&, const std::optional<ValueArrays>&) override {
        return {};
    }
    std::vector<std::string> _get_param_names() const override { return param_names; }
    std::vector<std::string> get_c_functions() const override { return c_functions; }
    std::pair<std::vector<std::string>, std::vector<CConf>> render_layer_params(const CConf&) override {
        return {};
    }
    // The record the layer answers with (AILayer's unless a test gives its own).
    const LayerClassInfo& class_info() const override { return record ? *record : AILayer::class_record; }

    std::vector<std::string> param_names;
    std::vector<std::string> c_functions;
    const LayerClassInfo* record = nullptr;
    bool answers_placeholder = false;

protected:
    static AILayerDescription describe(const std::string& name, AILayerType type) {
        AILayerDescription d;
        d.name = name;
        d.layer_type = type;
        return d;
    }

private:
    // True when family base B answers get_independent_formats_idx itself (not AILayer's).
    template <class B>
    static constexpr bool declares_formats_idx() {
        return !std::is_same_v<decltype(&B::get_independent_formats_idx),
                               std::vector<int> (AILayer::*)(Direction) const>;
    }
};

// The plain stand-in (its own class, so that classes derived from it name it in their
// constructors).
class StandInLayer : public StandInOf<AILayer> {
public:
    using StandInOf::StandInOf;
};

// A stand-in with the lite interface: `lite_table` is its class table (none: the base's empty
// one), `signature` the key of its kernel record, and `lite_update` (when set) completes the
// layer's copy of its records.
template <class... Bases>
class LiteStandIn : public StandInOf<AILayerLite, Bases...> {
    using Base = StandInOf<AILayerLite, Bases...>;

public:
    // AILayer is a virtual base here: the most derived class constructs it.
    explicit LiteStandIn(AILayerDescription d, std::vector<std::string> mandatory_attributes = {},
                         ValueMap optional_attributes = {})
        : AILayer(d, mandatory_attributes, optional_attributes), Base(d) {}
    explicit LiteStandIn(const std::string& name, AILayerType type = AILayerType::IDENTITY)
        : AILayer(Base::describe(name, type), {}, ValueMap{}), Base(name, type) {}

    const CConf& _c_lite_apis() const override { return lite_table ? *lite_table : AILayerLite::_c_lite_apis(); }
    std::string _get_c_func_signature() const override { return signature; }
    std::vector<CConf>& _c_functions_lite_apis_update(std::vector<CConf>& apis) override {
        if (lite_update) lite_update(apis);
        return apis;
    }

    const CConf* lite_table = nullptr;
    std::string signature;
    std::function<void(std::vector<CConf>&)> lite_update;
};

// A stand-in layer named `name` of type `type`.
inline std::shared_ptr<StandInLayer> stand_in(const std::string& name, AILayerType type = AILayerType::IDENTITY) {
    return make_layer<StandInLayer>(name, type);
}

// A layer of class T as make_layer makes it, `setup` giving its answers before its
// construction is finished (the finishing step reads them).
template <class T, class Setup>
std::shared_ptr<T> make_stand_in(AILayerDescription d, Setup&& setup) {
    auto layer = std::make_shared<T>(std::move(d));
    std::forward<Setup>(setup)(*layer);
    layer->finish_construction();
    return layer;
}

}  // namespace corvane::testing_support
