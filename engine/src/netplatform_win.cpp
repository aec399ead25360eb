#include "netplatform.h"

#include <windows.h>

#include <bcrypt.h>
#include <mstcpip.h>
#include <mswsock.h>
// mingw-w64's qos2.h uses the flow id types before declaring them and lacks the non-adaptive
// flag; declared the same way beforehand (a repeated identical typedef is allowed), the header
// compiles with either tool set.
typedef UINT32 QOS_FLOWID, *PQOS_FLOWID;
#include <qos2.h>
#ifndef QOS_NON_ADAPTIVE_FLOW
#define QOS_NON_ADAPTIVE_FLOW 0x00000002
#endif

#include <atomic>
#include <mutex>

static_assert(FD_SETSIZE >= kNetPollMaxPerInterest, "select must take every polled socket");

namespace {

constexpr WORD kSocketsVersion = MAKEWORD(2, 2);
// The control transport was written against Winsock 2.0 and insists on it.
constexpr WORD kControlTransportVersion = MAKEWORD(2, 0);

int startWinsock(WORD version)
{
    WSADATA data;
    const int error = WSAStartup(version, &data);
    if (error != 0) {
        return error;
    }
    if (data.wVersion != version) {
        WSACleanup();
        return WSAVERNOTSUPPORTED;
    }
    return 0;
}

// qWAVE is loaded at run time: Windows editions without it (Server Core, N editions of old)
// still run, without marking. The types come from the header's declarations.
using QosCreateHandleFn = decltype(&QOSCreateHandle);
using QosCloseHandleFn = decltype(&QOSCloseHandle);
using QosAddSocketToFlowFn = decltype(&QOSAddSocketToFlow);

// Successful NetInitializeSockets calls not yet cleaned up (Winsock keeps its own count too).
std::atomic<int> s_SocketsHeld{0};

// Guarded by s_QosLock. The library stays loaded while any control transport is started; the
// flow handle is made on first use and closed, ending every flow in it, with the last transport.
std::mutex s_QosLock;
int s_TransportStarts = 0;
HMODULE s_Qwave = nullptr;
QosCreateHandleFn s_QosCreateHandle = nullptr;
QosCloseHandleFn s_QosCloseHandle = nullptr;
QosAddSocketToFlowFn s_QosAddSocketToFlow = nullptr;
HANDLE s_QosHandle = nullptr;

template <typename Function>
Function qwaveFunction(const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(s_Qwave, name)));
}

void loadQos()
{
    // Only the system's own copy: a qwave.dll planted beside the program must not load.
    s_Qwave = LoadLibraryExW(L"qwave.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (s_Qwave == nullptr) {
        return;
    }
    s_QosCreateHandle = qwaveFunction<QosCreateHandleFn>("QOSCreateHandle");
    s_QosCloseHandle = qwaveFunction<QosCloseHandleFn>("QOSCloseHandle");
    s_QosAddSocketToFlow = qwaveFunction<QosAddSocketToFlowFn>("QOSAddSocketToFlow");
    if (s_QosCreateHandle == nullptr || s_QosCloseHandle == nullptr ||
        s_QosAddSocketToFlow == nullptr) {
        s_QosCreateHandle = nullptr;
        s_QosCloseHandle = nullptr;
        s_QosAddSocketToFlow = nullptr;
        FreeLibrary(s_Qwave);
        s_Qwave = nullptr;
    }
}

void unloadQos()
{
    if (s_QosHandle != nullptr) {
        s_QosCloseHandle(s_QosHandle);
        s_QosHandle = nullptr;
    }
    s_QosCreateHandle = nullptr;
    s_QosCloseHandle = nullptr;
    s_QosAddSocketToFlow = nullptr;
    if (s_Qwave != nullptr) {
        FreeLibrary(s_Qwave);
        s_Qwave = nullptr;
    }
}

} // namespace

