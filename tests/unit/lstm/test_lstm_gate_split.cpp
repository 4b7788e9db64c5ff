// The grouped weights of an ONNX-imported LSTM cut into the integer kernel's eight gate
// matrices: a layer as the C-compliance rewrite and the C check leave it (grouped "kernel"
// (features, 4 x units) and "recurrent" (units, 4 x units), gate blocks i, f, c, o; float
// values under 8-bit formats, a float bias under a 32-bit one). The expected gates are sliced
// and quantised here, element by element, from the grouped arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/exceptions.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/lstm/lstm.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace {

using A = AIShapeMap;
using testing_support::message_of;

// Units and features differ, so a swapped axis changes the shape of an input-side gate, (2, 3)
// against (3, 2). The recurrent gates are 3 x 3 either way, so for them only the
// element-by-element comparison can show a missing transpose.
constexpr std::int64_t kUnits = 3, kFeatures = 2, kSteps = 4;
// The two weight scales differ by a factor of four, and the zero points below differ in sign, so a
// gate quantised with the other matrix's format yields other codes.
constexpr double kKernelScale = 0.01, kRecurrentScale = 0.04, kBiasScale = 0.0002;
constexpr std::int64_t kKernelZero = 3, kRecurrentZero = -2;

AIFormatPtr int_format(int bits, double scale, std::int64_t zero) {
    return std::make_shared<AIFormat>(AIFormatType::SIGNED, bits, std::vector<double>{scale},
                                      std::vector<AIZeroPoint>{AIZeroPoint(zero)}, AIQuantizerType::UNIFORM);
}

// Values spread over most of the format's range: the recurrent ones reach past what the
// kernel's scale could hold.
NdArray grouped(std::int64_t rows, double scale, std::int64_t zero, std::uint32_t seed, std::int64_t columns) {
    // The fixed seed makes a run repeatable, but the standard leaves the distribution's algorithm
    // to the library, so the drawn values may differ between platforms. The tests therefore
    // compute what they expect from the array and write out no numbers.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> d(-120.0, 120.0);
    std::vector<float> v;
    // Inverts the quantiser: a draw q becomes (q - zero) * scale, whose code is q rounded. With
    // the kernel's format, 50.3 gives 0.473, and 0.473 / 0.01 + 3 rounds back to 50. Draws stay
    // within 120 of zero, so no code is clipped at 8 bits. A recurrent value can reach 4.88, while
    // the kernel's format ends at (127 - 3) * 0.01 = 1.24.
    for (std::int64_t i = 0; i < rows * columns; ++i) v.push_back(static_cast<float>((d(gen) - double(zero)) * scale));
    return NdArray::from_values<float>(v, {rows, columns});
}

// The grouped float arrays are kept beside the layer because resizing changes the layer's own
// parameter values, and the expectations are computed from the arrays as they were before.
struct Layer {
    std::shared_ptr<Lstm> lstm;
    NdArray kernel, recurrent, bias;
};

