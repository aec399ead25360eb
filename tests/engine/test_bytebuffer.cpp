/*
 * Exercises the byte buffer's fixed-width reads and writes, its bounds checks and its advance. One
 * table puts and gets 1-, 2-, 4- and 8-byte values at an offset in both byte orders, and checks
 * every byte, including guard bytes around the view. A second table runs operations that must fail
 * and checks that the position, the memory and the output value stay unchanged. The put and get
 * helpers dispatch on width, so one table drives all four accessors, and a last test reads a
 * mixed-width message to its exact end.
 */
#include "bytebuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The view starts kOffset bytes into its memory; everything around the value must stay untouched.
constexpr int kOffset = 3;
// Fills all the memory, so any byte written outside the expected span differs from the expected
// vector.
constexpr char kGuard = '\x5A';

struct ValueCase
{
    const char* name;
    int byteOrder;
    int width; // bytes
    uint64_t value;
    // Expected bytes in memory order, starting at the view's offset.
    std::vector<uint8_t> bytes;
};

// In Big64, both the first and the last byte have the high bit set, so a read that sign-extends a
// byte would not give back the value.
const ValueCase kValueCases[] = {
    {"Little8", BYTE_ORDER_LITTLE, 1, 0xA5, {0xA5}},
    {"Big8", BYTE_ORDER_BIG, 1, 0xA5, {0xA5}},
    {"Little16", BYTE_ORDER_LITTLE, 2, 0x0102, {0x02, 0x01}},
    {"Big16", BYTE_ORDER_BIG, 2, 0x0102, {0x01, 0x02}},
    {"Little32", BYTE_ORDER_LITTLE, 4, 0x2112A442, {0x42, 0xA4, 0x12, 0x21}},
    {"Big32", BYTE_ORDER_BIG, 4, 0x2112A442, {0x21, 0x12, 0xA4, 0x42}},
    {"Little64",
     BYTE_ORDER_LITTLE,
     8,
     0x0102030405060708ull,
     {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
    {"Big64",
     BYTE_ORDER_BIG,
     8,
     0xF102030405060788ull,
     {0xF1, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88}},
};

// Any width other than 1, 2 or 4 is handled as 8 bytes.
bool put(ByteBuffer* bb, int width, uint64_t value)
{
    switch (width) {
    case 1:
        return byteBufferPut8(bb, uint8_t(value));
    case 2:
        return byteBufferPut16(bb, uint16_t(value));
    case 4:
        return byteBufferPut32(bb, uint32_t(value));
    default:
        return byteBufferPut64(bb, value);
    }
}

// Leaves *value alone when the read fails.
bool get(ByteBuffer* bb, int width, uint64_t* value)
{
    uint8_t v8;
    uint16_t v16;
    uint32_t v32;
    switch (width) {
    case 1:
        // The comma expression assigns only after the read succeeded, which the refusal test
        // relies on.
        return byteBufferGet8(bb, &v8) && (*value = v8, true);
    case 2:
        return byteBufferGet16(bb, &v16) && (*value = v16, true);
    case 4:
        return byteBufferGet32(bb, &v32) && (*value = v32, true);
    default:
        return byteBufferGet64(bb, value);
    }
}

class ByteBufferValueTest : public testing::TestWithParam<ValueCase>
{};

TEST_P(ByteBufferValueTest, PutWritesExactlyTheBytesAndGetReadsThemBack)
{
    const ValueCase& c = GetParam();
    // The view fits the value exactly; the bytes before the offset and the 4 after it are guards.
    std::vector<char> memory(kOffset + c.width + 4, kGuard);
    ByteBuffer bb;
    byteBufferInit(&bb, memory.data(), kOffset, c.width, c.byteOrder);
    ASSERT_TRUE(put(&bb, c.width, c.value));
    // Position counts from the view's start, not from the memory's start, so it ends at the width
    // rather than at kOffset plus the width.
    EXPECT_EQ(bb.position, c.width);

    std::vector<char> expected(memory.size(), kGuard);
    std::memcpy(expected.data() + kOffset, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(memory, expected);

    // Re-initialising resets the position to 0 to read back the same bytes.
    byteBufferInit(&bb, memory.data(), kOffset, c.width, c.byteOrder);
    uint64_t value = 0;
    ASSERT_TRUE(get(&bb, c.width, &value));
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(bb.position, c.width);
}

INSTANTIATE_TEST_SUITE_P(ByteBuffer, ByteBufferValueTest, testing::ValuesIn(kValueCases),
                         [](const testing::TestParamInfo<ValueCase>& info) {
                             return std::string(info.param.name);
                         });

// Operations that must fail and leave the position and the memory as they were.
struct RefusalCase
{
    const char* name;
    int length;
    int position; // reached by advancing before the refused operation
    int byteOrder;
    enum
    {
        Get,
        Put,
        Advance
    } op;
    int width; // Get/Put: value bytes; Advance: bytes to move
};

// For example, Get32AtLengthMinus3 has 3 bytes left for a 4-byte read; AdvanceOverflowingInt would
// take 6 + 0x7FFFFFFF past INT_MAX.
const RefusalCase kRefusals[] = {
    {"Get32AtLengthMinus3", 10, 7, BYTE_ORDER_BIG, RefusalCase::Get, 4},
    {"Put32AtLengthMinus3", 10, 7, BYTE_ORDER_LITTLE, RefusalCase::Put, 4},
    {"Get64OneShort", 7, 0, BYTE_ORDER_LITTLE, RefusalCase::Get, 8},
    {"Put16AtEnd", 4, 4, BYTE_ORDER_BIG, RefusalCase::Put, 2},
    {"Get8OfEmpty", 0, 0, BYTE_ORDER_BIG, RefusalCase::Get, 1},
    {"AdvancePastEnd", 10, 6, BYTE_ORDER_BIG, RefusalCase::Advance, 5},
    {"AdvanceBackwards", 10, 6, BYTE_ORDER_BIG, RefusalCase::Advance, -1},
    {"AdvanceOverflowingInt", 10, 6, BYTE_ORDER_BIG, RefusalCase::Advance, 0x7FFFFFFF},
    {"UnknownByteOrder", 10, 0, 3, RefusalCase::Get, 2},
    {"NegativeLength", -4, 0, BYTE_ORDER_BIG, RefusalCase::Put, 1},
};

class ByteBufferRefusalTest : public testing::TestWithParam<RefusalCase>
{};

TEST_P(ByteBufferRefusalTest, FailsWithoutChangingAnything)
{
    const RefusalCase& c = GetParam();
    std::vector<char> memory(32, kGuard);
    ByteBuffer bb;
    byteBufferInit(&bb, memory.data(), kOffset, c.length, c.byteOrder);
    // Set directly, so a case can start anywhere inside the view.
    bb.position = c.position;
    const std::vector<char> before = memory;

    // Sentinel: a failed get must not overwrite it.
    uint64_t value = 0x1122334455667788ull;
    bool ok = false;
    switch (c.op) {
    case RefusalCase::Get:
        ok = get(&bb, c.width, &value);
        EXPECT_EQ(value, 0x1122334455667788ull);
        break;
    case RefusalCase::Put:
        ok = put(&bb, c.width, 0);
        break;
    case RefusalCase::Advance:
        ok = byteBufferAdvance(&bb, c.width);
        break;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(bb.position, c.position);
    EXPECT_EQ(memory, before);
}

INSTANTIATE_TEST_SUITE_P(ByteBuffer, ByteBufferRefusalTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

// A message as the control stream reads one: mixed widths in sequence, up to the exact end.
TEST(ByteBuffer, ReadsAMessageFieldByFieldToTheLastByte)
{
    // Little-endian: 0E 00 is 14, 1C 00 00 00 is 28, then one byte and two skipped bytes, 9 in
    // all.
    char message[] = {0x0E, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x7F, 0x01, 0x02};
    ByteBuffer bb;
    byteBufferInit(&bb, message, 0, sizeof(message), BYTE_ORDER_LITTLE);
    uint16_t type;
    uint32_t length;
    uint8_t flag;
    ASSERT_TRUE(byteBufferGet16(&bb, &type));
    ASSERT_TRUE(byteBufferGet32(&bb, &length));
    ASSERT_TRUE(byteBufferGet8(&bb, &flag));
    ASSERT_TRUE(byteBufferAdvance(&bb, 2));
    EXPECT_EQ(type, 14);
    EXPECT_EQ(length, 28u);
    EXPECT_EQ(flag, 0x7F);
    EXPECT_EQ(bb.position, bb.length);
    // At the exact end even a 1-byte read is refused.
    EXPECT_FALSE(byteBufferGet8(&bb, &flag));
}

} // namespace
