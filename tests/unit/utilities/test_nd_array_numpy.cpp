// The array operations against numpy itself: seeded random inputs of every dtype (with NaN,
// infinities, signed zeros, ties and the integer extremes), broadcast shapes, 0-d operands and
// Python scalars go to /usr/bin/python3, which computes each case with numpy; dtype, shape and
// bits must match. Transcendental functions may differ from numpy's vector code by one unit in
// the last place, float32/float64 matmul by BLAS rounding; NaN payloads are not compared.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"
#include "utilities/subprocess.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// Debian's interpreter, where python3-numpy installs numpy (another python3 may come first on
// PATH and lack it or hold another version).
constexpr const char* kPython = "/usr/bin/python3";

const char* const kReference = R"PY(
import warnings
import numpy as np
warnings.simplefilter('ignore')
np.seterr(all='ignore')
stored = np.load('inputs.npz')
inp = {k: stored[k] for k in stored.files}

def A(t): return inp[t]
def S(t):
    kind, v = t.split(':', 1)
    return {'int': int, 'float': float, 'bool': lambda s: s == 'True', 'none': lambda s: None}[kind](v)
def AX(t): return None if t == 'none' else int(t)
def INTS(t): return [] if t == '-' else [int(x) for x in t.split(',')]

B = {n: getattr(np, n) for n in ['add', 'subtract', 'multiply', 'divide', 'floor_divide', 'mod', 'power',
                                 'maximum', 'minimum', 'equal', 'not_equal', 'less', 'less_equal', 'greater',
                                 'greater_equal', 'logical_and', 'logical_or']}
U = {n: getattr(np, n) for n in ['negative', 'abs', 'rint', 'floor', 'ceil', 'trunc', 'sqrt', 'exp', 'log',
                                 'log2', 'isnan', 'isfinite']}
R = {n: getattr(np, n) for n in ['sum', 'prod', 'min', 'max', 'mean', 'any', 'all']}

