#include "formats/keras/keras_file.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zip.h>

#include "core/exceptions.hpp"
#include "formats/keras/hdf5_reader.hpp"

namespace corvane {

namespace {

std::vector<std::uint8_t> read_bytes(const std::string& path, std::size_t cap) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) throw OSError(fmt::format("cannot read {}: {}", path, ec.message()));
    if (size > cap) throw ValueError(fmt::format("the file holds {} bytes, more than the limit of {}", size, cap));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OSError(fmt::format("cannot open {}", path));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        throw OSError(fmt::format("cannot read {}", path));
    return bytes;
}

// Everything after the reader walks a configuration recursively (and nlohmann copies one so):
// its nesting is bounded here, without recursion, before any of that runs.
constexpr std::size_t kMaxJsonDepth = 100;

void check_depth(const nlohmann::json& root, const std::string& what) {
    std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&root, 1}};
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        if (!node->is_structured()) continue;
        if (depth > kMaxJsonDepth) throw ValueError(fmt::format("{} nests deeper than {} levels", what, kMaxJsonDepth));
        for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
    }
}

nlohmann::json parse_json(const std::string& text, const std::string& what) {
    nlohmann::json out;
    try {
        out = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw ValueError(fmt::format("{} is not JSON ({})", what, e.what()));
    }
    check_depth(out, what);
    return out;
}

const nlohmann::json& layer_list(const nlohmann::json& config) {
    if (!config.is_object() || !config.contains("config") || !config["config"].is_object())
        throw ValueError("the model configuration has no 'config' record");
    const nlohmann::json& inner = config["config"];
    if (!inner.contains("layers") || !inner["layers"].is_array())
        throw ValueError("the model configuration has no 'layers' list");
    return inner["layers"];
}

std::string text_field(const nlohmann::json& record, const char* key, const std::string& what) {
    if (!record.is_object() || !record.contains(key) || !record[key].is_string())
        throw ValueError(fmt::format("{} has no text '{}'", what, key));
    return record[key].get<std::string>();
}

// The layer's name: Keras 3 and Keras 2 both keep it in the layer config; Keras 2 also beside it.
std::string layer_name(const nlohmann::json& layer, std::size_t index) {
    const std::string what = fmt::format("layer {} of the model configuration", index);
    if (layer.is_object() && layer.contains("config") && layer["config"].is_object() && layer["config"].contains("name") &&
        layer["config"]["name"].is_string())
        return layer["config"]["name"].get<std::string>();
    return text_field(layer, "name", what);
}

void check_config(const nlohmann::json& config) {
    if (!config.is_object()) throw ValueError("the model configuration is not a JSON record");
    text_field(config, "class_name", "the model configuration");
}

// ---- HDF5 files ----

void read_h5_weights(const Hdf5Image& h5, const std::string& root, KerasFile& out, std::size_t max_bytes) {
    const auto names = h5.string_list_attribute(root, "layer_names");
    if (!names) throw ValueError(fmt::format("group '{}' has no attribute 'layer_names'", root));
    std::size_t left = max_bytes;
    for (const std::string& layer : *names) {
        const std::string group = root + "/" + layer;
        if (!h5.has_group(group)) throw ValueError(fmt::format("the weights of layer '{}' (group '{}') are missing", layer, group));
        const auto weight_names = h5.string_list_attribute(group, "weight_names");
        if (!weight_names) throw ValueError(fmt::format("group '{}' has no attribute 'weight_names'", group));
        std::vector<KerasWeight> weights;
        for (const std::string& w : *weight_names) {
            // A Normalization's sample count (int64): no part of the inference.
            if (h5.integer_scalar_dataset(group + "/" + w)) continue;
            NdArray values = h5.float_dataset(group + "/" + w, left);
            left -= values.nbytes();
            weights.push_back({w, std::move(values)});
        }
        if (!weights.empty()) out.weights[layer] = std::move(weights);
    }
}

// The layers below the nested model `record`: each one's path below it, ["block", "conv"], and
// its class.
void nested_leaves(const nlohmann::json& record, std::vector<std::string>& path,
                   std::vector<std::vector<std::string>>& out, std::vector<std::string>& classes) {
    const nlohmann::json& layers = layer_list(record);
    for (std::size_t i = 0; i < layers.size(); ++i) {
        path.push_back(layer_name(layers[i], i));
        if (keras_nested_model_record(layers[i])) {
            nested_leaves(layers[i], path, out, classes);
        } else {
            out.push_back(path);
            classes.push_back(layers[i].is_object() ? layers[i].value("class_name", std::string()) : std::string());
        }
        path.pop_back();
    }
}

