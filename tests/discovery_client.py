#!/usr/bin/env python3
"""A discovery client as a design client on the local network runs it.

Sends one query datagram to the multicast group 224.0.141.142 (or, with --unicast, straight to
an address) on port 20004, through the interface whose address --via names ("default": the
interface of the default route), and collects for --wait seconds every reply that comes from
port 20004. The query is type byte, 4-byte little-endian length and text; --type, --length and
--text change each part. Prints one JSON object: {"replies": [...]}, each reply decoded
(query, host, address, http, https) with "from" and, when --check-reach is given,
"reachable": whether a TCP connection to the announced address and HTTP port succeeds.
"""
import argparse
import json
import socket
import struct
import sys
import time

GROUP = "224.0.141.142"


def decode(data):
    at = 0
    texts = []
    for _ in range(3):
        if at + 4 > len(data):
            raise ValueError("short reply")
        (n,) = struct.unpack_from("<I", data, at)
        at += 4
        if at + n > len(data):
            raise ValueError("short text")
        texts.append(data[at:at + n].decode("utf-8", "replace"))
        at += n
    if at + 8 != len(data):
        raise ValueError("reply of %d bytes, ports end at %d" % (len(data), at + 8))
    http, https = struct.unpack_from("<ii", data, at)
    return {"query": texts[0], "host": texts[1], "address": texts[2], "http": http, "https": https}


def reachable(address, port):
    try:
        with socket.create_connection((address, port), timeout=2):
            return True
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--via", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=20004)
    parser.add_argument("--type", type=int, default=6)
    parser.add_argument("--text", default="QueryZentakQuarnInternal")
    parser.add_argument("--length", type=int, default=-1)
    parser.add_argument("--unicast", default="")
    parser.add_argument("--wait", type=float, default=3.0)
    parser.add_argument("--check-reach", action="store_true")
    args = parser.parse_args()

    text = args.text.encode("utf-8")
    length = len(text) if args.length < 0 else args.length
    query = bytes([args.type]) + struct.pack("<I", length) + text

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("", 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    if args.via != "default":
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.via))
    target = (args.unicast or GROUP, args.port)
    s.sendto(query, target)

    replies = []
    deadline = time.monotonic() + args.wait
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            data, sender = s.recvfrom(4096)
        except socket.timeout:
            break
        if sender[1] != args.port:
            continue
        try:
            reply = decode(data)
        except ValueError as e:
            reply = {"error": str(e), "size": len(data)}
        reply["from"] = "%s:%d" % sender
        reply["size"] = len(data)
        if args.check_reach and "address" in reply:
            reply["reachable"] = reachable(reply["address"], reply["http"])
        replies.append(reply)
    json.dump({"replies": replies}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
