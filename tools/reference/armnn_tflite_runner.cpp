// Runs a TFLite model on Arm NN's reference CPU backend: the independent reference that
// `validate` compares generated code with. A program of its own, started as a child process:
// Arm NN's parser carries its own copy of the TFLite schema code (it would clash with ours in
// one binary), and some models make it abort, which must not take the caller down.
//
//   armnn_tflite_runner info MODEL
//   armnn_tflite_runner run MODEL --input FILE [--input FILE ...] --output-dir DIR
//
// See tools/reference/README.md for the formats. Any failure: a message on standard error and a
// non-zero exit status (2 for a usage error, 3 when Arm NN's parser cannot read the model, for
// example an operator it does not support, 1 for everything else).
#include <armnn/ArmNN.hpp>
#include <armnn/Utils.hpp>
#include <armnnTfLiteParser/ITfLiteParser.hpp>

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef CORVANE_ARMNN_BACKEND_PATH
#define CORVANE_ARMNN_BACKEND_PATH ""
#endif

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

const char* const kProgram = "armnn_tflite_runner";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// numpy's name of an Arm NN element type.
const char* dtype_name(armnn::DataType t) {
    switch (t) {
        case armnn::DataType::Float16: return "float16";
        case armnn::DataType::Float32: return "float32";
        case armnn::DataType::QAsymmU8: return "uint8";
        case armnn::DataType::Signed32: return "int32";
        case armnn::DataType::Boolean: return "bool";
        case armnn::DataType::QSymmS16: return "int16";
        case armnn::DataType::QSymmS8: return "int8";
        case armnn::DataType::QAsymmS8: return "int8";
        case armnn::DataType::BFloat16: return "bfloat16";
        default: return "unknown";
    }
}

bool is_quantized_type(armnn::DataType t) {
    return t == armnn::DataType::QAsymmU8 || t == armnn::DataType::QAsymmS8 || t == armnn::DataType::QSymmS8 ||
           t == armnn::DataType::QSymmS16;
}

struct Binding {
    std::string name;
    armnn::BindingPointInfo info;
};

json describe(const Binding& b) {
    const armnn::TensorInfo& t = b.info.second;
    json shape = json::array();
    for (unsigned int i = 0; i < t.GetNumDimensions(); ++i) shape.push_back(t.GetShape()[i]);
    const bool quantized = is_quantized_type(t.GetDataType());
    json scales = json::array(), zero_points = json::array();
    int quantized_dimension = 0;
    if (quantized) {
        for (float s : t.GetQuantizationScales()) scales.push_back(static_cast<double>(s));
        if (t.HasPerAxisQuantization()) {
            for (std::size_t i = 0; i < t.GetQuantizationScales().size(); ++i)
                zero_points.push_back(t.GetQuantizationOffset());
            if (auto d = t.GetQuantizationDim(); d.has_value()) quantized_dimension = static_cast<int>(d.value());
        } else {
            zero_points.push_back(t.GetQuantizationOffset());
        }
    }
    json d;
    d["name"] = b.name;
    // The parser numbers its bindings (tensor index << 8) + subgraph index.
    d["index"] = static_cast<std::int64_t>(b.info.first) >> 8;
    d["shape"] = shape;
    d["dtype"] = dtype_name(t.GetDataType());
    d["quantization"] = json::array({quantized ? static_cast<double>(t.GetQuantizationScale()) : 0.0,
                                     quantized ? t.GetQuantizationOffset() : 0});
    d["quantization_parameters"] = {
        {"scales", scales}, {"zero_points", zero_points}, {"quantized_dimension", quantized_dimension}};
    d["nbytes"] = t.GetNumBytes();
    return d;
}

struct Model {
    armnnTfLiteParser::ITfLiteParserPtr parser = armnnTfLiteParser::ITfLiteParser::Create();
    armnn::INetworkPtr network{nullptr, [](armnn::INetwork*) {}};
    std::vector<Binding> inputs, outputs;
};