// Layer classes that make no variables.
bool weightless_class(const std::string& cls) {
    static const std::set<std::string> s = {
        "InputLayer", "Activation", "ReLU", "LeakyReLU", "ELU", "Softmax", "ThresholdedReLU", "Dropout",
        "SpatialDropout1D", "SpatialDropout2D", "SpatialDropout3D", "GaussianNoise", "GaussianDropout", "AlphaDropout",
        "ActivityRegularization", "Masking", "Flatten", "Reshape", "Permute", "RepeatVector", "MaxPooling1D",
        "MaxPooling2D", "MaxPooling3D", "AveragePooling1D", "AveragePooling2D", "AveragePooling3D",
        "GlobalMaxPooling1D", "GlobalMaxPooling2D", "GlobalMaxPooling3D", "GlobalAveragePooling1D",
        "GlobalAveragePooling2D", "GlobalAveragePooling3D", "Add", "Subtract", "Multiply", "Average", "Maximum",
        "Minimum", "Concatenate", "ZeroPadding1D", "ZeroPadding2D", "ZeroPadding3D", "Cropping1D", "Cropping2D",
        "Cropping3D", "UpSampling1D", "UpSampling2D", "UpSampling3D", "Rescaling", "Resizing", "TFOpLambda",
        "SlicingOpLambda"};
    return s.contains(cls);
}

// How many trailing names of `leaf` stand together in `parts`: the layer's own name alone (1),
// or with the models holding it ("block", "conv").
std::size_t path_match(const std::vector<std::string>& leaf, const std::vector<std::string>& parts) {
    for (std::size_t n = leaf.size(); n > 0; --n) {
        const auto tail = leaf.end() - static_cast<std::ptrdiff_t>(n);
        if (std::search(parts.begin(), parts.end(), tail, leaf.end()) != parts.end()) return n;
    }
    return 0;
}

// A nested model's group lists the variables of every layer below it, the trainable ones of all
// layers first: each goes to the layer its path names ("conv/kernel:0", under a scope
// "base/conv/kernel:0", by its models "block/conv/kernel:0"), kept in file order, under the
// layer's flattened name "<model>/<layer>".
void split_nested_h5_weights(KerasFile& out) {
    // A configuration without a layer list is named by the model walk.
    if (!out.config.contains("config") || !out.config["config"].is_object() || !out.config["config"].contains("layers") ||
        !out.config["config"]["layers"].is_array())
        return;
    const nlohmann::json& layers = layer_list(out.config);
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (!keras_nested_model_record(layers[i])) continue;
        const std::string model = layer_name(layers[i], i);
        const auto found = out.weights.find(model);
        if (found == out.weights.end()) continue;
        std::vector<KerasWeight> arrays = std::move(found->second);
        out.weights.erase(found);
        std::vector<std::vector<std::string>> leaves;
        std::vector<std::string> classes, path;
        nested_leaves(layers[i], path, leaves, classes);
        // Variables named after none of the layers (their layer renamed after making them):
        // left for after the others.
        std::vector<KerasWeight> orphans;
        std::set<std::string> named;
        for (KerasWeight& w : arrays) {
            std::vector<std::string> parts;
            for (std::size_t start = 0;;) {
                const std::size_t slash = w.name.find('/', start);
                parts.push_back(w.name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
                if (slash == std::string::npos) break;
                start = slash + 1;
            }
            parts.pop_back();  // the variable's own name
            std::size_t best = 0;
            std::vector<std::string> owners;
            for (const auto& leaf : leaves) {
                const std::size_t n = path_match(leaf, parts);
                if (n == 0 || n < best) continue;
                if (n > best) owners.clear();
                best = n;
                owners.push_back(model + "/" + fmt::format("{}", fmt::join(leaf, "/")));
            }
            if (owners.empty()) {
                orphans.push_back(std::move(w));
                continue;
            }
            if (owners.size() > 1)
                throw NotImplementedError(fmt::format("weight '{}' of nested model '{}' may be of any of its layers {}; "
                                                      "give them distinct names",
                                                      w.name, model, fmt::join(owners, ", ")));
            named.insert(owners.front());
            out.weights[owners.front()].push_back(std::move(w));
        }
        if (orphans.empty()) continue;
        // A layer renamed after making its variables keeps their old names: all its variables
        // stand under one old scope, and it is a layer that makes variables yet has none named
        // after it. Keras fills the variables by their place in the list, which depends on every
        // layer's own variables; without that, only one such scope and one such layer are told.
        std::set<std::string> scopes;
        std::vector<std::string> names;
        for (const KerasWeight& w : orphans) {
            scopes.insert(w.name.substr(0, w.name.rfind('/') == std::string::npos ? 0 : w.name.rfind('/')));
            names.push_back("'" + w.name + "'");
        }
        std::vector<std::string> candidates;
        for (std::size_t l = 0; l < leaves.size(); ++l) {
            const std::string flat = model + "/" + fmt::format("{}", fmt::join(leaves[l], "/"));
            if (!named.contains(flat) && !weightless_class(classes[l])) candidates.push_back(flat);
        }
        if (scopes.size() != 1 || candidates.size() != 1)
            throw NotImplementedError(fmt::format(
                "weight{} {} of nested model '{}' name{} none of its layers (as when a layer is renamed after making its "
                "variables), under {} scope{}, and {} of its layers ({}) hold{} no weight named after {}: which holds "
                "which is not told; save the model again with its layers under the names their variables carry",
                orphans.size() == 1 ? "" : "s", fmt::join(names, ", "), model, orphans.size() == 1 ? "s" : "",
                scopes.size(), scopes.size() == 1 ? "" : "s", candidates.size(),
                candidates.empty() ? std::string("none") : fmt::format("{}", fmt::join(candidates, ", ")),
                candidates.size() == 1 ? "s" : "", candidates.size() == 1 ? "it" : "them"));
        out.notes.push_back(fmt::format(
            "weight{} {} of nested model '{}' name{} none of its layers: read as those of '{}', its one layer holding "
            "variables of which none is named after it",
            orphans.size() == 1 ? "" : "s", fmt::join(names, ", "), model, orphans.size() == 1 ? "s" : "",
            candidates.front()));
        for (KerasWeight& w : orphans) out.weights[candidates.front()].push_back(std::move(w));
    }
}

