// A sound .h5 model with one address or size of its HDF5 structure damaged: the reader names the
// damage before the HDF5 library follows it (the library read through a null pointer for an
// undefined B-tree address, and took damaged lookups for missing groups).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "formats/keras/hdf5_reader.hpp"
#include "formats/keras/keras_file.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/python_script.hpp"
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
    // Its texts are kept in a global heap collection of 4096 bytes at byte 2048 (the size at
    // 2056); object 3, the model config of 948 bytes, states its size at byte 2128; the root's
    // attribute names it from byte 1040 (its length, the collection's address, the index).
    ASSERT_EQ(std::string(whole.begin() + 2048, whole.begin() + 2052), "GCOL");
    ASSERT_EQ(get64(whole, 2056), 4096u);
    ASSERT_EQ(get64(whole, 2128), 948u);
    ASSERT_EQ(get64(whole, 1044), 2048u);
    ASSERT_EQ(whole[1040] | whole[1041] << 8, 948);
    ASSERT_EQ(whole[1052], 3);
    ASSERT_NO_THROW(read_keras_bytes(whole, kModel.string()));

    struct Case {
        const char* what;
        std::size_t at;
        std::uint64_t value;
        std::string error;
        std::size_t width = 8;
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
        // A request for 16 EiB of memory (a sanitizer's abort).
        {"global heap larger than the file", 2056, ~std::uint64_t{0},
         "the global heap collection of object '/' (18446744073709551615 bytes at 2048) lies outside the file "
         "(115264 bytes)"},
        // The next three were read as success: the config taken from the bytes after its object,
        // or from no object.
        {"global heap object past its collection", 2128, 5000,
         "object 3 of the global heap collection of object '/' at byte 2048 states 5000 bytes, past the "
         "collection's 4096 bytes"},
        {"text longer than its heap object", 1040, 4000,
         "object '/': an attribute value of 4000 elements of 1 bytes in a global heap object of 948 bytes", 4},
        {"text naming no heap object", 1052, 9,
         "object '/': an attribute value names object 9 of a global heap collection that holds no such object", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> bytes = whole;
        std::memcpy(bytes.data() + c.at, &c.value, c.width);
        EXPECT_EQ(message_of<ValueError>([&] { read_keras_bytes(bytes, kModel.string()); }),
                  invalid_keras_file_message(kModel.string()) + ": the HDF5 structure is damaged: " + c.error);
    }
    // The largest heap the file can hold lies inside it; it is refused as lying on the weights.
    std::vector<std::uint8_t> bytes = whole;
    const std::uint64_t fits = 115264 - 712;
    std::memcpy(bytes.data() + 688, &fits, 8);
    const std::string said = message_of<ValueError>([&] { read_keras_bytes(bytes, kModel.string()); });
    EXPECT_EQ(said.find("outside the file"), std::string::npos) << said;
    const std::string tail = "lies on the name heap data of object '/' (114552 bytes at 712)";
    EXPECT_EQ(said.substr(said.size() - std::min(said.size(), tail.size())), tail) << said;
}

// Every float array below `group`, by path.
void arrays(const Hdf5Image& file, const std::string& group, std::map<std::string, std::vector<float>>& out) {
    for (const std::string& name : file.members(group)) {
        const std::string path = (group == "/" ? "" : group) + "/" + name;
        if (file.has_group(path)) {
            arrays(file, path, out);
        } else if (file.has_dataset(path)) {
            const NdArray a = file.float_dataset(path, std::size_t{1} << 30);
            const auto* v = reinterpret_cast<const float*>(a.bytes());
            out[path].assign(v, v + a.size());
        }
    }
}