Model parse(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw std::runtime_error("no such model file: '" + path + "'");
    Model m;
    m.network = m.parser->CreateNetworkFromBinaryFile(path.c_str());
    if (m.parser->GetSubgraphCount() != 1)
        throw std::runtime_error("models with " + std::to_string(m.parser->GetSubgraphCount()) +
                                 " subgraphs are not supported");
    for (const auto& n : m.parser->GetSubgraphInputTensorNames(0))
        m.inputs.push_back({n, m.parser->GetNetworkInputBindingInfo(0, n)});
    for (const auto& n : m.parser->GetSubgraphOutputTensorNames(0))
        m.outputs.push_back({n, m.parser->GetNetworkOutputBindingInfo(0, n)});
    return m;
}

int cmd_info(const std::string& model_path) {
    Model m = parse(model_path);
    json out;
    out["model"] = model_path;
    out["runtime"] = std::string("Arm NN ") + ARMNN_VERSION + " CpuRef";
    out["inputs"] = json::array();
    for (const auto& b : m.inputs) out["inputs"].push_back(describe(b));
    out["outputs"] = json::array();
    for (const auto& b : m.outputs) out["outputs"].push_back(describe(b));
    std::cout << out.dump(1) << "\n";
    return 0;
}

std::vector<char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read input file '" + path + "': " + std::strerror(errno));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int cmd_run(const std::string& model_path, const std::vector<std::string>& input_files, const fs::path& out_dir,
            const std::string& backend_path) {
    Model m = parse(model_path);
    if (input_files.size() != m.inputs.size())
        throw UsageError("the model has " + std::to_string(m.inputs.size()) + " input(s), " +
                         std::to_string(input_files.size()) + " --input file(s) given");

    // Every input file holds one or more samples of its tensor, back to back: the sample count
    // must be the same for all of them.
    std::vector<std::vector<char>> data;
    std::size_t batches = 0;
    for (std::size_t i = 0; i < input_files.size(); ++i) {
        data.push_back(read_file(input_files[i]));
        const std::size_t one = m.inputs[i].info.second.GetNumBytes();
        const std::size_t size = data.back().size();
        if (one == 0 || size == 0 || size % one != 0)
            throw std::runtime_error("input file '" + input_files[i] + "' holds " + std::to_string(size) +
                                     " bytes, not a whole number of samples of " + std::to_string(one) +
                                     " bytes for input '" + m.inputs[i].name + "'");
        const std::size_t n = size / one;
        if (i == 0) batches = n;
        else if (n != batches)
            throw std::runtime_error("input files hold different sample counts (" + std::to_string(batches) +
                                     " and " + std::to_string(n) + ")");
    }

    armnn::IRuntime::CreationOptions options;
    options.m_DynamicBackendsPath = backend_path;
    armnn::IRuntimePtr runtime = armnn::IRuntime::Create(options);
    bool has_ref = false;
    for (const auto& b : runtime->GetDeviceSpec().GetSupportedBackends())
        if (b == armnn::BackendId(armnn::Compute::CpuRef)) has_ref = true;
    if (!has_ref)
        throw std::runtime_error("Arm NN's CpuRef backend was not found (backend folder: '" +
                                 (backend_path.empty() ? std::string("Arm NN's default") : backend_path) + "')");

    std::vector<std::string> messages;
    armnn::IOptimizedNetworkPtr optimized =
        armnn::Optimize(*m.network, {armnn::Compute::CpuRef}, runtime->GetDeviceSpec(), armnn::OptimizerOptions(),
                        armnn::Optional<std::vector<std::string>&>(messages));
    if (!optimized) {
        std::string why;
        for (const auto& s : messages) why += "\n  " + s;
        throw std::runtime_error("Arm NN cannot place the network on CpuRef" + why);
    }
    armnn::NetworkId id = 0;
    std::string load_error;
    if (runtime->LoadNetwork(id, std::move(optimized), load_error) != armnn::Status::Success)
        throw std::runtime_error("Arm NN cannot load the network: " + load_error);

    std::vector<std::vector<char>> results(m.outputs.size());
    for (std::size_t o = 0; o < m.outputs.size(); ++o) results[o].resize(m.outputs[o].info.second.GetNumBytes() * batches);
    for (std::size_t k = 0; k < batches; ++k) {
        armnn::InputTensors in;
        for (std::size_t i = 0; i < m.inputs.size(); ++i) {
            const auto& info = m.inputs[i].info;
            in.emplace_back(info.first, armnn::ConstTensor(info.second, data[i].data() + k * info.second.GetNumBytes()));
        }
        armnn::OutputTensors out;
        for (std::size_t o = 0; o < m.outputs.size(); ++o) {
            const auto& info = m.outputs[o].info;
            out.emplace_back(info.first, armnn::Tensor(info.second, results[o].data() + k * info.second.GetNumBytes()));
        }
        if (runtime->EnqueueWorkload(id, in, out) != armnn::Status::Success)
            throw std::runtime_error("Arm NN failed to run sample " + std::to_string(k));
    }

    fs::create_directories(out_dir);
    json summary;
    summary["batches"] = batches;
    summary["outputs"] = json::array();
    for (std::size_t o = 0; o < m.outputs.size(); ++o) {
        const fs::path file = out_dir / ("output_" + std::to_string(o) + ".bin");
        const fs::path tmp = out_dir / ("output_" + std::to_string(o) + ".bin.part");
        {
            std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
            f.write(results[o].data(), static_cast<std::streamsize>(results[o].size()));
            if (!f) throw std::runtime_error("cannot write '" + tmp.string() + "'");
        }
        fs::rename(tmp, file);
        json d = describe(m.outputs[o]);
        d["file"] = file.string();
        summary["outputs"].push_back(d);
    }
    std::cout << summary.dump(1) << "\n";
    return 0;
}