void split_stacked_cells(const nlohmann::json& layers, const std::string& prefix, KerasFile& out);

// split_stacked_cells over the model's layers, when it has a layer list (the model walk names a
// configuration without one).
void split_all_stacked_cells(KerasFile& out) {
    if (!out.config.contains("config") || !out.config["config"].is_object() || !out.config["config"].contains("layers") ||
        !out.config["config"]["layers"].is_array())
        return;
    split_stacked_cells(out.config["config"]["layers"], "", out);
}

void read_h5(const std::vector<std::uint8_t>& bytes, const KerasReadLimits& limits, KerasFile& out) {
    const Hdf5Image h5(bytes);
    const auto config = h5.string_attribute("/", "model_config");
    if (!config)
        throw NotImplementedError("the file holds no 'model_config' (weights only); save the whole model");
    if (config->size() > limits.max_json_bytes) throw ValueError("the model configuration is too large");
    out.config = parse_json(*config, "the model configuration");
    check_config(out.config);
    if (const auto version = h5.string_attribute("/", "keras_version")) out.keras_version = *version;
    else if (const auto inner = h5.string_attribute("/model_weights", "keras_version")) out.keras_version = *inner;
    if (const auto backend = h5.string_attribute("/", "backend")) out.backend = *backend;
    if (!h5.has_group("/model_weights")) throw ValueError("the file has no group 'model_weights'");
    read_h5_weights(h5, "/model_weights", out, limits.max_weights_bytes);
    out.cast_arrays = h5.casts();
    split_nested_h5_weights(out);
    split_all_stacked_cells(out);
}

// An RNN over stacked cells keeps every cell's arrays in its one list, cell after cell, each
// cell's kernel, recurrent kernel and (with use_bias) bias: they go to "<rnn>/cell_<k>", the
// layer each cell is imported as.
void split_stacked_cells(const nlohmann::json& layers, const std::string& prefix, KerasFile& out) {
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const nlohmann::json& layer = layers[i];
        const std::string name = prefix + layer_name(layer, i);
        if (keras_nested_model_record(layer)) {
            split_stacked_cells(layer_list(layer), name + "/", out);
            continue;
        }
        const std::string cls = layer.is_object() ? layer.value("class_name", std::string()) : std::string();
        const auto cells = keras_stacked_rnn_cells(cls, layer.value("config", nlohmann::json()), name);
        if (!cells) continue;
        const auto found = out.weights.find(name);
        if (found == out.weights.end())
            throw ValueError(fmt::format("RNN layer '{}' of {} stacked cells has no weights", name, cells->size()));
        std::vector<KerasWeight> arrays = std::move(found->second);
        out.weights.erase(found);
        std::size_t at = 0;
        for (std::size_t k = 0; k < cells->size(); ++k) {
            const nlohmann::json& cell = (*cells)[k]["cell"];
            const nlohmann::json cell_config = cell.is_object() ? cell.value("config", nlohmann::json::object())
                                                                : nlohmann::json::object();
            const bool bias = !cell_config.is_object() || cell_config.value("use_bias", true);
            std::vector<const char*> kinds = {"kernel", "recurrent_kernel"};
            if (bias) kinds.push_back("bias");
            std::vector<KerasWeight>& mine = out.weights[fmt::format("{}/cell_{}", name, k)];
            for (const char* kind : kinds) {
                if (at == arrays.size())
                    throw ValueError(fmt::format("RNN layer '{}' holds {} arrays, too few for its {} stacked cells", name,
                                                 arrays.size(), cells->size()));
                // Keras 2 names each array "<...>/<cell>/<kind>:0"; a name that says another kind
                // is no array of this cell's place.
                const std::string& n = arrays[at].name;
                const std::string tail = n.substr(n.rfind('/') == std::string::npos ? 0 : n.rfind('/') + 1);
                if (!(tail == kind || tail.starts_with(std::string(kind) + ":")) &&
                    !std::all_of(tail.begin(), tail.end(), [](unsigned char ch) { return std::isdigit(ch); }))
                    throw ValueError(fmt::format("array '{}' of RNN layer '{}' stands where cell {} keeps its {}", n,
                                                 name, k, kind));
                mine.push_back(std::move(arrays[at++]));
            }
        }
        if (at != arrays.size())
            throw ValueError(fmt::format("RNN layer '{}' holds {} arrays, more than its {} stacked cells keep", name,
                                         arrays.size(), cells->size()));
    }
}

