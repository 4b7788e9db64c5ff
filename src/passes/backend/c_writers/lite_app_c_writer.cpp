/*
 * Writes the C application of a validate run together with a source and a header that hold the
 * validation inputs as C initialisers. _exec checks the inputs against each other and against the
 * network's configuration before it writes a file, renders the application, and then adds the type
 * and text lines of each input to the configuration that the two input templates read. The values
 * pass through batch_texts, which makes one C literal per element, and values_to_lines, which lays
 * these out in rows. The configuration belongs to the solution, so these additions remain there
 * after the pass.
 */
#include "passes/backend/c_writers/lite_app_c_writer.hpp"

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "irs/targets/ai_device_info.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/base/solution.hpp"
#include "core/logging.hpp"
#include "utilities/py_format.hpp"
#include "irs/helpers/weight_bytes.hpp"

namespace corvane {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// A format record of c_conf (the format's IR record) is the {-1, +1} one-bit format when it is a
// signed 1-bit quantised format of scale 2 and zero point -0.5.
bool record_is_minus_plus_one(const json& fmt) {
    // An absent key reads as null and so matches nothing. Scale and zero point are compared as
    // one-element lists, so a record with several scales does not match, even if each is 2.0.
    if (!fmt.is_object()) return false;
    auto get = [&](const char* k) { return fmt.contains(k) ? fmt[k] : json(); };
    return get("format_type") == "SIGNED" && get("bit_size") == 1 && get("scale") == json::array({2.0}) &&
           get("zero") == json::array({-0.5});
}

// The channel count of an I/O record's shape record ({"shape": [...], "axes": [...]}).
std::int64_t channels_of(const json& shape) {
    // The position of "CH" in the axes selects the entry of the shape: shape [28, 28, 3] with axes
    // ["H", "W", "CH"] gives 3.
    if (shape.is_object() && shape.contains("axes") && shape.contains("shape")) {
        const json& axes = shape["axes"];
        for (size_t i = 0; i < axes.size(); ++i)
            if (axes[i] == "CH") return shape["shape"].at(i).get<std::int64_t>();
    }
    throw KeyError(fmt::format("no CH axis in the input shape {}", shape.dump()));
}

}  // namespace

// Runs for validate commands only. The LITE interface always qualifies; ZUTOREK needs either the
// description "app" or a simulator run on a device of the yorth family. The device information is
// read only after has_device_info has confirmed it.
bool LiteAppCWriter::_has_to_be_executed() {
    if (_context->get_command() != Command::VALIDATE) return false;
    const ApiType api = _context->get_public_apis();
    if (api == ApiType::LITE) return true;
    const OptionValue desc = _context->get_option("validate.desc", OptionValue());
    if (api == ApiType::ZUTOREK && desc.is_string() && desc.get<std::string>() == "app") return true;
    const OptionValue mode = _context->get_option("validate.mode", OptionValue());
    const bool simulator = mode.is_string() && mode.get<std::string>() == to_string(ValidationTargetType::SIMULATOR) &&
                           _context->has_device_info() &&
                           _context->get_device_info().get_target_family() == TargetFamily::YORTH;
    return simulator && api == ApiType::ZUTOREK;
}

// Not-a-number and infinity become the macros of the C math header, since their usual printed
// forms are not C literals. They return before the lower-casing, which would spoil the macro
// names.
std::string LiteAppCWriter::float_text(double value) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value > 0 ? "INFINITY" : "-INFINITY";
    std::string s = py::float_repr(value);
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Several types share a C type: all float widths become ai_float, and Int4 is held in ai_i8. The
// switch has no default, so compilers can warn when an enumerator is not handled; a value that
// matches no case reaches the throw.
std::string LiteAppCWriter::c_type_of(DType dtype) {
    switch (dtype) {
        case DType::Float32:
        case DType::Float64:
        case DType::Float16: return "ai_float";
        case DType::Int8:
        case DType::Int4: return "ai_i8";
        case DType::UInt8: return "ai_u8";
        case DType::Int16: return "ai_i16";
        case DType::UInt16: return "ai_u16";
        case DType::Int32: return "ai_i32";
        case DType::UInt32: return "ai_u32";
        case DType::Int64: return "ai_i64";
        case DType::UInt64: return "ai_u64";
        case DType::Bool: return "ai_bool";
    }
    throw ValueError(fmt::format("validation input of type {} has no C type", dtype_name(dtype)));
}

// One text per element, in storage order. UInt64 needs its own branch because its upper half would
// print as negative numbers if taken as signed: the largest value has to read
// 18446744073709551615, not -1.
std::vector<std::string> LiteAppCWriter::batch_texts(const NdArray& batch) {
    std::vector<std::string> texts;
    texts.reserve(static_cast<size_t>(batch.size()));
    const DType t = batch.dtype();
    for (std::int64_t i = 0; i < batch.size(); ++i) {
        if (t == DType::Float32 || t == DType::Float16) texts.push_back(float_text(double(float(batch.get(i)))));
        else if (t == DType::Float64) texts.push_back(float_text(batch.get(i)));
        else if (t == DType::Bool) texts.push_back(batch.get_int(i) ? "true" : "false");
        else if (t == DType::UInt64) texts.push_back(std::to_string(static_cast<std::uint64_t>(batch.get_int(i))));
        else texts.push_back(std::to_string(batch.get_int(i)));
    }
    return texts;
}

