/*
 * Turns 32-bit random words into doubles, bounded integers and normal values, and uses these to
 * fill arrays, shuffle and sample. The array fillers make one scalar draw per element in storage
 * order, so changing the number or order of draws changes what a given seed yields. Besides the
 * engine, the state includes a spare normal value that gauss leaves for its next call and seed
 * discards. Sampling goes through randint with replacement, and through a shuffled range without
 * it.
 */
#include "utilities/nd_random.hpp"

#include <cmath>
#include <cstring>

#include "core/exceptions.hpp"

namespace corvane::np {

namespace {
// Copies the highest set bit into every lower position: 5 (binary 101) becomes 7.
std::uint64_t gen_mask(std::uint64_t max) {
    std::uint64_t mask = max;
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    mask |= mask >> 32;
    return mask;
}
}  // namespace

void RandomState::seed(std::optional<std::int64_t> s) {
    if (s && (*s < 0 || *s > 0xffffffffLL)) throw ValueError("Seed must be between 0 and 2**32 - 1");
    if (s) {
        mt_.seed(static_cast<std::uint32_t>(*s));
    } else {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        mt_.seed(seq);
    }
    // A spare value from the old stream would otherwise be the first gauss result after reseeding.
    has_gauss_ = false;
    gauss_ = 0.0;
}

std::uint64_t RandomState::next_uint64() {
    // A statement of its own fixes the order of the two draws: the first word is the high half.
    const std::uint64_t hi = next_uint32();
    return (hi << 32) | next_uint32();
}

double RandomState::next_double() {
    // Keeps 27 and 26 bits. Multiplying by 2^26 moves a above b, and dividing by 2^53 gives a
    // value from 0 up to but not including 1.
    const std::uint32_t a = next_uint32() >> 5;
    const std::uint32_t b = next_uint32() >> 6;
    return (a * 67108864.0 + b) / 9007199254740992.0;
}

// The limit rng is inclusive, and 0 returns without using a draw.
std::uint64_t RandomState::bounded(std::uint64_t rng) {
    if (rng == 0) return 0;
    if (rng <= 0xffffffffULL) {
        if (rng == 0xffffffffULL) return next_uint32();
        const auto mask = static_cast<std::uint32_t>(gen_mask(rng));
        std::uint32_t v;
        // Redraws instead of taking a remainder, which would favour some results: with rng 5 the
        // mask is 7, and 6 and 7 are thrown back.
        while ((v = next_uint32() & mask) > rng) {
        }
        return v;
    }
    if (rng == ~std::uint64_t{0}) return next_uint64();
    const std::uint64_t mask = gen_mask(rng);
    std::uint64_t v;
    while ((v = next_uint64() & mask) > rng) {
    }
    return v;
}

double RandomState::gauss() {
    if (has_gauss_) {
        has_gauss_ = false;
        const double g = gauss_;
        gauss_ = 0.0;
        return g;
    }
    double x1, x2, r2;
    // Rejects points on or outside the unit circle, and the origin, where the logarithm is not
    // finite.
    do {
        x1 = 2.0 * next_double() - 1.0;
        x2 = 2.0 * next_double() - 1.0;
        r2 = x1 * x1 + x2 * x2;
    } while (r2 >= 1.0 || r2 == 0.0);
    // The polar form of Box-Muller; the second value is kept for the next call.
    const double f = std::sqrt(-2.0 * std::log(r2) / r2);
    gauss_ = f * x1;
    has_gauss_ = true;
    return f * x2;
}

NdArray RandomState::random_sample(const NdShape& size) {
    NdArray out(DType::Float64, size);
    for (double& v : out.view<double>()) v = next_double();
    return out;
}

NdArray RandomState::uniform(double low, double high, const NdShape& size) {
    const double range = high - low;
    if (!std::isfinite(range)) throw OverflowError("Range exceeds valid bounds");
    NdArray out(DType::Float64, size);
    for (double& v : out.view<double>()) v = low + range * next_double();
    return out;
}

NdArray RandomState::randint(std::int64_t low, std::int64_t high, const NdShape& size) {
    if (high <= low) throw ValueError("low >= high");
    // Unsigned arithmetic avoids signed overflow on wide ranges. The 1 comes off because bounded
    // includes its limit: low 0 and high 6 give 5.
    const std::uint64_t rng = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) - 1;
    NdArray out(DType::Int64, size);
    for (auto& v : out.view<std::int64_t>())
        v = static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + bounded(rng));
    return out;
}

NdArray RandomState::standard_normal(const NdShape& size) {
    NdArray out(DType::Float64, size);
    for (double& v : out.view<double>()) v = gauss();
    return out;
}

NdArray RandomState::normal(double loc, double scale, const NdShape& size) {
    if (scale < 0) throw ValueError("scale < 0");
    NdArray out(DType::Float64, size);
    for (double& v : out.view<double>()) v = loc + scale * gauss();
    return out;
}

void RandomState::shuffle(NdArray& a) {
    if (a.ndim() == 0) throw TypeError("len() of unsized object");
    const std::int64_t n = a.shape()[0];
    if (n == 0) return;
    const std::size_t row = a.nbytes() / static_cast<std::size_t>(n);
    std::vector<std::byte> buf(row);
    std::byte* d = a.bytes();
    for (std::int64_t i = n - 1; i >= 1; --i) {
        // Drawn before the skip test, so rows of zero bytes use up draws like any others.
        const auto j = static_cast<std::int64_t>(bounded(static_cast<std::uint64_t>(i)));
        if (row == 0 || i == j) continue;
        std::memcpy(buf.data(), d + j * static_cast<std::int64_t>(row), row);
        std::memcpy(d + j * static_cast<std::int64_t>(row), d + i * static_cast<std::int64_t>(row), row);
        std::memcpy(d + i * static_cast<std::int64_t>(row), buf.data(), row);
    }
}

NdArray RandomState::permutation(std::int64_t n) {
    if (n < 0) throw ValueError("negative dimensions are not allowed");
    NdArray a = NdArray::arange(n);
    shuffle(a);
    return a;
}

NdArray RandomState::choice(std::int64_t n, const NdShape& size, bool replace) {
    const std::int64_t count = shape_size(size);
    if (n <= 0 && count != 0) throw ValueError("a must be greater than 0 unless no samples are taken");
    // With n at 0 and no samples wanted, randint would still throw on the empty range, so its
    // upper bound is raised to 1.
    if (replace) return randint(0, std::max<std::int64_t>(n, 1), size);
    if (count > n) throw ValueError("Cannot take a larger sample than population when 'replace=False'");
    if (count < 0) throw ValueError("negative dimensions are not allowed");
    // numpy takes the head of a full permutation.
    return permutation(n).slice(0, 0, count).reshape(size);
}

NdArray RandomState::choice(const NdArray& population, const NdShape& size, bool replace) {
    if (population.ndim() != 1) throw ValueError("a must be 1-dimensional");
    const NdArray idx = choice(population.size(), size, replace);
    return population.take(idx.to_int64s(), 0).reshape(size);
}

RandomState& global_random_state() {
    // Built on the first call and shared by all callers, so a draw by one advances the sequence
    // for the rest.
    static RandomState state;
    return state;
}

}  // namespace corvane::np
