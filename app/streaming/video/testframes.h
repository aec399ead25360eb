// The built-in key frames that prove a decoder/renderer pair before it is used.
#pragma once

#include <cstddef>

struct TestFrame
{
    const unsigned char* data;
    size_t size;
};

// {nullptr, 0} for a format without a test frame.
TestFrame testFrameForFormat(int videoFormat);
