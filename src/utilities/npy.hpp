// numpy's .npy and .npz files. Reading takes format versions 1.0, 2.0 and 3.0, either byte
// order and Fortran order (turned into C order); writing gives version 1.0 (2.0 only when the
// header would not fit), little-endian, C order. An .npz is a zip of .npy members, stored or
// deflated, whose order is kept. int4 arrays are written as int8 (numpy has no int4).
// Failures name the file: FileNotFoundError, OSError, or ValueError with the reason.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utilities/nd_array.hpp"

namespace corvane {

// One .npy image in memory. `source` names the data in error messages.
NdArray npy_from_bytes(const void* data, std::size_t size, std::string_view source = "<bytes>");
std::string npy_to_bytes(const NdArray& array);

NdArray load_npy(const std::filesystem::path& path);
// Written to a temporary file first, so a failure leaves no half-written file behind.
void save_npy(const std::filesystem::path& path, const NdArray& array);

// Members of an .npz in their stored order, named without the ".npy" suffix.
using NpzMembers = std::vector<std::pair<std::string, NdArray>>;

NpzMembers load_npz(const std::filesystem::path& path);
// One member by name (with or without ".npy"); KeyError naming the file when absent.
NdArray load_npz_member(const std::filesystem::path& path, std::string_view name);
// Member names may be given with or without ".npy"; duplicates are refused (ValueError).
// `compressed` deflates the members (numpy.savez_compressed), else they are stored.
void save_npz(const std::filesystem::path& path, const NpzMembers& members, bool compressed = false);

}  // namespace corvane
