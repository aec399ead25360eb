// The Reed-Solomon erasure code: the coding matrix, repair of every erasure pattern it can
// repair, refusal (with untouched buffers) of those it cannot, and agreement with an independent
// encoder (jerasure's Cauchy code over the same field).
#include "fec.h"

#include <gtest/gtest.h>

#include <cauchy.h>
#include <jerasure.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Coder = std::unique_ptr<ReedSolomonCoder, decltype(&ReedSolomonFree)>;

Coder makeCoder(int d, int p)
{
    // ReedSolomonCreate returns null for a rejected shape, and unique_ptr never calls its deleter
    // on null, so tests can hold a failed coder in a Coder and check it with ASSERT_NE or compare
    // it to nullptr.
    return Coder(ReedSolomonCreate(d, p), &ReedSolomonFree);
}

// One block of T shards: random data shards, and parity shards holding a filler that encoding must
// overwrite, not XOR into.
struct Block
{
    int d;
    int p;
    int size;
    // Indices 0..d-1 hold data and d..d+p-1 hold parity, each exactly `size` bytes; copying a
    // Block copies every byte, which is how tests take originals and references.
    std::vector<std::vector<uint8_t>> shards;

    Block(int dataShards, int parityShards, int shardSize, unsigned seed)
        : d(dataShards), p(parityShards), size(shardSize),
          shards(dataShards + parityShards, std::vector<uint8_t>(shardSize))
    {
        // Seeding with the caller's value makes each block's data repeatable; tests derive the
        // seed from the shape so different shapes get different data.
        std::mt19937 rng(seed);
        for (int k = 0; k < d + p; k++) {
            for (auto& b : shards[k]) {
                // rng() yields 32 bits and the cast keeps the low byte; jerasureEncode builds
                // parity from zeroed buffers, so any encoder that combined the filler into its
                // output would no longer match that reference.
                b = k < d ? static_cast<uint8_t>(rng()) : 0xA5;
            }
        }
    }

    // Returns pointers into the current shard buffers in shard order, as the coder's uint8_t** API
    // wants; tests call it after reassigning `shards`, never before.
    std::vector<uint8_t*> pointers()
    {
        std::vector<uint8_t*> out;
        for (auto& s : shards) {
            out.push_back(s.data());
        }
        return out;
    }

    int total() const { return d + p; }
};

// Parity from jerasure with the given P × D matrix; shards are padded to whole machine words as
// jerasure asks (the code is bytewise, so padding does not change the first `size` bytes).
void jerasureEncode(Block& block, const int* matrix)
{
    // Rounds up to a multiple of 8, e.g. 37 becomes 40 and 1 becomes 8, so jerasure works on
    // copies and never touches bytes past `size` in the block.
    const int padded = (block.size + 7) / 8 * 8;
    // Padding bytes start at zero and, for data, stay zero, so the extra bytes never affect the
    // first `size` bytes of parity.
    std::vector<std::vector<char>> data(block.d, std::vector<char>(padded, 0));
    std::vector<std::vector<char>> coding(block.p, std::vector<char>(padded, 0));
    std::vector<char*> dataPtrs, codingPtrs;
    for (int i = 0; i < block.d; i++) {
        std::copy(block.shards[i].begin(), block.shards[i].end(), data[i].begin());
        dataPtrs.push_back(data[i].data());
    }
    for (auto& c : coding) {
        codingPtrs.push_back(c.data());
    }
    // jerasure takes a non-const int*, hence the const_cast; w = 8 selects GF(2^8) and the matrix
    // is read as P rows of D coefficients.
    jerasure_matrix_encode(block.d, block.p, 8, const_cast<int*>(matrix), dataPtrs.data(),
                           codingPtrs.data(), padded);
    // Only the first `size` bytes come back, overwriting the block's parity filler; the padded
    // tail is dropped.
    for (int j = 0; j < block.p; j++) {
        std::copy(coding[j].begin(), coding[j].begin() + block.size,
                  block.shards[block.d + j].begin());
    }
}

void jerasureCauchyEncode(Block& block)
{
    // jerasure allocates the matrix with malloc, so std::free is the deleter.
    std::unique_ptr<int, decltype(&std::free)> matrix(
        cauchy_original_coding_matrix(block.d, block.p, 8), &std::free);
    // In a void helper ASSERT only returns from the helper; the failure is still recorded for the
    // calling test.
    ASSERT_NE(matrix, nullptr);
    jerasureEncode(block, matrix.get());
}

