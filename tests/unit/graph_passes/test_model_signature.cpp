// The model description's signature, which the report built from the imported graph carries:
// the MD5 of the model file, checked against published vectors and python's hashlib.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "utilities/general_utilities.hpp"
#include "utilities/md5.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ModelSignature, Md5OfKnownTexts) {
    // RFC 1321's test suite, plus lengths around the 56-byte padding boundary.
    EXPECT_EQ(corvane::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(corvane::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(corvane::md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(corvane::md5_hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
    EXPECT_EQ(corvane::md5_hex(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
    EXPECT_EQ(corvane::md5_hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
    EXPECT_EQ(corvane::md5_hex(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
}

// Given in pieces of any size (a file read block by block), the digest is the whole text's.
TEST(ModelSignature, Md5InPiecesIsTheDigestOfTheWhole) {
    EXPECT_EQ([] {
        corvane::Md5 md5;
        for (int i = 0; i < 1000; ++i) md5.add(std::string(1000, 'a'));
        return md5.hex();
    }(), "7707d6ae4e027c70eea2a935c2296f21");  // a million 'a's, the published vector
    std::string text;
    for (int i = 0; i < 300; ++i) text += static_cast<char>((i * 37 + 11) % 256);
    for (std::size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u})
        for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 200u}) {
            corvane::Md5 md5;
            for (std::size_t at = 0; at < length; at += piece)
                md5.add(std::string_view(text).substr(at, std::min(piece, length - at)));
            EXPECT_EQ(md5.hex(), corvane::md5_hex(std::string_view(text).substr(0, length)))
                << length << " bytes in pieces of " << piece;
        }
}

TEST(ModelSignature, TheDescriptionOfAReadableModelCarriesItsFileDigest) {
    const fs::path model = fs::path(CORVANE_SHARED_MODELS) / "tflite/glow-ops/conv2d_relu.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "shared models absent";
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    FILE* p = ::popen(("/usr/bin/python3 -c \"import hashlib,sys; print(hashlib.md5(open(sys.argv[1],'rb').read())"
                       ".hexdigest())\" '" + model.string() + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    ::pclose(p);
    std::string expected(buf);
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
    const auto desc = corvane::gu::get_model_desc({model.string(), ""});
    ASSERT_TRUE(desc.contains("signature")) << desc.dump();
    EXPECT_EQ(desc.at("signature").get<std::string>(), expected);
    EXPECT_FALSE(corvane::gu::get_model_desc({"/no/such/model.tflite"}).contains("signature"));
}

}  // namespace
