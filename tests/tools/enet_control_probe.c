/* An independent control stream client for the stand-in host's smoke test, written from the
 * byte layout: connects to 127.0.0.1:PORT with 48 channels and the given connect data, sends
 * a ping and an invalidation request (frames 5 to 12) in the encrypted framing, then a 1-byte
 * runt, and prints every host message it decrypts as "RECV type=0x.... payload=HEX" until a
 * termination arrives (or 10 s pass). "READY" is printed once its own messages are out.
 * With a PACKETS file it sends, instead of its own messages, each line "CHANNEL FLAGS HEX" as
 * one ENet packet of those bytes (FLAGS: ENet packet flags, 1 reliable, 2 unsequenced, 0
 * unreliable), waits (at most 5 s) until the reliable ones are acknowledged, then disconnects
 * gracefully and exits with 0.
 *   enet_control_probe PORT CONNECT_DATA KEY_HEX IV(12|16) [PACKETS] */
#include <enet/enet.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static ENetHost* host;
static ENetPeer* peer;
static unsigned char key[16];
static int iv_len;

static void make_iv(unsigned char* iv, unsigned seq, char who)
{
    memset(iv, 0, 16);
    if (iv_len == 16) {
        iv[0] = (unsigned char)(seq & 0xff);
        return;
    }
    for (int i = 0; i < 4; ++i)
        iv[i] = (unsigned char)(seq >> (8 * i));
    iv[10] = (unsigned char)who;
    iv[11] = 'C';
}

static void put16(unsigned char* p, unsigned v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

/* type, payload length, payload -> 01 00, length, sequence, tag, ciphertext */
static void send_encrypted(unsigned seq, unsigned type, const unsigned char* payload, int n,
                           int channel)
{
    unsigned char plain[256], out[512], iv[16];
    put16(plain, type);
    put16(plain + 2, (unsigned)n);
    memcpy(plain + 4, payload, (size_t)n);
    int len = 0, fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    make_iv(iv, seq, 'C');
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), NULL, NULL, NULL);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, iv_len, NULL);
    EVP_EncryptInit_ex(ctx, NULL, NULL, key, iv);
    EVP_EncryptUpdate(ctx, out + 24, &len, plain, n + 4);
    EVP_EncryptFinal_ex(ctx, out + 24 + len, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + 8);
    EVP_CIPHER_CTX_free(ctx);
    put16(out, 1);
    put16(out + 2, (unsigned)(4 + 16 + n + 4));
    for (int i = 0; i < 4; ++i)
        out[4 + i] = (unsigned char)(seq >> (8 * i));
    enet_peer_send(peer, (enet_uint8)channel,
                   enet_packet_create(out, (size_t)(24 + n + 4), ENET_PACKET_FLAG_RELIABLE));
    enet_host_flush(host);
}

/* Returns the message type, or -1 when the packet does not decrypt. */
static int print_host_message(const unsigned char* d, size_t n)
{
    unsigned char plain[2048], iv[16];
    if (n < 24 || n - 24 > sizeof plain || d[0] != 1 || d[1] != 0) {
        printf("RECV undecodable (%u bytes)\n", (unsigned)n);
        return -1;
    }
    unsigned seq = d[4] | d[5] << 8 | d[6] << 16 | (unsigned)d[7] << 24;
    int len = 0, fin = 0, ok;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    make_iv(iv, seq, 'H');
    EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), NULL, NULL, NULL);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, iv_len, NULL);
    EVP_DecryptInit_ex(ctx, NULL, NULL, key, iv);
    EVP_DecryptUpdate(ctx, plain, &len, d + 24, (int)(n - 24));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, (void*)(d + 8));
    ok = EVP_DecryptFinal_ex(ctx, plain + len, &fin);
    EVP_CIPHER_CTX_free(ctx);
    if (ok != 1 || len < 4) {
        printf("RECV bad tag (sequence %u)\n", seq);
        return -1;
    }
    int type = plain[0] | plain[1] << 8;
    printf("RECV sequence=%u type=0x%04x payload=", seq, type);
    for (int i = 4; i < len; ++i)
        printf("%02x", plain[i]);
    printf("\n");
    fflush(stdout);
    return type;
}