// A kernel counts as supported when selecting it returns 0; the list keeps the fixed order below,
// so when scalar is supported it comes first.
std::vector<RS_KERNEL> supportedKernels()
{
    const RS_KERNEL before = ReedSolomonCurrentKernel();
    std::vector<RS_KERNEL> out;
    for (RS_KERNEL k : {RS_KERNEL_SCALAR, RS_KERNEL_SSSE3, RS_KERNEL_AVX2, RS_KERNEL_GFNI}) {
        if (ReedSolomonSelectKernel(k) == 0) {
            out.push_back(k);
        }
    }
    // Restoring the earlier kernel keeps probing from changing which kernel the calling test runs
    // with.
    ReedSolomonSelectKernel(before);
    return out;
}

// forEachKernel runs a body once per kernel this processor has; the start-up kernel comes back
// after each test.
class Fec : public ::testing::Test
{
protected:
    void TearDown() override { ReedSolomonSelectKernel(startKernel); }

    template <typename Body>
    void forEachKernel(Body body)
    {
        for (RS_KERNEL k : supportedKernels()) {
            // Any failure inside the body is tagged with the kernel's enum value.
            SCOPED_TRACE("kernel " + std::to_string(k));
            // An ASSERT here returns from forEachKernel, skipping the remaining kernels.
            ASSERT_EQ(ReedSolomonSelectKernel(k), 0);
            body();
        }
    }

    // Captured when the fixture is built, before the test body selects any kernel.
    RS_KERNEL startKernel = ReedSolomonCurrentKernel();
};

TEST_F(Fec, FourTwoParityRowsAreTheCauchyRows)
{
    // Encoding unit data shards reads the parity columns of the coding matrix.
    Coder coder = makeCoder(4, 2);
    ASSERT_NE(coder, nullptr);
    const uint8_t expected[2][4] = {{0x8E, 0xF4, 0x47, 0xA7}, {0xF4, 0x8E, 0xA7, 0x47}};
    // With data shard i set to 1 and the rest 0, each parity byte equals the coefficient in column
    // i of its row, since multiplying by 1 leaves it unchanged.
    for (int i = 0; i < 4; i++) {
        // Each shard is one byte of this array, and the parity bytes start at zero.
        uint8_t shards[6] = {};
        shards[i] = 1;
        uint8_t* ptrs[6] = {&shards[0], &shards[1], &shards[2], &shards[3], &shards[4], &shards[5]};
        ASSERT_EQ(ReedSolomonEncode(coder.get(), ptrs, 1), 0);
        EXPECT_EQ(shards[4], expected[0][i]) << "column " << i;
        EXPECT_EQ(shards[5], expected[1][i]) << "column " << i;
    }
}

TEST_F(Fec, CreationChecksShardCountLimits)
{
    struct Case
    {
        int d, p;
        bool ok;
    };
    // The accepted and refused cases show the limits: both counts at least 1 and D + P at most
    // 255, e.g. 200+55 and 254+1 pass while 200+56, 255+1 and 256+0 fail.
    const Case cases[] = {{1, 1, true},     {254, 1, true},  {1, 254, true}, {200, 55, true},
                          {200, 56, false}, {0, 1, false},   {1, 0, false},  {-1, 4, false},
                          {4, -1, false},   {255, 1, false}, {256, 0, false}};
    for (const Case& c : cases) {
        // Stderr is captured around creation alone, so a refused shape must print exactly
        // "err=1\n" and an accepted one nothing.
        testing::internal::CaptureStderr();
        Coder coder = makeCoder(c.d, c.p);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(coder != nullptr, c.ok) << c.d << "+" << c.p;
        EXPECT_EQ(err, c.ok ? "" : "err=1\n") << c.d << "+" << c.p;
    }
}

