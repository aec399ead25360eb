// Repair of erasure-coded blocks from arbitrary input: block shape, losses, shard contents, the
// kernel, and optionally caller-given parity rows. Besides memory safety it checks the contract:
// a failed repair writes nothing, present shards are never written, a repair within the parity
// count of a coded block restores the data, and every kernel gives the scalar loop's bytes.
//
// Input: d, p, size (2 bytes), flags, marks (T bytes), [parity rows (P × D)], then shard bytes
// (repeated as needed).
#include "fec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kMaxData = 64;
constexpr int kMaxParity = 32;
constexpr int kMaxSize = 300;
constexpr uint8_t kGuard = 0x5A;

enum Flag : uint8_t
{
    kCallerRows = 0x01, // parity rows come from the input instead of the Cauchy rows
    kEncoded = 0x02,    // parity is computed from the data, so repairs must restore it
    kTwoBlocks = 0x04,  // two blocks in one call, the second a copy with its own marks
    kBadCount = 0x08,   // a shard count that is not a multiple of T must be refused
    // bits 4-5: the kernel to compare with the scalar loop
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_fec: %s\n", what);
    std::abort();
}

class Reader
{
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
    // The rest of the input, cycled; zeros when nothing is left.
    uint8_t fill()
    {
        if (pos_ >= size_) {
            return 0;
        }
        const uint8_t b = data_[pos_ + fillPos_ % (size_ - pos_)];
        fillPos_++;
        return static_cast<uint8_t>(b + fillPos_ / (size_ - pos_));
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    size_t fillPos_ = 0;
};

using Shards = std::vector<std::vector<uint8_t>>;

std::vector<uint8_t*> pointers(Shards& shards)
{
    std::vector<uint8_t*> out;
    for (auto& s : shards) {
        out.push_back(s.data());
    }
    return out;
}

int repair(const ReedSolomonCoder* coder, Shards& shards, const std::vector<uint8_t>& marks,
           int count, int size, RS_KERNEL kernel)
{
    if (ReedSolomonSelectKernel(kernel) != 0) {
        ReedSolomonSelectKernel(RS_KERNEL_SCALAR);
    }
    std::vector<uint8_t*> ptrs = pointers(shards);
    return ReedSolomonReconstruct(coder, ptrs.data(), marks.data(), count, size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    const int d = 1 + in.next() % kMaxData;
    const int p = 1 + in.next() % kMaxParity;
    const int shardSize = (in.next() | in.next() << 8) % (kMaxSize + 1);
    const uint8_t flags = in.next();
    const RS_KERNEL kernel = static_cast<RS_KERNEL>((flags >> 4) & 3);
    const int total = d + p;
    const int blocks = flags & kTwoBlocks ? 2 : 1;

    ReedSolomonCoder* coder = ReedSolomonCreate(d, p);
    if (!coder) {
        fail("creation failed within the limits");
    }
    std::vector<uint8_t> marks(total * blocks);
    for (int k = 0; k < total; k++) {
        marks[k] = in.next() & 1;
    }
    if (flags & kCallerRows) {
        std::vector<uint8_t> rows(p * d);
        for (auto& r : rows) {
            r = in.next();
        }
        if (ReedSolomonSetParityRows(coder, rows.data(), p, d) != 0) {
            fail("parity rows refused");
        }
    }

    // Each shard has one guard byte past its end, which nothing may write.
    Shards original(total * blocks, std::vector<uint8_t>(shardSize + 1, kGuard));
    for (int k = 0; k < total; k++) {
        for (int i = 0; i < shardSize; i++) {
            original[k][i] = in.fill();
        }
    }
    if (flags & kEncoded) {
        std::vector<uint8_t*> ptrs = pointers(original);
        if (ReedSolomonEncode(coder, ptrs.data(), shardSize) != 0) {
            fail("encode failed");
        }
    }
    if (blocks == 2) {
        // The second block: the same shards, the marks reversed.
        for (int k = 0; k < total; k++) {
            original[total + k] = original[k];
            marks[total + k] = marks[total - 1 - k];
        }
    }
    // Lost shards hold junk that a repair must replace (data) or leave (parity).
    Shards before = original;
    for (size_t k = 0; k < before.size(); k++) {
        if (marks[k]) {
            std::fill(before[k].begin(), before[k].end() - 1, 0xEE);
        }
    }

    if (flags & kBadCount) {
        Shards shards = before;
        if (repair(coder, shards, marks, total * blocks - 1, shardSize, kernel) != -1 ||
            shards != before) {
            fail("a shard count that is not a multiple of T was accepted");
        }
    }

    Shards scalar = before;
    Shards vector = before;
    const int rcScalar = repair(coder, scalar, marks, total * blocks, shardSize, RS_KERNEL_SCALAR);
    const int rcVector = repair(coder, vector, marks, total * blocks, shardSize, kernel);
    if (rcScalar != rcVector || scalar != vector) {
        fail("kernels disagree");
    }

    bool enough = true;
    for (int b = 0; b < blocks; b++) {
        int missing = 0;
        int parity = 0;
        for (int k = 0; k < total; k++) {
            const bool lost = marks[b * total + k] != 0;
            missing += k < d && lost;
            parity += k >= d && !lost;
        }
        enough = enough && missing <= parity;
    }
    if (!enough && rcScalar != -1) {
        fail("repaired with fewer shards than data shards");
    }
    if (enough && !(flags & kCallerRows) && rcScalar != 0) {
        fail("the Cauchy code failed a repair within the parity count");
    }
    for (size_t k = 0; k < before.size(); k++) {
        const bool rebuilt = rcScalar == 0 && marks[k] && static_cast<int>(k % total) < d;
        if (!rebuilt && scalar[k] != before[k]) {
            fail("a shard that is not a repaired data shard was written");
        }
        if (rebuilt && (flags & kEncoded) && scalar[k] != original[k]) {
            fail("a repaired data shard differs from the original");
        }
    }
    ReedSolomonFree(coder);
    return 0;
}
