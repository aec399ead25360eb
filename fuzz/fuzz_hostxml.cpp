// The host's XML answers as any bytes: a serverinfo document made into a host record and merged
// into the one already known, as polling does, and a launch or resume answer checked for its status
// and read for the session URL. A refusal is the host exception, nothing else.
#include "hosts/nvcomputer.h"
#include "hosts/nvhttp.h"

#include "qtfuzz.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    startQuietQt(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    // As the client reads a reply body.
    const QString document =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(length));

    static NvHTTP http(HostEndpoint(QStringLiteral("192.0.2.7"), 47989), NvHTTP::kDefaultHttpsPort,
                       QSslCertificate());
    static NvComputer* known = NvComputer::fromServerInfo(http, QString()).release();
    const std::unique_ptr<NvComputer> polled = NvComputer::fromServerInfo(http, document);
    if (polled->pairState == NvComputer::PS_PAIRED) {
        std::abort(); // a document over plain HTTP never vouches for the pairing
    }
    NvComputer copy(*known);
    copy.mergeFrom(*polled);
    copy.uniqueAddresses();

    try {
        NvHTTP::checkResponseStatus(document);
        NvHTTP::xmlText(document, QStringLiteral("sessionUrl0"));
    } catch (const GfeHttpResponseException&) {
    }
    return 0;
}
