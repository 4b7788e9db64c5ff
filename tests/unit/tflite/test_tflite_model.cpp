// Loading TFLite files: the file check, the verifier, the index checks, and every shared model
// read through the reader against the figures its index lists.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "utilities/py_format.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "unit/tflite/shared_models_index.hpp"

namespace unity_test_tflite_model {

namespace fs = std::filesystem;
using corvane::testing_support::message_of;
using corvane::testing_support::read_bytes;
using corvane::testing_support::TempDir;
using corvane::testing_support::tflite_from_json;
using corvane::testing_support::write_bytes;
using nlohmann::ordered_json;
using namespace corvane;

namespace {

// Root of the shared models. The tests that read from it check for a file first and skip when it
// is absent.
const fs::path kReaderModels = CORVANE_SHARED_MODELS;

// The text for a file refused as a whole. It repeats the name exactly as the caller gave it, with
// no quotes and no directory added.
std::string model_message(const std::string& name) { return name + " does not contain a valid tflite model"; }

ordered_json float_bytes(const std::vector<float>& values) {
    ordered_json out = ordered_json::array();
    for (float v : values) {
        unsigned char b[4];
        std::memcpy(b, &v, 4);
        for (unsigned char c : b) out.push_back(c);
    }
    return out;
}

// One 1x1 convolution: input (1,4,4,2), weights (3,1,1,2), bias (3), output (1,4,4,3).
ordered_json conv_model() {
    // The buffers are empty here, so weights and bias hold no data until conv_model_with_data
    // fills buffers 1 and 2. Input and output share buffer 0, which stays empty and marks them as
    // tensors without constant data.
    return ordered_json::parse(R"({
      "version": 3,
      "operator_codes": [{"deprecated_builtin_code": 3, "builtin_code": "CONV_2D", "version": 1}],
      "subgraphs": [{
        "tensors": [
          {"name": "input", "shape": [1, 4, 4, 2], "type": "FLOAT32", "buffer": 0},
          {"name": "weights", "shape": [3, 1, 1, 2], "type": "FLOAT32", "buffer": 1},
          {"name": "bias", "shape": [3], "type": "FLOAT32", "buffer": 2},
          {"name": "output", "shape": [1, 4, 4, 3], "type": "FLOAT32", "buffer": 0}
        ],
        "inputs": [0],
        "outputs": [3],
        "operators": [{
          "opcode_index": 0, "inputs": [0, 1, 2], "outputs": [3],
          "builtin_options_type": "Conv2DOptions",
          "builtin_options": {"padding": "VALID", "stride_w": 1, "stride_h": 1}
        }]
      }],
      "buffers": [{}, {}, {}]
    })");
}

// Fills the weights with six floats (24 bytes) and the bias with three (12 bytes), exactly what
// their shapes need. Several tests below rely on the 24. Each call returns a document of its own,
// so a test may change it freely.
ordered_json conv_model_with_data() {
    ordered_json m = ordered_json::parse(conv_model().dump());
    m["buffers"][1]["data"] = float_bytes({1, 2, 3, 4, 5, 6});
    m["buffers"][2]["data"] = float_bytes({0.5f, -1, 2});
    return m;
}

// The name is only a label for error messages and no file is opened. Faults found while loading
// therefore speak of "fixture.tflite" unless a test passes another name.
TfliteModelPtr from_json(const ordered_json& m, const std::string& name = "fixture.tflite") {
    return TfliteModel::from_bytes(tflite_from_json(m.dump()), name);
}

// Reads everything the importer reads of a model: operator types, versions, options kinds,
// custom options, tensors, formats, shapes and constant data.
void read_everything(const TfliteModel& model, const Context& context) {
    // The results are thrown away: what counts is that each read either finishes or throws one of
    // the tool's own errors. The truncation and flip test depends on this to reach the code behind
    // the verifier.
    TfliteHelper helper;
    for (int i = 0; i < model.operator_count(); ++i) {
        const auto& op = model.op(i);
        const std::string type = helper.get_layer_type(model, op);
        (void)helper.get_layer_version(model, op);
        const auto& code = model.operator_code(op);
        // Older files fill only the deprecated code field, newer ones the wide field, so the
        // operator is the larger of the two. Custom options are read only for CUSTOM operators.
        if (std::max<int>(code.deprecated_builtin_code(), static_cast<int>(code.builtin_code())) ==
            static_cast<int>(tflite::BuiltinOperator::CUSTOM)) {
            (void)get_custom_options(model, op);
        }
        auto tensors = extract_tensors(model, op.inputs());
        for (const auto* t : extract_tensors(model, op.outputs())) tensors.push_back(t);
        for (const auto* t : tensors) {
            // An omitted operand is a null entry in the list and has nothing to read.
            if (!t) continue;
            (void)model.tensor_name(*t);
            (void)helper.to_ir_format(context, t);
            (void)extract_shape(*t);
            (void)extract_array(helper, context, model, *t);
        }
    }
}

// Sets the option directly, so the tests do not depend on the _USE_TF_FORMATS variable of the
// environment.
Context context_with_tf_formats(bool on) {
    Context c;
    c.set_option("env._USE_TF_FORMATS", on);
    return c;
}

// ------------------------------------------------------------------------------------------
// The file check

TEST(TfliteFileCheck, FilesThatAreNoTfliteModelAreRejectedWithTheFileName) {
    TempDir dir;
    // A model that is not there reads as no bytes at all, which is how its absence is noticed.
    const auto good = read_bytes(kReaderModels / "tflite/tflite-micro/hello_world_int8.tflite");
    if (good.empty()) GTEST_SKIP() << "shared models absent";
    // Takes the bytes by value, so each case edits its own copy and the good model stays as it is
    // for the next one.
    auto with = [&](std::vector<std::uint8_t> bytes, auto edit) {
        edit(bytes);
        return bytes;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // The first four bytes are the offset of the root table, lowest byte first, and the next four
    // the identifier. Setting byte 2 to 1 makes the offset at least 65536. In the last case byte 0
    // makes it at least 240 (0xF0) while the file is cut to 64 bytes, so it points past the end.
    std::vector<Case> cases = {
        {"empty", {}},
        {"seven bytes", {0x18, 0, 0, 0, 'T', 'F', 'L'}},
        {"identifier TFL2", with(good, [](auto& b) { b[7] = '2'; })},
        {"non-zero high byte of the root offset", with(good, [](auto& b) { b[2] = 1; })},
        {"header right, body garbage",
         with(std::vector<std::uint8_t>(64, 0xFF), [](auto& b) {
             // A correct offset and identifier in front of 0xFF bytes: the header check lets this
             // file through, so the refusal has to come from the verifier.
             const std::uint8_t head[8] = {0x18, 0, 0, 0, 'T', 'F', 'L', '3'};
             std::copy(head, head + 8, b.begin());
         })},
        {"a root offset past the end", with(good, [](auto& b) { b[0] = 0xF0, b.resize(0x40); })},
    };
    for (const auto& c : cases) {
        const fs::path file = dir.path() / "m.tflite";
        write_bytes(file, c.bytes);
        // Each way of being no model ends in the same message, so callers need to handle only one
        // text for a file refused as a whole.
        const std::string msg2 = message_of<InvalidModelError>([&] { TfliteModel::load(file.string()); });
        EXPECT_EQ(msg2, model_message(file.string())) << c.what;
    }
}

TEST(TfliteFileCheck, RelativeNameIsRepeatedExactlyAndMissingFileIsAnOsError) {
    TempDir dir;
    write_bytes(dir.path() / "bad.tflite", {1, 2, 3});
    // The working directory belongs to the whole process. Both messages are therefore collected
    // first, the directory is set back, and only then are they checked.
    const auto cwd = fs::current_path();
    fs::current_path(dir.path());
    const std::string msg = message_of<InvalidModelError>([] { TfliteModel::load("bad.tflite"); });
    // A file that cannot be opened is a different error from one that opens and holds no model:
    // the kind is OSError and the name stands in quotes.
    const std::string missing = message_of<OSError>([] { TfliteModel::load("nothing.tflite"); });
    fs::current_path(cwd);
    EXPECT_EQ(msg, "bad.tflite does not contain a valid tflite model");
    EXPECT_THAT(missing, ::testing::HasSubstr("'nothing.tflite'"));
}

// Every truncation and thousands of byte flips of a real model end in one of the tool's own
// errors or in a model that reads completely; never in a crash or a foreign exception.
TEST(TfliteFileCheck, TruncationsAndByteFlipsNeverCrash) {
    const auto good = read_bytes(kReaderModels / "tflite/tflite-micro/hello_world_int8.tflite");
    if (good.empty()) GTEST_SKIP() << "shared models absent";
    const Context ctx_float = context_with_tf_formats(false);
    const Context ctx_tf = context_with_tf_formats(true);
    // Sorts an outcome into "file" (refused as a whole), "read" (loaded and read through in both
    // format modes) or the kind of the tool's own error. The narrower catch comes first, so that
    // the two sorts of InvalidModelError can be told apart by their message. An exception of any
    // other family is not caught here and fails the test.
    auto try_bytes = [&](std::vector<std::uint8_t> bytes) -> std::string {
        try {
            auto m = TfliteModel::from_bytes(std::move(bytes), "x.tflite");
            read_everything(*m, ctx_float);
            read_everything(*m, ctx_tf);
            return "read";
        } catch (const InvalidModelError& e) {
            if (e.message() == "x.tflite does not contain a valid tflite model") return "file";
            return e.kind();
        } catch (const Exception& e) {
            return e.kind();
        }
    };
    std::map<std::string, int> truncations;
    // Tries each proper prefix, from no bytes up to one byte less than the whole file, so the
    // number of refusals must equal the file size.
    for (std::size_t n = 0; n < good.size(); ++n)
        ++truncations[try_bytes(std::vector<std::uint8_t>(good.begin(), good.begin() + n))];
    // A flatbuffer cut anywhere loses a part the verifier needs.
    EXPECT_EQ(truncations["file"], static_cast<int>(good.size()));

    // The fixed seed makes a failure repeatable. The standard defines the numbers this generator
    // yields, and they are used with a plain remainder, so the flips are the same with each
    // standard library.
    std::mt19937 rng(20261219);
    // The int8 model, and others that add per-channel constants, omitted inputs and custom
    // options to what flips reach. CORVANE_FLIP_ROUNDS=N runs N times as many (a longer search,
    // under the sanitizer build for instance).
    const char* rounds_text = std::getenv("CORVANE_FLIP_ROUNDS");
    // Text that is no number reads as 0 and is raised to 1, so a mistyped setting still runs the
    // normal amount.
    const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 1;
    const std::vector<std::pair<const char*, int>> files = {
        {"tflite/tflite-micro/hello_world_int8.tflite", 6000},
        {"tflite/tinymaix/mnist_dw_q.tflite", 1500},
        {"tflite/tflite-micro/trained_lstm_int8.tflite", 1000},
        {"tflite/glow-ops/tflite_detection_post_processing_fast.tflite", 500},
    };
    // The pair is copied, so multiplying the count changes only this round's value and not the
    // table.
    for (auto [file, count] : files) {
        count *= rounds;
        SCOPED_TRACE(file);
        const auto original = read_bytes(kReaderModels / file);
        ASSERT_FALSE(original.empty());
        std::map<std::string, int> flips;
        for (int i = 0; i < count; ++i) {
            auto bytes = original;
            // One to three flips for each copy. The XOR value lies between 1 and 255, so a single
            // flip cannot leave its byte unchanged.
            const int n_flips = 1 + static_cast<int>(rng() % 3);
            for (int k = 0; k < n_flips; ++k)
                bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            ++flips[try_bytes(std::move(bytes))];
        }
        // Both outcomes occur: flips the verifier catches, and flips of unused or data bytes.
        EXPECT_GT(flips["file"], count / 50);
        // Shows that the reader behind the verifier was really exercised. With 6000 rounds, more
        // than 120 must be read to the end; if nearly all were refused at the file check, the test
        // would say little.
        EXPECT_GT(flips["read"], count / 50);
        for (const auto& [kind, n] : flips)
            EXPECT_TRUE(kind == "file" || kind == "read" || kind == "InvalidModelError" || kind == "KeyError")
                << kind << " x" << n;
    }
}

// ------------------------------------------------------------------------------------------
// Index checks in a verified file

TEST(TfliteIndexChecks, OutOfRangeIndicesAreInvalidModelErrorsNamingTheirOwner) {
    // The pointer is a JSON path into the convolution model and the value is what gets written
    // there, so each case breaks one thing in a model that is otherwise good.
    struct Case {
        const char* pointer;
        ordered_json value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"/subgraphs/0/tensors/1/buffer", 7, "Tensor 'weights' names buffer 7, but the model has 3 buffers"},
        {"/subgraphs/0/operators/0/opcode_index", 2, "Operator 0 names operator code 2, but the model has 1"},
        {"/subgraphs/0/operators/0/inputs/1", 9, "Operator 0 input 1: tensor index 9 is out of range (4 tensors)"},
        {"/subgraphs/0/operators/0/inputs/0", -2, "Operator 0 input 0: tensor index -2 is out of range (4 tensors)"},
        {"/subgraphs/0/operators/0/outputs/0", -1,
         "Operator 0 output 0: tensor index -1 is out of range (4 tensors)"},
        {"/subgraphs/0/inputs/0", 4, "Model input 0: tensor index 4 is out of range (4 tensors)"},
        {"/subgraphs/0/outputs/0", -1, "Model output 0: tensor index -1 is out of range (4 tensors)"},
        {"/subgraphs", ordered_json::array(), "'fixture.tflite' holds no subgraph"},
        {"/subgraphs/0/tensors/1/quantization",
         {{"scale", {0.5, 0.25, 1.0}}, {"zero_point", {0, 0}}, {"quantized_dimension", 0}},
         "Tensor 'weights' has 3 quantisation scales but 2 zero points"},
        {"/subgraphs/0/tensors/1/quantization", {{"scale", {0.5, 0.25}}, {"zero_point", {0, 0}}},
         "Tensor 'weights' has 2 quantisation scales for 3 channels along dimension 0"},
        {"/subgraphs/0/tensors/1/quantization",
         {{"scale", {0.5, 0.25, 1.0}}, {"zero_point", {0, 0, 0}}, {"quantized_dimension", 4}},
         "Tensor 'weights': quantised dimension 4 is outside its rank 4"},
        {"/subgraphs/0/tensors/1/quantization",
         {{"scale", {0.5, 0.25, 1.0}}, {"zero_point", {0, 0, 0}}, {"quantized_dimension", -1}},
         "Tensor 'weights': quantised dimension -1 is outside its rank 4"},
        // A rank-1 tensor's recorded dimension is overlooked only when it has one scale per element.
        {"/subgraphs/0/tensors/2/quantization",
         {{"scale", {0.5, 0.25}}, {"zero_point", {0, 0}}, {"quantized_dimension", 3}},
         "Tensor 'bias': quantised dimension 3 is outside its rank 1"},
        {"/subgraphs/0/tensors/2/quantization",
         {{"scale", {0.5, 0.25, 1.0, 2.0}}, {"zero_point", {0, 0, 0, 0}}, {"quantized_dimension", 3}},
         "Tensor 'bias': quantised dimension 3 is outside its rank 1"},
    };
    // The weights have shape [3, 1, 1, 2], so dimension 0 asks for three scales and two are
    // refused. The bias has three elements: with dimension 3 recorded on its single axis, two or
    // four scales are refused, and only three would be accepted. An index of -1 is refused for
    // operator and model outputs, while an operator input may use it to leave an operand out.
    for (const auto& c : cases) {
        ordered_json m = conv_model_with_data();
        // Writes the value at the path and creates the last member if it is not there, which is
        // how a tensor gains a quantization entry it did not have.
        m[ordered_json::json_pointer(c.pointer)] = c.value;
        // The error comes out of loading itself, before any tensor is read, so code that holds a
        // model may use its indices without checking them again.
        EXPECT_EQ(message_of<InvalidModelError>([&] { from_json(m); }), c.message) << c.pointer;
    }
    // A tensor stored without a name is named by its index.
    ordered_json m = conv_model_with_data();
    m["subgraphs"][0]["tensors"][1].erase("name");
    const auto unnamed = from_json(m);
    EXPECT_EQ(unnamed->tensor_name(unnamed->tensor(1)), "tensor_1");
    m["subgraphs"][0]["tensors"][1]["buffer"] = 7;
    EXPECT_EQ(message_of<InvalidModelError>([&] { from_json(m); }),
              "Tensor 'tensor_1' names buffer 7, but the model has 3 buffers");
}

// Converters write a convolution's per-channel bias with the output channel's axis (3) as its
// quantised dimension, though the bias has rank 1: one scale per element reads along that axis.
TEST(TfliteIndexChecks, ARankOneBiasWithOneScalePerElementIsReadAlongItsOnlyAxis) {
    ordered_json m = conv_model_with_data();
    auto& bias = m["subgraphs"][0]["tensors"][2];
    bias["type"] = "INT32";
    // Dimension 3 does not exist in a tensor of rank 1. It is accepted here only because there are
    // three scales for three elements.
    bias["quantization"] = {{"scale", {0.5, 0.25, 2.0}}, {"zero_point", {0, 0, 0}}, {"quantized_dimension", 3}};
    m["buffers"][2]["data"] = {10, 0, 0, 0, 0xf6, 0xff, 0xff, 0xff, 3, 0, 0, 0};  // 10, -10, 3
    const auto model = from_json(m);
    TfliteHelper helper;
    // With the TFLite formats off, the stored codes come out as real values, each times its own
    // scale: 10 * 0.5 = 5, -10 * 0.25 = -2.5 and 3 * 2 = 6. A single scale for the whole tensor
    // would give other numbers.
    const auto values = extract_array(helper, context_with_tf_formats(false), *model, model->tensor(2));
    ASSERT_TRUE(values.has_value());
    ASSERT_EQ(values->shape(), NdShape({3}));
    const auto v = values->view<float>();
    EXPECT_EQ(std::vector<float>(v.begin(), v.end()), (std::vector<float>{5.0f, -2.5f, 6.0f}));
}

TEST(TfliteIndexChecks, BufferDataIsCheckedAgainstTheShapeBeforeAnyAllocation) {
    // What the shapes need against 24 bytes: 9 floats take 36, 8 int64 values take 64, 60000 *
    // 60000 int8 values take 3.6 billion, and 49 packed 4-bit codes take 25, one byte too many.
    // The negative dimension is reported before any size is worked out from it.
    struct Case {
        std::vector<std::int64_t> shape;
        const char* type;
        std::string message;
    };
    // The weights buffer holds 24 bytes.
    const std::vector<Case> cases = {
        {{3, 1, 1, 3}, "FLOAT32",
         "Constant tensor 'weights' of shape (3, 1, 1, 3) and type float32 needs more than the 24 bytes its buffer holds"},
        {{4, 1, 1, 2}, "INT64",
         "Constant tensor 'weights' of shape (4, 1, 1, 2) and type int64 needs more than the 24 bytes its buffer holds"},
        {{60000, 60000, 1, 1}, "INT8",
         "Constant tensor 'weights' of shape (60000, 60000, 1, 1) and type int8 needs more than the 24 bytes its "
         "buffer holds"},
        {{49}, "INT4", "Constant tensor 'weights' of shape (49,) and type int4 needs more than the 24 bytes its buffer holds"},
        {{3, -1, 2}, "FLOAT32", "Constant tensor 'weights' has the shape (3, -1, 2) with a negative dimension"},
    };
    TfliteHelper helper;
    const Context ctx = context_with_tf_formats(true);
    for (const auto& c : cases) {
        ordered_json m = conv_model_with_data();
        m["subgraphs"][0]["tensors"][1]["shape"] = c.shape;
        m["subgraphs"][0]["tensors"][1]["type"] = c.type;
        // Loading must succeed here, since it stands outside the message check: the data is
        // compared with the shape only when the constant is read.
        auto model = from_json(m);
        EXPECT_EQ(message_of<InvalidModelError>([&] { extract_array(helper, ctx, *model, model->tensor(1)); }),
                  c.message);
    }
    // Exactly enough bytes, and more than enough, read.
    for (std::vector<std::int64_t> shape : {std::vector<std::int64_t>{3, 2}, std::vector<std::int64_t>{5}}) {
        // Shape [3, 2] needs exactly the 24 bytes and [5] only 20. Spare bytes at the end of a
        // buffer are accepted and do not change the shape that is read.
        ordered_json m = conv_model_with_data();
        m["subgraphs"][0]["tensors"][1]["shape"] = shape;
        auto model = from_json(m);
        auto a = extract_array(helper, ctx, *model, model->tensor(1));
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->shape(), NdShape(shape.begin(), shape.end()));
    }
}