// The model rewritten by h5py in the newest format (links and attributes in fractal heaps
// indexed by version-2 B-trees, chunks indexed by fixed and extensible arrays and version-2
// B-trees) and in the earliest with chunked weights reads as the original does, array for array;
// a crafted copy (its checksums made right again) with one structure damaged is refused naming
// that structure, before the library follows it.
TEST(KerasDamagedHdf5, NewestFormatStructuresAreWalkedAndTheirDamageNamed) {
    if (!fs::exists(kModel.parent_path() / "mnist_resnet.h5")) GTEST_SKIP() << "shared models absent";
    const auto probe = python_script("hdf5_v2_probe", "import h5py, numpy\nprint('ok')\n");
    if (!probe || !probe->exited_with(0)) GTEST_SKIP() << "no python3 with h5py";
    const fs::path dir = fs::temp_directory_path() / ("corvane_hdf5_v2_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto made = python_script(
        "hdf5_v2_cases", "import runpy, sys\nsys.argv = ['make_hdf5_v2_cases.py', '" +
                             (kModel.parent_path() / "mnist_resnet.h5").string() + "', '" + dir.string() +
                             "']\nrunpy.run_path('" +
                             (fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras/make_hdf5_v2_cases.py").string() +
                             "', run_name='__main__')\n");
    ASSERT_TRUE(made && made->exited_with(0)) << (made ? made->out : "");
    std::map<std::string, std::string> files;
    for (const std::string& line : made->lines()) files[line.substr(0, line.find('\t'))] = line.substr(line.find('\t') + 1);

    std::map<std::string, std::vector<float>> want;
    arrays(Hdf5Image(read_bytes(kModel.parent_path() / "mnist_resnet.h5")), "/model_weights", want);
    ASSERT_GT(want.size(), 20u);
    for (const char* sound : {"latest", "earliest"}) {
        SCOPED_TRACE(sound);
        const std::vector<std::uint8_t> bytes = read_bytes(files.at(sound));
        EXPECT_NO_THROW(read_keras_bytes(bytes, files.at(sound)));
        std::map<std::string, std::vector<float>> got;
        arrays(Hdf5Image(bytes), "/model_weights", got);
        EXPECT_EQ(got, want);
    }

    // The text before the damaged structure's byte position and after it.
    struct Case {
        const char* file;
        std::string head, tail;
    };
    const std::vector<Case> cases = {
        {"btree_depth", "the link name index of object '/extra' at byte ", " is 40 levels deep, more than 32"},
        {"btree_record_size", "the link name index of object '/extra' at byte ", " states records of 12 bytes, not 11"},
        {"btree_total", "the link name index of object '/extra' at byte ", " states 121 records, its nodes hold 120"},
        {"btree_loop", "a node of the link name index of object '/extra' at byte ", " is reached twice"},
        {"heap_width", "the link heap of object '/model_weights' at byte ",
         " states the table width 3, blocks of 512 to 65536 bytes and offsets of 32 bits"},
        {"heap_offset_bits", "the link heap of object '/model_weights' at byte ",
         " states the table width 4, blocks of 512 to 65536 bytes and offsets of 70 bits"},
        {"heap_block_owner", "the block of the attribute heap of object '/extra' at byte ", ", not "},
        {"heap_id_offset", "a link of object '/model_weights': an object of ", " at offset 2147483632 passes its heap block"},
        {"header_checksum", "the object header of object '/", " fails its checksum"},
        // Below a group kept in a heap: before, told as "array ... is missing".
        {"fixed_array_client", "the fixed array of object '/model_weights/bn0/bn0/beta:0' at byte ",
         " has version 0, client 7 and page bits 10"},
        {"fixed_array_entries", "the fixed array of object '/model_weights/bn0/bn0/beta:0' at byte ",
         " states 72057594037927936 entries, more than the file holds"},
        {"chunk_size", "a chunk of the chunk index of object '/model_weights/bn0/bn0/beta:0' (4294967280 bytes at ",
         ") lies outside the file"},
        {"chunk_loop", "a node of the chunk index of object '/model_weights/bn0/bn0/beta:0' at byte ", " is reached twice"},
        // A chunk key placed outside the shape or on another's place: read as weights before.
        {"chunk_key_past_shape", "a chunk of the chunk index of object '/model_weights/bn0/bn0/beta:0' lies at (12), "
                                 "outside its shape (12)", ""},
        {"chunk_key_twice", "two chunks of the chunk index of object '/model_weights/bn0/bn0/beta:0' lie at (6)", ""},
        {"chunk_key_element", "a chunk of the chunk index of object '/model_weights/bn0/bn0/beta:0' at byte ",
         " has a key not ending in 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = files.at(c.file);
        const std::string said = message_of<ValueError>([&] { read_keras_bytes(read_bytes(path), path); });
        const std::string head = invalid_keras_file_message(path) + ": the HDF5 structure is damaged: " + c.head;
        EXPECT_EQ(said.substr(0, head.size()), head) << said;
        EXPECT_NE(said.find(c.tail, head.size()), std::string::npos) << said;
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

// A family of the crafted-case writer run over mnist_fc.h5: its sound copy and damaged copies by
// name, h5py's values of every array by path; the folder is removed when the test passed.
struct Crafted {
    fs::path dir;
    std::map<std::string, std::string> files;
    std::map<std::string, std::vector<float>> want;
    ~Crafted() {
        if (!dir.empty() && !::testing::Test::HasFailure()) fs::remove_all(dir);
    }
};

// False (the test skipped) without the shared model or h5py.
bool make_crafted(const std::string& family, Crafted& out) {
    if (!fs::exists(kModel)) return false;
    const auto probe = python_script("hdf5_crafted_probe", "import h5py, numpy\nprint('ok')\n");
    if (!probe || !probe->exited_with(0)) return false;
    out.dir = fs::temp_directory_path() / ("corvane_hdf5_" + family + "_" + std::to_string(::getpid()));
    fs::remove_all(out.dir);
    fs::create_directories(out.dir);
    const std::string writer = (fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras/make_hdf5_crafted_cases.py").string();
    const auto made = python_script("hdf5_crafted_" + family,
                                    "import runpy, sys\nsys.argv = ['make_hdf5_crafted_cases.py', '" + family + "', '" +
                                        kModel.string() + "', '" + out.dir.string() + "']\nrunpy.run_path('" + writer +
                                        "', run_name='__main__')\n");
    EXPECT_TRUE(made && made->exited_with(0)) << (made ? made->out : "");
    if (!made) return true;
    for (const std::string& line : made->lines()) {
        const std::string key = line.substr(0, line.find('\t')), rest = line.substr(line.find('\t') + 1);
        if (key != "array") {
            out.files[key] = rest;
            continue;
        }
        const std::vector<std::uint8_t> raw = read_bytes(rest.substr(rest.find('\t') + 1));
        std::vector<float>& values = out.want[rest.substr(0, rest.find('\t'))];
        values.resize(raw.size() / 4);
        std::memcpy(values.data(), raw.data(), values.size() * 4);
    }
    return true;
}

// The sound copy reads h5py's values of every array below /model_weights and /extra.
void expect_sound(const Crafted& c, const std::string& name, std::size_t arrays_count) {
    ASSERT_EQ(c.want.size(), arrays_count);
    const std::vector<std::uint8_t> sound = read_bytes(c.files.at(name));
    EXPECT_NO_THROW(read_keras_bytes(sound, c.files.at(name)));
    const Hdf5Image image(sound);
    std::map<std::string, std::vector<float>> got;
    arrays(image, "/model_weights", got);
    arrays(image, "/extra", got);
    EXPECT_EQ(got, c.want);
}

// Each damaged copy is refused naming the file and the damaged structure: the text before the
// structure's byte position (`head`) and some text after it (`tail`, may be empty).
struct Refusal {
    const char* file;
    std::string head, tail;
};

void expect_refused(const Crafted& c, const std::vector<Refusal>& cases) {
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.file);
        const std::string path = c.files.at(r.file);
        const std::string said = message_of<ValueError>([&] { read_keras_bytes(read_bytes(path), path); });
        const std::string head = invalid_keras_file_message(path) + ": the HDF5 structure is damaged: " + r.head;
        EXPECT_EQ(said.substr(0, head.size()), head) << said;
        EXPECT_NE(said.find(r.tail, head.size()), std::string::npos) << said;
    }
}

// What the other copies lack: a model_config past 64 KiB (a huge object of the root's attribute
// heap), attributes kept densely, extensible arrays with super blocks and paged data blocks. The
// sound copy reads h5py's values; a crafted copy with a huge object's record, an attribute's heap
// ID or an extensible array's block damaged is refused naming it (the library had asked for a
// terabyte, read past an object of 10 bytes it took as the whole attribute -- a heap overflow --,
// and told a damaged array block as "cannot be read").
TEST(KerasDamagedHdf5, HugeObjectsAndAttributesKeptInHeapsAreWalked) {
    Crafted c;
    if (!make_crafted("heap", c)) GTEST_SKIP() << "shared models or h5py absent";
    expect_sound(c, "heap", 3);
    const std::vector<std::uint8_t> config = read_bytes(c.files.at("config"));
    ASSERT_GT(config.size(), 200000u);
    EXPECT_EQ(Hdf5Image(read_bytes(c.files.at("heap"))).string_attribute("/", "model_config"),
              std::string(config.begin(), config.end()));

    const std::string kernel = "the extensible array of object '/model_weights/fc3/fc3/kernel:0'";
    expect_refused(c, {
        {"huge_length", "a huge object of the attribute heap of object '/' (1099511627776 bytes at ", ""},
        {"huge_short", "object '/': its attribute message at byte ", "is too short (10 bytes)"},
        {"huge_past_end", "a huge object of the attribute heap of object '/' is at address 1099511627776, past the end", ""},
        {"huge_id", "an attribute of object '/': a huge object its heap's index does not hold", ""},
        {"ea_chunk", "a chunk of " + kernel + " is at address 1099511627776, past the end of the file", ""},
        {"ea_block_owner", "a data block of " + kernel + " at byte ", "does not belong to it (version 0, client 0, header at "},
        {"ea_super_loop", "a data block of " + kernel + " at byte ", "lacks its signature EADB"},
        {"attribute_id_offset", "an attribute of object '/model_weights': an object past the blocks of its heap", ""},
    });
}

// Each chunk index form the library writes for a weight (a B-tree of filtered records, fixed
// arrays in and out of pages, an extensible array with paged data blocks) and heaps of
// checksummed blocks, one under an indirect block. The sound copy reads h5py's values (its
// gzip-compressed kernel was refused, its records taken for the wrong type). A chunk moved onto
// other bytes of the file was read as weights; pages, fixed-array blocks and heap blocks went
// unchecked (a damaged page of an array the model does not read passed); a block's stated offset
// was not compared; a chunk record placed outside the shape, or on another record's place, and a
// fixed array one entry short were read as weights (the place left reads as zeros, the missing
// entry as whatever bytes follow the block).
TEST(KerasDamagedHdf5, ChunkIndexesAndChunksLyingOnOtherBytesAreChecked) {
    Crafted c;
    if (!make_crafted("index", c)) GTEST_SKIP() << "shared models or h5py absent";
    expect_sound(c, "index", 5);

    const std::string bias = "object '/model_weights/fc3/fc3/bias:0'";
    const std::string kernel = "the chunk index of object '/model_weights/fc3/fc3/kernel:0'";
    const std::string rows = "the extensible array of object '/extra/rows'";
    expect_refused(c, {
        {"fa_chunk_on_header", "a chunk of " + bias + " (4 bytes at ", ") lies on the chunk index of " + bias + " (28 bytes at "},
        {"fa_chunk_on_chunk", "a chunk of " + bias + " (4 bytes at ", ") lies on a chunk of " + bias + " (4 bytes at "},
        {"fa_block_checksum", "the data block of the fixed array of " + bias + " at byte ", " fails its checksum"},
        {"fa_entries_short", "the fixed array of " + bias + " at byte ", " states 9 entries, not the 10 chunks of its shape (10)"},
        {"fa_page_checksum", "page 1 of the data block of the fixed array of object '/extra/paged' at byte ",
         " fails its checksum"},
        {"fa_page_chunk_on_chunk", "a chunk of object '/extra/paged' (4 bytes at ",
         ") lies on a chunk of object '/extra/paged' (4 bytes at "},
        {"tree_chunk_on_chunk", "a chunk of " + kernel + " (571 bytes at ", ") lies on a chunk of " + kernel},
        {"tree_chunk_past_end", "a chunk of " + kernel + " is at address 1099511627776, past the end of the file", ""},
        {"tree_offset_past_shape", "a chunk of " + kernel + " lies at chunk (28, 0), outside the (28, 2) chunks of its "
                                   "shape (784, 10)", ""},
        {"tree_offset_twice", "two chunks of " + kernel + " lie at chunk (0, 1)", ""},
        {"tree_chunk_on_header", "a chunk of the chunk index of object '/extra/tree' (24 bytes at ",
         ") lies on the chunk index of object '/extra/tree' (38 bytes at "},
        {"ea_chunk_on_block", "a chunk of " + rows + " (4 bytes at ", ") lies on a data block of " + rows + " (150 bytes at "},
        {"ea_page_checksum", "page 1 of a data block of " + rows + " at byte ", " fails its checksum"},
        {"ea_page_chunk_on_chunk", "a chunk of " + rows + " (4 bytes at ", ") lies on a chunk of " + rows},
        {"ea_super_offset", "a super block of " + rows + " at byte ", " states the offset 256, not 240"},
        // Not read by the library (past the shape), but no writer leaves it.
        {"ea_entry_past_shape", rows + " holds a chunk for entry 140000, past the 140000 chunks of its shape (140000)", ""},
        {"heap_block_checksum", "the block of the attribute heap of object '/extra' at byte ", " fails its checksum"},
        {"heap_block_offset", "the block of the attribute heap of object '/extra' at byte ",
         " states the heap offset 0, not 1024 (its place in the heap)"},
    });
}

// Filtered structures: the blocks of heaps whose direct blocks are deflated (and checked by the
// fletcher32 filter), and filtered chunks (shuffle, deflate, fletcher32; deflate alone). The
// sound copy reads h5py's values (its deflated heap blocks were refused as lacking their
// signature), and the members such a heap links are walked. A damaged heap block was not
// checked; a chunk moved onto appended bytes no
// structure owns was refused by the library's filters without the chunk's name; a chunk past
// the file's allocated space, a chunk inflating to another size and a filtered chunk index of
// data whose filter pipeline is gone (both read as weights: the first bytes, the deflated ones), a
// version-1 B-tree key stating another size than its unfiltered chunk's (the library reads the
// chunk's size there) and an extensible array whose index block holds a paged data block (the
// library read its entries from a buffer it never allocated: a crash) went unchecked.
TEST(KerasDamagedHdf5, FilteredHeapBlocksAndChunksAreUnfilteredAndChecked) {
    Crafted c;
    if (!make_crafted("filters", c)) GTEST_SKIP() << "shared models or h5py absent";
    expect_sound(c, "filters", 3);
    Crafted early;
    ASSERT_TRUE(make_crafted("earliest", early));
    expect_sound(early, "earliest", 3);

    const std::string packed = "the block of the link heap of object '/extra/packed'";
    const std::string kernel = "a chunk of object '/optimizer_weights/Adam/fc3/kernel/m:0'";
    const std::string bias = "a chunk of object '/model_weights/fc3/fc3/bias:0'";
    expect_refused(c, {
        {"heap_inflate", packed + " (", " does not inflate (incorrect data check)"},
        {"heap_fletcher", "the block of the link heap of object '/extra/checked' (", " fails its Fletcher-32 checksum"},
        {"heap_checksum", packed + " at byte ", " fails its checksum"},
        {"heap_member", "the object header of object '/extra/packed/member3' at byte ", " fails its checksum"},
        {"wide_member", "the object header of object '/extra/wide/member0399' at byte ", " fails its checksum"},
        {"kernel_moved", kernel + " (74 bytes at ", " fails its Fletcher-32 checksum"},
        {"bias_moved", bias + " (12 bytes at ", " does not inflate (incorrect header check)"},
        {"bias_size", bias + " (11 bytes at ", " unfilters to 8 bytes, not the 4 it holds"},
        {"bias_past_eof", bias + " (12 bytes at address ", " passes the end of the file's allocated space ("},
        {"bias_no_filters", "the chunk index of object '/model_weights/fc3/fc3/bias:0' holds filtered chunks, but its "
                            "data has no filters", ""},
        {"ea_index_paged", "the extensible array of object '/model_weights/fc3/fc3/kernel:0': a data block of its "
                           "index block holds 32 entries, more than its pages of 16", ""},
    });
    expect_refused(early, {{"key_size", bias + " (2 bytes at ", " is not of the 4 bytes of its chunks"}});
}

// A sound file whose dataspaces and datatypes are shared messages (the file's table of shared
// header messages, which h5py cannot ask for: set through the library itself): a shared message
// holds a reference, not the shape, and was taken for a shape of another rank ("has chunks of 2
// dimensions, its shape 1").
TEST(KerasDamagedHdf5, SharedDataspaceMessagesAreNoShapes) {
    const fs::path file = fs::temp_directory_path() / ("corvane_hdf5_shared_" + std::to_string(::getpid()) + ".h5");
    const auto made = python_script("hdf5_shared", R"(import ctypes, ctypes.util, sys
try:
    import h5py, numpy as np
except ImportError:
    print("skip"); sys.exit(0)
name = ctypes.util.find_library("hdf5_serial") or ctypes.util.find_library("hdf5")
if not name:
    print("skip"); sys.exit(0)
lib = ctypes.CDLL(name); lib.H5open()
hid = ctypes.c_int64
lib.H5Pcreate.restype = hid; lib.H5Pcreate.argtypes = [hid]
fcpl = lib.H5Pcreate(hid.in_dll(lib, "H5P_CLS_FILE_CREATE_ID_g"))
lib.H5Pset_shared_mesg_nindexes.argtypes = [hid, ctypes.c_uint]
lib.H5Pset_shared_mesg_index.argtypes = [hid, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
lib.H5Fcreate.restype = hid; lib.H5Fcreate.argtypes = [ctypes.c_char_p, ctypes.c_uint, hid, hid]
# one index of shared dataspaces (flag 0x02) and datatypes (0x04), of any size
assert lib.H5Pset_shared_mesg_nindexes(fcpl, 1) >= 0 and lib.H5Pset_shared_mesg_index(fcpl, 0, 0x06, 0) >= 0
f = h5py.File(h5py.h5f.FileID(lib.H5Fcreate(b")" + file.string() + R"(", 2, fcpl, 0)))
values = np.arange(240, dtype=np.float32).reshape(40, 6) / 7
for i in range(3):
    f.create_dataset(f"tree{i}", data=values, chunks=(3, 4), maxshape=(None, None)).attrs["notes"] = ["a", "bb"]
    f.create_dataset(f"rows{i}", data=values, chunks=(3, 4), maxshape=(None, 6))
f.close()
print("ok")
)");
    ASSERT_TRUE(made && made->exited_with(0)) << (made ? made->out : "");
    if (made->out.find("skip") != std::string::npos) GTEST_SKIP() << "no h5py or no HDF5 library to set shared messages";
    std::vector<std::uint8_t> bytes = read_bytes(file);
    fs::remove(file);
    const Hdf5Image image(bytes);
    for (const char* name : {"/tree2", "/rows2"}) {
        const NdArray a = image.float_dataset(name, std::size_t{1} << 20);
        ASSERT_EQ(a.size(), 240u) << name;
        const auto* v = reinterpret_cast<const float*>(a.bytes());
        for (int k = 0; k < 240; ++k) ASSERT_EQ(v[k], static_cast<float>(k) / 7) << name << " " << k;
    }
}

}  // namespace unity_test_keras_damaged_hdf5