// ---- .keras archives ----

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::vector<std::uint8_t> zip_member(zip_t* archive, const char* name, std::size_t cap) {
    const zip_int64_t index = zip_name_locate(archive, name, 0);
    if (index < 0) throw ValueError(fmt::format("the archive has no member '{}'", name));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        throw ValueError(fmt::format("member '{}' has no readable size", name));
    if (st.size > cap)
        throw ValueError(fmt::format("member '{}' holds {} bytes, more than the limit of {}", name, st.size, cap));
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
    if (!file) throw ValueError(fmt::format("member '{}' cannot be opened ({})", name, zip_strerror(archive)));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const zip_int64_t n = zip_fread(file.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) throw ValueError(fmt::format("member '{}' cannot be read ({})", name, zip_file_strerror(file.get())));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != bytes.size()) throw ValueError(fmt::format("member '{}' is shorter than its stated size", name));
    // One more read gives the end and, for a whole member, the checksum test.
    std::uint8_t extra = 0;
    if (zip_fread(file.get(), &extra, 1) != 0)
        throw ValueError(fmt::format("member '{}' does not match its stated size or checksum", name));
    if (zip_fclose(file.release()) != 0) throw ValueError(fmt::format("member '{}' fails its checksum", name));
    return bytes;
}

// vars/0, vars/1, ... of `group`: every member must be one of that sequence. Each array is
// named by its path below the layer's group ("0", "cell/vars/1").
void read_vars(const Hdf5Image& h5, const std::string& group, const std::string& layer, const std::string& prefix,
               std::vector<KerasWeight>& list, std::size_t& left) {
    const auto members = h5.members(group + "/vars");
    for (std::size_t v = 0; v < members.size(); ++v) {
        const std::string path = fmt::format("{}/vars/{}", group, v);
        if (!h5.has_dataset(path))
            throw ValueError(fmt::format("the weights of layer '{}' lack array '{}'", layer, path));
        // A Normalization's sample count (int64), the last of its vars: no part of the inference.
        if (h5.integer_scalar_dataset(path)) continue;
        NdArray values = h5.float_dataset(path, left);
        left -= values.nbytes();
        list.push_back({prefix.empty() ? std::to_string(v) : fmt::format("{}vars/{}", prefix, v), std::move(values)});
    }
}

// The layer record `record[key]` of a wrapper's config; null when it holds none.
const nlohmann::json* inner_record(const nlohmann::json& record, const char* key) {
    if (!record.is_object() || !record.contains("config") || !record["config"].is_object()) return nullptr;
    const nlohmann::json& config = record["config"];
    const auto it = config.find(key);
    if (it == config.end() || !it->is_object()) return nullptr;
    return &*it;
}

