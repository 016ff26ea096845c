#!/usr/bin/env python3
"""Asks a running Tovo one thing on loopback and prints the answer.

  probe.py status PORT PATH prints the status code of a GET
  probe.py body PORT PATH   prints the body of a GET
  probe.py dns PORT NAME    prints the IPv4 addresses of the A answer
Exits 1 when there is no answer in time.
"""
import http.client
import random
import socket
import struct
import sys


def http_get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    conn.request("GET", path)
    r = conn.getresponse()
    return r.status, r.read()


def status(port, path):
    print(http_get(port, path)[0])


def body(port, path):
    sys.stdout.buffer.write(http_get(port, path)[1])


def dns_query(port, name):
    qid = random.randint(0, 0xFFFF)
    question = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    packet = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + question + struct.pack(">HH", 1, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(3)
    s.sendto(packet, ("127.0.0.1", port))
    data, _ = s.recvfrom(4096)
    rid, flags, qd, an = struct.unpack(">HHHH", data[:8])
    if rid != qid:
        sys.exit("answer to another query")
    pos = 12 + len(question) + 4
    for _ in range(an):
        # The answer's name is a pointer (2 bytes) or labels ending in 0.
        if data[pos] & 0xC0 == 0xC0:
            pos += 2
        else:
            while data[pos]:
                pos += data[pos] + 1
            pos += 1
        rtype, _, _, length = struct.unpack(">HHIH", data[pos:pos + 10])
        pos += 10
        if rtype == 1 and length == 4:
            print(socket.inet_ntoa(data[pos:pos + 4]))
        pos += length


def main():
    kind, port, arg = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    try:
        {"status": status, "body": body, "dns": dns_query}[kind](port, arg)
    except OSError as e:
        sys.exit(f"no answer: {e}")


if __name__ == "__main__":
    main()
