/*
 * Turns one validation archive into the archives that accompany an exported model. Arrays are
 * picked by name from the loaded .npz, renamed where they belong to an intermediate layer, and
 * gathered in an insertion-ordered collection that is saved under the model's stem. When the Qm.n
 * option is on, the model-side inputs and outputs are taken from that collection again, turned
 * back into real values with their layer's format and requantised into three further archives.
 */
#include "passes/backend/c_writers/exporter.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "core/logging.hpp"
#include "utilities/npy.hpp"
#include "utilities/quantization.hpp"

namespace corvane {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Name -> array in first-insertion order; a second store replaces the array in place.
class Collected {
public:
    // A linear search instead of a map keeps the insertion order, which is the order the members
    // are saved in.
    void store(const std::string& name, const NdArray& a) {
        for (auto& [n, v] : members_)
            if (n == name) {
                v = a;
                return;
            }
        members_.emplace_back(name, a);
    }
    // The pointer refers into the collection's own storage, so a later store of a new name may
    // invalidate it. Null when the name is absent.
    const NdArray* find(const std::string& name) const {
        for (const auto& [n, v] : members_)
            if (n == name) return &v;
        return nullptr;
    }
    const NpzMembers& members() const { return members_; }

private:
    NpzMembers members_;
};

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, as an empty match would be found without end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

// Takes the first element of a list, or the value itself when it is no list: ["conv_1", "conv_2"]
// gives conv_1. A value that is not a string is given as its JSON text, and an empty list throws.
std::string first_name(const json& value) {
    const json& first = value.is_array() ? value.at(0) : value;
    return first.is_string() ? first.get<std::string>() : first.dump();
}

}  // namespace

void Exporter::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    AIPass::_initialize(ai_intermediate_representation);
    _graph = _network != nullptr ? _network->get_graph() : nullptr;
}

