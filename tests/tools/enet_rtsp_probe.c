/* An independent ENet RTSP client for the stand-in host's smoke test: connects to
 * 127.0.0.1:PORT, sends DESCRIBE (expects headers and payload as two packets) and ANNOUNCE
 * (headers and payload as two packets), prints every reply packet. Every wait is bounded.
 *   enet_rtsp_probe PORT */
#include <enet/enet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Shared by receive and send_text: every send is flushed through it and every wait services it. */
static ENetHost* host;

/* Waits for the next receive event: at most 50 services of 100 ms each. Other events are consumed
   and ignored. The bytes are printed with an explicit length, since the packet is not
   NUL-terminated. Returns 0 on a packet, 1 on timeout. */
static int receive(const char* what)
{
    ENetEvent event;
    for (int i = 0; i < 50; ++i) { /* 50 x 100 ms */
        if (enet_host_service(host, &event, 100) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
            printf("--- %s (%u bytes)\n%.*s\n", what, (unsigned)event.packet->dataLength,
                   (int)event.packet->dataLength, (const char*)event.packet->data);
            enet_packet_destroy(event.packet);
            return 0;
        }
    }
    printf("TIMEOUT waiting for %s\n", what);
    return 1;
}

static void send_text(ENetPeer* peer, const char* text)
{
    /* Sent without the terminating NUL, reliably on channel 0. The flush puts the packet on the
       wire without waiting for the next service call. */
    enet_peer_send(peer, 0, enet_packet_create(text, strlen(text), ENET_PACKET_FLAG_RELIABLE));
    enet_host_flush(host);
}

int main(int argc, char** argv)
{
    if (argc != 2 || enet_initialize() != 0)
        return 2;
    /* One outgoing peer with one channel; all RTSP traffic goes on channel 0. */
    host = enet_host_create(NULL, 1, 1, 0, 0);
    ENetAddress address;
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = (enet_uint16)atoi(argv[1]);
    ENetPeer* peer = enet_host_connect(host, &address, 1, 0);
    ENetEvent event;
    /* The first service within 5 s must be the connect event, otherwise the probe exits with 1. */
    if (!peer || enet_host_service(host, &event, 5000) <= 0 ||
        event.type != ENET_EVENT_TYPE_CONNECT) {
        printf("CONNECT FAILED\n");
        return 1;
    }
    send_text(peer, "DESCRIBE rtspru://127.0.0.1 RTSP/1.0\r\nCSeq: 1\r\n"
                    "X-GS-ClientVersion: 12\r\n\r\n");
    /* The payload wait only runs if the headers arrived. */
    if (receive("describe headers") || receive("describe payload"))
        return 1;
    static const char description[] = "v=0\r\no=android 0 12 IN IPv4 127.0.0.1\r\n"
                                      "s=NVIDIA Streaming Radoro\r\n"
                                      "a=x-nv-video[0].maxFPS:60 \r\nt=0 0\r\nm=video 47998  \r\n";
    char head[256];
    /* Content-length is taken from description itself, so it always matches the payload packet
       sent next. */
    snprintf(head, sizeof head,
             "ANNOUNCE streamid=video RTSP/1.0\r\nCSeq: 2\r\nX-GS-ClientVersion: 12\r\n"
             "Session: DEADBEEFCAFE\r\nContent-type: application/sdp\r\nContent-length: %u\r\n\r\n",
             (unsigned)strlen(description));
    /* Headers and payload go out as two separate reliable packets, in this order. */
    send_text(peer, head);
    send_text(peer, description);
    if (receive("announce reply"))
        return 1;
    enet_peer_disconnect_now(peer, 0);
    enet_host_destroy(host);
    enet_deinitialize();
    return 0;
}
