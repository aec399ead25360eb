// The microphone channel: a UDP socket that carries the session's microphone datagrams to the
// host's microphone port as they are (the session builds header and payload; nothing is added).
#include "Strm.h"

#include "cipher.h"
#include "connection.h"
#include "log.h"
#include "sockets.h"

#include <mutex>

namespace {

// Guards the socket and the cipher context: a send holds it for the whole send, so a channel
// closed (and its descriptor perhaps reused by another socket) is never sent on.
std::mutex s_MicLock;
SOCKET s_MicSocket = INVALID_SOCKET;
// Made and released with the socket; microphone data travels unencrypted.
CipherContext* s_MicCipher = nullptr;

} // namespace

int StrmInitMicrophoneStream(void)
{
    std::lock_guard<std::mutex> guard(s_MicLock);
    if (s_MicSocket != INVALID_SOCKET) {
        return 0;
    }
    // Without a port from the host, datagrams would go to port 0 of the host.
    if (MicPortNumber == 0) {
        StrmLog("Microphone stream not opened: the host gave no microphone port\n");
        return -1;
    }
    s_MicCipher = cipherCreate();
    if (s_MicCipher == nullptr) {
        return -1;
    }
    const SOCKET s = bindUdpSocket(RemoteAddr.ss_family, LocalAddrLen != 0 ? &LocalAddr : nullptr,
                                   LocalAddrLen, 0);
    if (s == INVALID_SOCKET) {
        const int error = NetLastSocketError();
        cipherDestroy(s_MicCipher);
        s_MicCipher = nullptr;
        return error != 0 ? error : -1;
    }
    s_MicSocket = s;
    return 0;
}

int StrmSendMicrophoneData(const char* data, int length)
{
    std::lock_guard<std::mutex> guard(s_MicLock);
    if (s_MicSocket == INVALID_SOCKET || MicPortNumber == 0 || data == nullptr || length <= 0) {
        return -1;
    }
    sockaddr_storage target = RemoteAddr;
    setPort(&target, MicPortNumber);
    const int sent = int(sendto(s_MicSocket, data, length, 0,
                                reinterpret_cast<const sockaddr*>(&target), RemoteAddrLen));
    if (sent < 0) {
        const int error = NetLastSocketError();
        return error > 0 ? -error : -1;
    }
    return sent;
}

void StrmDestroyMicrophoneStream(void)
{
    std::lock_guard<std::mutex> guard(s_MicLock);
    if (s_MicSocket != INVALID_SOCKET) {
        NetCloseSocket(s_MicSocket);
        s_MicSocket = INVALID_SOCKET;
    }
    if (s_MicCipher != nullptr) {
        cipherDestroy(s_MicCipher);
        s_MicCipher = nullptr;
    }
}
