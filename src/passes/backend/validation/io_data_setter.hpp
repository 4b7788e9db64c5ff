// The validation-data pass: the inputs a `validate` run uses (user files or seeded random
// samples), fitted to the generated model's sample shapes, converted to the C and model formats,
// and the user's reference outputs, all stored in the run's validation data store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "passes/backend/validation/io_data.hpp"

namespace corvane {

namespace np {
class RandomState;
}

class IODataSetter final : public IOData {
public:
    IODataSetter() : IOData(AIPassType::NEBETEL) {}

    using Arrays = std::vector<NdArray>;
    struct Range {
        std::optional<double> low, high;
    };
    // How the random samples of an input that a layer reads as indices are drawn: element e
    // indexes an axis of size sizes[e % sizes.size()] (one size for a gather along one axis, one
    // per coordinate for coordinate tuples); `negative` also draws the from-the-end forms -size..-1;
    // `distinct` keeps the tuples of one sample apart (a scatter that replaces leaves the result of
    // a repeated tuple unspecified). `reader` names the layer, for the log.
    struct IndexDraw {
        std::vector<std::int64_t> sizes;
        bool negative = false;
        bool distinct = false;
        std::string reader;
        // Found through a cast of a float input to integers (a Keras Embedding's float32 ids):
        // drawn as indices unless a random range is asked.
        bool through_cast = false;
    };
    using IndexDraws = std::vector<std::optional<IndexDraw>>;
    // One entry per network input: the draw of an input some layer reads as indices, none for
    // the others (and for all when the pass sees no network).
    IndexDraws _index_draws() const;

    NdArray _load_file(const std::string& filename) const;
    Arrays _generate_inputs(std::int64_t batch_size, const std::vector<NdShape>& sample_in_shapes,
                            const std::vector<AIFormat>& in_fmts, np::RandomState& rng, const Range& rnd_range,
                            const IndexDraws& index_draws = {}) const;
    std::pair<Arrays, Arrays> _adjust_inputs(const Arrays& inputs, const Arrays& outputs,
                                             const std::vector<NdShape>& in_shapes, std::optional<std::int64_t> seed,
                                             const std::string& mode) const;
    NdArray _convert_to_float(const NdArray& vals, const AIFormat& fmt) const;
    NdArray _convert_array(const NdArray& vals, const AIFormat& fmt) const;
    // Where the generated code's layout of an input or output differs from the model's own (a
    // channel position asked, or a model transpose the code no longer computes): the sample
    // shape in the model's layout and the axis order (batch first) that brings it to the code's.
    struct ModelLayout {
        NdShape sample_shape;
        std::vector<int> to_code;
    };
    // `engine_order` (an expected output's, where not null): samples laid out in axes of their own
    // that no model layout here moves are taken in the reference engine's order, flattened, and it is
    // set true; the reference runner moves them once it knows that order. Refused without it.
    NdArray _reshape(const NdArray& samples, std::int64_t batch_size, const NdShape& sample_c_shape,
                     LoggerWriter& writer, bool check_val = true, const ModelLayout* model_layout = nullptr,
                     bool* engine_order = nullptr) const;
    // The model layout of each input (or output) whose code layout differs, none elsewhere.
    std::vector<std::optional<ModelLayout>> _model_layouts(bool inputs, const std::vector<NdShape>& code_shapes) const;
    std::pair<Arrays, Arrays> _load_from_files(const std::vector<NdShape>& sample_in_shapes,
                                               const std::vector<NdShape>& sample_out_shapes, LoggerWriter& writer) const;
    std::pair<Arrays, Arrays> _prepare_inputs(const Arrays& inputs, const std::vector<AIFormat>& c_in_fmts,
                                              const std::vector<AIFormat>& m_in_fmts, LoggerWriter& writer) const;
    Arrays _prepare_ref_outputs(const Arrays& outputs, const std::vector<AIFormat>& c_out_fmts,
                                const std::vector<AIFormat>& m_out_fmts, LoggerWriter& writer) const;

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

}  // namespace corvane