TEST_F(Fec, BadArgumentsFailWithoutTouchingBuffers)
{
    Coder coder = makeCoder(4, 2);
    Block block(4, 2, 8, 1);
    ASSERT_EQ(ReedSolomonEncode(coder.get(), block.pointers().data(), block.size), 0);
    // Snapshot after encoding; every refused call below must leave these bytes as they are.
    const auto original = block.shards;
    std::vector<uint8_t*> ptrs = block.pointers();
    std::vector<uint8_t*> withNull = ptrs;
    withNull[1] = nullptr;
    // Shard 0 is marked so that a call slipping past the checks would try a real repair; the extra
    // seventh entry keeps reads in bounds for the counts passed.
    uint8_t marks[7] = {1, 0, 0, 0, 0, 0, 0};

    EXPECT_EQ(ReedSolomonReconstruct(nullptr, ptrs.data(), marks, 6, 8), -1);
    EXPECT_EQ(ReedSolomonReconstruct(coder.get(), nullptr, marks, 6, 8), -1);
    EXPECT_EQ(ReedSolomonReconstruct(coder.get(), ptrs.data(), nullptr, 6, 8), -1);
    EXPECT_EQ(ReedSolomonReconstruct(coder.get(), ptrs.data(), marks, 0, 8), -1);
    // Five is not a whole number of 4+2 blocks; the multi-block test passes 10 for two blocks.
    EXPECT_EQ(ReedSolomonReconstruct(coder.get(), ptrs.data(), marks, 5, 8), -1);
    EXPECT_EQ(ReedSolomonReconstruct(coder.get(), ptrs.data(), marks, -6, 8), -1);
    EXPECT_EQ(ReedSolomonReconstruct(coder.get(), ptrs.data(), marks, 6, -1), -1);
    // A single null shard pointer is enough to refuse the whole call.
    EXPECT_EQ(ReedSolomonReconstruct(coder.get(), withNull.data(), marks, 6, 8), -1);
    EXPECT_EQ(block.shards, original);

    EXPECT_EQ(ReedSolomonEncode(nullptr, ptrs.data(), 8), -1);
    EXPECT_EQ(ReedSolomonEncode(coder.get(), nullptr, 8), -1);
    EXPECT_EQ(ReedSolomonEncode(coder.get(), withNull.data(), 8), -1);
    EXPECT_EQ(ReedSolomonEncode(coder.get(), ptrs.data(), -1), -1);

    // Arbitrary coefficients: the rows must be given as P = 2 rows of D = 4, so the swapped (4, 2)
    // and the short (2, 3) are refused.
    const uint8_t rows[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ReedSolomonSetParityRows(nullptr, rows, 2, 4), -1);
    EXPECT_EQ(ReedSolomonSetParityRows(coder.get(), nullptr, 2, 4), -1);
    EXPECT_EQ(ReedSolomonSetParityRows(coder.get(), rows, 4, 2), -1);
    EXPECT_EQ(ReedSolomonSetParityRows(coder.get(), rows, 2, 3), -1);
    EXPECT_EQ(block.shards, original);
}

struct Shape
{
    int d, p, size;
};
// Sizes mix 1, multiples of 8 and odd values such as 37, 1031 and 1463, so jerasure's padding and
// partial tails are both exercised, up to the largest accepted 200+55 shape.
const Shape kJerasureShapes[] = {{1, 1, 1},     {1, 1, 1024},   {4, 2, 1},      {4, 2, 16},
                                 {4, 2, 37},    {10, 4, 16},    {10, 4, 1024},  {10, 4, 1031},
                                 {30, 10, 15},  {30, 10, 1024}, {30, 10, 1463}, {200, 55, 1},
                                 {200, 55, 33}, {200, 55, 1024}};

TEST_F(Fec, ParityEqualsJerasureCauchyParity)
{
    forEachKernel([&] {
        for (const Shape& s : kJerasureShapes) {
            SCOPED_TRACE(std::to_string(s.d) + "+" + std::to_string(s.p) + " x " +
                         std::to_string(s.size));
            Coder coder = makeCoder(s.d, s.p);
            Block ours(s.d, s.p, s.size, s.d * 1000 + s.size);
            // The copy is taken before encoding, so both blocks start from the same data and the
            // same parity filler.
            Block reference = ours;
            ASSERT_EQ(ReedSolomonEncode(coder.get(), ours.pointers().data(), s.size), 0);
            jerasureCauchyEncode(reference);
            // Whole-block comparison: data shards must also come through encoding unchanged.
            EXPECT_EQ(ours.shards, reference.shards);
        }
    });
}