// The arrays of the layer saved at `group`: its own variables at <group>/vars, then those of the
// layers it tracks, each in a subgroup named after the attribute holding it, in the order the
// importer takes them: a recurrent layer's (or an RNN layer's) cell at "cell", a Bidirectional layer's directions at
// "forward_layer" and "backward_layer", a TimeDistributed layer's inner layer at "layer". A layer
// whose arrays all sit in its own vars (no such subgroup) is read as that.
void read_saved_layer(const Hdf5Image& h5, const std::string& group, const nlohmann::json& record,
                      const std::string& layer, const std::string& prefix, std::vector<KerasWeight>& list,
                      std::size_t& left, std::size_t depth = 0) {
    if (h5.has_group(group + "/vars")) read_vars(h5, group, layer, prefix, list, left);
    // A wrapper holds a recurrent layer, which holds a cell: deeper is no layer Keras builds.
    if (depth > 3) return;
    const std::string cls = record.is_object() && record.contains("class_name") && record["class_name"].is_string()
                                ? record["class_name"].get<std::string>()
                                : std::string();
    std::vector<std::pair<std::string, const nlohmann::json*>> children;
    static const nlohmann::json no_record;
    if (cls == "LSTM" || cls == "GRU" || cls == "SimpleRNN" || cls == "RNN" || cls == "ConvLSTM1D" || cls == "ConvLSTM2D" ||
        cls == "ConvLSTM3D") {
        const nlohmann::json* cell = inner_record(record, "cell");
        children.emplace_back("cell", cls == "RNN" && cell ? cell : &no_record);
    } else if (cls == "StackedRNNCells") {
        // Its list of cells, each named by its class as Keras names a list's members.
        static const nlohmann::json no_cells = nlohmann::json::array();
        const nlohmann::json* cells = record.contains("config") && record["config"].is_object() &&
                                              record["config"].contains("cells") && record["config"]["cells"].is_array()
                                          ? &record["config"]["cells"]
                                          : &no_cells;
        std::map<std::string, int> seen;
        std::vector<std::pair<std::string, const nlohmann::json*>> members;
        for (const nlohmann::json& cell : *cells) {
            const std::string base =
                keras_snake_case(cell.is_object() ? cell.value("class_name", std::string()) : std::string());
            const int k = seen[base]++;
            members.emplace_back(k == 0 ? "cells/" + base : fmt::format("cells/{}_{}", base, k), &cell);
        }
        for (const auto& [attribute, child] : members) {
            const std::string path = group + "/" + attribute;
            if (!h5.has_group(path))
                throw ValueError(fmt::format("the weights of layer '{}' lack the cell group '{}'", layer, path));
            read_saved_layer(h5, path, *child, layer, prefix + attribute + "/", list, left, depth + 1);
        }
        return;
    } else if (cls == "Bidirectional") {
        const nlohmann::json* forward = inner_record(record, "layer");
        const nlohmann::json* backward = inner_record(record, "backward_layer");
        children.emplace_back("forward_layer", forward ? forward : &no_record);
        children.emplace_back("backward_layer", backward ? backward : (forward ? forward : &no_record));
    } else if (cls == "TimeDistributed") {
        const nlohmann::json* inner = inner_record(record, "layer");
        children.emplace_back("layer", inner ? inner : &no_record);
    } else if (cls == "MultiHeadAttention") {
        // Its four projections (EinsumDense layers), in the order a Keras 2 file lists their
        // arrays, then a gated one's gate; saved under the attribute's name, with or without its
        // leading underscore.
        for (const char* dense : {"query_dense", "key_dense", "value_dense", "output_dense", "gate_dense"})
            children.emplace_back(h5.has_group(group + "/_" + dense) ? std::string("_") + dense : std::string(dense),
                                  &no_record);
    }
    for (const auto& [attribute, child] : children) {
        const std::string path = group + "/" + attribute;
        if (h5.has_group(path))
            read_saved_layer(h5, path, *child, layer, prefix + attribute + "/", list, left, depth + 1);
    }
}

// The arrays of the layers `layers` of a model whose weights sit below `root`, each under its
// name prefixed by `prefix`; a nested model's below <its group>/layers, numbered alike.
void read_archive_layers(const Hdf5Image& h5, const std::string& root, const nlohmann::json& layers, bool functional,
                         const std::string& prefix, KerasFile& out, std::size_t& left) {
    std::map<std::string, int> seen;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const nlohmann::json& layer = layers[i];
        const std::string cls = text_field(layer, "class_name", fmt::format("layer {} of config.json", i));
        const std::string name = prefix + layer_name(layer, i);
        if (cls == "InputLayer" && !functional) continue;
        // An operation of a Functional model (keras.src.ops.*) is not a layer: its saver writes
        // no weight group for it and counts it in no class's numbering.
        const auto module_entry = layer.find("module");
        if (module_entry != layer.end() && module_entry->is_string() &&
            module_entry->get<std::string>().starts_with("keras.src.ops."))
            continue;
        const std::string base = keras_snake_case(cls);
        const int k = seen[base]++;
        const std::string group = k == 0 ? root + "/" + base : fmt::format("{}/{}_{}", root, base, k);
        if (keras_nested_model_record(layer)) {
            if (!h5.has_group(group))
                throw ValueError(fmt::format("the weights of nested model '{}' (group '{}') are missing", name, group));
            read_archive_layers(h5, group + "/layers", layer_list(layer), cls != "Sequential", name + "/", out, left);
            continue;
        }
        if (!h5.has_group(group + "/vars")) {
            if (cls == "InputLayer") continue;
            throw ValueError(fmt::format("the weights of layer '{}' (group '{}/vars') are missing", name, group));
        }
        std::vector<KerasWeight> list;
        read_saved_layer(h5, group, layer, name, "", list, left);
        if (!list.empty()) out.weights[name] = std::move(list);
    }
}

