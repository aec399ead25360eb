// ByteBuffer over views of random offset, length and byte order within a block sized exactly
// (so the sanitizer sees any byte outside it), driven by a random run of gets, puts and advances.
// A failed operation must change nothing; a successful one must move by its width, write only
// its own bytes and read back what it wrote.
#include "bytebuffer.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct Input
{
    const uint8_t* data;
    size_t size;
    size_t next = 0;

    bool empty() const { return next >= size; }
    uint8_t byte() { return next < size ? data[next++] : 0; }
    uint64_t value(int width)
    {
        uint64_t v = 0;
        for (int i = 0; i < width; i++) {
            v = (v << 8) | byte();
        }
        return v;
    }
};

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

bool get(ByteBuffer* bb, int width, uint64_t* value)
{
    uint8_t v8;
    uint16_t v16;
    uint32_t v32;
    switch (width) {
    case 1:
        return byteBufferGet8(bb, &v8) && (*value = v8, true);
    case 2:
        return byteBufferGet16(bb, &v16) && (*value = v16, true);
    case 4:
        return byteBufferGet32(bb, &v32) && (*value = v32, true);
    default:
        return byteBufferGet64(bb, value);
    }
}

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in{data, size};
    const int memorySize = in.byte() + 1;
    const int offset = in.byte() % (memorySize + 1);
    const int length = in.byte() % (memorySize - offset + 1);
    const int byteOrder = in.byte() % 3; // 0 is no byte order and must be refused

    std::unique_ptr<char[]> memory(new char[size_t(memorySize)]);
    std::unique_ptr<char[]> before(new char[size_t(memorySize)]);
    std::memset(memory.get(), 0xA5, size_t(memorySize));

    ByteBuffer bb;
    byteBufferInit(&bb, memory.get(), offset, length, byteOrder);
    static const int kWidths[] = {1, 2, 4, 8};

    while (!in.empty()) {
        const uint8_t op = in.byte();
        const int width = kWidths[op & 3];
        const int position = bb.position;
        std::memcpy(before.get(), memory.get(), size_t(memorySize));
        bool ok;
        switch ((op >> 2) % 3) {
        case 0: {
            uint64_t value = 0;
            ok = get(&bb, width, &value);
            check(std::memcmp(before.get(), memory.get(), size_t(memorySize)) == 0);
            break;
        }
        case 1: {
            const uint64_t value = in.value(width);
            ok = put(&bb, width, value);
            if (ok) {
                // Only the value's own bytes changed, and they read back as the value.
                const int start = offset + position;
                check(std::memcmp(before.get(), memory.get(), size_t(start)) == 0);
                check(std::memcmp(before.get() + start + width, memory.get() + start + width,
                                  size_t(memorySize - start - width)) == 0);
                ByteBuffer view;
                byteBufferInit(&view, memory.get(), start, width, byteOrder);
                uint64_t back = 0;
                check(get(&view, width, &back));
                const uint64_t mask = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
                check(back == (value & mask));
            } else {
                check(std::memcmp(before.get(), memory.get(), size_t(memorySize)) == 0);
            }
            break;
        }
        default: {
            const int step = int(int8_t(in.byte()));
            ok = byteBufferAdvance(&bb, step);
            check(!ok || step >= 0);
            if (ok) {
                check(bb.position == position + step);
            }
            break;
        }
        }
        if ((op >> 2) % 3 != 2) {
            const bool fits = byteOrder != 0 && width <= length - position;
            check(ok == fits);
            check(bb.position == (ok ? position + width : position));
        } else if (!ok) {
            check(bb.position == position);
        }
        check(bb.position >= 0 && bb.position <= length);
    }
    return 0;
}
