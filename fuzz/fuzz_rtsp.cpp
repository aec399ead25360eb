// The RTSP reply parser over arbitrary bytes, copied into a block of exactly their size so the
// sanitizer sees any byte read outside it. A parsed message must name the one protocol accepted
// and hold no more payload than was given.
#include "rtsp.h"

#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<char[]> copy(new char[size]);
    if (size != 0) {
        std::memcpy(copy.get(), data, size);
    }
    RtspMessage message;
    if (rtspParseMessage(copy.get(), size, &message)) {
        if (message.protocol != "RTSP/1.0" || message.payload.size() > size) {
            std::abort();
        }
        message.header("Session");
    }
    return 0;
}
