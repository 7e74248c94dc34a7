#!/usr/bin/env python3
"""Measures tarnwick-server against slow links and cheap attacks, from outside.

Usage: server_limits.py SERVER TEST [--server-arg=ARG ...] [options]
  TEST is one of:
    slow-link  --tool=TOOL --relay=PACED_RELAY --size=BYTES --rate=KIB_PER_S
               fetch an incompressible file through a paced link
    lockout    --attackers=N --attack=cheap|large [--seconds=S]
               an honest 16 MiB fetch from 127.0.0.2 while N connections
               from 127.0.0.1 send server-list requests every 1 to 1.8 s
               (cheap) or 15 MiB requests nonstop (large)
    log-flood  [--seconds=S]   4 reconnecting clients sending error replies;
               log bytes per second
    rss        --connections=N  N connections each announcing a 16 MiB
               request and sending one byte; the server's resident memory
    first-call --size=BYTES --sample-db=MAKE_SAMPLE_DB
               time of the first fetch of a database-like file
Prints one line of results. Figures depend on the machine and its load.
"""
import argparse
import os
import random
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib


def block(signature, body):
    return struct.pack("<iI", signature, len(body)) + body


def utf16(text):
    data = text.encode("utf-16-le")
    return struct.pack("<ii", 8, len(data) // 2) + data


def value_i4(n):
    return struct.pack("<ii", 3, n)


def read_exactly(sock, count):
    parts = []
    while count > 0:
        chunk = sock.recv(min(count, 1 << 20))
        if not chunk:
            raise ConnectionError("closed")
        parts.append(chunk)
        count -= len(chunk)
    return b"".join(parts)


def read_block(sock):
    signature, size = struct.unpack("<iI", read_exactly(sock, 8))
    return signature, read_exactly(sock, size)


def fetch(host, port, source=None, timeout=120):
    """The tool's three calls; returns the inflated payload."""
    sock = socket.socket()
    sock.settimeout(timeout)
    if source:
        sock.bind((source, 0))
    sock.connect((host, port))
    try:
        sock.sendall(block(0xDA04, utf16("QuellbarAppServer.QuellbarServer")))
        signature, body = read_block(sock)
        assert signature == 0xDB04, hex(signature)
        object_id = body[4:8]
        sock.sendall(block(0xDA03, struct.pack("<i", 3) + object_id + utf16("ReadDBFile")))
        signature, body = read_block(sock)
        assert signature == 0xDB03, hex(signature)
        invoke = (struct.pack("<i", 3) + object_id + value_i4(1) + value_i4(1) + struct.pack("<i", 11) +
                  b"\xff\xff" + value_i4(1) + value_i4(0) + struct.pack("<ii", 0x4003, 0))
        sock.sendall(block(0xDA02, invoke))
        signature, body = read_block(sock)
        assert signature == 0xDB02, hex(signature)
        # the status, the size by reference, then the byte array; the payload
        # is its last `size` bytes
        size = struct.unpack("<i", body[12:16])[0]
        return zlib.decompress(body[len(body) - size:])
    finally:
        sock.close()


class Server:
    def __init__(self, binary, file, extra, bind="127.0.0.1"):
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen([binary, "-p", "0", "-b", bind] + extra + [file],
                                        stdout=subprocess.PIPE, stderr=self.log)
        self.port = int(self.process.stdout.readline())

    def rss_kib(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1

    def stop(self):
        self.process.terminate()
        self.process.wait(30)
        self.log.seek(0)
        return self.log.read()


def random_file(directory, size, name="served.db"):
    path = os.path.join(directory, name)
    with open(path, "wb") as out:
        out.write(random.Random(1).randbytes(size))
    return path


def slow_link(args, directory):
    path = random_file(directory, args.size)
    server = Server(args.server, path, args.server_arg)
    relay = subprocess.Popen([args.relay, str(server.port), str(args.rate * 1024 / 1e6)], stdout=subprocess.PIPE)
    relay_port = int(relay.stdout.readline())
    start = time.monotonic()
    result = subprocess.run([args.tool, "127.0.0.1", str(relay_port), os.path.join(directory, "copy.db")],
                            capture_output=True, text=True)
    seconds = time.monotonic() - start
    relay.kill()
    log = server.stop().decode(errors="replace")
    same = result.returncode == 0 and open(path, "rb").read() == open(os.path.join(directory, "copy.db"), "rb").read()
    reason = "" if same else (result.stdout.strip() + " | " +
                              " ".join(l for l in log.splitlines() if "disconnected" in l)[-160:])
    print("slow-link size=%d rate=%dKiB/s: %s in %.1f s %s" % (args.size, args.rate, "ok" if same else "FAILED",
                                                               seconds, reason))


def attacker(port, kind, stop, counts):
    payload = b"\x00" * (15 << 20)
    cheap = block(0xDA10, b"\x00" * 8)
    while not stop.is_set():
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            time.sleep(0.05)
            continue
        counts["connects"] += 1
        try:
            sock.settimeout(5)
            while not stop.is_set():
                if kind == "cheap":
                    sock.sendall(cheap)
                    read_block(sock)
                    time.sleep(random.uniform(1.0, 1.8))
                else:
                    sock.sendall(struct.pack("<iI", 0xDA04, len(payload)) + payload)
                    read_block(sock)
        except (OSError, ConnectionError, struct.error):
            pass
        finally:
            sock.close()


def timed_honest_fetch(server_binary, port, path):
    """An honest fetch in a process of its own, so that the attackers' threads
    do not slow it down on this side: (outcome, seconds)."""
    start = time.monotonic()
    honest = subprocess.run([sys.executable, __file__, server_binary, "honest-fetch", "--port=%d" % port,
                             "--expected=" + path], capture_output=True, text=True)
    seconds = time.monotonic() - start
    return honest.stdout.strip() or "FAILED (%s)" % honest.stderr.strip()[-200:], seconds


def lockout(args, directory):
    path = random_file(directory, 16 << 20)
    expected = open(path, "rb").read()
    server = Server(args.server, path, args.server_arg, bind="0.0.0.0")
    assert fetch("127.0.0.1", server.port) == expected  # compressed and cached before the attack
    stop = threading.Event()
    counts = {"connects": 0}
    threads = [threading.Thread(target=attacker, args=(server.port, args.attack, stop, counts), daemon=True)
               for _ in range(args.attackers)]
    for t in threads:
        t.start()
    time.sleep(args.seconds)
    outcome, seconds = timed_honest_fetch(args.server, server.port, path)
    stop.set()
    server.stop()
    print("lockout attackers=%d attack=%s: honest 16 MiB fetch %s in %.1f s (%d attacker connects)" %
          (args.attackers, args.attack, outcome, seconds, counts["connects"]))


def honest_fetch(args, directory):
    try:
        ok = fetch("127.0.0.2", args.port, source="127.0.0.2", timeout=60) == open(args.expected, "rb").read()
        print("ok" if ok else "WRONG BYTES")
    except Exception as e:  # noqa: BLE001 - the outcome is what is measured
        print("FAILED (%s)" % e)


def never_reader(port, source, stop, held):
    """Every 5 s a new connection that asks for the file at once, with a
    4 KiB receive buffer, and never reads; the last 14 stay open."""
    requests = (block(0xDA04, utf16("QuellbarAppServer.QuellbarServer")) +
                block(0xDA03, struct.pack("<ii", 3, 0) + utf16("ReadDBFile")) +
                block(0xDA02, struct.pack("<ii", 3, 0) + value_i4(1) + value_i4(1) + struct.pack("<i", 11) +
                      b"\xff\xff" + value_i4(1) + value_i4(0) + struct.pack("<ii", 0x4003, 0)))
    mine = []
    while not stop.is_set():
        try:
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.bind((source, 0))
            sock.settimeout(5)
            sock.connect(("127.0.0.1", port))
            sock.sendall(requests)
            mine.append(sock)
            held.append(sock)
        except OSError:
            pass
        while len(mine) > 14:
            mine.pop(0).close()
        stop.wait(5)


def process_figures(pid):
    with open("/proc/%d/status" % pid) as status:
        fields = dict(line.split(":", 1) for line in status)
    return "rss=%s threads=%s fds=%d" % (fields["VmRSS"].strip(), fields["Threads"].strip(),
                                         len(os.listdir("/proc/%d/fd" % pid)))


def stalled(args, directory):
    """An honest fetch from 127.0.0.2 of a 20 MiB file under `--attackers`
    never-reading clients (from 127.0.0.1, or each from its own address with
    --spread) and `--connections` idle ones, after `--seconds`."""
    path = random_file(directory, 20 << 20)
    server = Server(args.server, path, args.server_arg, bind="0.0.0.0")
    assert fetch("127.0.0.1", server.port) == open(path, "rb").read()
    idle = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(args.connections)]
    stop = threading.Event()
    held = []
    threads = [threading.Thread(target=never_reader,
                                args=(server.port, "127.0.1.%d" % (i + 1) if args.spread else "127.0.0.1", stop, held),
                                daemon=True) for i in range(args.attackers)]
    for t in threads:
        t.start()
    time.sleep(args.seconds)
    during = process_figures(server.process.pid)
    outcome, seconds = timed_honest_fetch(args.server, server.port, path)
    stop.set()
    for t in threads:
        t.join()
    for sock in idle + held:
        sock.close()
    server.stop()
    print("stalled attackers=%d%s idle=%d after %.0f s: honest 20 MiB fetch %s in %.1f s; server %s" %
          (args.attackers, " (each its own address)" if args.spread else "", args.connections, args.seconds, outcome,
           seconds, during))


def idle_cost(args, directory):
    """The server's memory, threads and descriptors with `--connections` idle
    connections."""
    path = random_file(directory, 4096)
    server = Server(args.server, path, args.server_arg)
    before = process_figures(server.process.pid)
    idle = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(args.connections)]
    time.sleep(2)
    during = process_figures(server.process.pid)
    for sock in idle:
        sock.close()
    server.stop()
    print("idle connections=%d: server before %s; with them %s" % (args.connections, before, during))