// `kernel_columns`: 4 x units for a sound layer.
Layer onnx_int8_layer(std::int64_t kernel_columns = 4 * kUnits, AIFormatPtr kernel_format = nullptr) {
    Layer out;
    AILayerDescription d;
    d.name = "lstm_q";
    d.layer_type = AILayerType::LSTM;
    d.attributes = std::make_shared<ValueMap>(ValueMap{
        {"activation_nl", Value("tanh")},   {"go_backwards", Value(false)},    {"n_features", Value(kFeatures)},
        {"num_units", Value(kUnits)},        {"out_nl", Value("tanh")},          {"recurrent_nl", Value("sigmoid")},
        {"return_sequences", Value(true)},   {"return_state", Value(false)},     {"return_cell", Value(false)},
        {"stateful", Value(false)},          {"use_bias", Value(true)},          {"cell_clip", Value(0.0)},
        {"group_weights", Value(true)},      {"direction", Value("forward")},    {"c_compliant", Value(true)}});
    out.kernel = grouped(kFeatures, kKernelScale, kKernelZero, 11, kernel_columns);
    out.recurrent = grouped(kUnits, kRecurrentScale, kRecurrentZero, 12, 4 * kUnits);
    std::vector<float> b;
    // The bias runs through both signs with a zero at i = 5. One step is 66.85 bias scales, so the
    // codes need rounding: i = 6 gives 67.
    for (std::int64_t i = 0; i < 4 * kUnits; ++i) b.push_back(static_cast<float>(0.01337 * double(i - 5)));
    out.bias = NdArray::from_values<float>(b, {4 * kUnits});
    // The order of this list becomes the parameter order kernel, recurrent, bias, on which the
    // tests rely when they read a record by position.
    for (const NdArray* a : {&out.kernel, &out.recurrent, &out.bias}) {
        auto rec = std::make_shared<ValueMap>();
        rec->insert_or_assign("values", Value(std::make_shared<NdArray>(*a)));
        d.params.push_back(std::move(rec));
    }
    const AIFormatPtr act = int_format(8, 0.05, -1);
    // A caller's format replaces only the kernel's; the recurrent weights and the bias keep
    // theirs, so a refusal can be traced to the kernel alone.
    const AIFormatPtr kf = kernel_format ? kernel_format : int_format(8, kKernelScale, kKernelZero);
    const std::map<std::string, AIFormatPtr> fmts = {{"in_0", act},
                                                     {"out_0", act},
                                                     {"kernel", kf},
                                                     {"recurrent", int_format(8, kRecurrentScale, kRecurrentZero)},
                                                     {"bias", int_format(32, kBiasScale, 0)}};
    for (const auto& [k, f] : fmts) d.formats.insert_or_assign(k, f);
    d.shapes.weight_dl.insert_or_assign("kernel", std::make_shared<AIShape>(out.kernel.shape(), ShapeMap{A::CH_IN, A::CH}));
    d.shapes.weight_dl.insert_or_assign("recurrent",
                                        std::make_shared<AIShape>(out.recurrent.shape(), ShapeMap{A::CH_IN, A::CH}));
    d.shapes.weight_dl.insert_or_assign("bias", std::make_shared<AIShape>(out.bias.shape(), ShapeMap{A::CH}));
    out.lstm = std::dynamic_pointer_cast<Lstm>(AILayerFactory::standard().create_layer(std::move(d)));
    // The cast gives null for any other class. Throwing here ends the test with a reason before
    // the pointer is dereferenced.
    if (!out.lstm) throw std::runtime_error("not an Lstm");
    out.lstm->set_shapes({std::make_shared<AIShape>(ShapeValues{1, kSteps, kFeatures}, ShapeMap{A::BATCH, A::H, A::CH})},
                         Direction::INPUT);
    out.lstm->set_shapes({std::make_shared<AIShape>(ShapeValues{1, kSteps, kUnits}, ShapeMap{A::BATCH, A::H, A::CH})},
                         Direction::OUTPUT);
    // As the integer C check leaves them: every C format a copy of the model's.
    for (const auto& [k, f] : fmts) out.lstm->set_format("c_" + k, f);
    out.lstm->_set_c_activation_shapes();
    // This is a reference into the layer, so the inserts below change the layer itself. The C
    // shapes are the transpose of the model's, (12, 2) against (2, 12) for the kernel, while the
    // stored values keep the model's layout until resize_weights runs.
    WeightShapes& c = out.lstm->get_weight_shapes(Implementation::C);
    c.insert_or_assign("kernel", std::make_shared<AIShape>(ShapeValues{kernel_columns, kFeatures}, ShapeMap{A::CH, A::CH_IN}));
    c.insert_or_assign("recurrent", std::make_shared<AIShape>(ShapeValues{4 * kUnits, kUnits}, ShapeMap{A::CH, A::CH_IN}));
    // Both views share one shape object for the bias, and the split test checks by pointer that
    // this still holds after resizing.
    c.insert_or_assign("bias", out.lstm->get_weight_shapes(Implementation::DL).at("bias"));
    return out;
}

