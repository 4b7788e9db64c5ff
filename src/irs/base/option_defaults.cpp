/*
 * Builds the table of option defaults as flat JSON and converts between the dotted-key form and a
 * form with one object per section. The table is built on the first call and every later call
 * returns the same constant object. The two converters work on whatever JSON they are given,
 * return a new object and leave their argument as it was. For keys of the form "section.name"
 * flattening undoes nesting, though the entries of one section then stand together.
 */
#include "irs/base/option_defaults.hpp"

#include <string>

#include "core/exceptions.hpp"
#include "irs/base/memory_options.hpp"

namespace corvane {

using json = nlohmann::ordered_json;

const json& default_options_flat() {
    // C++ runs the initialiser of a function-local static once, even when several threads make the
    // first call, so the returned reference stays valid without a lock.
    static const json defaults = [] {
        // An ordered_json object keeps insertion order, so the order of these lines is the order
        // in which a caller walks the options. Assigning a key twice would keep its first place
        // and take the last value.
        json d = json::object();
        // general.
        d["general.command"] = "ANALYZE";
        d["general.execution_time"] = false;
        d["general.import_only"] = false;
        d["general.model"] = json::array();
        d["general.name"] = "network";
        d["general.output_dir"] = "corvane_output";
        // The console bar by default; the terminal bar (for redirected output) is asked for.
        d["general.progress_bar"] = false;
        d["general.quiet"] = false;
        d["general.report"] = true;
        d["general.stat_service_endpoint"] = "";
        // A null default is still an entry: contains() is true for the key, and a reader has to
        // test the value for null. This differs from the empty list given to "general.model".
        d["general.type"] = nullptr;
        d["general.verbosity"] = 1;
        d["general.workspace_dir"] = "corvane_ws";
        d["general.target"] = "";
        d["general.workspace"] = true;
        d["general.custom"] = nullptr;
        d["general.cut_input_tensors"] = nullptr;
        d["general.cut_output_tensors"] = nullptr;
        d["general.cut_input_layers"] = nullptr;
        d["general.cut_output_layers"] = nullptr;
        d["general.fix_parametric_shapes"] = nullptr;
        d["general.no_onnx_optimizer"] = false;
        d["general.use_onnx_simplifier"] = false;
        d["general.conf"] = nullptr;
        d["general.profile"] = "default";
        // generate.
        d["generate.binary"] = false;
        d["generate.ch_first_h_min_size"] = 0;
        d["generate.ch_first_w_min_size"] = 0;
        d["generate.compress"] = "lossless";
        // Local compression: the codebook choice made for each layer alone (--generate.compress_local true).
        d["generate.compress_local"] = false;
        d["generate.dll"] = false;
        d["generate.input_shapes"] = nullptr;
        d["generate.inputs_ch_position"] = nullptr;
        d["generate.inputs_type"] = nullptr;
        d["generate.merge"] = false;
        d["generate.ood"] = false;
        d["generate.outputs_ch_position"] = nullptr;
        d["generate.outputs_type"] = nullptr;
        d["generate.quantization_conf"] = nullptr;
        d["generate.relocatable"] = nullptr;
        // The run-time sizing build's object cache: true (the user's cache folder), false, or a folder.
        d["generate.sizing_cache"] = true;
        d["generate.split_params"] = false;
        d["generate.sssa"] = false;
        d["generate.weights_address"] = nullptr;
        d["generate.copy_weights_at"] = nullptr;
        d["generate.c_api"] = "";
        d["generate.ihex"] = false;
        d["generate.prefetch_compressed_weights"] = false;
        d["generate.txu"] = nullptr;
        d["generate.qv_kwarn"] = nullptr;
        d["generate.entropy"] = nullptr;
        d["generate.with_report"] = false;
        // validate.
        d["validate.batch_mode"] = false;
        d["validate.classifier"] = false;
        d["validate.desc"] = "library";
        d["validate.detail_layers"] = false;
        d["validate.details"] = false;
        d["validate.expected_error"] = nullptr;
        d["validate.experimental"] = false;
        d["validate.generate_lcut"] = false;
        d["validate.match_algo"] = "default";
        d["validate.mode"] = "HOST";
        d["validate.io_only"] = false;
        d["validate.no_exec_model"] = false;
        d["validate.no_check"] = false;
        d["validate.npz_batch_size"] = 0;
        d["validate.random_batch_size"] = 10;
        d["validate.reference"] = "exact";
        d["validate.range_max"] = nullptr;
        d["validate.range_min"] = nullptr;
        d["validate.save_csv"] = false;
        d["validate.seed"] = 42;
        d["validate.stateless_lstm"] = false;
        d["validate.val_from_json"] = nullptr;
        d["validate.val_ood_npz"] = nullptr;
        d["validate.valinput"] = json::array();
        d["validate.valoutput"] = json::array();
        d["validate.values"] = nullptr;
        d["validate.yorth_conf"] = nullptr;
        d["validate.full"] = false;
        // optimize.
        d["optimize.add_input_transpose"] = false;
        d["optimize.add_output_transpose"] = false;
        d["optimize.add_quantize_dequantize"] = false;
        d["optimize.channel_deep_threshold"] = 0;
        d["optimize.objective"] = "balanced";
        d["optimize.only_onnx_export_opt"] = false;
        d["optimize.propagate_formats"] = true;
        // Developer use: split every convolution chain that can be split, whatever its memory.
        d["optimize.split_tensors_force"] = false;
        // memory.
        d["memory.allocate_activations"] = false;
        d["memory.allocate_inputs"] = true;
        d["memory.allocate_outputs"] = true;
        d["memory.allocate_states"] = false;
        // Allocator, overlay and profile take their values from the MemoryOptions constants; the
        // other memory entries are literals kept here.
        d["memory.allocator"] = std::string(MemoryOptions::kDefaultAllocator);
        d["memory.allocator_overlay"] = MemoryOptions::kDefaultOverlay;
        d["memory.allocator_profile"] = std::string(MemoryOptions::kDefaultProfile);
        d["memory.compressed_dense_scratch"] = false;
        d["memory.integer_dense_scratch"] = false;
        d["memory.input_memory_alignment"] = nullptr;
        d["memory.output_memory_alignment"] = nullptr;
        // doc_gen.
        d["doc_gen.profile"] = "default";
        d["doc_gen.report"] = false;
        // target.
        d["target.compiler"] = nullptr;
        d["target.memory_pool"] = nullptr;
        d["target.root_lib_dir"] = nullptr;
        return d;
    }();
    return defaults;
}

// Entries are taken in order, so when two keys collide the later one wins: "a" after "a.b"
// replaces the whole section, and "a.b" after "a" replaces the plain value with an object.
json nest_options(const json& flat) {
    json out = json::object();
    for (auto it = flat.begin(); it != flat.end(); ++it) {
        const std::string& key = it.key();
        // Only the first dot splits the key: "a.b.c" becomes section "a" with the inner key "b.c",
        // which flatten_options joins back to "a.b.c".
        const auto dot = key.find('.');
        if (dot == std::string::npos) {
            out[key] = it.value();
            continue;
        }
        const std::string section = key.substr(0, dot);
        // The section must be an object before the inner key is set, since indexing a string,
        // number or array by a text key makes the JSON library throw.
        if (!out.contains(section) || !out[section].is_object()) out[section] = json::object();
        out[section][key.substr(dot + 1)] = it.value();
    }
    return out;
}

json flatten_options(const json& nested) {
    json out = json::object();
    for (auto it = nested.begin(); it != nested.end(); ++it) {
        // An empty section adds no key at all, so {"a": {}} gives {} and nesting the result again
        // does not bring "a" back.
        if (it.value().is_object()) {
            // An inner value that is itself an object is copied whole: {"a": {"b": {"c": 1}}}
            // gives "a.b" with the value {"c": 1}.
            for (auto jt = it.value().begin(); jt != it.value().end(); ++jt)
                out[it.key() + "." + jt.key()] = jt.value();
        } else {
            out[it.key()] = it.value();
        }
    }
    return out;
}

}  // namespace corvane