// Puts four values on a line and drops the comma after the last value. Values 1 to 5 give "  1, 2,
// 3, 4," and "5"; only the first line starts with the two spaces. An empty list gives one empty
// line, so lines.back() is valid in every case, and the test before pop_back covers that empty
// line.
std::vector<std::string> LiteAppCWriter::values_to_lines(const std::vector<std::string>& values) {
    std::vector<std::string> lines;
    std::string pending = "  ";
    int count = 0;
    auto rstrip = [](std::string s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
        return s;
    };
    for (const std::string& v : values) {
        pending += v + ", ";
        if (++count == 4) {
            lines.push_back(rstrip(pending));
            pending.clear();
            count = 0;
        }
    }
    if (!pending.empty()) lines.push_back(rstrip(pending));
    if (!lines.back().empty()) lines.back().pop_back();
    return lines;
}

AIPassOutcome LiteAppCWriter::_exec() {
    // A reference, so what is set below changes the solution's own configuration.
    json& config = _solution->get_c_config();
    const std::string name = check_c_name(config.at("net_name").get<std::string>());
    const auto [src_dir, inc_dir] = _resolve_dest_dir(*_context);
    const ApiType api = _context->get_public_apis();
    if (api != ApiType::LITE && api != ApiType::ZUTOREK)
        throw AssertionError(fmt::format("Unexpected backend: {}", to_string(api)));
    if (_input_output == nullptr) throw IndexError("list index out of range: no validation inputs");
    const std::vector<NdArray>& inputs = _input_output->get_data(IOType::INPUT, RunPlatform::TARGET_C);
    if (inputs.empty()) throw IndexError("list index out of range: no validation inputs");
    // One batch count for the whole run: inputs that disagree cannot be run together.
    const std::int64_t batches = inputs[0].ndim() > 0 ? inputs[0].dim(0) : 1;
    for (size_t i = 1; i < inputs.size(); ++i) {
        const std::int64_t b = inputs[i].ndim() > 0 ? inputs[i].dim(0) : 1;
        if (b != batches)
            throw ValueError(fmt::format("validation inputs differ in batch count: input 0 has {}, input {} has {}",
                                         batches, i, b));
    }
    // Guards the indexing of c_net_in further down: on a non-const JSON array, operator[] past the
    // end would add null records instead of failing.
    if (config.at("c_net_in").size() < inputs.size())
        throw IndexError(fmt::format("list index out of range: {} validation inputs, {} network inputs",
                                     inputs.size(), config["c_net_in"].size()));

    const c_writers::TemplateEnv env = template_env();
    // One application for both interfaces: their calls are the same, only the heading differs.
    _render_c_file(env, "main_app.j2.c", src_dir / fmt::format("{}_main.c", name),
                   json{{"config", config}, {"qvai", api != ApiType::LITE}});

    // Set after the application is rendered; the template variables hold a copy of the
    // configuration, so the application's template does not see this run's batch count or input
    // data.
    config["batches"] = batches;
    // Taken after the insertion above, which may move the members of the ordered map.
    json& c_net_in = config["c_net_in"];
    _logger->debug(fmt::format("Number of batches is {}", batches));
    for (size_t i = 0; i < inputs.size(); ++i) {
        _logger->debug(fmt::format("Analyzing input {}", i));
        json& record = c_net_in[i];
        record["init_c_data"] = json::array();
        const NdArray& input = inputs[i];
        const bool packed = record.contains("fmt") && record_is_minus_plus_one(record["fmt"]);
        // The C type must match what is printed: one-bit inputs are packed before printing, so
        // their array is declared ai_u32 whatever type the input has.
        record["init_c_type"] = packed ? "ai_u32" : c_type_of(input.dtype());
        // For shape {10, 28, 28, 1} this is 7840 / 10 = 784 elements, and batch 2 of a 4-byte type
        // starts at byte 2 * 784 * 4 = 6272. With zero batches the division is avoided and
        // init_c_data stays an empty list.
        const std::int64_t per_batch = batches > 0 ? input.size() / batches : 0;
        // Drops the batch dimension, here leaving {28, 28, 1}; an input with one dimension or none
        // becomes a flat batch of per_batch elements.
        const NdShape batch_shape = input.ndim() > 1 ? NdShape(input.shape().begin() + 1, input.shape().end())
                                                     : NdShape{per_batch};
        for (std::int64_t b = 0; b < batches; ++b) {
            _logger->debug("Analyzed batch");
            NdArray batch = NdArray::from_bytes(input.dtype(), batch_shape,
                                                input.bytes() + b * per_batch * input.itemsize(),
                                                static_cast<size_t>(per_batch) * input.itemsize());
            if (packed)
                batch = weight_bytes::pack_data(batch, nullptr, channels_of(record.at("shape")), 0);
            record["init_c_data"].push_back(values_to_lines(batch_texts(batch)));
        }
    }
    // Source and header are rendered last, since both read the records completed by the loop
    // above.
    _render_c_file(env, "network_inputs.j2.c", src_dir / fmt::format("{}_inputs.c", name), json{{"config", config}});
    _render_c_file(env, "network_inputs.j2.h", inc_dir / fmt::format("{}_inputs.h", name), json{{"config", config}});
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
