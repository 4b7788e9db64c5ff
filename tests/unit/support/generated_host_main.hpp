// A host program over a generated network named "network": it reads each input from the file
// named on its command line, runs once and prints each output's bytes in hex, one line each. With
// "--runs" first, it runs once per file named after it (a network of one input), keeping the
// network's state from run to run; an argument "init" initialises the network again.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::testing_support {

inline const char* const kGeneratedHostMain = R"(#include <stdio.h>
#include <string.h>
#include "network.h"
static unsigned char pool0[AI_NETWORK_ACTIVATIONS_SIZE + 16] __attribute__((aligned(16)));
static int read_input(const ai_buffer* in, const char* path) {
    FILE* f = fopen(path, "rb");
    size_t got;
    if (!f) return 5;
    got = fread(in->data, 1, in->byte_size, f);
    fclose(f);
    return got == in->byte_size ? 0 : 6;
}
static int run_and_print(ai_handle net) {
    ai_u16 n_out = 0, i;
    ai_buffer* out;
    if (network_run(net, NULL, NULL) != 1) return 7;
    out = network_outputs(net, &n_out);
    for (i = 0; i < n_out; ++i) {
        const unsigned char* p = (const unsigned char*)out[i].data;
        ai_size k;
        for (k = 0; k < out[i].byte_size; ++k) printf("%02x", p[k]);
        printf("\n");
    }
    return 0;
}
int main(int argc, char** argv) {
    ai_handle net = NULL, pools[1];
    ai_size sizes[1];
    ai_u16 n_in = 0, i;
    ai_buffer* in;
    int a, rc;
    pools[0] = pool0;
    sizes[0] = AI_NETWORK_ACTIVATIONS_0_SIZE;
    if (network_create(&net).type != AI_ERROR_NONE) return 2;
    if (!network_init(net, pools, sizes, AI_NETWORK_ACTIVATIONS_COUNT, NULL, 0)) return 3;
    if (argc > 1 && strcmp(argv[1], "--runs") == 0) {
        /* One run per file, the network keeping its state between runs; "init" starts it again. */
        for (a = 2; a < argc; ++a) {
            if (strcmp(argv[a], "init") == 0) {
                if (!network_init(net, pools, sizes, AI_NETWORK_ACTIVATIONS_COUNT, NULL, 0)) return 3;
                continue;
            }
            in = network_inputs(net, &n_in);
            if (n_in != 1) return 4;
            if ((rc = read_input(&in[0], argv[a])) != 0) return rc;
            if ((rc = run_and_print(net)) != 0) return rc;
        }
        return 0;
    }
    in = network_inputs(net, &n_in);
    if (argc != n_in + 1) return 4;
    for (i = 0; i < n_in; ++i)
        if ((rc = read_input(&in[i], argv[i + 1])) != 0) return rc;
    return run_and_print(net);
}
)";

// The bytes of one output line of the host program.
inline std::vector<std::uint8_t> from_hex(const std::string& line) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) out.push_back(std::uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
    return out;
}

// An output of the host program against its reference bytes: float32 element by element within
// 1e-6 + 1e-5 relative, any other type byte for byte.
inline void expect_reference_output(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                                    const std::string& dtype) {
    // A shorter or longer output is wrong however its first bytes compare (and a shorter one must
    // not be read past its end).
    ASSERT_EQ(got.size(), want.size()) << "output bytes";
    if (dtype == "float32") {
        for (std::size_t k = 0; k + 3 < want.size(); k += 4) {
            float a, b;
            std::memcpy(&a, got.data() + k, 4);
            std::memcpy(&b, want.data() + k, 4);
            EXPECT_LE(std::fabs(a - b), 1e-6f + 1e-5f * std::fabs(b)) << "element " << k / 4;
        }
    } else {
        EXPECT_EQ(got, want);
    }
}

}  // namespace corvane::testing_support