/* Sends the file's packets in order; returns 0 once they are acknowledged and the peer is
 * disconnected. */
static int send_file(const char* path)
{
    FILE* f = fopen(path, "r");
    static char line[200000];
    static unsigned char bytes[100000];
    unsigned channel, flags;
    if (!f)
        return 2;
    while (fgets(line, sizeof line, f)) {
        int used = 0;
        size_t n = 0;
        if (sscanf(line, "%u %u %n", &channel, &flags, &used) != 2)
            continue;
        while (n < sizeof bytes && sscanf(line + used + 2 * n, "%2hhx", &bytes[n]) == 1)
            ++n;
        enet_peer_send(peer, (enet_uint8)channel, enet_packet_create(bytes, n, flags));
    }
    fclose(f);
    enet_host_flush(host);
    printf("READY\n");
    fflush(stdout);
    ENetEvent event;
    for (int i = 0; i < 50 && !(enet_list_empty(&peer->sentReliableCommands) &&
                                enet_list_empty(&peer->outgoingCommands));
         ++i) /* 50 x 100 ms */
        enet_host_service(host, &event, 100);
    enet_peer_disconnect(peer, 0);
    for (int i = 0; i < 30; ++i) { /* 30 x 100 ms */
        if (enet_host_service(host, &event, 100) > 0 && event.type == ENET_EVENT_TYPE_DISCONNECT)
            return 0;
    }
    printf("TIMEOUT waiting for the disconnection\n");
    return 1;
}

int main(int argc, char** argv)
{
    if ((argc != 5 && argc != 6) || strlen(argv[3]) != 32 || enet_initialize() != 0)
        return 2;
    for (int i = 0; i < 16; ++i)
        sscanf(argv[3] + 2 * i, "%2hhx", &key[i]);
    iv_len = atoi(argv[4]) == 12 ? 12 : 16;
    host = enet_host_create(NULL, 1, 48, 0, 0);
    ENetAddress address;
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = (enet_uint16)atoi(argv[1]);
    peer = enet_host_connect(host, &address, 48, (enet_uint32)strtoul(argv[2], NULL, 0));
    ENetEvent event;
    if (!peer || enet_host_service(host, &event, 5000) <= 0 ||
        event.type != ENET_EVENT_TYPE_CONNECT) {
        printf("CONNECT FAILED\n");
        return 1;
    }
    if (argc == 6)
        return send_file(argv[5]);
    static const unsigned char ping[8] = {4, 0, 0, 0, 0, 0, 0, 0};
    unsigned char rfi[24] = {0};
    rfi[0] = 5;
    rfi[8] = 12;
    send_encrypted(0, 0x0200, ping, sizeof ping, 0);
    send_encrypted(1, 0x0301, rfi, sizeof rfi, 1);
    enet_peer_send(peer, 0, enet_packet_create("\x07", 1, ENET_PACKET_FLAG_RELIABLE));
    enet_host_flush(host);
    printf("READY\n");
    fflush(stdout);
    for (int i = 0; i < 100; ++i) { /* 100 x 100 ms */
        if (enet_host_service(host, &event, 100) <= 0)
            continue;
        if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
            printf("DISCONNECTED\n");
            return 1;
        }
        if (event.type != ENET_EVENT_TYPE_RECEIVE)
            continue;
        const int type = print_host_message(event.packet->data, event.packet->dataLength);
        enet_packet_destroy(event.packet);
        if (type == 0x0109) {
            enet_peer_disconnect_now(peer, 0);
            enet_host_destroy(host);
            enet_deinitialize();
            return 0;
        }
    }
    printf("TIMEOUT waiting for the termination\n");
    return 1;
}
