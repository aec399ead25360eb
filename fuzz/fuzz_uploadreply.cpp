// The console server's answer to a certificate upload, as any bytes: read without a crash, and a
// replacement identity only from an answer that asks for one.
#include "shell/uploadreply.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(length));
    const UploadReply::Verdict verdict = UploadReply::interpret(body);
    if (verdict.kind != UploadReply::Verdict::Replace &&
        (!verdict.certificatePem.isEmpty() || !verdict.keyPem.isEmpty())) {
        std::abort();
    }
    return 0;
}