def log_flood(args, directory):
    path = random_file(directory, 4096)
    server = Server(args.server, path, args.server_arg)
    stop = threading.Event()
    error = block(0xDB01, utf16("flood"))

    def flood():
        while not stop.is_set():
            try:
                sock = socket.create_connection(("127.0.0.1", server.port), timeout=5)
                for _ in range(1000):
                    sock.sendall(error)
                sock.close()
            except OSError:
                pass

    threads = [threading.Thread(target=flood, daemon=True) for _ in range(4)]
    start = time.monotonic()
    for t in threads:
        t.start()
    time.sleep(args.seconds)
    stop.set()
    for t in threads:
        t.join()
    seconds = time.monotonic() - start
    log = server.stop()
    print("log-flood %s: %.0f bytes/s of log, %d lines in %.1f s" %
          (" ".join(args.server_arg), len(log) / seconds, log.count(b"\n"), seconds))


def rss(args, directory):
    path = random_file(directory, 4096)
    server = Server(args.server, path, args.server_arg)
    before = server.rss_kib()
    sockets = []
    for _ in range(args.connections):
        sock = socket.create_connection(("127.0.0.1", server.port))
        sock.sendall(struct.pack("<iI", 0xDA04, 16 << 20) + b"\x00")
        sockets.append(sock)
    time.sleep(3)
    after = server.rss_kib()
    for sock in sockets:
        sock.close()
    server.stop()
    print("rss connections=%d: %d KiB before, %d KiB with them (%.1f MiB)" %
          (args.connections, before, after, after / 1024))


