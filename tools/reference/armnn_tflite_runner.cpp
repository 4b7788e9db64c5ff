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

#include <algorithm>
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
    // For each output of the model, in its order: the network output that holds it (a tensor
    // listed twice is one network output).
    std::vector<std::size_t> output_of_position;
};

// A file the walk below cannot read: Arm NN's parser then says what is wrong with it.
struct Unreadable : std::exception {};

// Bounds-checked reading of a FlatBuffer's tables, vectors and strings by field number: enough
// to walk from the model to its first subgraph's output list without the TFLite schema code.
class FlatReader {
public:
    explicit FlatReader(std::vector<std::uint8_t>& bytes) : b_(bytes) {}
    std::uint32_t u32(std::size_t at) const { return static_cast<std::uint32_t>(get(at, 4)); }
    std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(get(at, 2)); }
    void put_u32(std::size_t at, std::uint32_t v) {
        need(at, 4);
        for (int k = 0; k < 4; ++k) b_[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    // The position a uoffset at `at` points to.
    std::size_t follow(std::size_t at) const { return at + u32(at); }
    // The position of field `id` of the table at `table`, or 0 when the field is absent.
    std::size_t field(std::size_t table, int id) const {
        const auto soffset = static_cast<std::int32_t>(u32(table));
        const std::int64_t vtable = static_cast<std::int64_t>(table) - soffset;
        if (vtable < 0) throw bad();
        const auto vt = static_cast<std::size_t>(vtable);
        const std::size_t slot = 4 + 2 * static_cast<std::size_t>(id);
        if (slot + 2 > u16(vt)) return 0;
        const std::uint16_t offset = u16(vt + slot);
        return offset == 0 ? 0 : table + offset;
    }
    // Element `i` of the vector of tables at `vec`.
    std::size_t table_at(std::size_t vec, std::size_t i) const {
        if (i >= u32(vec)) throw bad();
        return follow(vec + 4 + 4 * i);
    }
    std::string string_at(std::size_t str) const {
        const std::uint32_t n = u32(str);
        need(str + 4, n);
        return std::string(reinterpret_cast<const char*>(b_.data() + str + 4), n);
    }

private:
    static Unreadable bad() { return Unreadable(); }
    void need(std::size_t at, std::size_t n) const {
        if (at > b_.size() || n > b_.size() - at) throw bad();
    }
    std::uint64_t get(std::size_t at, int n) const {
        need(at, static_cast<std::size_t>(n));
        std::uint64_t v = 0;
        for (int k = n - 1; k >= 0; --k) v = v << 8 | b_[at + static_cast<std::size_t>(k)];
        return v;
    }
    std::vector<std::uint8_t>& b_;
};

// Arm NN's parser refuses a model that lists one tensor twice among its outputs ("A layer already
// exists with the specified id") and crashes on a constant output. The output list is rewritten in
// place with each tensor once (its length shortened; nothing else moves), and the position of each
// model output in the shortened list is returned. A constant output is refused by name.
std::vector<std::size_t> list_each_output_once(std::vector<std::uint8_t>& bytes) {
    FlatReader r(bytes);
    const std::size_t model = r.follow(0);
    // Model: subgraphs is field 2, buffers field 4; SubGraph: tensors 0, outputs 2; Tensor:
    // buffer 2, name 3; Buffer: data 0.
    const std::size_t subgraphs = r.field(model, 2);
    if (subgraphs == 0 || r.u32(r.follow(subgraphs)) == 0) return {};
    const std::size_t subgraph = r.table_at(r.follow(subgraphs), 0);
    const std::size_t outputs_field = r.field(subgraph, 2);
    if (outputs_field == 0) return {};
    const std::size_t outputs = r.follow(outputs_field);
    const std::uint32_t n = r.u32(outputs);
    const std::size_t tensors_field = r.field(subgraph, 0);
    const std::size_t buffers_field = r.field(model, 4);
    std::vector<std::int32_t> once;
    std::vector<std::size_t> position;
    for (std::uint32_t p = 0; p < n; ++p) {
        const auto t = static_cast<std::int32_t>(r.u32(outputs + 4 + 4 * p));
        if (t >= 0 && tensors_field != 0 && buffers_field != 0) {
            const std::size_t tensor = r.table_at(r.follow(tensors_field), static_cast<std::size_t>(t));
            const std::size_t buffer_field = r.field(tensor, 2);
            const std::uint32_t buffer_index = buffer_field ? r.u32(buffer_field) : 0;
            if (buffer_index != 0) {
                const std::size_t buffer = r.table_at(r.follow(buffers_field), buffer_index);
                const std::size_t data = r.field(buffer, 0);
                if (data != 0 && r.u32(r.follow(data)) != 0) {
                    const std::size_t name = r.field(tensor, 3);
                    throw std::runtime_error("model output " + std::to_string(p) + " ('" +
                                             (name ? r.string_at(r.follow(name)) : std::string()) +
                                             "') is a constant, which Arm NN cannot give as an output");
                }
            }
        }
        const auto seen = std::find(once.begin(), once.end(), t);
        position.push_back(static_cast<std::size_t>(seen - once.begin()));
        if (seen == once.end()) once.push_back(t);
    }
    if (once.size() != n) {
        for (std::size_t k = 0; k < once.size(); ++k) r.put_u32(outputs + 4 + 4 * k, static_cast<std::uint32_t>(once[k]));
        r.put_u32(outputs, static_cast<std::uint32_t>(once.size()));
    }
    return position;
}

Model parse(const std::string& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw std::runtime_error("no such model file: '" + path + "'");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read model file '" + path + "': " + std::strerror(errno));
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Model m;
    try {
        m.output_of_position = list_each_output_once(bytes);
    } catch (const Unreadable&) {
        m.output_of_position.clear();  // the bytes are unchanged: the list is rewritten last
    }
    m.network = m.parser->CreateNetworkFromBinary(bytes);
    if (m.parser->GetSubgraphCount() != 1)
        throw std::runtime_error("models with " + std::to_string(m.parser->GetSubgraphCount()) +
                                 " subgraphs are not supported");
    for (const auto& n : m.parser->GetSubgraphInputTensorNames(0))
        m.inputs.push_back({n, m.parser->GetNetworkInputBindingInfo(0, n)});
    for (const auto& n : m.parser->GetSubgraphOutputTensorNames(0))
        m.outputs.push_back({n, m.parser->GetNetworkOutputBindingInfo(0, n)});
    // A model the walk above read differently from the parser keeps the parser's outputs as they are.
    if (m.output_of_position.empty() ||
        *std::max_element(m.output_of_position.begin(), m.output_of_position.end()) >= m.outputs.size()) {
        m.output_of_position.clear();
        for (std::size_t o = 0; o < m.outputs.size(); ++o) m.output_of_position.push_back(o);
    }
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
    for (const std::size_t o : m.output_of_position) out["outputs"].push_back(describe(m.outputs[o]));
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
    for (std::size_t p = 0; p < m.output_of_position.size(); ++p) {
        const std::size_t o = m.output_of_position[p];
        const fs::path file = out_dir / ("output_" + std::to_string(p) + ".bin");
        const fs::path tmp = out_dir / ("output_" + std::to_string(p) + ".bin.part");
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