def run(op, a):
    if op in B: return B[op](A(a[0]), A(a[1]))
    if op.endswith('_s') and op[:-2] in B: return B[op[:-2]](A(a[0]), S(a[1]))
    if op in U: return U[op](A(a[0]))
    if op == 'round': return np.round(A(a[0]), int(a[1]))
    if op == 'clip': return np.clip(A(a[0]), S(a[1]), S(a[2]))
    if op == 'astype': return A(a[0]).astype(a[1])
    if op in R: return R[op](A(a[0]), axis=AX(a[1]), keepdims=a[2] == '1')
    if op in ('argmax', 'argmin'): return getattr(np, op)(A(a[0]), axis=AX(a[1]))
    if op == 'where': return np.where(A(a[0]), A(a[1]), A(a[2]))
    if op == 'concatenate': return np.concatenate([A(x) for x in a[1:]], axis=int(a[0]))
    if op == 'stack': return np.stack([A(x) for x in a[1:]], axis=int(a[0]))
    if op == 'matmul': return np.matmul(A(a[0]), A(a[1]))
    if op == 'transpose': return np.transpose(A(a[0]), INTS(a[1]) or None)
    if op == 'flip': return np.flip(A(a[0]), AX(a[1]))
    if op == 'tile': return np.tile(A(a[0]), INTS(a[1]))
    if op == 'repeat': return np.repeat(A(a[0]), int(a[1]), axis=AX(a[2]))
    if op == 'pad':
        w = INTS(a[1])
        return np.pad(A(a[0]), [(w[2 * i], w[2 * i + 1]) for i in range(len(w) // 2)], constant_values=S(a[2]))
    if op == 'take': return np.take(A(a[0]), INTS(a[1]), axis=int(a[2]))
    raise KeyError(op)

def kind(e):
    for k in (IndexError, ValueError, TypeError, ZeroDivisionError, OverflowError):
        if isinstance(e, k): return k.__name__
    return type(e).__name__

out, errors = {}, []
for line in open('cases.txt'):
    cid, op, *args = line.split()
    try:
        out[cid] = np.asarray(run(op, args))
    except Exception as e:
        errors.append(cid + ' ' + kind(e))
np.savez('expected.npz', **out)
with open('errors.txt', 'w') as f:
    f.write('\n'.join(errors) + '\n')
)PY";

// The order counts: a dtype's position decides which random numbers its inputs get and, in the
// binary test, which operand shapes it meets. Twelve dtypes give 144 ordered pairs.
const std::vector<DType> kDTypes = {DType::Bool,   DType::Int8,   DType::Int16,   DType::Int32,
                                    DType::Int64,  DType::UInt8,  DType::UInt16,  DType::UInt32,
                                    DType::UInt64, DType::Float16, DType::Float32, DType::Float64};

// How a result is compared with numpy's.
enum class Compare {
    Bits,          // same bits (any NaN equals any NaN)
    // Signed zeros pass as equal under this mode, since ulp_distance puts them 0 apart; Bits tells
    // them apart.
    Ulp1,          // floats within one unit in the last place
    Blas,          // float matmul: within the rounding error bound of any summation order
    InRangeUint32  // float -> uint32: only where numpy's vector and scalar loops agree
};

// One operation, stated twice: as text for numpy and as a callable for our side. Both must name
// the same inputs and parameters, as nothing checks one against the other except the result.
struct Case {
    std::string line;  // "op arg ..." for the reference script
    // Called only in compare_all, so that an exception it throws can be matched with the one numpy
    // raised for the same case.
    std::function<NdArray()> ours;
    Compare compare = Compare::Bits;
    std::string source;  // the input of an astype, or the operands' names for Blas
};

// Inputs of every dtype with the values that tell implementations apart.
class Generator {
public:
    // The same seed and the same sequence of calls give the same inputs, so an extra draw anywhere
    // changes every array generated after it.
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    // Finite narrows only the floats; integer dtypes still get their full range with it, wrapping
    // extremes included. Exponent narrows both kinds.
    enum class Flavor { General, Exponent, Finite, Boolean };

    // Draws one value per element in the widest type of its kind and narrows to `t` at the end. An
    // empty shape list is a 0-d array and takes one value; a shape with a 0 in it takes none.
    NdArray array(DType t, const NdShape& shape, Flavor flavor = Flavor::General) {
        const std::int64_t n = shape_size(shape);
        std::vector<double> floats;
        std::vector<std::int64_t> ints;
        for (std::int64_t i = 0; i < n; ++i) {
            if (dtype_is_float(t)) floats.push_back(float_value(flavor));
            else ints.push_back(int_value(t, flavor));
        }
        if (dtype_is_float(t)) return NdArray::from_doubles(floats, shape, t);
        // The int64 values are only carriers of bits here: -1 has to become 18446744073709551615,
        // so they are reinterpreted one by one instead of being passed on as signed numbers.
        if (t == DType::UInt64) {
            NdArray a(DType::UInt64, shape);
            for (std::int64_t i = 0; i < n; ++i) a.view<std::uint64_t>()[i] = static_cast<std::uint64_t>(ints[i]);
            return a;
        }
        return NdArray::from_int64s(ints, shape, t);
    }

private:
    double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
    // Both ends are included, so an index into a table of n entries needs hi = n - 1.
    std::int64_t pick(std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_); }

    // In the General flavor a quarter of the values are specials, a quarter are multiples of 0.5
    // from -20 to 20, and the rest are normal values scaled by a factor between 0.001 and 1000.
    double float_value(Flavor flavor) {
        // Many of these sit at the edge of a narrower type: 65504 is the largest float16 and 65520
        // already rounds to infinity there, 6e-8 and 1e-45 land on the smallest subnormals of
        // float16 and float32, and 1e300 overflows float32. 300, -129 and 255.5 lie outside int8,
        // which matters for casts.
        static const double specials[] = {NAN, INFINITY, -INFINITY, 0.0, -0.0, 0.5, -0.5, 1.5, 2.5, -2.5, 1.0,
                                          -1.0, 65504.0, 65520.0, -70000.0, 1e10, 3e38, 1e300, -1e-300, 6e-8,
                                          1e-45, 2.0, 3.0, 300.0, -129.0, 255.5};
        // Drawn before the flavor is looked at, so it uses up random numbers even where the value
        // is not needed.
        const double u = uniform();
        // Rounds to multiples of 1/64, for example 1.2345 to 79/64 = 1.234375. Below 32 in
        // magnitude these fit the 11 significant bits of float16, so narrowing does not change
        // them.
        if (flavor == Flavor::Finite) return std::round(std::normal_distribution<double>(0, 4)(rng_) * 64) / 64;
        // Whole and half exponents from -3 to 6, such as -1.5 or 2.5; with a negative base the
        // fractional ones lead to NaN.
        if (flavor == Flavor::Exponent) return static_cast<double>(pick(-3, 6)) / (pick(0, 1) ? 1 : 2);
        if (u < 0.25) return specials[pick(0, std::size(specials) - 1)];
        if (u < 0.5) return static_cast<double>(pick(-40, 40)) / 2;  // integers and ties
        return std::normal_distribution<double>(0, 1)(rng_) * std::pow(10.0, uniform() * 6 - 3);
    }

    // Returns the element as an int64, which for uint64 is to be read as a bit pattern. Otherwise
    // 20% are values at or near the limits, 30% are small numbers that make equal operands and
    // zero divisors likely, and 50% are spread over the whole range.
    std::int64_t int_value(DType t, Flavor flavor) {
        if (t == DType::Bool || flavor == Flavor::Boolean) return pick(0, 1);
        // Never negative, because numpy raises ValueError for an integer raised to a negative
        // integer power, and one such element would turn the whole case into an error. Large
        // results may still wrap: 2 to the 40th does not fit int32.
        if (flavor == Flavor::Exponent) return pick(0, 40);
        const bool is_signed = dtype_is_signed_int(t);
        const int bits = dtype_bits(t);
        // Shifting a 64-bit value by 64 is undefined, hence the separate branch. The limits below
        // treat 64 bits apart for a like reason: negating 1 << 63 would overflow int64.
        const std::uint64_t umax = bits == 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
        const std::int64_t lo = is_signed ? (bits == 64 ? INT64_MIN : -(std::int64_t{1} << (bits - 1))) : 0;
        const std::int64_t hi = is_signed ? (bits == 64 ? INT64_MAX : (std::int64_t{1} << (bits - 1)) - 1)
                                          : static_cast<std::int64_t>(umax);  // wraps for uint64: fine as bits
        const double u = uniform();
        if (u < 0.2) {
            const std::int64_t specials[] = {lo, hi, 0, 1, 2, is_signed ? -1 : 3, lo + 1, hi - 1, 127, 128, 255};
            return specials[pick(0, std::size(specials) - 1)];
        }
        if (u < 0.5) return is_signed ? pick(-10, 10) : pick(0, 20);
        const std::uint64_t r = rng_();
        // Masks the random bits to the width and, for signed types, moves the range down by half.
        // For int8 the mask gives 0..255, and subtracting 127 and then 1 gives -128..127. The
        // subtraction is done in unsigned arithmetic, where going below zero wraps, and the cast
        // restores the sign.
        return static_cast<std::int64_t>(bits == 64 ? r : (is_signed ? (r & umax) - (umax >> 1) - 1 : r & umax));
    }

    std::mt19937_64 rng_;
};

// Distance in units of the last place of dtype `t` between two finite values of it.
std::uint64_t ulp_distance(double x, double y, DType t) {
    // Maps a float to an integer that grows with its value, so that neighbouring floats get
    // neighbouring integers. The bits below the sign already do this for positive values; negative
    // ones are mirrored. Both zeros map to 0, so the smallest subnormals on either side of zero
    // are 2 apart.
    auto key = [t](double v) {
        std::uint64_t bits;
        int width;
        // The value has to be narrowed to `t` before its bits are taken: 1.0 and the next float32
        // are 1 apart as float32 but 2^29 apart as float64.
        if (t == DType::Float16) bits = double_to_half(v), width = 16;
        else if (t == DType::Float32) bits = std::bit_cast<std::uint32_t>(static_cast<float>(v)), width = 32;
        else bits = std::bit_cast<std::uint64_t>(v), width = 64;
        const std::uint64_t sign = std::uint64_t{1} << (width - 1);
        const auto magnitude = static_cast<__int128>(bits & (sign - 1));
        return (bits & sign) ? -magnitude : magnitude;
    };
    // Two float64 keys of opposite sign can differ by almost 2^64, which overflows int64 but not
    // __int128; the absolute value then fits uint64 again.
    const __int128 d = key(x) - key(y);
    return static_cast<std::uint64_t>(d < 0 ? -d : d);
}

// Short text for failure messages: dtype, shape and at most the first 12 elements in flat order.
std::string describe(const NdArray& a) {
    std::string s = fmt::format("{} {} [", dtype_name(a.dtype()), shape_str(a.shape()));
    for (std::int64_t i = 0; i < std::min<std::int64_t>(a.size(), 12); ++i) {
        if (i) s += ", ";
        if (dtype_is_float(a.dtype())) s += fmt::format("{}", a.get(i));
        else if (a.dtype() == DType::UInt64) s += fmt::format("{}", a.view<std::uint64_t>()[i]);
        else s += fmt::format("{}", a.get_int(i));
    }
    return s + (a.size() > 12 ? ", ...]" : "]");
}

// The first difference between our result and numpy's, or "" when they agree.
std::string difference(const NdArray& ours, const NdArray& ref, const Case& c,
                       const std::map<std::string, NdArray>& inputs) {
    // Must come first: everything below walks both arrays with the size and item size of `ref`.
    if (ours.dtype() != ref.dtype() || ours.shape() != ref.shape())
        return fmt::format("ours {} numpy {}", describe(ours), describe(ref));
    const DType t = ref.dtype();
    if (!dtype_is_float(t)) {
        if (c.compare == Compare::InRangeUint32) {
            // The loop needs the values before the cast; astype keeps the shape, so index i names
            // the same element in source and result.
            const NdArray& src = inputs.at(c.source);
            for (std::int64_t i = 0; i < ref.size(); ++i) {
                const double v = src.get(i);
                // Written as a negated test so that NaN, for which both comparisons are false, is
                // skipped too. -129.0 is still compared, 1e10 is not.
                if (!(v >= -2147483648.0 && v < 4294967296.0)) continue;
                if (ours.get_int(i) != ref.get_int(i))
                    return fmt::format("at {} ({}): ours {} numpy {}", i, v, ours.get_int(i), ref.get_int(i));
            }
            return "";
        }
        // memcmp must not see the null data pointer of an empty array.
        if (ref.nbytes() == 0 || std::memcmp(ours.bytes(), ref.bytes(), ref.nbytes()) == 0) return "";
        // The arrays are known to differ here; this pass only finds the first differing element
        // for the message.
        for (std::int64_t i = 0; i < ref.size(); ++i)
            if (std::memcmp(ours.bytes() + i * ref.itemsize(), ref.bytes() + i * ref.itemsize(), ref.itemsize()) != 0)
                return fmt::format("at {}: ours {} numpy {}", i, describe(ours), describe(ref));
        return "";
    }
    NdArray bound;
    if (c.compare == Compare::Blas) {
        // |error| <= k * eps * sum |a||b| for any order of summation (plus the final rounding).
        std::istringstream names(c.source);
        std::string na, nb;
        names >> na >> nb;
        // The shapes are known to be valid by now, as both sides have produced a result, so `a`
        // has at least one axis.
        const NdArray& a = inputs.at(na);
        bound = np::matmul(np::abs(a.astype(DType::Float64)), np::abs(inputs.at(nb).astype(DType::Float64)));
        // The last axis of the left operand is the number of products in each sum. For {3, 4}
        // times {4, 2} it is 4, and the float32 tolerance is 6 * 2^-23 times the sum of the
        // absolute products.
        const double k = static_cast<double>(a.shape().back());
        const double eps = t == DType::Float32 ? 0x1p-23 : 0x1p-52;
        bound = np::multiply(bound, (k + 2) * eps);
    }
    for (std::int64_t i = 0; i < ref.size(); ++i) {
        const double x = ours.get(i), y = ref.get(i);
        if (std::isnan(x) && std::isnan(y)) continue;
        // Comparing bits instead of using == keeps 0.0 and -0.0 apart. Infinities of the same sign
        // match here and never reach the tolerances.
        bool same = std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
        if (!same && !std::isnan(x) && !std::isnan(y)) {
            // The finiteness test is needed because the largest finite value and infinity are
            // neighbours in ulp_distance and would otherwise pass as 1 apart.
            if (c.compare == Compare::Ulp1) same = std::isfinite(x) == std::isfinite(y) && ulp_distance(x, y, t) <= 1;
            if (c.compare == Compare::Blas) same = std::isfinite(x) && std::fabs(x - y) <= bound.get(i);
        }
        if (!same) return fmt::format("at {}: ours {} numpy {} ({} / {})", i, x, y, describe(ours), describe(ref));
    }
    return "";
}

// Each test first registers inputs with input() and cases with add(), then calls compare_all()
// once at its end. Nothing is computed before that call, and without it a test would compare
// nothing. One Python process serves all cases of a test.
class NumpyComparison : public ::testing::Test {
protected:
    // A skip here also skips the test body, but TearDown still runs, with dir_ left empty.
    void SetUp() override {
        if (!fs::exists(kPython)) GTEST_SKIP() << kPython << " is not installed";
        const ProcessResult probe = run_process({kPython, "-c", "import numpy; print(numpy.__version__)"});
        if (!probe.ok()) GTEST_SKIP() << kPython << " has no numpy (install python3-numpy)";
        // numpy 2 changed the promotion of scalars; the arrays follow 1.24.
        if (probe.stdout_data.rfind("1.24.", 0) != 0)
            GTEST_SKIP() << kPython << " has numpy " << probe.stdout_data << ", not 1.24";
        // The random name keeps test processes that run at the same time out of each other's
        // files.
        std::random_device rd;
        dir_ = fs::temp_directory_path() / fmt::format("corvane-numpy-{:08x}{:08x}", rd(), rd());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The error code overload does not throw on a failed removal, so leftover files cannot
        // fail a test.
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // Takes ownership of the array and returns the name that stands for it in the case lines and
    // in the npz file. Names follow the map's size (i0, i1, ...), so they stay unique as long as
    // nothing is erased.
    std::string input(NdArray a) {
        const std::string name = fmt::format("i{}", inputs_.size());
        inputs_.emplace(name, std::move(a));
        return name;
    }
    // Throws std::out_of_range for a name that input() did not return.
    const NdArray& in(const std::string& name) const { return inputs_.at(name); }

    // The callable outlives the loop that creates it, so it has to capture names and parameters by
    // value and look the arrays up with in() when it runs.
    void add(std::string line, std::function<NdArray()> ours, Compare compare = Compare::Bits, std::string source = "") {
        cases_.push_back({std::move(line), std::move(ours), compare, std::move(source)});
    }

    // Runs numpy on every case and compares; fails listing the first differences.
    void compare_all() {
        NpzMembers members(inputs_.begin(), inputs_.end());
        save_npz(dir_ / "inputs.npz", members);
        {
            // The enclosing block closes the file before Python starts; without it the last cases
            // could still be in the stream's buffer. The id c0, c1, ... is the position in cases_
            // and is rebuilt the same way below.
            std::ofstream cases(dir_ / "cases.txt");
            for (std::size_t k = 0; k < cases_.size(); ++k) cases << "c" << k << " " << cases_[k].line << "\n";
            std::ofstream(dir_ / "reference.py") << kReference;
        }
        ProcessOptions opts;
        // The script opens its files by bare name, so it has to start in this directory.
        opts.cwd = dir_;
        opts.timeout = std::chrono::minutes(5);
        const ProcessResult r = run_process({kPython, (dir_ / "reference.py").string()}, opts);
        ASSERT_TRUE(r.ok()) << r.status_text() << "\n" << r.stderr_data;
        // The script silences warnings, so any output here is unexpected even if it exited with
        // success.
        EXPECT_EQ(r.stderr_data, "");
        std::map<std::string, std::string> errors;
        {
            // Each line holds an id and an exception name. When no case failed, the file holds
            // just a newline, and the extraction leaves the map empty.
            std::ifstream in(dir_ / "errors.txt");
            std::string id, kind;
            while (in >> id >> kind) errors[id] = kind;
        }
        std::map<std::string, NdArray> expected;
        for (auto& [name, a] : load_npz(dir_ / "expected.npz")) expected.emplace(name, std::move(a));
        // Every case must have produced either a result or an error; this is what lets
        // expected.at(id) below rely on finding its entry.
        ASSERT_EQ(expected.size() + errors.size(), cases_.size());

        int failures = 0;
        for (std::size_t k = 0; k < cases_.size(); ++k) {
            const std::string id = fmt::format("c{}", k);
            const Case& c = cases_[k];
            std::string problem;
            // An error is a valid outcome if both sides raise it: kind() has to equal the Python
            // exception's name, while the message text is free. Only the project's Exception is
            // caught, so any other exception ends the test.
            try {
                const NdArray ours = c.ours();
                if (errors.count(id)) problem = fmt::format("numpy raises {}, ours gives {}", errors[id], describe(ours));
                else problem = difference(ours, expected.at(id), c, inputs_);
            } catch (const Exception& e) {
                if (!errors.count(id)) problem = fmt::format("ours raises {}: {}", e.kind(), e.what());
                else if (errors[id] != e.kind()) problem = fmt::format("numpy raises {}, ours {}: {}", errors[id], e.kind(), e.what());
            }
            // The count goes up for every problem, but only the first 40 are printed, so the total
            // reported at the end stays right.
            if (!problem.empty() && ++failures <= 40) {
                std::string operands;
                std::istringstream words(c.line);
                // Words of the case line that name an input are expanded to its contents;
                // operation names and numbers are not in the map and are passed over.
                for (std::string w; words >> w;)
                    if (inputs_.count(w)) operands += "\n    " + w + " = " + describe(inputs_.at(w));
                ADD_FAILURE() << c.line << ": " << problem << operands;
            }
        }
        EXPECT_EQ(failures, 0) << "of " << cases_.size() << " cases";
    }

    fs::path dir_;
    std::map<std::string, NdArray> inputs_;
    std::vector<Case> cases_;
    // Every test gets a new fixture object and so starts from the same seed, which makes its
    // inputs independent of which other tests ran.
    Generator gen_{20261219};
};

using BinaryFn = NdArray (*)(const NdArray&, const NdArray&);
using ScalarFn = NdArray (*)(const NdArray&, const PyScalar&);

// The name is the key the script looks up in its own table, so both must agree. The pointer type
// in the pair selects the array-array overload of each function. power is absent because it needs
// limited exponents and a looser comparison.
const std::vector<std::pair<std::string, BinaryFn>>& binary_ops() {
    static const std::vector<std::pair<std::string, BinaryFn>> ops = {
        {"add", np::add},
        {"subtract", np::subtract},
        {"multiply", np::multiply},
        {"divide", np::divide},
        {"floor_divide", np::floor_divide},
        {"mod", np::mod},
        {"maximum", np::maximum},
        {"minimum", np::minimum},
        {"equal", np::equal},
        {"not_equal", np::not_equal},
        {"less", np::less},
        {"less_equal", np::less_equal},
        {"greater", np::greater},
        {"greater_equal", np::greater_equal},
        {"logical_and", np::logical_and},
        {"logical_or", np::logical_or},
    };
    return ops;
}

// Operand shapes that broadcast (and two that do not).
const std::vector<std::pair<NdShape, NdShape>> kShapePairs = {
    {{7}, {7}}, {{3, 1}, {1, 4}}, {{2, 3, 4}, {4}}, {{2, 3, 4}, {3, 1}}, {{}, {5}}, {{5}, {}},
    {{}, {}},   {{0}, {1}},       {{2, 1}, {2, 0}}, {{1, 5}, {5, 1}},   {{3}, {4}}, {{2, 3}, {3, 2}},
};

// 16 operations on 3 shape pairs plus one power make 49 cases per dtype pair, 7056 in all. Shape
// pairs that do not broadcast, such as {3} with {4}, check that both sides raise the same kind of
// error.
TEST_F(NumpyComparison, BinaryOperationsOnEveryDtypePairAndShape) {
    std::size_t pair = 0;
    for (DType ta : kDTypes) {
        for (DType tb : kDTypes) {
            // Three shape pairs per dtype pair, rotating through the list; 0-d with n-d often.
            for (int k = 0; k < 3; ++k) {
                // The position moves on by three for each dtype pair: the first takes entries 0 to
                // 2, the second 3 to 5, and the fifth starts again at 0.
                const auto& [sa, sb] = kShapePairs[(pair * 3 + static_cast<std::size_t>(k)) % kShapePairs.size()];
                const std::string a = input(gen_.array(ta, sa)), b = input(gen_.array(tb, sb));
                for (const auto& [name, fn] : binary_ops())
                    add(name + " " + a + " " + b, [this, fn, a, b] { return fn(in(a), in(b)); });
            }
            // Powers on exponents that stay defined for signed integers.
            const std::string base = input(gen_.array(ta, {9}));
            const std::string expo = input(gen_.array(tb, {9}, Generator::Flavor::Exponent));
            // numpy's vectorised float pow (taken on AVX-512 machines) is within an ulp, not correctly rounded.
            add("power " + base + " " + expo, [this, base, expo] { return np::power(in(base), in(expo)); },
                Compare::Ulp1);
            ++pair;
        }
    }
    compare_all();
}

TEST_F(NumpyComparison, PythonScalarsBesideArrays) {
    static const std::pair<std::string, ScalarFn> ops[] = {
        {"add", np::add},           {"subtract", np::subtract},         {"multiply", np::multiply},
        {"divide", np::divide},     {"floor_divide", np::floor_divide}, {"mod", np::mod},
        {"maximum", np::maximum},   {"minimum", np::minimum},           {"power", np::power},
    };
    struct Scalar {
        // The token is parsed by the script and must denote the same value and Python type as the
        // PyScalar beside it: "int:2" and "float:2.0" can lead to different result dtypes.
        // 9223372036854775808 is 2^63, one more than int64 holds, and so is given as unsigned.
        std::string token;
        PyScalar value;
    };
    const Scalar scalars[] = {
        {"int:0", 0},         {"int:1", 1},          {"int:-1", -1},
        {"int:2", 2},         {"int:127", 127},      {"int:128", 128},
        {"int:255", 255},     {"int:256", 256},      {"int:-129", -129},
        {"int:65536", 65536}, {"int:-40000", -40000}, {"int:2147483648", std::int64_t{2147483648}},
        {"int:-1099511627776", -std::int64_t{1099511627776}},
        {"int:9223372036854775808", std::uint64_t{9223372036854775808u}},
        {"float:0.5", 0.5},   {"float:2.0", 2.0},    {"float:-0.0", -0.0},
        {"float:nan", NAN},   {"float:inf", INFINITY}, {"float:70000.0", 70000.0},
        {"float:1e+39", 1e39}, {"bool:True", true},
    };
    for (DType t : kDTypes) {
        // The 0-d shape is tried as well because numpy 1.24 promotes a 0-d array with a scalar
        // differently from an array with axes.
        for (const NdShape& shape : {NdShape{6}, NdShape{}}) {
            const std::string a = input(gen_.array(t, shape));
            for (const auto& s : scalars) {
                for (const auto& [name, fn] : ops) {
                    const PyScalar v = s.value;
                    // The suffix _s tells the script to parse the second operand as a scalar
                    // instead of looking it up among the inputs.
                    add(name + "_s " + a + " " + s.token, [this, fn, a, v] { return fn(in(a), v); },
                        name == std::string("power") ? Compare::Ulp1 : Compare::Bits);
                }
            }
        }
    }
    compare_all();
}

TEST_F(NumpyComparison, UnaryFunctionsRoundingAndClip) {
    using UnaryFn = NdArray (*)(const NdArray&);
    static const std::pair<std::string, UnaryFn> exact[] = {
        {"negative", np::negative}, {"abs", np::abs},   {"rint", np::rint},   {"floor", np::floor},
        {"ceil", np::ceil},         {"trunc", np::trunc}, {"sqrt", np::sqrt}, {"isnan", np::isnan},
        {"isfinite", np::isfinite},
    };
    static const std::pair<std::string, UnaryFn> transcendental[] = {
        {"exp", np::exp}, {"log", np::log}, {"log2", np::log2}};
    struct Bounds {
        std::string lo, hi;
        std::optional<PyScalar> l, h;
    };
    // Each bound appears as script text and as a value, with nullopt for "none:". With lo above
    // hi, as in 5 and -5, numpy lets the upper bound win. With neither bound given, numpy 1.24
    // raises ValueError, and ours has to do the same.
    const Bounds bounds[] = {
        {"int:0", "int:1000", 0, 1000},         {"int:-1", "int:100", -1, 100},
        {"float:-0.5", "float:2.5", -0.5, 2.5}, {"none:", "int:3", std::nullopt, 3},
        {"int:-3", "none:", -3, std::nullopt},  {"float:nan", "int:2", NAN, 2},
        {"float:0.0", "float:-0.0", 0.0, -0.0}, {"int:5", "int:-5", 5, -5},
        {"none:", "none:", std::nullopt, std::nullopt},
    };
    for (DType t : kDTypes) {
        for (const NdShape& shape : {NdShape{40}, NdShape{2, 3}, NdShape{}}) {
            const std::string a = input(gen_.array(t, shape));
            for (const auto& [name, fn] : exact) add(name + " " + a, [this, fn, a] { return fn(in(a)); });
            for (const auto& [name, fn] : transcendental)
                add(name + " " + a, [this, fn, a] { return fn(in(a)); }, Compare::Ulp1);
            // Negative digits round to the left of the decimal point: -2 rounds to hundreds, so
            // 255.5 becomes 300.
            for (int d : {-2, -1, 0, 1, 2, 3})
                add(fmt::format("round {} {}", a, d), [this, a, d] { return np::round(in(a), d); });
            for (const auto& b : bounds)
                add("clip " + a + " " + b.lo + " " + b.hi, [this, a, b] { return np::clip(in(a), b.l, b.h); });
        }
    }
    compare_all();
}

TEST_F(NumpyComparison, CastsBetweenEveryDtypePair) {
    for (DType from : kDTypes) {
        const std::string a = input(gen_.array(from, {64}));
        for (DType to : kDTypes) {
            const bool vector_dependent = (from == DType::Float32 || from == DType::Float64) && to == DType::UInt32;
            // The input's name is passed as the source for every cast, though only the uint32
            // comparison reads it.
            add(fmt::format("astype {} {}", a, dtype_name(to)), [this, a, to] { return in(a).astype(to); },
                vector_dependent ? Compare::InRangeUint32 : Compare::Bits, a);
        }
    }
    compare_all();
}

TEST_F(NumpyComparison, ReductionsAlongEveryAxisAndLongSums) {
    using ReduceFn = NdArray (*)(const NdArray&, std::optional<int>, bool);
    static const std::pair<std::string, ReduceFn> ops[] = {
        {"sum", np::sum}, {"prod", np::prod}, {"min", np::min}, {"max", np::max},
        {"mean", np::mean}, {"any", np::any}, {"all", np::all},
    };
    // The empty shapes separate reductions that have a neutral element from those that do not: the
    // sum of {0} is 0, while its min raises ValueError. Results are compared bit for bit, so
    // wherever an addition rounds, ours has to round as numpy does.
    const NdShape shapes[] = {{17}, {3, 4}, {2, 3, 5}, {}, {0}, {2, 0}, {1, 130}, {20000}, {3, 9000}, {9000, 3}};
    for (DType t : kDTypes) {
        for (const NdShape& shape : shapes) {
            const bool long_one = shape_size(shape) > 1000;
            // Long inputs without NaN and infinity so that the sums carry rounding to compare.
            const std::string a = input(gen_.array(t, shape, long_one ? Generator::Flavor::Finite
                                                                      : Generator::Flavor::General));
            std::vector<std::optional<int>> axes = {std::nullopt};
            // Axis 0 is given as it is and the others counted from the end, so both notations are
            // covered: a 3-d shape yields none, 0, -2 and -1. A 0-d shape yields none alone.
            for (int k = 0; k < static_cast<int>(shape.size()); ++k) axes.push_back(k == 0 ? k : -(static_cast<int>(shape.size()) - k));
            for (const auto& axis : axes) {
                const std::string ax = axis ? std::to_string(*axis) : "none";
                for (const auto& [name, fn] : ops) {
                    for (bool keep : {false, true}) {
                        // keepdims is tried only for the full reduction and for axis 0.
                        if (keep && axis && *axis != 0) continue;
                        add(fmt::format("{} {} {} {}", name, a, ax, keep ? 1 : 0),
                            [this, fn, a, axis, keep] { return fn(in(a), axis, keep); });
                    }
                }
                add(fmt::format("argmax {} {}", a, ax), [this, a, axis] { return np::argmax(in(a), axis); });
                add(fmt::format("argmin {} {}", a, ax), [this, a, axis] { return np::argmin(in(a), axis); });
            }
        }
    }
    compare_all();
}

TEST_F(NumpyComparison, MatmulWhereAndCombining) {
    // The last two pairs must raise: the inner sizes 3 and 2 differ, and matmul rejects 0-d
    // operands. {2, 1, 3, 4} with {3, 4, 2} broadcasts the leading axes to {2, 3} and gives {2, 3,
    // 3, 2}.
    const std::pair<NdShape, NdShape> mm_shapes[] = {
        {{3, 4}, {4, 2}}, {{4}, {4, 3}}, {{3, 4}, {4}}, {{5}, {5}}, {{2, 3, 4}, {4, 5}},
        {{2, 1, 3, 4}, {3, 4, 2}}, {{2, 3}, {2, 3}}, {{}, {3}},
    };
    std::size_t k = 0;
    for (DType ta : kDTypes) {
        for (DType tb : kDTypes) {
            // Keeps all 12 equal pairs and every third of the 132 mixed ones, 56 in total. The
            // counter advances only for mixed pairs, as && stops early for equal ones.
            if (ta != tb && (k++ % 3) != 0) continue;
            for (const auto& [sa, sb] : mm_shapes) {
                const bool floats = dtype_is_float(ta) || dtype_is_float(tb);
                // NaN or infinity in an operand would spread into the error bound and make it
                // useless, so float products use finite inputs. Pure integer products keep the
                // full range, where wrapping has to match exactly.
                const auto flavor = floats ? Generator::Flavor::Finite : Generator::Flavor::General;
                const std::string a = input(gen_.array(ta, sa, flavor)), b = input(gen_.array(tb, sb, flavor));
                const DType r = promote_types(ta, tb);
                const bool blas = r == DType::Float32 || r == DType::Float64;
                // The source holds both operand names separated by a space, the form in which
                // difference() reads them back to compute the bound.
                add("matmul " + a + " " + b, [this, a, b] { return np::matmul(in(a), in(b)); },
                    blas ? Compare::Blas : Compare::Bits, a + " " + b);
            }
            // float16 sums of many products, where rounding once or each time differ.
            if (ta == DType::Float16 && tb == DType::Float16) {
                const std::string a = input(gen_.array(ta, {3, 300}, Generator::Flavor::Finite));
                const std::string b = input(gen_.array(tb, {300, 2}, Generator::Flavor::Finite));
                add("matmul " + a + " " + b, [this, a, b] { return np::matmul(in(a), in(b)); });
            }
            const std::string c = input(gen_.array(DType::Bool, {3, 1}));
            const std::string x = input(gen_.array(ta, {1, 4})), y = input(gen_.array(tb, {}));
            // All three operands broadcast: {3, 1}, {1, 4} and the 0-d one give {3, 4}.
            add("where " + c + " " + x + " " + y, [this, c, x, y] { return np::where(in(c), in(x), in(y)); });
            const std::string p = input(gen_.array(ta, {2, 3})), q = input(gen_.array(tb, {2, 3}));
            add("concatenate 1 " + p + " " + q, [this, p, q] { return np::concatenate({in(p), in(q)}, 1); });
            add("stack -1 " + p + " " + q, [this, p, q] { return np::stack({in(p), in(q)}, -1); });
        }
    }
    for (DType t : kDTypes) {
        const std::string a = input(gen_.array(t, {2, 3, 4}));
        // "-" becomes an empty list in the script and then None, which reverses the axes to {4, 3,
        // 2}, as our call without arguments has to do.
        add("transpose " + a + " -", [this, a] { return in(a).transpose(); });
        add("transpose " + a + " 1,-1,0", [this, a] { return in(a).transpose({1, -1, 0}); });
        add("flip " + a + " 1", [this, a] { return np::flip(in(a), 1); });
        add("flip " + a + " none", [this, a] { return np::flip(in(a)); });
        // More repetitions than axes: the input counts as {1, 2, 3, 4}, and the result is {2, 2,
        // 3, 8}.
        add("tile " + a + " 2,1,1,2", [this, a] { return np::tile(in(a), {2, 1, 1, 2}); });
        add("repeat " + a + " 2 -1", [this, a] { return np::repeat(in(a), 2, -1); });
        // Without an axis the input is flattened first, so the result has one axis of 72 elements.
        add("repeat " + a + " 3 none", [this, a] { return np::repeat(in(a), 3); });
        // The script reads the widths in pairs of before and after for each axis: {2, 3, 4} grows
        // to {3, 5, 6}, with the new cells set to 7.
        add("pad " + a + " 1,0,0,2,1,1 int:7", [this, a] { return np::pad(in(a), {{1, 0}, {0, 2}, {1, 1}}, 7); });
        add("take " + a + " 2,0,-1 1", [this, a] { return in(a).take({2, 0, -1}, 1); });
        // Axis 1 has only 3 entries, so index 5 has to raise IndexError on both sides; the -1 in
        // the case above is valid and counts from the end.
        add("take " + a + " 5 1", [this, a] { return in(a).take({5}, 1); });
    }
    compare_all();
}

}  // namespace
