#!/usr/bin/env python3
"""Hostile traffic for the soak run, from the standard library only, to loopback only.

    junk.py --udp 127.0.0.1:PORT [--ws 127.0.0.1:PORT] --seconds S [--rate N] [--out FILE]

For S seconds, at about N datagrams a second in all (500 by default), it mixes:
  - Hello floods from a pool of 256 source ports on 127.0.0.2 to 127.0.0.9, with ever new
    tokens, so that every one is a fresh join attempt (the server's per-address budget turns
    most of them away);
  - datagrams over the 1200-byte limit and valid packets cut short;
  - random bytes, our magic with other protocol versions, and old version-1 joins;
  - States, vehicle updates and traffic reports with guessed session ids.
With --ws, about ten times a second, one of:
  - a WebSocket peer that upgrades, sends a few binary Hellos and drops the connection;
  - a half-open handshake: part of a request head, then silence, then the drop;
  - a connection that says nothing, or sends an unmasked frame (which the bridge refuses).
Every loop is bounded by the deadline and by a count; every socket has a time-out. At the end
it writes one line of counts per kind (to --out, or standard output).
"""

import argparse
import os
import random
import socket
import struct
import sys
import time

MAGIC = b"MYCP"


def header(kind, version=2):
    return MAGIC + bytes([version, kind])


def hello(token, name):
    raw = name.encode("utf-8")[:32]
    return header(1) + struct.pack("<I", token) + bytes([len(raw)]) + raw + bytes([3])


def player_state(rng):
    pos = [rng.uniform(-500, 500) for _ in range(3)]
    vel = [rng.uniform(-10, 10) for _ in range(3)]
    return (struct.pack("<7f", *pos, *vel, rng.uniform(-180, 180)) +
            struct.pack("<QIHHB", rng.getrandbits(64), 0, 0, 0, 0))


def state(rng):
    return (header(2) + struct.pack("<IHBBI", rng.getrandbits(32), rng.getrandbits(16), 12, 0,
                                    0x80000000) + player_state(rng))


def vehicle_update(rng):
    body = struct.pack("<IHHH", rng.getrandbits(32), rng.getrandbits(16), 0, rng.getrandbits(16))
    vs = (struct.pack("<Q", rng.getrandbits(64)) + struct.pack("<3f", 1, 2, 3) +
          struct.pack("<4f", 0, 0, 0, 1) + struct.pack("<3f", 0, 0, 0) + struct.pack("<HBB", 0, 0, 0))
    return header(4) + body + vs


def traffic_report(rng):
    # Whole mode, no pedestrians, one short car record that the reader refuses or takes.
    car = bytes([46]) + os.urandom(46)
    return header(9) + struct.pack("<IH", rng.getrandbits(32), rng.getrandbits(16)) + bytes([0, 1]) + car


def v1_join(rng):
    b = bytearray(96)
    b[0:6] = MAGIC + bytes([1, 2])
    b[8:12] = struct.pack("<I", rng.randrange(1, 0xFFFFFFFE))
    b[12:17] = b"Oldie"
    return bytes(b)


