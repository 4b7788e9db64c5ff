// Small graphs for the tensor and layout pass tests: stand-in layers with the shapes and formats
// a test gives them, in a network whose graph can create tensors.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace corvane::testing_support {

inline AIShapePtr shape(ShapeValues values, ShapeMap map) {
    return std::make_shared<AIShape>(std::move(values), std::move(map));
}
// Builds a shape without a batch axis, channels last: hwc(3, 3, 4) is 3 high, 3 wide and 4
// channels.
inline AIShapePtr hwc(std::int64_t h, std::int64_t w, std::int64_t c) {
    return shape({h, w, c}, {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
}
// One scale and a zero point of 0 for the whole tensor. With the default scale of 0.5 the stored
// range -128 to 127 stands for -64 to 63.5.
inline AIFormatPtr int8_fmt(double scale = 0.5) {
    return std::make_shared<const AIFormat>(AIFormatType::SIGNED, 8, std::vector<double>{scale},
                                            std::vector<AIZeroPoint>{AIZeroPoint(0)}, AIQuantizerType::UNIFORM);
}
inline AIFormatPtr f32() { return AIFormat::get_default_float32(); }

// A stand-in whose number of outputs a test sets; with more than one output it builds one
// tensor "<name>_output<i>" per output, as the multi-output layers do.
class MultiOut : public StandInLayer {
public:
    MultiOut(const std::string& name, int outputs, AILayerType type = AILayerType::IDENTITY)
        : StandInLayer(name, type), outputs_(outputs) {}
    int get_output_tensors_number() const override { return outputs_; }
    std::map<int, AITensorPtr> build_tensor(std::int64_t a_in, std::int64_t a_out, const Value& o,
                                            const std::vector<ViewShapes>& shapes) override {
        // The single-output case keeps the base class's behaviour; only several outputs take the
        // loop below.
        if (outputs_ == 1) return StandInLayer::build_tensor(a_in, a_out, o, shapes);
        std::map<int, AITensorPtr> result;
        for (int i = 0; i < outputs_; ++i) {
            TensorShapes ts;
            // at() throws if the caller passes fewer shapes than the layer has outputs.
            ts.insert_or_assign(Direction::OUTPUT, shapes.at(static_cast<std::size_t>(i)));
            // The tensors are created through the layer's graph, so the layer must have been added
            // to one before this is called.
            result[i] = _graph()->create_tensor(get_name() + "_output" + std::to_string(i), std::move(ts),
                                                AITensor::TYPES::ACTIVATIONS);
        }
        return result;
    }

private:
    int outputs_;
};

// A network of stand-ins; each layer gets `outputs` output ports of shape `s` and format `fmt`
// in both views, and one input port per producer named.
struct ShapedNet {
    explicit ShapedNet(PassRun& run) : context(&run.context()) {
        auto owned = make_owned<AINetwork>("net");
        // The plain pointer is taken before ownership moves to run.ir, because owned is empty
        // afterwards.
        network = owned.get();
        run.ir.set_network(std::move(owned));
        graph = network->add_graph(&run.context(), "g", true);
        graph->set_context(&run.context());
    }
    // Input ports get the shape and format of the layer's own output, not those of the producer. A
    // test that needs them to differ must overwrite them after this call, as int8_conv does with
    // the input formats.
    AILayerPtr add(AILayerPtr l, const std::vector<LayerOutput>& inputs, const AIShapePtr& s,
                   const AIFormatPtr& fmt, int outputs = 1) {
        l->set_context(context);
        LayerShapes shapes;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            shapes.input_dl.push_back(s);
            shapes.input_c.push_back(s);
            // The index is the size after the push less one, so the first producer gives "in_0"
            // and "c_in_0". A producer named twice takes two ports.
            l->set_format("in_" + std::to_string(shapes.input_dl.size() - 1), fmt);
            l->set_format("c_in_" + std::to_string(shapes.input_c.size() - 1), fmt);
        }
        for (int i = 0; i < outputs; ++i) {
            shapes.output_dl.push_back(s);
            shapes.output_c.push_back(s);
            l->set_format("out_" + std::to_string(i), fmt);
            l->set_format("c_out_" + std::to_string(i), fmt);
        }
        l->set_shapes(std::move(shapes));
        // The layer joins the graph only once its context, formats and shapes are in place.
        graph->add_layer(l, inputs);
        return l;
    }
    AILayerPtr add(const std::string& name, AILayerType type, const std::vector<LayerOutput>& inputs,
                   const AIShapePtr& s, const AIFormatPtr& fmt = f32()) {
        return add(stand_in(name, type), inputs, s, fmt);
    }
    AILayerPtr find(const std::string& name) const {
        for (const auto& l : graph->get_layers())
            if (l->get_name() == name) return l;
        // Null tells a test that no layer has the name, for instance after a pass has removed it.
        return nullptr;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& l : graph->get_layers()) out.push_back(l->get_name());
        return out;
    }
    // Each entry reads "name:port", so "A:0" is output port 0 of layer A.
    std::vector<std::string> output_names() const {
        std::vector<std::string> out;
        for (const auto& [l, k] : graph->get_output_layers()) out.push_back(l->get_name() + ":" + std::to_string(k));
        return out;
    }
    // Neither pointer owns its object: the context belongs to the PassRun and the network to its
    // ir, so the PassRun must outlive this struct.
    Context* context;
    AINetwork* network = nullptr;
    AIGraphPtr graph;
};

}  // namespace corvane::testing_support