TEST_F(Fec, RepairsJerasureEncodedBlocks)
{
    forEachKernel([&] {
        for (const Shape& s : kJerasureShapes) {
            Coder coder = makeCoder(s.d, s.p);
            Block block(s.d, s.p, s.size, s.p * 7 + s.size);
            // Parity here comes from jerasure, so repair is checked against an independent
            // encoder.
            jerasureCauchyEncode(block);
            const auto original = block.shards;
            // As many erasures as parity: the first data shards, the last ones, and a random mix
            // of data and parity.
            std::mt19937 rng(s.d);
            std::vector<int> order(block.total());
            for (int k = 0; k < block.total(); k++) {
                order[k] = k;
            }
            std::vector<std::vector<int>> patterns(3);
            // The min guards against P > D; for 10+4, pattern 0 erases {0,1,2,3} and pattern 1
            // erases {9,8,7,6}.
            const int e = std::min(s.p, s.d);
            for (int k = 0; k < e; k++) {
                patterns[0].push_back(k);
                patterns[1].push_back(s.d - 1 - k);
            }
            std::shuffle(order.begin(), order.end(), rng);
            // The first P entries of a permutation seeded by D, which may mix data and parity
            // shards.
            patterns[2].assign(order.begin(), order.begin() + s.p);
            for (const auto& erased : patterns) {
                SCOPED_TRACE(std::to_string(s.d) + "+" + std::to_string(s.p) + " x " +
                             std::to_string(s.size) + ", erased from " +
                             std::to_string(erased.front()));
                // Each pattern starts from the intact encoded block.
                block.shards = original;
                std::vector<uint8_t> marks(block.total(), 0);
                for (int k : erased) {
                    marks[k] = 1;
                    // The garbage fill makes any erased shard that repair skips show up as a
                    // mismatch.
                    std::fill(block.shards[k].begin(), block.shards[k].end(), 0xEE);
                }
                ASSERT_EQ(ReedSolomonReconstruct(coder.get(), block.pointers().data(), marks.data(),
                                                 block.total(), s.size),
                          0);
                // Only data is compared; parity is not part of the expected output.
                for (int k = 0; k < s.d; k++) {
                    EXPECT_EQ(block.shards[k], original[k]) << "data shard " << k;
                }
            }
        }
    });
}

TEST_F(Fec, EveryErasurePatternUpToTheParityCountIsRepaired)
{
    // Every subset of shards, for every small block shape: up to P erasures rebuild the data
    // exactly; more fail and leave every buffer as it was. Missing parity is never rebuilt, so
    // parity-only losses return 0 with nothing written.
    for (int d = 1; d <= 6; d++) {
        for (int p = 1; p <= 3; p++) {
            Coder coder = makeCoder(d, p);
            Block block(d, p, 5, d * 10 + p);
            ASSERT_EQ(ReedSolomonEncode(coder.get(), block.pointers().data(), block.size), 0);
            const auto original = block.shards;
            const int total = d + p;
            // Bit k of the mask marks shard k, covering every non-empty subset, up to 511 for 6+3;
            // e.g. for 2+1, pattern 5 (0b101) erases data shard 0 and parity shard 2.
            for (unsigned pattern = 1; pattern < (1u << total); pattern++) {
                std::vector<uint8_t> marks(total);
                block.shards = original;
                int erased = 0;
                for (int k = 0; k < total; k++) {
                    marks[k] = (pattern >> k) & 1;
                    if (marks[k]) {
                        erased++;
                        std::fill(block.shards[k].begin(), block.shards[k].end(), 0xEE);
                    }
                }
                // Taken after the garbage fill, so it is the exact input the call sees.
                const auto before = block.shards;
                const int rc = ReedSolomonReconstruct(coder.get(), block.pointers().data(),
                                                      marks.data(), total, block.size);
                SCOPED_TRACE(std::to_string(d) + "+" + std::to_string(p) + " pattern " +
                             std::to_string(pattern));
                if (erased > p) {
                    ASSERT_EQ(rc, -1);
                    // A refused pattern must leave every buffer as it was, filled erased shards
                    // included.
                    ASSERT_EQ(block.shards, before);
                    continue;
                }
                ASSERT_EQ(rc, 0);
                for (int k = 0; k < total; k++) {
                    // Parity is compared with `before`, so an erased parity shard must still hold
                    // the 0xEE fill.
                    ASSERT_EQ(block.shards[k], k < d ? original[k] : before[k]) << "shard " << k;
                }
            }
        }
    }
}

