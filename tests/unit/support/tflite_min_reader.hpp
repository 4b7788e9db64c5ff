// A minimal reader of TFLite flatbuffers for the run-time tests: tensors, buffers, operators and
// the few builtin options the kernels need. Reads the binary layout directly (root offset,
// vtables, vectors); no generated code.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace tflmin {

class Buf {
public:
    explicit Buf(std::vector<uint8_t> b) : b_(std::move(b)) {}
    template <typename T>
    T at(size_t off) const {
        if (off + sizeof(T) > b_.size()) throw std::runtime_error("flatbuffer read out of range");
        T v;
        std::memcpy(&v, b_.data() + off, sizeof v);
        return v;
    }
    size_t size() const { return b_.size(); }
    const uint8_t* data() const { return b_.data(); }

private:
    std::vector<uint8_t> b_;
};

// A table at an absolute position.
struct Table {
    const Buf* buf = nullptr;
    size_t pos = 0;
    bool valid() const { return buf != nullptr; }
    size_t field(int id) const {  // absolute position of the field, 0 when absent
        const size_t vt = size_t(int64_t(pos) - buf->at<int32_t>(pos));
        const uint16_t vsize = buf->at<uint16_t>(vt);
        const size_t slot = 4 + 2 * size_t(id);
        if (slot >= vsize) return 0;
        const uint16_t o = buf->at<uint16_t>(vt + slot);
        return o ? pos + o : 0;
    }
    template <typename T>
    T scalar(int id, T def) const {
        const size_t f = field(id);
        return f ? buf->at<T>(f) : def;
    }
    size_t deref(int id) const {
        const size_t f = field(id);
        return f ? f + buf->at<uint32_t>(f) : 0;
    }
    Table table(int id) const {
        const size_t p = deref(id);
        return p ? Table{buf, p} : Table{};
    }
    // Vector of scalars.
    template <typename T>
    std::vector<T> vec(int id) const {
        const size_t p = deref(id);
        std::vector<T> out;
        if (!p) return out;
        const uint32_t n = buf->at<uint32_t>(p);
        for (uint32_t i = 0; i < n; ++i) out.push_back(buf->at<T>(p + 4 + i * sizeof(T)));
        return out;
    }
    std::vector<Table> tables(int id) const {
        const size_t p = deref(id);
        std::vector<Table> out;
        if (!p) return out;
        const uint32_t n = buf->at<uint32_t>(p);
        for (uint32_t i = 0; i < n; ++i) {
            const size_t e = p + 4 + 4 * size_t(i);
            out.push_back(Table{buf, e + buf->at<uint32_t>(e)});
        }
        return out;
    }
    std::string str(int id) const {
        const size_t p = deref(id);
        if (!p) return {};
        const uint32_t n = buf->at<uint32_t>(p);
        return std::string(reinterpret_cast<const char*>(buf->data() + p + 4), n);
    }
};

enum TensorType { FLOAT32 = 0, INT32 = 2, UINT8 = 3, INT64 = 4, INT8 = 9 };

struct Tensor {
    std::vector<int32_t> shape;
    int type = 0;
    uint32_t buffer = 0;
    std::string name;
    std::vector<float> scale;
    std::vector<int64_t> zero_point;
};

struct Operator {
    int builtin = -1;
    std::vector<int32_t> inputs, outputs;
    Table options;
};

struct Model {
    std::unique_ptr<Buf> buf;
    std::vector<Tensor> tensors;
    std::vector<Operator> operators;
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<int32_t> inputs, outputs;

    static Model load(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        if (!f) throw std::runtime_error("cannot open " + path);
        Model m;
        m.buf = std::make_unique<Buf>(std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}));
        const Table root{m.buf.get(), m.buf->at<uint32_t>(0)};
        std::vector<int> codes;
        for (const Table& oc : root.tables(1)) {
            const int dep = oc.scalar<int8_t>(0, 0);
            const int code = oc.scalar<int32_t>(3, 0);
            codes.push_back(std::max(dep, code));
        }
        for (const Table& b : root.tables(4)) m.buffers.push_back(b.vec<uint8_t>(0));
        const auto subgraphs = root.tables(2);
        if (subgraphs.empty()) throw std::runtime_error("no subgraph in " + path);
        const Table& sg = subgraphs[0];
        m.inputs = sg.vec<int32_t>(1);
        m.outputs = sg.vec<int32_t>(2);
        for (const Table& t : sg.tables(0)) {
            Tensor x;
            x.shape = t.vec<int32_t>(0);
            x.type = t.scalar<int8_t>(1, 0);
            x.buffer = t.scalar<uint32_t>(2, 0);
            x.name = t.str(3);
            const Table q = t.table(4);
            if (q.valid()) {
                x.scale = q.vec<float>(2);
                x.zero_point = q.vec<int64_t>(3);
            }
            m.tensors.push_back(x);
        }
        for (const Table& o : sg.tables(3)) {
            Operator op;
            const uint32_t idx = o.scalar<uint32_t>(0, 0);
            op.builtin = idx < codes.size() ? codes[idx] : -1;
            op.inputs = o.vec<int32_t>(1);
            op.outputs = o.vec<int32_t>(2);
            op.options = o.table(4);
            m.operators.push_back(op);
        }
        return m;
    }
    const std::vector<uint8_t>& data(int tensor) const { return buffers.at(tensors.at(tensor).buffer); }
};

enum Builtin {
    ADD = 0,
    AVERAGE_POOL_2D = 1,
    CONCATENATION = 2,
    CONV_2D = 3,
    DEPTHWISE_CONV_2D = 4,
    DEQUANTIZE = 6,
    FULLY_CONNECTED = 9,
    MAX_POOL_2D = 17,
    MUL = 18,
    RESHAPE = 22,
    SOFTMAX = 25,
    PAD = 34,
    MEAN = 40,
    QUANTIZE = 114
};

}  // namespace tflmin