// Sizes in the generated code are 32-bit: a tensor of more bytes is refused when the file is
// read, naming it, before any size of it is computed (products of such shapes wrapped, and the
// wrapped figure reached the reports and the memory plan).
TEST(TfliteIndexChecks, TensorsPastTheTargetsAddressSpaceAreRefusedNamingThem) {
    // The tensor index refers to the convolution model: 0 is the input, 1 the weights, 3 the
    // output. The limit thus holds for constants and for tensors without data alike.
    struct Case {
        int tensor;
        std::vector<std::int64_t> shape;
        const char* type;
        std::string message;  // empty: accepted
    };
    // The limit is 2^32 - 1 bytes. A shape of 65536 * 65536 int8 values needs 2^32, one byte too
    // many, and so does 32768 * 32768 * 2 at two bytes each. The product 3 * 5 * 17 * 257 * 65537
    // is exactly 2^32 - 1 and fits. The INT4 case has 4294967294 codes, but two share a byte, so
    // 2147483647 bytes are enough.
    const std::string past = " bytes, past the 4 GiB (4294967295 bytes) that the target's 32-bit sizes address";
    const std::vector<Case> cases = {
        {0, {1, 2147483647, 2147483647, 2147483647}, "FLOAT32",
         "Tensor 'input' of shape (1, 2147483647, 2147483647, 2147483647) needs more than 2^61" + past},
        {3, {1, 65536, 65536, 1}, "INT8", "Tensor 'output' of shape (1, 65536, 65536, 1) needs 4294967296" + past},
        {1, {2000000000, 2000000000, 2000000000, 2000000000}, "FLOAT32",
         "Tensor 'weights' of shape (2000000000, 2000000000, 2000000000, 2000000000) needs more than 2^61" + past},
        {0, {1, 32768, 32768, 2}, "INT16", "Tensor 'input' of shape (1, 32768, 32768, 2) needs 4294967296" + past},
        // The largest that fits, in bytes and in packed 4-bit codes; a zero dimension is empty.
        {3, {3, 5, 17, 257, 65537}, "UINT8", ""},
        {0, {2, 2147483647}, "INT4", ""},
        {0, {0, 2147483647, 2147483647}, "FLOAT32", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(py::tuple_repr(c.shape));
        ordered_json m = conv_model_with_data();
        m["subgraphs"][0]["tensors"][c.tensor]["shape"] = c.shape;
        m["subgraphs"][0]["tensors"][c.tensor]["type"] = c.type;
        // An accepted shape has only to load. Nothing is read from it, so the test does not need
        // memory of that size.
        if (c.message.empty()) EXPECT_NO_THROW(from_json(m));
        else EXPECT_EQ(message_of<InvalidModelError>([&] { from_json(m); }), c.message);
    }
}

TEST(TfliteIndexChecks, AbsentInputsStayEmptyEntriesAndAreNeverRead) {
    ordered_json m = conv_model_with_data();
    // Leaves out the bias, the convolution's optional third operand.
    m["subgraphs"][0]["operators"][0]["inputs"] = {0, 1, -1};
    auto model = from_json(m);
    const auto tensors = extract_tensors(*model, model->op(0).inputs());
    // The omitted operand keeps its place as a null entry. Dropping it would move later operands
    // to other positions, and operators tell their operands apart by position.
    ASSERT_EQ(tensors.size(), 3u);
    EXPECT_EQ(tensors[0], &model->tensor(0));
    EXPECT_EQ(tensors[1], &model->tensor(1));
    EXPECT_EQ(tensors[2], nullptr);
    // A list that did not come from the model, so loading has not checked it and extract_tensors
    // has to do so itself. Index 3 is the last good one of four tensors; 4 is the first outside,
    // and no operator can be named for it.
    const std::vector<std::int32_t> bad = {3, 4};
    EXPECT_EQ(message_of<InvalidModelError>([&] { extract_tensors(*model, bad); }),
              "Tensor index 4 is out of range (4 tensors)");
}

// Data kept outside the flatbuffer (offset/size) is read from the file; a range past the end of
// the file is an error, not "no data".
TEST(TfliteIndexChecks, ExternalBufferDataIsReadFromTheFileAndMustLieInsideIt) {
    ordered_json m = conv_model_with_data();
    // The right offset depends on the size of the finished file, which is not known yet. A value
    // with eight distinct bytes is stored instead, so that its place can be found in the bytes and
    // overwritten.
    m["buffers"][1] = {{"offset", 0x1122334455667788LL}, {"size", 24}};
    auto bytes = tflite_from_json(m.dump());
    const std::uint8_t marker[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    auto it = std::search(bytes.begin(), bytes.end(), marker, marker + 8);
    ASSERT_NE(it, bytes.end());
    // Rounds the file size up to the next multiple of 16, so a size of 1000 gives 1008. The new
    // offset is never smaller than the current size, and it is patched in place, which leaves the
    // size as it was.
    const std::uint64_t offset = (bytes.size() + 15) / 16 * 16;
    std::memcpy(&*it, &offset, 8);

    // Nothing has been appended yet, so the 24 bytes the buffer claims would start at or after the
    // end of the file.
    auto outside = bytes;
    EXPECT_EQ(message_of<InvalidModelError>([&] { TfliteModel::from_bytes(outside, "f.tflite"); }),
              fmt::format("Tensor 'weights': its buffer 1 lies outside the file (offset {}, size 24, file {} bytes)",
                          offset, bytes.size()));

    // Fills the gap up to the offset with zeros. The 24 bytes appended next then end exactly with
    // the file, the tightest range that still counts as inside.
    bytes.resize(offset, 0);
    const auto data = float_bytes({6, 5, 4, 3, 2, 1});
    for (const auto& b : data) bytes.push_back(b.get<std::uint8_t>());
    auto model = TfliteModel::from_bytes(bytes, "f.tflite");
    TfliteHelper helper;
    auto a = extract_array(helper, context_with_tf_formats(true), *model, model->tensor(1));
    ASSERT_TRUE(a.has_value());
    // The values run from 6 down to 1, unlike the 1 to 6 that the fixture keeps inside the model,
    // so a read from the wrong place would show.
    EXPECT_EQ(a->to_doubles(), (std::vector<double>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(a->shape(), (NdShape{3, 1, 1, 2}));
}

// ------------------------------------------------------------------------------------------
// The shared models

std::string tensor_text(const TfliteHelper& helper, const tflite::Tensor& t) {
    // Gives the type followed by the shape without spaces, such as "float32[1,4,4,2]", as the
    // index writes it. A scalar or a tensor without a shape field gives empty brackets.
    std::string s = helper.get_dtype(t) + "[";
    if (const auto* shape = t.shape())
        for (std::uint32_t i = 0; i < shape->size(); ++i) s += (i ? "," : "") + std::to_string(shape->Get(i));
    return s + "]";
}

TEST(TfliteSharedModels, EveryModelVerifiesAndMatchesItsIndexRow) {
    if (!fs::exists(kReaderModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    const auto rows = testing_support::read_index(kReaderModels);
    TfliteHelper helper;
    const Context ctx_float = context_with_tf_formats(false);
    const Context ctx_tf = context_with_tf_formats(true);
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kReaderModels)) {
        if (entry.path().extension() != ".tflite") continue;
        ++files;
        const std::string rel = fs::relative(entry.path(), kReaderModels).string();
        SCOPED_TRACE(rel);
        auto model = TfliteModel::load(entry.path().string());
        std::map<std::string, int> ops;
        for (int i = 0; i < model->operator_count(); ++i) ++ops[helper.get_layer_type(*model, model->op(i))];
        // Each model is read twice, once with constants as real values and once with the file's
        // own formats, because the two modes read constants differently.
        read_everything(*model, ctx_float);
        read_everything(*model, ctx_tf);

        // Looked up with find so that a model missing from the index is reported in words, and the
        // row is used only after that check.
        const auto row = rows.find(rel);
        ASSERT_NE(row, rows.end()) << "not in INDEX.md";
        EXPECT_EQ(ops, row->second.operators);
        std::vector<std::string> inputs, outputs;
        for (const auto* t : extract_tensors(*model, model->subgraph().inputs()))
            inputs.push_back(tensor_text(helper, *t));
        for (const auto* t : extract_tensors(*model, model->subgraph().outputs()))
            outputs.push_back(tensor_text(helper, *t));
        // Compared in order, with no sorting: the reader must keep the order in which the model
        // lists its inputs and outputs.
        EXPECT_EQ(inputs, row->second.inputs);
        EXPECT_EQ(outputs, row->second.outputs);
    }
    // Each file found has a row by now, so equal counts also mean that the index has no row for a
    // model that is gone.
    EXPECT_EQ(files, static_cast<int>(rows.size()));
    EXPECT_GE(files, 113);
}

}  // namespace

}  // namespace unity_test_tflite_model

namespace unity_test_tflite_model {

// A float16 constant behind a DEQUANTIZE, as the converter writes float16 weights: the float32
// output is a constant holding the values widened exactly (numpy's float16 -> float32 bits, over
// zeros, subnormals, normals, the largest finite value and an infinity), and the operator folds.
// A buffer too short for the shape, a negative dimension or an output of another shape is refused
// naming the tensors.
TEST(TfliteFloat16Weights, ADequantizedFloat16ConstantIsAFloat32ConstantWidenedExactly) {
    // Builds a model whose single operator turns the constant w16 into w. The parameters are the
    // output shape, the raw bytes of the constant and, if it is to differ from 10 elements, the
    // input shape.
    const auto model_json = [](std::vector<std::int64_t> out_shape, std::vector<int> data,
                               std::vector<std::int64_t> in_shape = {10}) {
        ordered_json m;
        m["version"] = 3;
        m["operator_codes"] = {{{"deprecated_builtin_code", 6}, {"builtin_code", "DEQUANTIZE"}}};
        m["buffers"] = {ordered_json::object(), {{"data", data}}};
        // The output 'w' names no buffer, so it falls back to the empty buffer 0. Any data found
        // for it later must have been made by the loader.
        m["subgraphs"] = {{{"tensors", {{{"name", "w16"}, {"type", "FLOAT16"}, {"shape", in_shape}, {"buffer", 1}},
                                        {{"name", "w"}, {"type", "FLOAT32"}, {"shape", out_shape}}}},
                           {"inputs", ordered_json::array()},
                           {"outputs", {1}},
                           {"operators", {{{"opcode_index", 0}, {"inputs", {0}}, {"outputs", {1}}}}}}};
        return m;
    };
    // 0, -0, 2^-24, largest subnormal, smallest normal, 1, -2, 65504, -inf, 0.33325195
    const std::vector<int> halves = {0, 0, 0, 128, 1, 0, 255, 3, 0, 4, 0, 60, 0, 192, 255, 123, 0, 252, 85, 53};
    // Given as bit patterns, lowest half-float byte first in the input: 0 and 60 form 0x3C00,
    // which is 1 and widens to 0x3f800000. The smallest subnormal, 2^-24, becomes a normal float
    // with exponent field 127 - 24 = 103, that is 0x33800000.
    const std::vector<std::uint32_t> want = {0x00000000, 0x80000000, 0x33800000, 0x387fc000, 0x38800000,
                                             0x3f800000, 0xc0000000, 0x477fe000, 0xff800000, 0x3eaaa000};
    const auto model = from_json(model_json({10}, halves));
    // A folded operator has its result ready as a constant, so tensor 1 can be read below as if
    // the file had stored float32 values: ten of them, 40 bytes.
    EXPECT_TRUE(model->folded(0));
    const auto bytes = model->tensor_data(model->tensor(1));
    ASSERT_EQ(bytes.size(), 40u);
    std::vector<std::uint32_t> got(10);
    // Compares bits and not floats, because 0 and -0 are equal as floats and a lost sign would go
    // unnoticed.
    std::memcpy(got.data(), bytes.data(), 40);
    EXPECT_EQ(got, want);
    TfliteHelper helper;
    const auto values = extract_array(helper, context_with_tf_formats(false), *model, model->tensor(1));
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(values->dtype(), DType::Float32);

    // Ten half floats need 20 bytes. Dropping one leaves 18, and the model is refused while
    // loading, because the widening already happens there.
    std::vector<int> short_data(halves.begin(), halves.end() - 2);
    EXPECT_EQ(message_of<InvalidModelError>([&] { from_json(model_json({10}, short_data)); }),
              "Constant tensor 'w16' of shape (10,) and type float16 needs more than the 18 bytes its buffer holds");
    // Both shapes hold ten elements, yet the model is refused: the operator may change the type
    // but not the shape.
    EXPECT_EQ(message_of<InvalidModelError>([&] { from_json(model_json({2, 5}, halves)); }),
              "Operator 0 (DEQUANTIZE) gives 'w' of shape (2, 5) from 'w16' of shape (10,)");
    // Input and output agree on the shape here, so the comparison of the two cannot be what
    // refuses the model; the negative dimension must be found by itself.
    EXPECT_EQ(message_of<InvalidModelError>([&] { from_json(model_json({-2, 5}, halves, {-2, 5})); }),
              "Constant tensor 'w16' has the shape (-2, 5) with a negative dimension");
}

}  // namespace unity_test_tflite_model
