// What `generate` writes for the weights of a real model, read back against the .tflite file
// itself (the test's own flatbuffer reader, not the importer): each constant operand's bytes in
// the weights pool of network_data_params.c at the offset the deployment info gives, padded to
// the pool's data alignment with zeros, nothing else in the pool, the same bytes in the raw file
// of --binary; and the run's figures (report, deployment info) equal to what the generated code
// declares.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/model_reports.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/support/tflite_min_reader.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The bytes of every `const ai_u8 <name>[N] ... = { 0x.., ... };` array of a generated file.
std::map<std::string, std::vector<std::uint8_t>> byte_arrays(const std::string& text) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    const std::regex head(R"(const ai_u8 (\w+)\[(\d+)\][^=]*= \{)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), head); it != std::sregex_iterator(); ++it) {
        const std::size_t from = static_cast<std::size_t>(it->position() + it->length());
        const std::string body = text.substr(from, text.find('}', from) - from);
        std::vector<std::uint8_t>& bytes = out[(*it)[1]];
        const std::regex hex(R"(0x([0-9a-fA-F]{2}))");
        for (auto h = std::sregex_iterator(body.begin(), body.end(), hex); h != std::sregex_iterator(); ++h)
            bytes.push_back(static_cast<std::uint8_t>(std::stoul((*h)[1], nullptr, 16)));
        EXPECT_EQ(bytes.size(), std::stoul((*it)[2])) << (*it)[1] << ": declared size and initialiser differ";
    }
    return out;
}

// A per-tensor int8 fully connected layer's weights as its kernel reads them: groups of six
// output rows, per group blocks of four inputs (four values of each row in turn), then the
// inputs left over row by row; the rows after the last whole group as they are.
std::vector<std::uint8_t> six_row_groups(const std::vector<std::uint8_t>& w, std::size_t n_out, std::size_t n_in) {
    std::vector<std::uint8_t> out;
    const std::size_t groups = n_out / 6, blocks = n_in / 4;
    for (std::size_t g = 0; g < groups; ++g) {
        for (std::size_t b = 0; b < blocks; ++b)
            for (std::size_t k = 0; k < 6; ++k)
                for (std::size_t t = 0; t < 4; ++t) out.push_back(w[(6 * g + k) * n_in + 4 * b + t]);
        for (std::size_t j = 4 * blocks; j < n_in; ++j)
            for (std::size_t k = 0; k < 6; ++k) out.push_back(w[(6 * g + k) * n_in + j]);
    }
    out.insert(out.end(), w.begin() + static_cast<std::ptrdiff_t>(groups * 6 * n_in), w.end());
    return out;
}

std::string fmt_hex(unsigned char c) {
    const char* digits = "0123456789abcdef";
    return {digits[c >> 4], digits[c & 15]};
}

long long config_macro(const std::string& header, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(header, m, std::regex("#define " + name + " \\(([0-9]+)\\)"))) return -1;
    return std::stoll(m[1]);
}

