// numpy's legacy seeded generator (RandomState: MT19937 with its legacy sampling algorithms), so
// that a seed gives the very numbers numpy gives: uniform draws, bounded integers, choice with and
// without replacement, permutations and normal draws.
#pragma once

#include <cstdint>
#include <optional>
#include <random>

#include "utilities/nd_array.hpp"

namespace corvane::np {

class RandomState {
public:
    // Seeded from the system's entropy when no seed is given, as numpy does for None.
    RandomState() { seed(std::nullopt); }
    // ValueError "Seed must be between 0 and 2**32 - 1" outside that range.
    explicit RandomState(std::optional<std::int64_t> s) { seed(s); }

    void seed(std::optional<std::int64_t> s);

    // The raw streams.
    std::uint32_t next_uint32() { return static_cast<std::uint32_t>(mt_()); }
    std::uint64_t next_uint64();
    // A double in [0, 1) with 53 random bits.
    double next_double();

    // Arrays of the given size (shape), filled in row-major order.
    NdArray random_sample(const NdShape& size);
    // float64 values in [low, high).
    NdArray uniform(double low, double high, const NdShape& size);
    // int64 values in [low, high); ValueError "low >= high" for an empty range.
    NdArray randint(std::int64_t low, std::int64_t high, const NdShape& size);
    NdArray standard_normal(const NdShape& size);
    NdArray normal(double loc, double scale, const NdShape& size);
    // The integers 0..n-1 shuffled.
    NdArray permutation(std::int64_t n);
    // Shuffles an array along its first axis.
    void shuffle(NdArray& a);
    // Draws from range(n) (int64 indices), or from the elements of a 1-D `population`.
    NdArray choice(std::int64_t n, const NdShape& size, bool replace = true);
    NdArray choice(const NdArray& population, const NdShape& size, bool replace = true);

private:
    std::uint64_t bounded(std::uint64_t rng);  // uniform in [0, rng], numpy's masked rejection
    double gauss();

    std::mt19937 mt_;
    bool has_gauss_ = false;
    double gauss_ = 0.0;
};

// numpy.random's process-wide generator (numpy.random.seed, numpy.random.choice ...).
RandomState& global_random_state();

}  // namespace corvane::np