def first_call(args, directory):
    path = os.path.join(directory, "sample.db")
    subprocess.run([args.sample_db, str(args.size), path], check=True, capture_output=True)
    size = os.path.getsize(path)
    server = Server(args.server, path, args.server_arg)
    start = time.monotonic()
    data = fetch("127.0.0.1", server.port, timeout=600)
    seconds = time.monotonic() - start
    server.stop()
    print("first-call %d bytes %s: %s in %.2f s" % (size, " ".join(args.server_arg),
                                                    "ok" if len(data) == size else "WRONG SIZE", seconds))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("server")
    parser.add_argument("test", choices=["slow-link", "lockout", "log-flood", "rss", "first-call", "honest-fetch",
                                         "stalled", "idle-cost"])
    parser.add_argument("--server-arg", action="append", default=[])
    parser.add_argument("--tool")
    parser.add_argument("--relay")
    parser.add_argument("--sample-db")
    parser.add_argument("--size", type=int, default=1 << 20)
    parser.add_argument("--rate", type=int, default=64)
    parser.add_argument("--attackers", type=int, default=32)
    parser.add_argument("--attack", choices=["cheap", "large"], default="cheap")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--port", type=int)  # honest-fetch, run by lockout
    parser.add_argument("--expected")
    parser.add_argument("--spread", action="store_true")  # stalled: each attacker from its own address
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory() as directory:
        {"slow-link": slow_link, "lockout": lockout, "log-flood": log_flood, "rss": rss,
         "first-call": first_call, "honest-fetch": honest_fetch, "stalled": stalled, "idle-cost": idle_cost}[args.test](args, directory)


if __name__ == "__main__":
    main()