TEST_F(Fec, SeveralBlocksInOneCallAreRepairedAllOrNothing)
{
    Coder coder = makeCoder(3, 2);
    Block first(3, 2, 9, 11);
    Block second(3, 2, 9, 12);
    ASSERT_EQ(ReedSolomonEncode(coder.get(), first.pointers().data(), 9), 0);
    ASSERT_EQ(ReedSolomonEncode(coder.get(), second.pointers().data(), 9), 0);
    const auto firstOriginal = first.shards;
    const auto secondOriginal = second.shards;
    // Ten pointers, block one's shards 0-4 then block two's as 5-9; with a 3+2 coder a count of 10
    // means two blocks.
    std::vector<uint8_t*> ptrs = first.pointers();
    for (uint8_t* s : second.pointers()) {
        ptrs.push_back(s);
    }
    // Only the data is damaged here; the marks below decide what counts as erased.
    std::fill(first.shards[0].begin(), first.shards[0].end(), 0);
    // Block two's data shard 2, index 7 in the joined array.
    std::fill(second.shards[2].begin(), second.shards[2].end(), 0);

    // The second block has lost three shards: the first one must stay unrepaired too.
    const uint8_t unrepairable[10] = {1, 0, 0, 0, 0, 0, 1, 1, 0, 1};
    const auto firstBefore = first.shards;
    const auto secondBefore = second.shards;
    EXPECT_EQ(ReedSolomonReconstruct(coder.get(), ptrs.data(), unrepairable, 10, 9), -1);
    EXPECT_EQ(first.shards, firstBefore);
    EXPECT_EQ(second.shards, secondBefore);

    // Block two now loses only shards 2 and 4 (indices 7 and 9); index 9 was marked but never
    // altered, so comparing it with the original holds either way.
    const uint8_t repairable[10] = {1, 0, 0, 0, 0, 0, 0, 1, 0, 1};
    EXPECT_EQ(ReedSolomonReconstruct(coder.get(), ptrs.data(), repairable, 10, 9), 0);
    EXPECT_EQ(first.shards, firstOriginal);
    EXPECT_EQ(second.shards, secondOriginal);
}

// Audio blocks (four data, two parity) use fixed parity rows instead of the Cauchy rows.
const uint8_t kAudioRows[8] = {0x77, 0x40, 0x38, 0x0E, 0xC7, 0xA7, 0x0D, 0x6C};

TEST_F(Fec, CallerParityRowsEncodeLikeJerasure)
{
    // The audio rows, and rows whose zero and one coefficients take the loops' special cases.
    const uint8_t sparseRows[8] = {0x00, 0x01, 0x00, 0x9D, 0x01, 0x00, 0x33, 0x01};
    for (const uint8_t* rows : {kAudioRows, sparseRows}) {
        Coder coder = makeCoder(4, 2);
        // Rows are set once, before the kernel loop, so one coder serves every kernel.
        ASSERT_EQ(ReedSolomonSetParityRows(coder.get(), rows, 2, 4), 0);
        // jerasure wants int coefficients, so the bytes are widened.
        const std::vector<int> matrix(rows, rows + 8);
        forEachKernel([&] {
            for (int size : {1, 77, 1024}) {
                Block ours(4, 2, size, rows[0] + size);
                Block reference = ours;
                // The reference gets parity from the same caller rows through jerasure, not from
                // the Cauchy matrix.
                jerasureEncode(reference, matrix.data());
                ASSERT_EQ(ReedSolomonEncode(coder.get(), ours.pointers().data(), size), 0);
                EXPECT_EQ(ours.shards, reference.shards)
                    << "rows from " << int(rows[0]) << ", " << size << " bytes";
            }
        });
    }
}

TEST_F(Fec, AudioParityRowsRepairEveryTwoErasures)
{
    Coder coder = makeCoder(4, 2);
    ASSERT_EQ(ReedSolomonSetParityRows(coder.get(), kAudioRows, 2, 4), 0);
    const std::vector<int> matrix(kAudioRows, kAudioRows + 8);
    forEachKernel([&] {
        Block reference(4, 2, 77, 5);
        jerasureEncode(reference, matrix.data());
        // All 15 pairs out of six shards: data-data, data-parity and parity-parity.
        for (int a = 0; a < 6; a++) {
            for (int b = a + 1; b < 6; b++) {
                // A fresh copy of the reference for each pair.
                Block block = reference;
                uint8_t marks[6] = {};
                marks[a] = marks[b] = 1;
                std::fill(block.shards[a].begin(), block.shards[a].end(), 0xEE);
                std::fill(block.shards[b].begin(), block.shards[b].end(), 0xEE);
                ASSERT_EQ(ReedSolomonReconstruct(coder.get(), block.pointers().data(), marks, 6,
                                                 block.size),
                          0)
                    << a << "," << b;
                for (int k = 0; k < 4; k++) {
                    EXPECT_EQ(block.shards[k], reference.shards[k]) << a << "," << b;
                }
            }
        }
    });
}

