// ONNX Runtime's outputs for a model file and its inputs, through the tests' result cache
// (e2e/result_cache.hpp): the other suite, or another test, that runs the same model bytes on the
// same inputs reads them back instead of starting the runner again. The key holds the model's
// bytes, every input's name, element type, shape and bytes, and the runner: node and the runner
// script by path, size and time stamp, and the ONNX Runtime package by its package.json. A run that
// throws is not kept; errors reach the caller as from onnx_run_many.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/result_cache.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"
#include "utilities/reference_runners.hpp"

namespace corvane::testing_support {

// Runs of one model: per run, name, element type, shape and bytes of each array, each field led by its size.
inline std::string named_arrays_text(const std::vector<NamedArrays>& runs) {
    std::string text;
    add_key_field(text, std::to_string(runs.size()));
    for (const NamedArrays& run : runs) {
        add_key_field(text, std::to_string(run.size()));
        for (const auto& [name, a] : run) {
            add_key_field(text, name);
            add_key_field(text, std::to_string(static_cast<int>(a.dtype())));
            std::string dims;
            for (const std::int64_t d : a.shape()) dims += std::to_string(d) + ",";
            add_key_field(text, dims);
            add_key_field(text, std::string(reinterpret_cast<const char*>(a.bytes()), a.nbytes()));
        }
    }
    return text;
}

// The reverse of named_arrays_text; nullopt when the text is not one whole.
inline std::optional<std::vector<NamedArrays>> named_arrays_from_text(const std::string& text) {
    std::size_t at = 0;
    const auto field = [&]() -> std::optional<std::string> {
        const std::size_t colon = text.find(':', at);
        if (colon == std::string::npos || colon == at || colon - at > 19) return std::nullopt;
        std::size_t n = 0;
        for (std::size_t k = at; k < colon; ++k) {
            if (text[k] < '0' || text[k] > '9') return std::nullopt;
            n = n * 10 + static_cast<std::size_t>(text[k] - '0');
        }
        if (n > text.size() - colon - 1 || text.size() - colon - 1 - n < 1 || text[colon + 1 + n] != ';')
            return std::nullopt;
        std::string value = text.substr(colon + 1, n);
        at = colon + 2 + n;
        return value;
    };
    const auto number = [&]() -> std::optional<long long> {
        const auto f = field();
        if (!f || f->empty() || f->size() > 18) return std::nullopt;
        for (char c : *f)
            if (c < '0' || c > '9') return std::nullopt;
        return std::stoll(*f);
    };
    std::vector<NamedArrays> runs;
    const auto count = number();
    if (!count) return std::nullopt;
    for (long long r = 0; r < *count; ++r) {
        const auto arrays = number();
        if (!arrays) return std::nullopt;
        NamedArrays run;
        for (long long k = 0; k < *arrays; ++k) {
            const auto name = field();
            const auto dtype = number();
            const auto dims = field();
            const auto bytes = field();
            if (!name || !dtype || !dims || !bytes) return std::nullopt;
            NdShape shape;
            std::istringstream in(*dims);
            for (std::string d; std::getline(in, d, ',');) shape.push_back(std::stoll(d));
            try {
                run.emplace_back(*name, NdArray::from_bytes(static_cast<DType>(*dtype), shape, bytes->data(), bytes->size()));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        runs.push_back(std::move(run));
    }
    if (at != text.size()) return std::nullopt;
    return runs;
}

// The key of ONNX Runtime's runs of `model`, or nullopt when a part of the runner or the model
// cannot be read.
inline std::optional<std::string> onnx_runs_key(const std::filesystem::path& model, const std::vector<NamedArrays>& runs) {
    std::filesystem::path found;
    try {
        found = find_reference_runner("onnx_runner.js");
    } catch (const std::exception&) {
        return std::nullopt;  // onnx_run_many says why
    }
    std::error_code ec;
    const std::filesystem::path runner = std::filesystem::canonical(found, ec);
    if (ec) return std::nullopt;
    const std::filesystem::path package = runner.parent_path() / "node_modules" / "onnxruntime-node" / "package.json";
    std::ifstream in(model, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    // The tools by their files; the model and the inputs by their bytes.
    return result_key(RunnerConfig{}.node, {"onnx runs", sha256_hex(bytes.str()), sha256_hex(named_arrays_text(runs))},
                      {runner.string(), package.string()}, {}, {}, {});
}

inline std::vector<NamedArrays> cached_onnx_run_many(const std::filesystem::path& model, const std::vector<NamedArrays>& runs) {
    const auto dir = result_cache_dir();
    const auto key = dir ? onnx_runs_key(model, runs) : std::nullopt;
    if (!key) return onnx_run_many(model, runs);
    const std::filesystem::path entry = *dir / key->substr(0, 2) / *key;
    if (const auto hit = read_result_entry(entry))
        if (auto outputs = named_arrays_from_text(hit->out); outputs && outputs->size() == runs.size()) return *outputs;
    std::vector<NamedArrays> outputs = onnx_run_many(model, runs);
    RunResult kept;
    kept.status = 0;
    kept.out = named_arrays_text(outputs);
    write_result_entry(entry, kept);
    return outputs;
}

inline NamedArrays cached_onnx_run(const std::filesystem::path& model, const NamedArrays& inputs) {
    return cached_onnx_run_many(model, {inputs}).at(0);
}

// tests/fixtures/onnx/compare_outputs.py (`options` first, --step say) on a validation's
// network_val_io.npz and the expected outputs, through the result cache. The .npz counts by its
// members (names, element types, shapes, bytes), not by its file, whose zip entries carry the time
// they were written; the expected outputs by their file names and bytes (the folders are the
// suite's own temporary ones; the script's output names no file). A file that does not read means
// no caching (the script says what is wrong with it).
inline RunResult cached_compare_outputs(const std::filesystem::path& npz, const std::vector<std::string>& options,
                                        const std::vector<std::filesystem::path>& expected) {
    const std::string python = "/usr/bin/python3";
    const std::string script = std::string(CORVANE_FIXTURES_DIR) + "/onnx/compare_outputs.py";
    std::vector<std::string> args = {script};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(npz.string());
    for (const auto& e : expected) args.push_back(e.string());
    const auto dir = result_cache_dir();
    std::optional<std::string> key;
    if (dir) {
        try {
            std::vector<std::string> key_args = {"compare_outputs"};
            key_args.insert(key_args.end(), options.begin(), options.end());
            key_args.push_back(sha256_hex(named_arrays_text({load_npz(npz)})));
            bool readable = true;
            for (const auto& e : expected) {
                std::ifstream in(e, std::ios::binary);
                std::ostringstream bytes;
                bytes << in.rdbuf();
                readable = readable && in && !in.bad();
                key_args.push_back(e.filename().string() + " " + sha256_hex(bytes.str()));
            }
            if (readable) key = result_key(python, key_args, {script}, {}, {}, {});
        } catch (const std::exception&) {
            key.reset();
        }
    }
    if (!key) return run_program(python, args);
    const std::filesystem::path entry = *dir / key->substr(0, 2) / *key;
    if (auto hit = read_result_entry(entry)) return *hit;
    RunResult r = run_program(python, args);
    if (r.status == 0) write_result_entry(entry, r);
    return r;
}

}  // namespace corvane::testing_support