Context context_of(const std::string& net_type) {
    Context c;
    c.net_type = net_type;
    return c;
}

// round(x / scale) + zero, clipped to the bit size: the codes of a uniform quantiser.
std::int64_t code(double x, double scale, std::int64_t zero, int bits) {
    // For 8 bits the range is -128 to 127. The 32-bit limits are exact in a double too, so the
    // clamp loses nothing. The zero point is added before clipping, and nearbyint rounds ties to
    // even in the default rounding mode.
    const double lo = -std::ldexp(1.0, bits - 1), hi = std::ldexp(1.0, bits - 1) - 1;
    return static_cast<std::int64_t>(std::clamp(std::nearbyint(x / scale) + double(zero), lo, hi));
}

TEST(LstmGateSplit, OnnxIntegerLayerGetsEightQuantisedGateMatrices) {
    Layer l = onnx_int8_layer();
    Context ctx = context_of("onnx");
    // The split happens in this call; the tests below show that it takes both an ONNX context and
    // integer formats.
    l.lstm->resize_weights(&ctx);

    const std::vector<std::string>& gates = Lstm::gate_weight_names();
    std::vector<std::string> expected_names(gates.begin(), gates.end());
    expected_names.push_back("bias");
    // An assertion, not an expectation, because the loop and the bias check below index the
    // parameters by this order.
    ASSERT_EQ(l.lstm->get_param_names(), expected_names);
    EXPECT_FALSE(l.lstm->get_attribute("group_weights").truthy());
    for (const char* gone : {"kernel", "recurrent", "c_kernel", "c_recurrent"}) EXPECT_FALSE(l.lstm->has_format(gone)) << gone;

    for (std::size_t g = 0; g < 8; ++g) {
        SCOPED_TRACE(gates[g]);
        // The first four names are the input-side gates, the last four the recurrent ones, each in
        // the block order i, f, c, o. So g = 6 reads block 6 % 4 = 2 of the recurrent matrix,
        // columns 6 to 8.
        const bool input_side = g < 4;
        const NdArray& src = input_side ? l.kernel : l.recurrent;
        const double scale = input_side ? kKernelScale : kRecurrentScale;
        const std::int64_t zero = input_side ? kKernelZero : kRecurrentZero;
        const std::int64_t rows = src.dim(0), k = static_cast<std::int64_t>(g % 4);
        const AIFormatPtr& f = l.lstm->get_format(gates[g]);
        // The model's and the C format must be one object, not merely equal ones.
        EXPECT_EQ(f.get(), l.lstm->get_format("c_" + gates[g]).get());
        EXPECT_EQ(f->get_format_type(), AIFormatType::SIGNED);
        EXPECT_EQ(f->get_bit_size(), 8);
        EXPECT_EQ(f->get_scale({}), std::vector<double>{scale});
        EXPECT_EQ(f->get_zero_ints(), std::vector<std::int64_t>{zero});
        EXPECT_EQ(f->get_quantizer_type(), AIQuantizerType::UNIFORM);
        // Model view (rows, units); C view (units, rows), as the kernel reads a gate row by row.
        const AIShapePtr& dl = l.lstm->get_weight_shapes(Implementation::DL).at(gates[g]);
        EXPECT_EQ(dl->get_values(), (ShapeValues{rows, kUnits}));
        EXPECT_EQ(dl->get_shape_map(), (ShapeMap{A::CH_IN, A::CH}));
        const AIShapePtr& cs = l.lstm->get_weight_shapes(Implementation::C).at(gates[g]);
        EXPECT_EQ(cs->get_values(), (ShapeValues{kUnits, rows}));
        EXPECT_EQ(cs->get_shape_map(), (ShapeMap{A::CH, A::CH_IN}));
        const NdArray& got = *l.lstm->get_params().at(g)->at("values").as_array();
        ASSERT_EQ(got.dtype(), DType::Int8);
        ASSERT_EQ(got.shape(), (NdShape{kUnits, rows}));
        const std::vector<double> v = got.to_doubles(), s = src.to_doubles();
        // The source is row-major with 12 columns, the result row-major by unit. For g = 5, unit 2
        // and row 1, the source index is 1 * 12 + 1 * 3 + 2 = 17 and the result index 2 * 3 + 1 =
        // 7.
        for (std::int64_t u = 0; u < kUnits; ++u)
            for (std::int64_t r = 0; r < rows; ++r)
                ASSERT_EQ(v[static_cast<std::size_t>(u * rows + r)],
                          double(code(s[static_cast<std::size_t>(r * 4 * kUnits + k * kUnits + u)], scale, zero, 8)))
                    << "unit " << u << " row " << r;
    }
    // The bias: the same record, its float values as int32 codes of its own format.
    const NdArray& bias = *l.lstm->get_params().at(8)->at("values").as_array();
    ASSERT_EQ(bias.dtype(), DType::Int32);
    const std::vector<double> b = bias.to_doubles(), src = l.bias.to_doubles();
    for (std::size_t i = 0; i < src.size(); ++i) EXPECT_EQ(b[i], double(code(src[i], kBiasScale, 0, 32))) << i;
    EXPECT_EQ(l.lstm->get_weight_shapes(Implementation::C).at("bias").get(),
              l.lstm->get_weight_shapes(Implementation::DL).at("bias").get());
}