int NetInitializeSockets()
{
    const int error = startWinsock(kSocketsVersion);
    if (error == 0) {
        s_SocketsHeld++;
    }
    return error;
}

void NetCleanupSockets()
{
    int current = s_SocketsHeld;
    while (current > 0 && !s_SocketsHeld.compare_exchange_weak(current, current - 1)) {
    }
    WSACleanup();
}

int NetSocketsHeld()
{
    return s_SocketsHeld;
}

int NetControlTransportsHeld()
{
    std::lock_guard<std::mutex> guard(s_QosLock);
    return s_TransportStarts;
}

int NetStartControlTransport()
{
    if (startWinsock(kControlTransportVersion) != 0) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(s_QosLock);
    if (s_TransportStarts++ == 0) {
        loadQos();
    }
    return 0;
}

void NetStopControlTransport()
{
    {
        std::lock_guard<std::mutex> guard(s_QosLock);
        if (s_TransportStarts == 0) {
            return; // not started: nothing to release
        }
        if (--s_TransportStarts == 0) {
            unloadQos();
        }
    }
    WSACleanup();
}

int NetLastSocketError()
{
    return WSAGetLastError();
}

void NetSetLastSocketError(int error)
{
    WSASetLastError(error);
}

int NetResolverError(int result)
{
    // getaddrinfo reports Winsock codes itself.
    return result;
}

SOCKET NetCreateSocket(int family, int type, int protocol)
{
    // Overlapped like socket()'s sockets: the receive timeout works only on those.
    SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        // Windows 7 without SP1 does not know the flag.
        s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) {
            SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        }
    }
    return s;
}

void NetCloseSocket(SOCKET s)
{
    const int saved = WSAGetLastError();
    closesocket(s);
    WSASetLastError(saved);
}

int NetSetSocketNonBlocking(SOCKET s, bool nonBlocking)
{
    u_long mode = nonBlocking ? 1 : 0;
    return ioctlsocket(s, FIONBIO, &mode) == SOCKET_ERROR ? WSAGetLastError() : 0;
}

int NetSetReceiveTimeout(SOCKET s, int timeoutMs)
{
    const DWORD value = DWORD(timeoutMs);
    return setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value),
                      sizeof(value)) == SOCKET_ERROR
               ? WSAGetLastError()
               : 0;
}

int NetDisablePathMtuDiscovery(SOCKET s, int family)
{
    // Windows 10 1703 and later; older systems answer WSAENOPROTOOPT and keep their default.
    const int value = IP_PMTUDISC_DONT;
    int level = 0;
    int option = 0;
    if (family == AF_INET) {
        level = IPPROTO_IP;
        option = IP_MTU_DISCOVER;
    } else if (family == AF_INET6) {
        level = IPPROTO_IPV6;
        option = IPV6_MTU_DISCOVER;
    } else {
        return 0;
    }
    return setsockopt(s, level, option, reinterpret_cast<const char*>(&value), sizeof(value)) ==
                   SOCKET_ERROR
               ? WSAGetLastError()
               : 0;
}

