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

// numpy's dtype.str of a type as .npy headers write it: "<f4", "|u1", "|b1" (int4 as "|i1").
std::string npy_descr(DType dtype);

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

// numpy.savetxt: a 1-D array as one column, a 2-D array row by row; `fmt` is one Python
// %-format used for every column, or one per column joined by `delimiter` (ValueError when the
// count of conversions matches neither). Header and footer lines get the `comments` prefix.
void savetxt(const std::filesystem::path& path, const NdArray& array, std::string_view fmt = "%.18e",
             std::string_view delimiter = " ", std::string_view newline = "\n", std::string_view header = "",
             std::string_view footer = "", std::string_view comments = "# ");

}  // namespace corvane
