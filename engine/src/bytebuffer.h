// A byte-order-aware view of caller memory for reading and writing wire messages.
//
// The memory belongs to the caller and must hold `offset + length` bytes for as long as the
// view is used. A ByteBuffer is used by one thread at a time.
#pragma once

#include <stdint.h>

#define BYTE_ORDER_LITTLE 1
#define BYTE_ORDER_BIG 2

struct ByteBuffer
{
    char* base;
    int offset;   // where the view starts within `base`
    int length;   // bytes in the view
    int position; // next byte to read or write, from the start of the view
    int byteOrder;
};

void byteBufferInit(ByteBuffer* bb, char* base, int offset, int length, int byteOrder);

// Every operation below returns false and changes nothing (neither the position nor the memory)
// when it would pass `length`, or when the buffer was set up with a null base, a negative offset
// or length, or a byte order other than BYTE_ORDER_LITTLE or BYTE_ORDER_BIG.

// Moves the position forward by `bytes` (not backwards).
bool byteBufferAdvance(ByteBuffer* bb, int bytes);

bool byteBufferGet8(ByteBuffer* bb, uint8_t* value);
bool byteBufferGet16(ByteBuffer* bb, uint16_t* value);
bool byteBufferGet32(ByteBuffer* bb, uint32_t* value);
bool byteBufferGet64(ByteBuffer* bb, uint64_t* value);

bool byteBufferPut8(ByteBuffer* bb, uint8_t value);
bool byteBufferPut16(ByteBuffer* bb, uint16_t value);
bool byteBufferPut32(ByteBuffer* bb, uint32_t value);
bool byteBufferPut64(ByteBuffer* bb, uint64_t value);