TEST(GeneratedWeightPool, HoldsTheModelsConstantBytesPaddedAndTheFiguresAreTheCodes) {
    const fs::path models = fs::path(CORVANE_SHARED_MODELS) / "tflite";
    if (!fs::exists(models / "tinymaix/mnist_valid_q.tflite")) GTEST_SKIP() << "no shared models at " << models;
    // An int8 model with per-channel convolutions and a per-tensor dense layer, one whose dense
    // layers are all per-tensor int8, a depthwise one, and a float one (little-endian floats).
    for (const char* name : {"tinymaix/mnist_valid_q.tflite", "tflite-micro/hello_world_int8.tflite",
                             "tinymaix/mnist_dw_q.tflite", "tinymaix/mnist_valid_f.tflite"}) {
        SCOPED_TRACE(name);
        const fs::path model = models / name;
        corvane::testing_support::TempDir work;
        const fs::path out = work.path() / "out";
        const auto run = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"generate", "-m", model.string(), "--target", "pelmoh7", "-o", out.string()},
            work.path().string());
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const json info = json::parse(corvane::testing_support::slurp(out / "network_c_info.json"));
        const auto arrays = byte_arrays(corvane::testing_support::slurp(out / "network_data_params.c"));
        ASSERT_EQ(arrays.size(), 1u) << "one weights pool expected";
        const std::vector<std::uint8_t>& pool = arrays.begin()->second;

        json weights_pool;
        for (const auto& p : info.at("memory_pools"))
            if (p.at("kind") == "weights") weights_pool = p;
        ASSERT_TRUE(weights_pool.is_object());
        const long long align = weights_pool.at("data_alignment");
        ASSERT_GE(align, 4);
        EXPECT_EQ(weights_pool.at("size_bytes").get<long long>(), static_cast<long long>(pool.size()));

        // Every weight buffer against the operand of its TFLite operator at the same position.
        const tflmin::Model m = tflmin::Model::load(model.string());
        std::map<std::size_t, json> buffers;
        for (const auto& b : info.at("buffers")) buffers[b.at("id").get<std::size_t>()] = b;
        std::vector<bool> covered(pool.size(), false);
        std::set<std::size_t> seen;
        long long padded_sum = 0;
        for (const auto& node : info.at("graphs").at(0).at("nodes")) {
            const auto& op = m.operators.at(std::stoul(node.at("original_nodes").at(0).get<std::string>()));
            const auto& ins = node.at("inputs");
            for (std::size_t k = 0; k < ins.size(); ++k) {
                const json& b = buffers.at(ins[k].get<std::size_t>());
                if (b.at("mem_pool") != "weights" || !seen.insert(ins[k].get<std::size_t>()).second) continue;
                ASSERT_LT(k, op.inputs.size()) << b.at("name");
                const int t = op.inputs[k];
                std::vector<std::uint8_t> want = m.data(t);
                ASSERT_FALSE(want.empty()) << b.at("name") << " is no constant of the model";
                const tflmin::Tensor& w = m.tensors.at(static_cast<std::size_t>(t));
                if (op.builtin == tflmin::FULLY_CONNECTED && k == 1 && w.type == tflmin::INT8 && w.scale.size() == 1 &&
                    m.tensors.at(static_cast<std::size_t>(op.inputs[0])).type == tflmin::INT8)
                    want = six_row_groups(want, static_cast<std::size_t>(w.shape.at(0)),
                                          static_cast<std::size_t>(w.shape.at(1)));
                const long long offset = b.at("offset"), size = b.at("size_bytes");
                EXPECT_EQ(offset % align, 0) << b.at("name");
                ASSERT_EQ(size, static_cast<long long>(want.size())) << b.at("name");
                ASSERT_LE(static_cast<std::size_t>(offset + size), pool.size()) << b.at("name");
                EXPECT_TRUE(std::equal(want.begin(), want.end(), pool.begin() + offset))
                    << b.at("name") << " differs from the model's bytes of " << w.name;
                const long long padded = (size + align - 1) / align * align;
                for (long long i = offset; i < offset + padded && i < static_cast<long long>(pool.size()); ++i) {
                    EXPECT_FALSE(covered[static_cast<std::size_t>(i)]) << b.at("name") << " overlaps at " << i;
                    covered[static_cast<std::size_t>(i)] = true;
                    if (i >= offset + size) {
                        EXPECT_EQ(pool[static_cast<std::size_t>(i)], 0) << "padding of " << b.at("name");
                    }
                }
                padded_sum += padded;
            }
        }
        EXPECT_FALSE(seen.empty());
        // Nothing in the pool but the rendered arrays, each padded to the alignment.
        EXPECT_EQ(padded_sum, static_cast<long long>(pool.size()));
        EXPECT_EQ(std::count(covered.begin(), covered.end(), false), 0);

        // With --binary the raw weight file holds the same pool, byte for byte.
        const fs::path bin_out = work.path() / "bin";
        const auto bin_run = corvane::testing_support::run_program(
            CORVANE_PROGRAM,
            {"generate", "-m", model.string(), "--target", "pelmoh7", "-o", bin_out.string(), "--binary"},
            work.path().string());
        ASSERT_EQ(bin_run.status, 0) << bin_run.out << bin_run.err;
        const std::string blob = corvane::testing_support::slurp(bin_out / "network_data.bin");
        EXPECT_EQ(std::vector<std::uint8_t>(blob.begin(), blob.end()), pool) << "network_data.bin";

        // The run's figures are the generated code's.
        const std::string config = corvane::testing_support::slurp(out / "network_config.h");
        const std::string report = corvane::testing_support::slurp(out / "network_generate_report.txt");
        ASSERT_FALSE(report.empty()) << "no network_generate_report.txt";
        const long long weights_macro = config_macro(config, "AI_NETWORK_WEIGHTS_SIZE");
        const long long activations_macro = config_macro(config, "AI_NETWORK_ACTIVATIONS_SIZE");
        EXPECT_EQ(weights_macro, static_cast<long long>(pool.size()));
        EXPECT_EQ(e2e_reports::report_bytes(report, "weights \\(ro\\)"), weights_macro);
        EXPECT_EQ(info.at("memory_footprint").at("weights").get<long long>(), weights_macro);
        long long activation_pools = 0;
        for (const auto& p : info.at("memory_pools"))
            if (p.at("kind") == "activations") activation_pools += p.at("size_bytes").get<long long>();
        EXPECT_EQ(activation_pools, activations_macro);
        EXPECT_EQ(e2e_reports::report_bytes(report, "activations \\(rw\\)"), activations_macro);
        EXPECT_EQ(info.at("memory_footprint").at("activations").get<long long>(), activations_macro);
        long long macc = 0;
        for (const auto& node : info.at("graphs").at(0).at("nodes")) macc += node.value("macc", 0LL);
        EXPECT_GT(macc, 0);
        EXPECT_EQ(e2e_reports::report_bytes(report, "macc"), macc);
    }
}