// ---- the weights layout of Keras 2.12-2.15 archives ----
//
// Those versions save a model by walking its attributes in name order. A model's layers come
// first through its `_layer_checkpoint_dependencies` record, which lists each layer with weights
// twice ("layer_with_weights-<k>", then "layer-<i>") and every other layer once, in the order of
// the model's layers (a Sequential model's without its InputLayer). Each entry takes a name
// <snake_case(class)>[_n] counted per class over that record, duplicates included; only the
// first entry of a layer is saved (the second finds it visited), so a class's second layer with
// weights is "<class>_2", not "<class>_1". A nested model's layers sit likewise below its group.
constexpr const char* kKeras2LayerRoot = "_layer_checkpoint_dependencies";

// The datasets below `group` (group members within `depth` levels): a group tree deeper than a
// saved layer's is no layer Keras wrote.
std::size_t count_datasets(const Hdf5Image& h5, const std::string& group, std::size_t depth, const std::string& layer) {
    if (depth > 8)
        throw ValueError(fmt::format("the weights of layer '{}' nest deeper than a saved layer's at '{}'", layer, group));
    std::size_t n = 0;
    for (const std::string& member : h5.members(group)) {
        const std::string path = group + "/" + member;
        if (h5.has_dataset(path)) ++n;
        else if (h5.has_group(path)) n += count_datasets(h5, path, depth + 1, layer);
    }
    return n;
}

// Keras 2's object-name form of a class name: unlike Keras 3's, a capital followed by digits
// starts a word ("ConvLSTM2D" -> "conv_lst_m2d"), and a leading "_" gets "private".
std::string keras2_snake_case(const std::string& class_name) {
    static const std::regex word_start("(.)([A-Z][a-z0-9]+)");
    static const std::regex lower_upper("([a-z])([A-Z])");
    std::string s = std::regex_replace(class_name, word_start, "$1_$2");
    s = std::regex_replace(s, lower_upper, "$1_$2");
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s.starts_with('_') ? "private" + s : s;
}

void read_keras2_archive_layers(const Hdf5Image& h5, const std::string& model_group, const nlohmann::json& layers,
                                bool functional, const std::string& prefix, KerasFile& out, std::size_t& left) {
    const std::string root = model_group.empty() ? kKeras2LayerRoot : model_group + "/" + kKeras2LayerRoot;
    if (!h5.has_group(root))
        throw ValueError(fmt::format("model.weights.h5 has no group '{}' for the layers of {}", root,
                                     prefix.empty() ? std::string("the model")
                                                    : fmt::format("nested model '{}'", prefix.substr(0, prefix.size() - 1))));
    std::map<std::string, int> seen;
    std::set<std::string> used;
    bool first = true;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const nlohmann::json& layer = layers[i];
        const std::string cls = text_field(layer, "class_name", fmt::format("layer {} of config.json", i));
        const std::string name = prefix + layer_name(layer, i);
        const bool leading = first;
        first = false;
        // A Sequential model's layers leave out the InputLayer it starts with.
        if (cls == "InputLayer" && !functional && leading) continue;
        const std::string base = keras2_snake_case(cls);
        const auto entry = [&] {
            const int k = seen[base]++;
            return k == 0 ? base : fmt::format("{}_{}", base, k);
        };
        const std::string key = entry();
        const std::string group = root + "/" + key;
        // Every layer the walk reaches gets a group, with weights or without: a missing one
        // leaves the numbering of the rest unknown.
        if (!h5.has_group(group))
            throw ValueError(fmt::format("the weights of layer '{}' (group '{}') are missing", name, group));
        used.insert(key);
        const std::size_t arrays = count_datasets(h5, group, 0, name);
        if (arrays > 0) {
            // The layer's second entry takes the next name and saves nothing.
            const std::string twin = entry();
            if (h5.has_group(root + "/" + twin))
                throw NotImplementedError(fmt::format(
                    "model.weights.h5 holds group '{}/{}', the name Keras 2 gives the second entry of layer '{}' "
                    "(group '{}', which has weights) and never saves: its groups cannot be matched soundly to the "
                    "layers of config.json",
                    root, twin, name, group));
        }
        if (keras_nested_model_record(layer)) {
            read_keras2_archive_layers(h5, group, layer_list(layer), cls != "Sequential", name + "/", out, left);
            continue;
        }
        std::vector<KerasWeight> list;
        if (arrays > 0) read_saved_layer(h5, group, layer, name, "", list, left);
        // An array below the layer's group in no place this reader takes would be lost.
        if (list.size() != arrays)
            throw NotImplementedError(fmt::format(
                "layer '{}' ({}) keeps {} arrays below group '{}' of model.weights.h5, {} of them where this reader "
                "takes a {} layer's",
                name, cls, arrays, group, list.size(), cls));
        if (!list.empty()) out.weights[name] = std::move(list);
    }
    for (const std::string& member : h5.members(root))
        if (!used.contains(member) && count_datasets(h5, root + "/" + member, 0, member) > 0)
            throw NotImplementedError(fmt::format(
                "group '{}/{}' of model.weights.h5 holds arrays of no layer of config.json: its groups cannot be "
                "matched soundly to the layers",
                root, member));
}