TEST(LstmGateSplit, OtherRunsKeepTheGroupedWeights) {
    struct Case {
        const char* what;
        std::string net_type;
        bool float_c;
    };
    for (const Case& c : {Case{"float C code", "onnx", true}, Case{"a TFLite run", "tflite", false},
                          Case{"a Keras run", "keras", false}}) {
        SCOPED_TRACE(c.what);
        Layer l = onnx_int8_layer();
        // This case keeps the ONNX context and changes only the formats, whereas the other two
        // keep the integer formats and change only the run.
        if (c.float_c) l.lstm->set_all_float();
        Context ctx = context_of(c.net_type);
        l.lstm->resize_weights(&ctx);
        EXPECT_EQ(l.lstm->get_param_names(), (std::vector<std::string>{"kernel", "recurrent", "bias"}));
        // Only the inherited layout step ran: the grouped kernel transposed, values as they were.
        const NdArray& k = *l.lstm->get_params().at(0)->at("values").as_array();
        EXPECT_EQ(k.shape(), (NdShape{4 * kUnits, kFeatures}));
        EXPECT_EQ(k.to_doubles(), l.kernel.transpose().to_doubles());
    }
}

TEST(LstmGateSplit, RefusalsNameTheCauseAndLeaveTheLayer) {
    struct Case {
        const char* what;
        std::int64_t columns;
        AIFormatPtr kernel_format;
        bool not_implemented;  // else a ValueError
        const char* text;
    };
    std::vector<double> scales;
    // Twelve scales from 0.01 to 0.12, one a column, which is the count the refusal has to name.
    for (std::int64_t i = 0; i < 4 * kUnits; ++i) scales.push_back(kKernelScale * double(i + 1));
    const AIFormatPtr per_channel = std::make_shared<AIFormat>(
        AIFormatType::SIGNED, 8, scales,
        std::vector<AIZeroPoint>(4 * kUnits, AIZeroPoint(0)), AIQuantizerType::UNIFORM);
    // Fourteen columns are two more than 4 gates of 3 units need. The last text stops before the
    // format's own description, which is why the texts are searched for within the message and not
    // compared whole.
    const Case cases[] = {
        {"columns not four gates", 4 * kUnits + 2, nullptr, false,
         "LSTM lstm_q: its kernel of shape [2, 14] does not split into 4 gates of 3 units along axis 1"},
        {"per-channel kernel", 4 * kUnits, per_channel, true,
         "NOT IMPLEMENTED: integer LSTM lstm_q: its kernel is quantised with 12 scales (per channel); the integer "
         "kernel takes one scale a gate"},
        {"float kernel", 4 * kUnits, AIFormat::get_default_float32(), true,
         "NOT IMPLEMENTED: integer LSTM lstm_q: its kernel has the format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Layer l = onnx_int8_layer(c.columns, c.kernel_format);
        Context ctx = context_of("onnx");
        auto run = [&] { l.lstm->resize_weights(&ctx); };
        const std::string text =
            c.not_implemented ? message_of<NotImplementedError>(run) : message_of<ValueError>(run);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        // From here on the checks show that a refused layer is still grouped: flag, names and
        // formats are as before, and the bias is still float, so nothing was converted ahead of
        // the refusal.
        EXPECT_TRUE(l.lstm->get_attribute("group_weights").truthy());
        EXPECT_EQ(l.lstm->get_param_names(), (std::vector<std::string>{"kernel", "recurrent", "bias"}));
        EXPECT_TRUE(l.lstm->has_format("kernel") && l.lstm->has_format("c_recurrent"));
        EXPECT_FALSE(l.lstm->has_format("input_input_weights"));
        EXPECT_EQ(l.lstm->get_params().at(2)->at("values").as_array()->dtype(), DType::Float32);
    }
}

// The C check lets an ONNX layer's grouped weights onto the integer kernel (they are split
// when resized); a layer of another run keeps the refusal.
TEST(LstmGateSplit, CheckThenResizeTakesAnOnnxLayerOntoTheIntegerKernel) {
    struct Case {
        const char* what;
        std::string net_type;
        bool cell_format;
        const char* stop;  // empty: the integer kernel
    };
    const Case cases[] = {
        {"ONNX", "onnx", true, ""},
        {"TFLite", "tflite", true, "int8 LSTM lstm_q with other parameters than 8 gate matrices, bias and peepholes"},
        {"ONNX without a cell state format", "onnx", false,
         "int8 LSTM lstm_q: the cell state format is not known as int16 at a power-of-two scale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Layer l = onnx_int8_layer();
        // The list holds type, scale and zero point. At a scale of 2^-11 an int16 spans -16 to
        // just under 16.
        if (c.cell_format)
            l.lstm->set_attribute("cell_state_format",
                                  Value(ValueList{Value("int16"), Value(std::ldexp(1.0, -11)), Value(0)}));
        Context ctx = context_of(c.net_type);
        if (*c.stop) {
            // Here the whole message must match, and the loop moves on without resizing, since the
            // check has refused the layer.
            EXPECT_EQ(message_of<NotImplementedError>([&] { l.lstm->check_c_implementation(nullptr, &ctx); }), c.stop);
            continue;
        }
        // The check runs first because it selects the integer kernel while the weights are still
        // grouped; the resize then cuts them into the matrices that kernel reads.
        l.lstm->check_c_implementation(nullptr, &ctx);
        EXPECT_EQ(l.lstm->get_c_functions().at(1), "forward_lstm_is8os8ws8");
        l.lstm->resize_weights(&ctx);
        ASSERT_EQ(l.lstm->get_param_names().size(), 9u);
        // Index 7 is the last recurrent gate, so its shape is units by units, and its C format
        // below must carry the recurrent scale, not the kernel's.
        EXPECT_EQ(l.lstm->get_params().at(7)->at("values").as_array()->shape(), (NdShape{kUnits, kUnits}));
        EXPECT_EQ(l.lstm->get_format("c_recurrent_output_weights")->get_scale({}), std::vector<double>{kRecurrentScale});
    }
}

}  // namespace
}  // namespace corvane