int NetPoll(NetPollEntry* entries, int count, int timeoutMs)
{
    if (count < 0 || count > 2 * kNetPollMaxPerInterest) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    // A refused connect shows in the exception set, not the write set.
    fd_set readSet;
    fd_set writeSet;
    fd_set errorSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&errorSet);
    int readers = 0;
    int writers = 0;
    for (int i = 0; i < count; i++) {
        NetPollEntry& entry = entries[i];
        entry.readable = entry.writable = entry.failed = false;
        if (entry.wantRead) {
            if (++readers > kNetPollMaxPerInterest) {
                WSASetLastError(WSAEINVAL);
                return -1;
            }
            FD_SET(entry.fd, &readSet);
        }
        if (entry.wantWrite) {
            if (++writers > kNetPollMaxPerInterest) {
                WSASetLastError(WSAEINVAL);
                return -1;
            }
            FD_SET(entry.fd, &writeSet);
            FD_SET(entry.fd, &errorSet);
        }
    }
    if (readers == 0 && writers == 0) {
        // select refuses empty sets; poll would just wait. Without a limit it would never end.
        if (timeoutMs < 0) {
            WSASetLastError(WSAEINVAL);
            return -1;
        }
        Sleep(DWORD(timeoutMs));
        return 0;
    }

    timeval limit;
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    const int ready = select(0, &readSet, &writeSet, &errorSet, timeoutMs < 0 ? nullptr : &limit);
    if (ready == SOCKET_ERROR) {
        return -1;
    }
    if (ready == 0) {
        return 0;
    }
    int reported = 0;
    for (int i = 0; i < count; i++) {
        NetPollEntry& entry = entries[i];
        entry.readable = entry.wantRead && FD_ISSET(entry.fd, &readSet);
        entry.writable = entry.wantWrite && FD_ISSET(entry.fd, &writeSet);
        entry.failed = entry.wantWrite && FD_ISSET(entry.fd, &errorSet);
        if (entry.readable || entry.writable || entry.failed) {
            reported++;
        }
    }
    return reported;
}

int NetReceiveDatagram(SOCKET s, char* buffer, int size, bool /*dontWait*/,
                       struct sockaddr_storage* from, SOCKADDR_LEN* fromLen, long long* fullSize)
{
    // No per-call non-blocking receive here. None is needed: Windows queues a datagram only after
    // checking it, so a readiness report is not taken back, and the engine's blocking media
    // sockets carry a receive timeout.
    const int received = recvfrom(s, buffer, size, 0, reinterpret_cast<sockaddr*>(from),
                                  from != nullptr ? fromLen : nullptr);
    if (received == SOCKET_ERROR) {
        // An oversized datagram is consumed and reported as this error; its size is not told.
        if (WSAGetLastError() == WSAEMSGSIZE) {
            *fullSize = 0;
            return kNetDatagramTooLarge;
        }
        return -1;
    }
    return received;
}

bool NetGetRandomBytes(void* buffer, size_t length)
{
    // BCryptGenRandom with the system-preferred generator: the documented interface to the
    // kernel's generator, needing no provider handle. (RtlGenRandom reaches the same generator
    // but is documented as subject to change.) It takes at most a ULONG at a time.
    auto* out = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        const ULONG piece = length > ULONG(~0UL) ? ULONG(~0UL) : ULONG(length);
        if (!BCRYPT_SUCCESS(
                BCryptGenRandom(nullptr, out, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return false;
        }
        out += piece;
        length -= piece;
    }
    return true;
}

int NetDisableUdpConnectionReset(SOCKET s)
{
    BOOL report = FALSE;
    DWORD returned = 0;
    return WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0, &returned, nullptr,
                    nullptr) == SOCKET_ERROR
               ? WSAGetLastError()
               : 0;
}

int NetMarkControlSocket(SOCKET s, int /*family*/, const struct sockaddr* destination,
                         SOCKADDR_LEN /*destinationLength*/)
{
    std::lock_guard<std::mutex> guard(s_QosLock);
    if (s_QosAddSocketToFlow == nullptr) {
        return 0; // no QoS service: marking is unavailable, which is not an error
    }
    if (s_QosHandle == nullptr) {
        QOS_VERSION version;
        version.MajorVersion = 1;
        version.MinorVersion = 0;
        if (!s_QosCreateHandle(&version, &s_QosHandle)) {
            s_QosHandle = nullptr;
            return int(GetLastError());
        }
    }
    // Non-adaptive: the traffic type's marking applies from the first datagram, without qWAVE
    // probing the path first. NetStopControlTransport closes the handle, ending the flow.
    QOS_FLOWID flow = 0;
    if (!s_QosAddSocketToFlow(s_QosHandle, s, const_cast<sockaddr*>(destination),
                              QOSTrafficTypeControl, QOS_NON_ADAPTIVE_FLOW, &flow)) {
        return int(GetLastError());
    }
    return 0;
}