void usage(std::ostream& os) {
    os << "usage: " << kProgram << " info MODEL\n"
       << "       " << kProgram << " run MODEL --input FILE [--input FILE ...] --output-dir DIR"
       << " [--backend-path DIR]\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        // Arm NN logs to standard output, which carries our JSON: keep it quiet.
        armnn::ConfigureLogging(false, false, armnn::LogSeverity::Fatal);
        if (args.empty() || args[0] == "-h" || args[0] == "--help") {
            usage(args.empty() ? std::cerr : std::cout);
            return args.empty() ? 2 : 0;
        }
        const std::string command = args[0];
        if (command == "info") {
            if (args.size() != 2) throw UsageError("info takes exactly one model file");
            return cmd_info(args[1]);
        }
        if (command == "run") {
            if (args.size() < 2) throw UsageError("run needs a model file");
            std::vector<std::string> inputs;
            std::string out_dir;
            std::string backend_path = CORVANE_ARMNN_BACKEND_PATH;
            for (std::size_t i = 2; i < args.size(); ++i) {
                auto value = [&]() -> std::string {
                    if (i + 1 >= args.size()) throw UsageError(args[i] + " needs a value");
                    return args[++i];
                };
                if (args[i] == "--input") inputs.push_back(value());
                else if (args[i] == "--output-dir") out_dir = value();
                else if (args[i] == "--backend-path") backend_path = value();
                else throw UsageError("unknown argument '" + args[i] + "'");
            }
            if (out_dir.empty()) throw UsageError("run needs --output-dir");
            return cmd_run(args[1], inputs, out_dir, backend_path);
        }
        throw UsageError("unknown command '" + command + "'");
    } catch (const UsageError& e) {
        std::cerr << kProgram << ": " << e.what() << "\n";
        usage(std::cerr);
        return 2;
    } catch (const armnn::ParseException& e) {
        std::cerr << kProgram << ": Arm NN: " << e.what() << "\n";
        return 3;
    } catch (const armnn::Exception& e) {
        std::cerr << kProgram << ": Arm NN: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << kProgram << ": " << e.what() << "\n";
        return 1;
    }
}
