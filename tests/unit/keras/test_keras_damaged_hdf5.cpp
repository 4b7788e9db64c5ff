// A sound .h5 model with one address or size of its HDF5 structure damaged: the reader names the
// damage before the HDF5 library follows it (the library read through a null pointer for an
// undefined B-tree address, and took damaged lookups for missing groups).
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "formats/keras/keras_file.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_keras_damaged_hdf5 {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::testing_support;

const fs::path kModel = fs::path(CORVANE_SHARED_MODELS) / "keras" / "tinymaix" / "mnist_fc.h5";

std::uint64_t get64(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

TEST(KerasDamagedHdf5, DamagedAddressesAndSizesAreNamedBeforeTheLibraryFollowsThem) {
    if (!fs::exists(kModel)) GTEST_SKIP() << "shared models absent";
    const std::vector<std::uint8_t> whole = read_bytes(kModel);
    ASSERT_EQ(whole.size(), 115264u);
    // Where this file keeps what the cases damage: the symbol table message of '/model_weights'
    // names its B-tree (at byte 1200) from byte 1872; the root group's name heap (at byte 680)
    // states its data size (88) at byte 688.
    ASSERT_EQ(get64(whole, 1872), 1200u);
    ASSERT_EQ(std::string(whole.begin() + 1200, whole.begin() + 1204), "TREE");
    ASSERT_EQ(std::string(whole.begin() + 680, whole.begin() + 684), "HEAP");
    ASSERT_EQ(get64(whole, 688), 88u);
    ASSERT_NO_THROW(read_keras_bytes(whole, kModel.string()));

    struct Case {
        const char* what;
        std::size_t at;
        std::uint64_t value;
        std::string error;
    };
    const std::vector<Case> cases = {
        // The library read through a null pointer here (a crash).
        {"undefined B-tree address", 1872, ~std::uint64_t{0},
         "the B-tree of object '/model_weights' has no address"},
        // Told as "the file has no group 'model_weights'".
        {"B-tree past the end", 1872, std::uint64_t{1} << 62,
         "the B-tree node of object '/model_weights' is at address 4611686018427387904, past the end of the file "
         "(115264 bytes)"},
        // Told as "the file holds no 'model_config' (weights only)", and a request for that many
        // bytes of memory.
        {"name heap larger than the file", 688, std::uint64_t{1} << 62,
         "the name heap data of object '/' (4611686018427387904 bytes at 712) lies outside the file (115264 bytes)"},
        {"name heap past the end by one byte", 688, 115264 - 712 + 1,
         "the name heap data of object '/' (114553 bytes at 712) lies outside the file (115264 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> bytes = whole;
        std::memcpy(bytes.data() + c.at, &c.value, 8);
        EXPECT_EQ(message_of<ValueError>([&] { read_keras_bytes(bytes, kModel.string()); }),
                  invalid_keras_file_message(kModel.string()) + ": the HDF5 structure is damaged: " + c.error);
    }
    // The largest heap the file can hold is read.
    std::vector<std::uint8_t> bytes = whole;
    const std::uint64_t fits = 115264 - 712;
    std::memcpy(bytes.data() + 688, &fits, 8);
    EXPECT_EQ(message_of<ValueError>([&] { read_keras_bytes(bytes, kModel.string()); }).find("structure is damaged"),
              std::string::npos);
}

}  // namespace unity_test_keras_damaged_hdf5
