// A model file past what its format can hold is refused by its size, before it is read (a
// 3 GB file took 9 GB of memory and half a minute before its refusal), and the model
// description gives it no digest.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/general_utilities.hpp"
#include "unit/support/files.hpp"

namespace unity_test_model_file_size {

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing_support::message_of;
using corvane::testing_support::TempDir;

// A file of `size` bytes that takes no disk space (a hole, read as zeros).
fs::path sparse_file(const fs::path& dir, const std::string& name, std::uintmax_t size) {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary).put('\0');
    fs::resize_file(p, size);
    return p;
}

TEST(ModelFileSize, FilesPastTheFormatsLimitAreRefusedUnread) {
    const TempDir dir;
    const std::uintmax_t size = std::uintmax_t{1} << 31;
    const fs::path tflite = sparse_file(dir.path(), "big.tflite", size);
    EXPECT_EQ(message_of<InvalidModelError>([&] { TfliteModel::load(tflite.string()); }),
              tflite.string() + " does not contain a valid tflite model: the file holds 2147483648 bytes, more than "
                                "the 2147483646 bytes a TFLite model can hold");
    const fs::path onnx = sparse_file(dir.path(), "big.onnx", size);
    EXPECT_EQ(message_of<InvalidModelError>([&] { OnnxModel::load(onnx.string()); }),
              onnx.string() + ": the file holds 2147483648 bytes, more than the 2147483647 bytes an ONNX model file "
                              "can hold (larger models keep their weights in external data files)");
    EXPECT_FALSE(gu::get_model_desc({tflite.string()}).contains("signature"));
    // A file within the limit is read (and refused for what it holds).
    const fs::path below = sparse_file(dir.path(), "below.onnx", 4096);
    EXPECT_EQ(message_of<InvalidModelError>([&] { OnnxModel::load(below.string()); }),
              below.string() + " does not contain a valid ONNX model");
}

}  // namespace unity_test_model_file_size