def ws_request(key):
    return ("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode()


def masked_binary(payload, rng):
    key = bytes(rng.getrandbits(8) for _ in range(4))
    head = bytes([0x82])
    n = len(payload)
    head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class Counts:
    def __init__(self):
        self.c = {}

    def add(self, kind, n=1):
        self.c[kind] = self.c.get(kind, 0) + n

    def line(self):
        return " ".join("%s=%d" % kv for kv in sorted(self.c.items()))


def open_pool(n):
    # From 127.0.0.2 to 127.0.0.9, never 127.0.0.1: the simulated players join from there, and
    # the server's join budget is per address.
    pool = []
    for i in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.%d" % (2 + i % 8), 0))
        s.setblocking(False)
        pool.append(s)
    return pool


def drain(pool):
    # Answers (Byes, Welcomes) are read and thrown away so the sockets' buffers never fill.
    for s in pool:
        for _ in range(16):
            try:
                s.recv(2048)
            except (BlockingIOError, OSError):
                break


def ws_peer(addr, rng, counts, deadline):
    kind = rng.choice(["upgrade-and-drop", "upgrade-and-drop", "half-open", "silent", "unmasked"])
    try:
        s = socket.create_connection(addr, timeout=2)
    except OSError:
        counts.add("ws-refused")
        return None
    s.settimeout(2)
    try:
        if kind == "upgrade-and-drop":
            s.sendall(ws_request("dGhlIHNhbXBsZSBub25jZQ=="))
            answer = s.recv(1024)
            counts.add("ws-upgraded" if answer.startswith(b"HTTP/1.1 101") else "ws-not-upgraded")
            for _ in range(rng.randrange(1, 5)):
                s.sendall(masked_binary(hello(rng.getrandbits(32) | 1, "wsjunk"), rng))
            s.close()
            return None
        if kind == "half-open":
            req = ws_request("x3JJHMbDL1EzLkh9GBhXDw==")
            s.sendall(req[: rng.randrange(1, len(req) - 4)])
            counts.add("ws-half-open")
            # Held open for a while by the caller, then dropped.
            return (s, min(deadline, time.monotonic() + rng.uniform(0.5, 3.0)))
        if kind == "silent":
            counts.add("ws-silent")
            return (s, min(deadline, time.monotonic() + rng.uniform(0.2, 2.0)))
        s.sendall(ws_request("AQIDBAUGBwgJCgsMDQ4PEC=="))
        s.recv(1024)
        s.sendall(bytes([0x82, 0x05]) + b"MYCP\x02")  # not masked
        counts.add("ws-unmasked")
        s.close()
    except OSError:
        counts.add("ws-error")
        try:
            s.close()
        except OSError:
            pass
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--udp", required=True)
    ap.add_argument("--ws")
    ap.add_argument("--seconds", type=float, required=True)
    ap.add_argument("--rate", type=int, default=500)
    ap.add_argument("--out")
    ap.add_argument("--seed", type=int, default=7788)
    a = ap.parse_args()

    host, port = a.udp.rsplit(":", 1)
    if host not in ("127.0.0.1", "localhost"):
        sys.exit("junk.py: loopback only")
    target = ("127.0.0.1", int(port))
    ws = None
    if a.ws:
        wh, wp = a.ws.rsplit(":", 1)
        if wh != "127.0.0.1":
            sys.exit("junk.py: loopback only")
        ws = (wh, int(wp))

    rng = random.Random(a.seed)
    counts = Counts()
    pool = open_pool(256)
    held = []
    start = time.monotonic()
    deadline = start + a.seconds
    batch = max(1, a.rate // 50)  # datagrams per 20 ms step
    max_steps = int(a.seconds * 50) + 100
    next_ws = start
    token = 1
    makers = [
        ("hello", lambda: hello(token, "junk%d" % (token % 1000))),
        ("hello", lambda: hello(token, "junk%d" % (token % 1000))),
        ("oversized", lambda: header(rng.randrange(1, 17)) + os.urandom(rng.randrange(1195, 4000))),
        ("truncated", lambda: state(rng)[: rng.randrange(0, 40)]),
        ("random", lambda: os.urandom(rng.randrange(6, 1200))),
        ("version", lambda: header(1, rng.choice([0, 3, 9, 255])) + os.urandom(20)),
        ("v1-join", lambda: v1_join(rng)),
        ("guessed-state", lambda: state(rng)),
        ("guessed-vehicle", lambda: vehicle_update(rng)),
        ("guessed-traffic", lambda: traffic_report(rng)),
    ]
    for step in range(max_steps):
        now = time.monotonic()
        if now >= deadline:
            break
        for _ in range(batch):
            kind, make = rng.choice(makers)
            token = (token + 1) & 0xFFFFFFFF or 1
            try:
                rng.choice(pool).sendto(make(), target)
                counts.add(kind)
            except OSError:
                counts.add("send-error")
        if step % 5 == 0:
            drain(pool)
        if ws and now >= next_ws:
            next_ws = now + 0.1
            h = ws_peer(ws, rng, counts, deadline)
            if h:
                held.append(h)
        still = []
        for s, until in held:
            if now >= until:
                s.close()
            else:
                still.append((s, until))
        held = still
        time.sleep(max(0.0, start + (step + 1) * 0.02 - time.monotonic()))
    for s, _ in held:
        s.close()
    for s in pool:
        s.close()
    line = counts.line()
    if a.out:
        with open(a.out, "w") as f:
            f.write(line + "\n")
    else:
        print(line)


if __name__ == "__main__":
    main()