void Exporter::_generate_npz(const std::vector<std::string>& input_files, const std::string& model_name,
                             const std::string& exporter_version, const std::string& output_dir,
                             int qmn_max_bit_size, const json& association, bool validate_full) {
    // Exactly one archive is accepted, and it must end in ".npz". For "data.csv" the message names
    // "csv"; a name without a dot is shown whole.
    if (input_files.size() > 1) throw ValueError(fmt::format("Number of input files {}", input_files.size()));
    if (input_files.empty()) throw IndexError("list index out of range");
    const std::string& input = input_files[0];
    if (!input.ends_with(".npz")) {
        const size_t dot = input.rfind('.');
        throw ValueError(fmt::format("Validation inputs in {} format not supported",
                                     dot == std::string::npos ? input : input.substr(dot + 1)));
    }
    if (!_graph) throw AssertionError("the exporter has no graph");
    const NpzMembers archive = load_npz(input);
    auto in_archive = [&](const std::string& name) -> const NdArray* {
        for (const auto& [n, v] : archive)
            if (n == name) return &v;
        return nullptr;
    };

    Collected collected;
    std::vector<std::string> c_names, m_names;
    std::vector<AIFormatPtr> formats;
    const auto heads = _graph->get_head_layers();
    const auto& outputs = _graph->get_output_layers();

    // Only arrays with an entry in the association are kept. With "m_intermediate_3" mapped to
    // ["conv_1"], the model array is stored as "tflite_intermediate_3_conv_1".
    if (validate_full) {
        for (const auto& [key, array] : archive) {
            std::string new_name = key;
            if (new_name.find("m_") != std::string::npos && association.contains(key)) {
                new_name = replace_all(new_name, "m_", "tflite_") + "_" + first_name(association[key]);
                collected.store(new_name, array);
            }
            if (new_name.find("c_intermediate") != std::string::npos) {
                // The association is keyed by model names, so the first 'c' becomes 'm' for the
                // lookup: "c_intermediate_3" is looked up as "m_intermediate_3" and stored as
                // "c_intermediate_3_conv_1".
                std::string model_key = key;
                if (const size_t c = model_key.find('c'); c != std::string::npos) model_key[c] = 'm';
                if (association.contains(model_key)) {
                    new_name = new_name + "_" + first_name(association[model_key]);
                    collected.store(new_name, array);
                }
            }
        }
    }
    // c_names, m_names and formats grow together, inputs before outputs, so one index addresses
    // the same tensor in all three. Names count from 1, and an input's format is that of its head
    // layer's first output.
    for (size_t k = 0; k < heads.size(); ++k) {
        c_names.push_back(fmt::format("c_inputs_{}", k + 1));
        m_names.push_back(fmt::format("m_inputs_{}", k + 1));
        formats.push_back(heads[k]->get_format("out_0"));
    }
    for (size_t k = 0; k < outputs.size(); ++k) {
        c_names.push_back(fmt::format("c_outputs_{}", k + 1));
        m_names.push_back(fmt::format("m_outputs_{}", k + 1));
        // An output is a pair of layer and output index, so a pair with index 1 takes the format
        // of "out_1".
        formats.push_back(outputs[k].first->get_format(fmt::format("out_{}", outputs[k].second)));
    }
    for (size_t i = 0; i < c_names.size(); ++i) {
        // The C-side array is required, while a missing model-side array is passed over here; the
        // Qm.n part below does require it.
        const NdArray* c = in_archive(c_names[i]);
        if (c == nullptr) throw ValueError(fmt::format("{} not found in {}", c_names[i], input));
        if (const NdArray* m = in_archive(m_names[i])) collected.store(m_names[i], *m);
        collected.store(c_names[i], *c);
    }

    // Only the model file's stem: a folder part (or an absolute path) would put the archive
    // outside the output folder.
    const std::string base = fs::path(model_name).stem().string() + "_OE_" + exporter_version;
    const fs::path out = fs::path(output_dir);
    save_npz(out / (base + ".npz"), collected.members());

    if (!option_truthy(_context->get_option("export-onnx.qmn"))) return;
    _logger->debug("-->Preparing data for qmn validation");
    Collected qmn, qmn_nn, qmn_16;
    for (size_t i = 0; i < m_names.size(); ++i) {
        const AIFormat& f = *formats[i];
        _logger->debug(fmt::format("-->Processing {} with original format {}", m_names[i], to_string(f)));
        const NdArray* values = collected.find(m_names[i]);
        if (values == nullptr) throw KeyError(m_names[i]);
        // Float and 32-bit data is not converted: the same values go into all three archives.
        if (f.is_float() || f.get_c_bit_size() == 32) {
            qmn.store(m_names[i], *values);
            qmn_nn.store(m_names[i], *values);
            qmn_16.store(m_names[i], *values);
            _logger->debug("<--");
            continue;
        }
        const int c_bits = f.get_c_bit_size();
        DType t8, t16;
        // Only signed or unsigned formats of 8 or 16 bits have an integer type here; a 4-bit
        // format, for instance, throws.
        if (f.is_signed() && (c_bits == 8 || c_bits == 16)) {
            t8 = DType::Int8;
            t16 = DType::Int16;
        } else if (f.is_unsigned() && (c_bits == 8 || c_bits == 16)) {
            t8 = DType::UInt8;
            t16 = DType::UInt16;
        } else {
            throw ValueError(fmt::format("numpy type cannot be set for {}", to_string(f)));
        }
        // The stored integers are tied to the original scale and zero point, so they are turned
        // into real values before another scale is applied.
        const NdArray real = quantization::dequantize_values(*values, f);
        const int bits = std::min(c_bits, qmn_max_bit_size);
        auto convert = [&](const AIQmn& q, DType t) {
            // A Qm.n format is a power-of-two scale with zero point 0: 7 fractional bits give a
            // scale of 2^-7 = 0.0078125, so a real 0.5 becomes 64.
            const AIFormat target(f.get_format_type(), bits, {std::ldexp(1.0, -q.fractional_bits)}, {AIZeroPoint(0)},
                                  f.get_quantizer_type());
            return quantization::quantize_values(real, target, _logger).astype(t);
        };
        qmn.store(m_names[i], convert(f.get_qmn_values(true, qmn_max_bit_size), t8));
        qmn_nn.store(m_names[i], convert(f.get_qmn_values(false, qmn_max_bit_size), t8));
        qmn_16.store(m_names[i], convert(f.get_qmn_values(true, qmn_max_bit_size, 16), t16));
        _logger->debug("<--");
    }
    // Saved only after the loop, so an array that throws leaves none of these three, although the
    // main archive is already written.
    save_npz(out / (base + "_qmn.npz"), qmn.members());
    save_npz(out / (base + "_qmn_nn.npz"), qmn_nn.members());
    save_npz(out / (base + "_qmn_16.npz"), qmn_16.members());
    _logger->debug("<--");
}

}  // namespace corvane