void read_keras_archive(const std::vector<std::uint8_t>& bytes, const KerasReadLimits& limits, KerasFile& out) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        throw ValueError("the archive cannot be opened");
    }
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) {
        zip_source_free(source);
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ValueError(fmt::format("not a zip archive ({})", reason));
    }
    zip_error_fini(&error);

    const auto config_bytes = zip_member(archive.get(), "config.json", limits.max_json_bytes);
    out.config = parse_json(std::string(config_bytes.begin(), config_bytes.end()), "config.json");
    check_config(out.config);
    const auto meta_bytes = zip_member(archive.get(), "metadata.json", limits.max_json_bytes);
    const nlohmann::json meta = parse_json(std::string(meta_bytes.begin(), meta_bytes.end()), "metadata.json");
    out.keras_version = text_field(meta, "keras_version", "metadata.json");
    const auto weights = zip_member(archive.get(), "model.weights.h5", limits.max_weights_bytes);
    const Hdf5Image h5(weights);

    std::size_t left = limits.max_weights_bytes;
    const bool functional = out.config["class_name"] != "Sequential";
    if (!h5.has_group("layers") && h5.has_group(kKeras2LayerRoot)) {
        // Only Keras 2 numbers its layers so; a Keras 3 file of this layout names its groups otherwise.
        if (keras_major_version(out.keras_version) != 2)
            throw ValueError(fmt::format("model.weights.h5 keeps its layers under '{}', as Keras 2 writes .keras "
                                         "archives, but metadata.json names Keras '{}'",
                                         kKeras2LayerRoot, out.keras_version));
        read_keras2_archive_layers(h5, "", layer_list(out.config), functional, "", out, left);
    } else {
        // The weights of each layer under its object name (see the header).
        read_archive_layers(h5, "layers", layer_list(out.config), functional, "", out, left);
    }
    out.cast_arrays = h5.casts();
    split_all_stacked_cells(out);
}

}  // namespace

std::string invalid_keras_file_message(const std::string& path) {
    return fmt::format("{} does not contain a valid Keras model", path);
}

namespace {

// The number of at most six digits at `i` of `version`, `i` moved past it; none without a digit.
std::optional<int> version_number(const std::string& version, std::size_t& i) {
    const std::size_t start = i;
    int n = 0;
    while (i < version.size() && i - start < 6 && std::isdigit(static_cast<unsigned char>(version[i])))
        n = n * 10 + (version[i++] - '0');
    if (i == start) return std::nullopt;
    return n;
}

}  // namespace

int keras_major_version(const std::string& version) {
    std::size_t i = 0;
    const std::optional<int> major = version_number(version, i);
    // More digits than a version number has: not a version.
    if (!major || (i < version.size() && std::isdigit(static_cast<unsigned char>(version[i])))) return -1;
    return *major;
}

std::optional<std::pair<int, int>> keras_major_minor_version(const std::string& version) {
    std::size_t i = 0;
    const std::optional<int> major = version_number(version, i);
    if (!major || i == version.size() || version[i++] != '.') return std::nullopt;
    const std::optional<int> minor = version_number(version, i);
    if (!minor) return std::nullopt;
    return std::pair<int, int>{*major, *minor};
}

std::pair<std::string, nlohmann::json> keras_rnn_cell_layer(const std::string& class_name, const nlohmann::json& config,
                                                            const std::string& name) {
    if (class_name != "RNN" || !config.is_object()) return {class_name, config};
    const auto cell = config.find("cell");
    if (cell == config.end() || cell->is_null()) throw ValueError(fmt::format("RNN layer '{}' has no cell", name));
    // Stacked cells are read as one layer per cell (keras_stacked_rnn_cells): reaching here
    // is a caller's fault.
    const auto stacked = [&](std::size_t n) {
        return NotImplementedError(fmt::format(
            "Keras RNN layer '{}' holds {} stacked cells (StackedRNNCells) where one cell was expected", name, n));
    };
    if (cell->is_array()) throw stacked(cell->size());
    if (!cell->is_object() || !cell->contains("class_name") || !(*cell)["class_name"].is_string() ||
        !cell->contains("config") || !(*cell)["config"].is_object())
        throw ValueError(fmt::format("the cell of RNN layer '{}' is no layer record", name));
    const std::string cell_class = (*cell)["class_name"].get<std::string>();
    const nlohmann::json& cell_config = (*cell)["config"];
    if (cell_class == "StackedRNNCells") {
        const auto cells = cell_config.find("cells");
        throw stacked(cells != cell_config.end() && cells->is_array() ? cells->size() : 0);
    }
    static const std::map<std::string, std::string> layers = {
        {"LSTMCell", "LSTM"}, {"GRUCell", "GRU"}, {"SimpleRNNCell", "SimpleRNN"}};
    const auto layer = layers.find(cell_class);
    if (layer == layers.end())
        throw NotImplementedError(fmt::format(
            "Keras RNN layer '{}' with a {} cell (RNN layers of one LSTMCell, GRUCell or SimpleRNNCell are imported)",
            name, cell_class));
    nlohmann::json merged = cell_config;
    for (const auto& [key, value] : config.items())
        if (key != "cell") merged[key] = value;
    return {layer->second, std::move(merged)};
}