// The weights pool laid out for devices of other data alignments (the device tables' 16 for the
// Cortex-M55 device, 8 for the pelmozar device, 4 for the Cortex-M4 one): the run goes through,
// every weight array starts at a multiple of the device's alignment, the pool the code defines is
// the sum of the arrays each padded to it and the report and deployment info say that figure, and
// the generated code built for the host still gives TFLite Micro's reference outputs byte for byte.
TEST(GeneratedWeightPool, ArraysFollowTheDevicesDataAlignmentAndTheHostRunKeepsTheReference) {
    const fs::path shared = fs::path(CORVANE_SHARED_MODELS);
    const fs::path reference = shared / "reference";
    if (!fs::exists(reference / "MANIFEST.tsv")) GTEST_SKIP() << "no shared reference data at " << reference;
    // The pelmozar device has no generate of its own yet: validate writes the same generated code
    // (and its report and deployment info under their validate names) into its output folder. The
    // Cortex-M55 code runs the same portable kernels as the host build, so its outputs are checked
    // on the host too (validate refuses host mode for that device, so the test builds it itself).
    struct Device {
        const char* target;
        long long alignment;
        bool validate, host_run;
    };
    const Device devices[] = {{"pelmoki", 16, false, true}, {"pelmozar1", 8, true, true}, {"pelmof4", 4, false, true}};
    const char* const names[] = {"tflite-micro/hello_world_int8", "tinymaix/mnist_valid_q"};
    struct Case {
        Device device;
        std::string name;
        fs::path out, log;
    };
    corvane::testing_support::TempDir work;
    std::vector<Case> cases;
    std::string list;
    for (const Device& d : devices)
        for (const char* name : names) {
            const fs::path dir = work.path() / (std::string(d.target) + "_" + fs::path(name).filename().string());
            fs::create_directories(dir);
            Case c{d, name, dir / "out", dir / "log"};
            const fs::path model = shared / "tflite" / (c.name + ".tflite");
            ASSERT_TRUE(fs::exists(model)) << model;
            // Generate, build for the host and run on the seed-1 reference input, in the job's folder.
            const auto q = generate_jobs::quoted;
            std::ofstream(dir / "job.sh") << "cd " << q(dir) << " && " << q(CORVANE_PROGRAM)
                                          << (d.validate ? " validate -w ws -m " : " generate -m ") << q(model)
                                          << " --target " << d.target << " -o " << q(c.out) << " > " << q(c.log)
                                          << " 2>&1; echo $? > gen.rc; test \"$(cat gen.rc)\" = 0 && "
                                          << generate_jobs::build_host_command(c.out) << " >> " << q(c.log) << " 2>&1 && "
                                          << q(c.out / "host") << " " << q(reference / (c.name + "/s1.in0.bin")) << " > "
                                          << q(dir / "hex") << " 2>> " << q(c.log) << "\n";
            list += (dir / "job.sh").string() + "\n";
            cases.push_back(std::move(c));
        }
    std::ofstream(work.path() / "jobs.list") << list;
    (void)generate_jobs::sh("xargs -P 4 -n 1 sh < " + generate_jobs::quoted(work.path() / "jobs.list"));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " for " + c.device.target);
        const std::string log = generate_jobs::slurp(c.log);
        const std::string rc = generate_jobs::slurp(c.out.parent_path() / "gen.rc");
        EXPECT_EQ(rc, "0\n") << log;
        if (rc != "0\n") continue;
        EXPECT_EQ(log.find("not coherent"), std::string::npos) << log;
        const std::string kind = c.device.validate ? "validate" : "generate";
        const json info = json::parse(
            generate_jobs::slurp(c.out / (c.device.validate ? "network_c_info_valid.json" : "network_c_info.json")));
        json weights_pool;
        for (const auto& p : info.at("memory_pools"))
            if (p.at("kind") == "weights") weights_pool = p;
        ASSERT_TRUE(weights_pool.is_object());
        const long long align = c.device.alignment;
        EXPECT_EQ(weights_pool.at("data_alignment").get<long long>(), align);
        std::vector<std::pair<long long, long long>> placed;  // offset, size of each weight array
        for (const auto& b : info.at("buffers"))
            if (b.at("mem_pool") == weights_pool.at("name")) placed.emplace_back(b.at("offset"), b.at("size_bytes"));
        std::sort(placed.begin(), placed.end());
        long long padded_sum = 0;
        for (const auto& [offset, size] : placed) {
            EXPECT_EQ(offset % align, 0) << "array of " << size << " B at " << offset;
            EXPECT_EQ(offset, padded_sum) << "the arrays follow each other, each padded";
            padded_sum += (size + align - 1) / align * align;
        }
        const auto count = placed.size();
        EXPECT_GT(count, 1u);
        const auto arrays = byte_arrays(generate_jobs::slurp(c.out / "network_data_params.c"));
        ASSERT_EQ(arrays.size(), 1u) << "one weights pool expected";
        const long long pool = static_cast<long long>(arrays.begin()->second.size());
        EXPECT_EQ(pool, padded_sum);
        const std::string config = generate_jobs::slurp(c.out / "network_config.h");
        EXPECT_EQ(config_macro(config, "AI_NETWORK_WEIGHTS_SIZE"), pool);
        const std::string report = generate_jobs::slurp(c.out / ("network_" + kind + "_report.txt"));
        EXPECT_EQ(e2e_reports::report_bytes(report, "weights \\(ro\\)"), pool) << report;
        EXPECT_EQ(info.at("memory_footprint").at("weights").get<long long>(), pool);

        if (!c.device.host_run) continue;
        const std::string ref = generate_jobs::slurp(reference / (c.name + "/s1.out0.bin"));
        std::string want;
        for (unsigned char ch : ref) want += fmt_hex(ch);
        ASSERT_FALSE(want.empty()) << "no reference output for " << c.name;
        std::string hex = generate_jobs::slurp(c.out.parent_path() / "hex");
        hex = hex.substr(0, hex.find('\n'));
        EXPECT_EQ(hex, want) << log;
    }
}

}  // namespace
