// Shared by the int16 generate tests: one-operator 16x8 TFLite models written with flatc, their
// output bytes taken from TensorFlow Lite Micro's reference runner, the models generated through
// both interfaces, built with the run-time library and run on the same input codes; the generated
// network's output bytes must be the framework's.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/int8_models.hpp"

namespace int16_runs {

namespace fs = std::filesystem;
using namespace generate_jobs;
using namespace int8_models;

inline const fs::path kRunner =
    fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

// Why the int16 runs cannot run here (no reference runner, no C compiler), or empty.
inline std::string missing_tools() {
    if (!fs::exists(kRunner)) return "no " + kRunner.string();
    if (sh("command -v cc").status != 0) return "no C compiler";
    return "";
}

inline Operand in16(std::vector<int> shape, double scale) { return {std::move(shape), "INT16", scale, 0}; }

inline void push_code(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v & 0xff));
    b.push_back(std::uint8_t(v >> 8));
}

// splitmix64's next value.
inline std::uint64_t splitmix(std::uint64_t& x) {
    x += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Pseudo-random int16 codes over the whole range, the range's ends and zero first.
inline std::vector<std::uint8_t> random_codes(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint8_t> b;
    std::uint64_t x = seed;
    const std::uint16_t edge[] = {0x8000, 0x7fff, 0, 0xffff, 1};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t z = splitmix(x);
        push_code(b, i < 5 ? edge[i] : std::uint16_t(z));
    }
    return b;
}

// Pseudo-random int16 codes uniform in [-span, span).
inline std::vector<std::uint8_t> random_codes(std::size_t n, std::uint64_t seed, int span) {
    std::vector<std::uint8_t> b;
    std::uint64_t x = seed;
    for (std::size_t i = 0; i < n; ++i)
        push_code(b, std::uint16_t(std::int16_t(std::int64_t(splitmix(x) % std::uint64_t(2 * span)) - span)));
    return b;
}

// int16 codes spread over their whole range by a stride prime to 2^16, from `offset`.
inline std::vector<std::uint8_t> strided_codes(std::size_t n, unsigned offset) {
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i < n; ++i) push_code(b, std::uint16_t(i * 40503u + offset));
    return b;
}

inline Operand constant16(std::vector<int> shape, double scale, std::vector<std::uint8_t> codes) {
    Operand o = in16(std::move(shape), scale);
    o.data = std::move(codes);
    return o;
}

inline std::string text_of(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One model of a run: its flatc JSON (model_json of a case, or that text edited), the codes of each
// graph input, and its output's element count (TFLite Micro's line must hold as many int16 codes).
struct Model {
    std::string name, json;
    std::vector<std::vector<std::uint8_t>> inputs;
    std::size_t output_elements;
};

// A case's model with an input's codes for each of its graph inputs: codes(k, operand) gives the
// k-th graph input's.
inline Model model_of(const Int8Case& c,
                      const std::function<std::vector<std::uint8_t>(std::size_t, const Operand&)>& codes) {
    Model m{c.name, model_json(c), {}, elements(c.output.shape)};
    for (const Operand& o : c.inputs)
        if (o.data.empty()) m.inputs.push_back(codes(m.inputs.size(), o));
    return m;
}

// The generated text of a job: network.c and network_lite.c.
struct Generated {
    std::string network, lite;
    std::string both() const { return network + lite; }
};

// What a run kept for the checks after it (a board run, say): its folder, the input files of each
// model and TFLite Micro's output line for each.
struct Reference {
    fs::path work;
    std::vector<std::vector<fs::path>> inputs;
    std::vector<std::string> want;
};

// Writes each model and its input files in a fresh scratch folder named after `tag`, takes TFLite
// Micro's output bytes for each, generates and builds each through both interfaces, runs them and
// compares their output bytes with the framework's (naming the first element that differs).
// `check(job, i, text)` adds a model's checks on its generated text; `after(reference)` runs once
// the comparisons are done. The folder is removed unless a test failed.
inline void expect_tflite_micro_bytes(const std::vector<Model>& models, const std::string& tag,
                                      const std::function<void(const Job&, std::size_t, const Generated&)>& check = {},
                                      const std::function<void(const Reference&)>& after = {}) {
    Reference ref{fresh_scratch(tag), {}, {}};
    std::vector<Job> jobs;
    for (const Model& m : models) {
        const fs::path model = ref.work / (m.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(m.json));
        ref.inputs.emplace_back();
        for (std::size_t k = 0; k < m.inputs.size(); ++k) {
            ref.inputs.back().push_back(ref.work / (m.name + ".in" + std::to_string(k) + ".bin"));
            corvane::testing_support::write_bytes(ref.inputs.back().back(), m.inputs[k]);
        }
        const FrameworkRun run = framework_run(kRunner, model, ref.inputs.back());
        ASSERT_EQ(run.status, 0) << m.name << ": " << run.out;
        ref.want.push_back(run.line);
        ASSERT_EQ(ref.want.back().size(), 4 * m.output_elements) << m.name;
        add_jobs(jobs, m.name, model, ref.work);
    }
    generate_and_build(jobs, ref.work);
    for (const Job& job : jobs) {
        const std::size_t i = std::size_t(&job - jobs.data()) / 2;
        SCOPED_TRACE(job.name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
        expect_generated(job);
        if (check) check(job, i, Generated{text_of(job.out / "network.c"), text_of(job.out / "network_lite.c")});
        const std::vector<std::string> got = host_lines(job, ref.inputs[i]);
        ASSERT_FALSE(got.empty());
        const std::string& want = ref.want[i];
        if (got[0] == want) continue;
        std::size_t at = 0;
        while (at < got[0].size() && at < want.size() && got[0][at] == want[at]) ++at;
        ADD_FAILURE() << "output differs from TFLite Micro's from element " << at / 4 << ": got "
                      << got[0].substr(at / 4 * 4, 32) << ", want " << want.substr(at / 4 * 4, 32);
    }
    if (after) after(ref);
    if (!::testing::Test::HasFailure()) fs::remove_all(ref.work);
}

}  // namespace int16_runs