std::optional<std::vector<nlohmann::json>> keras_stacked_rnn_cells(const std::string& class_name,
                                                                   const nlohmann::json& config, const std::string& name) {
    if (class_name != "RNN" || !config.is_object()) return std::nullopt;
    const auto cell = config.find("cell");
    if (cell == config.end()) return std::nullopt;
    const nlohmann::json* cells = nullptr;
    if (cell->is_array()) {
        cells = &*cell;
    } else if (cell->is_object() && cell->value("class_name", nlohmann::json()) == "StackedRNNCells") {
        const auto c = cell->find("config");
        if (c == cell->end() || !c->is_object() || !c->contains("cells") || !(*c)["cells"].is_array())
            throw ValueError(fmt::format("the StackedRNNCells of RNN layer '{}' list no cells", name));
        cells = &(*c)["cells"];
    } else {
        return std::nullopt;
    }
    if (cells->empty()) throw ValueError(fmt::format("the StackedRNNCells of RNN layer '{}' list no cells", name));
    // With return_state every cell returns its states (the RNN's config, copied to each).
    std::vector<nlohmann::json> out;
    for (std::size_t k = 0; k < cells->size(); ++k) {
        nlohmann::json one = config;
        one["cell"] = (*cells)[k];
        // Each cell gives its whole sequence to the next; the first runs the steps in the RNN's
        // order (last to first with go_backwards) and the others take them in the order given.
        if (k + 1 < cells->size()) one["return_sequences"] = true;
        if (k > 0) one["go_backwards"] = false;
        out.push_back(std::move(one));
    }
    return out;
}

bool keras_nested_model_record(const nlohmann::json& layer) {
    if (!layer.is_object() || !layer.contains("class_name") || !layer["class_name"].is_string()) return false;
    const std::string cls = layer["class_name"].get<std::string>();
    if (cls != "Sequential" && cls != "Functional" && cls != "Model") return false;
    const auto config = layer.find("config");
    return config != layer.end() && config->is_object() && config->contains("layers") && (*config)["layers"].is_array();
}

std::string keras_snake_case(const std::string& class_name) {
    static const std::regex non_word(R"(\W+)");
    static const std::regex word_start("(.)([A-Z][a-z]+)");
    static const std::regex lower_upper("([a-z])([A-Z])");
    std::string s = std::regex_replace(class_name, non_word, "");
    s = std::regex_replace(s, word_start, "$1_$2");
    s = std::regex_replace(s, lower_upper, "$1_$2");
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

KerasFile read_keras_bytes(const std::vector<std::uint8_t>& bytes, const std::string& path, const KerasReadLimits& limits) {
    KerasFile out;
    out.path = path;
    try {
        // libzip reads no bytes as an archive without members.
        if (bytes.empty()) throw ValueError("the file is empty");
        if (path.ends_with(".keras")) read_keras_archive(bytes, limits, out);
        else read_h5(bytes, limits, out);
    } catch (const ValueError& e) {
        throw ValueError(fmt::format("{}: {}", invalid_keras_file_message(path), e.message()));
    } catch (const NotImplementedError& e) {
        // A sound file this reader refuses (weights only, another element type): the user needs the file.
        const std::string text = e.message();
        if (text.find(path) != std::string::npos) throw;
        throw NotImplementedError(fmt::format("{}: {}", path, text));
    }
    out.is_keras_3 = keras_major_version(out.keras_version) >= 3;
    return out;
}

KerasFile read_keras_file(const std::string& path, const KerasReadLimits& limits) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = read_bytes(path, limits.max_file_bytes);
    } catch (const ValueError& e) {
        throw ValueError(fmt::format("{}: {}", invalid_keras_file_message(path), e.message()));
    }
    return read_keras_bytes(bytes, path, limits);
}

}  // namespace corvane