TEST_F(Fec, SingularDecodeMatrixFailsWithoutTouchingBuffers)
{
    // Caller-given parity rows that cannot rebuild some losses: the inversion fails and that is a
    // failed repair, never a success over half-written buffers.
    struct Case
    {
        const char* name;
        uint8_t rows[8];
        uint8_t marks[6];
        const char* message;
    };
    // With identical rows, losing data shards 0 and 1 leaves two equal equations; in the second
    // case shards 0 and 5 are lost, leaving only the first row, whose coefficient for shard 0 is
    // 0.
    const Case cases[] = {
        {"identical rows", {1, 2, 3, 4, 1, 2, 3, 4}, {1, 1, 0, 0, 0, 0}, "XXX pivot not found!\n"},
        {"row blind to the lost shard",
         {0, 5, 6, 7, 9, 9, 9, 9},
         {1, 0, 0, 0, 0, 1},
         "XXX pivot not found!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Coder coder = makeCoder(4, 2);
        ASSERT_EQ(ReedSolomonSetParityRows(coder.get(), c.rows, 2, 4), 0);
        Block block(4, 2, 21, 3);
        // Encoding accepts such rows; the failure shows only when a repair needs the inversion.
        ASSERT_EQ(ReedSolomonEncode(coder.get(), block.pointers().data(), block.size), 0);
        for (int k = 0; k < 6; k++) {
            if (c.marks[k]) {
                std::fill(block.shards[k].begin(), block.shards[k].end(), 0xEE);
            }
        }
        const auto before = block.shards;
        testing::internal::CaptureStderr();
        const int rc =
            ReedSolomonReconstruct(coder.get(), block.pointers().data(), c.marks, 6, block.size);
        // The exact stderr text of the failed inversion is part of the expected behaviour.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(block.shards, before);
    }
}

TEST_F(Fec, VectorKernelsRepairLikeTheScalarLoop)
{
    // Video-sized blocks with up to P losses (several output batches) and sizes that leave
    // partial vectors, repaired by every kernel: each must give the scalar loop's bytes.
    const Shape shapes[] = {{40, 8, 1024}, {40, 8, 1001}, {7, 9, 47}, {3, 2, 15}, {60, 12, 1463}};
    for (const Shape& s : shapes) {
        Coder coder = makeCoder(s.d, s.p);
        Block encoded(s.d, s.p, s.size, s.size);
        // The input block is encoded once with the scalar kernel, so every kernel repairs
        // identical bytes.
        ASSERT_EQ(ReedSolomonSelectKernel(RS_KERNEL_SCALAR), 0);
        ASSERT_EQ(ReedSolomonEncode(coder.get(), encoded.pointers().data(), s.size), 0);
        for (int lost = 1; lost <= std::min(s.p, s.d); lost++) {
            std::vector<uint8_t> marks(encoded.total(), 0);
            for (int k = 0; k < lost; k++) {
                // Only data shards are marked; for these shapes the indices are distinct, e.g. D =
                // 7 gives 0, 5, 3, 1, 6, 4, 2.
                marks[(k * 5) % s.d] = 1;
            }
            std::vector<std::vector<std::vector<uint8_t>>> results;
            // The scalar kernel passed the ASSERT above, so it is first in this list and
            // results[0] is its output.
            for (RS_KERNEL k : supportedKernels()) {
                // The last kernel chosen stays selected after the loop until TearDown restores the
                // start-up kernel.
                ASSERT_EQ(ReedSolomonSelectKernel(k), 0);
                Block block = encoded;
                for (int i = 0; i < encoded.total(); i++) {
                    if (marks[i]) {
                        std::fill(block.shards[i].begin(), block.shards[i].end(), 0xEE);
                    }
                }
                ASSERT_EQ(ReedSolomonReconstruct(coder.get(), block.pointers().data(), marks.data(),
                                                 block.total(), s.size),
                          0);
                results.push_back(block.shards);
            }
            for (size_t r = 1; r < results.size(); r++) {
                EXPECT_EQ(results[r], results[0]) << s.d << "+" << s.p << " x " << s.size << ", "
                                                  << lost << " lost, kernel " << r;
            }
            // Parity was never erased, so the scalar repair must reproduce the whole encoded
            // block.
            EXPECT_EQ(results[0], encoded.shards);
        }
    }
}

} // namespace
