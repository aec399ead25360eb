#!/usr/bin/python3
"""An independent RTSP client for the stand-in host's smoke test (Debian's python3-cryptography
for AES-GCM). Sends one request on one TCP connection and prints the reply text.

  rtsp_probe.py plain PORT METHOD TARGET [HEADER: VALUE]...
  rtsp_probe.py enc PORT KEYHEX SEQ METHOD TARGET [HEADER: VALUE]...

In enc mode the request goes out in the encrypted framing; a reply that is not a well-formed
frame, or fails to decrypt, prints "BAD FRAME: <why>"."""
import socket
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def request_text(method, target, headers):
    text = f"{method} {target} RTSP/1.0\r\n"
    for h in headers:
        text += h + "\r\n"
    return (text + "\r\n").encode()


def exchange(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        reply = b""
        while len(reply) < 1 << 20:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    return reply


def iv(seq, who):
    return struct.pack("<I", seq) + b"\0" * 6 + who


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "plain":
        method, target, headers = sys.argv[3], sys.argv[4], sys.argv[5:]
        sys.stdout.write(exchange(port, request_text(method, target, headers)).decode("latin-1"))
        return
    key, seq = bytes.fromhex(sys.argv[3]), int(sys.argv[4])
    method, target, headers = sys.argv[5], sys.argv[6], sys.argv[7:]
    plain = request_text(method, target, headers)
    sealed = AESGCM(key).encrypt(iv(seq, b"CR"), plain, None)  # ciphertext + tag
    body, tag = sealed[:-16], sealed[-16:]
    frame = struct.pack(">II", len(body) | 0x80000000, seq) + tag + body
    reply = exchange(port, frame)
    if len(reply) <= 24:
        print(f"BAD FRAME: {len(reply)} bytes only")
        return
    length, rseq = struct.unpack(">II", reply[:8])
    if not length & 0x80000000:
        print("BAD FRAME: top bit clear")
        return
    length &= 0x7FFFFFFF
    if len(reply) != length + 24:
        print(f"BAD FRAME: {len(reply)} bytes for length {length}")
        return
    try:
        text = AESGCM(key).decrypt(iv(rseq, b"HR"), reply[24:] + reply[8:24], None)
    except Exception:
        print("BAD FRAME: does not decrypt")
        return
    print(f"REPLY SEQ {rseq}")
    sys.stdout.write(text.decode("latin-1"))


main()
