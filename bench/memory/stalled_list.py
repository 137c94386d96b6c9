#!/usr/bin/env python3
"""Memory that readers of a large /api/list hold while they stop reading.

The headless host shares texts that make a listing of about 5 MB; then N
readers send GET /api/list, take the first bytes and stop (the socket
buffers on both sides then hold what they hold, about 4 MiB, and the rest
waits in the server): either all on one listing, or one reader after each change
(a small text posted before each), so each starts on a listing of its own.
Figures: the host's RSS, the bytes of its in-memory body files (memfd, the
listing's sendfile copies; not part of RSS), both in KiB, once all readers
stalled and again after they read to the end (how many got their listing
whole, how many were cut short).

  bench/memory/stalled_list.py [--build DIR] [--readers N] [--texts N]"""
import argparse, json, os, socket, subprocess, tempfile, time

ap = argparse.ArgumentParser()
ap.add_argument("--build", default="build")
ap.add_argument("--readers", type=int, default=100)
ap.add_argument("--texts", type=int, default=5)
args = ap.parse_args()

class Host:
    def __init__(self):
        tmp = tempfile.mkdtemp(prefix="harbolite-stalled-")  # a fresh catalogue each time
        updir = os.path.join(tmp, "up")
        os.makedirs(updir)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(tmp, "data"), HARBOLITE_LOG="warn")
        self.p = subprocess.Popen([os.path.join(args.build, "harbolite-headless")], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, env=env, text=True)
        cfg = {"autoStart": False, "uploadDir": updir, "port": 0, "passwordEnabled": False, "password": "",
               "httpsEnabled": False, "bindIpv6": False, "diskMinFreeMb": 0}
        self.p.stdin.write(json.dumps({"cmd": "start_server", "args": {"config": cfg}}) + "\n")
        self.p.stdin.flush()
        self.port = json.loads(self.p.stdout.readline())["ok"]["port"]

    def rss_kib(self):
        with open(f"/proc/{self.p.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def memfd_kib(self):
        total = 0
        fds = f"/proc/{self.p.pid}/fd"
        for name in os.listdir(fds):
            try:
                if not os.readlink(os.path.join(fds, name)).startswith("/memfd:"):
                    continue
                total += os.stat(os.path.join(fds, name)).st_blocks * 512
            except OSError:
                pass
        return total // 1024

    def stop(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)


def request(port, method, path, body=b""):
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(head + body)
        got = b""
        while True:
            d = s.recv(1 << 20)
            if not d:
                break
            got += d
    return got


def post_text(port, content):
    got = request(port, "POST", "/api/text", json.dumps({"content": content}).encode())
    if not got.startswith(b"HTTP/1.1 200"):
        raise SystemExit("post failed: " + got[:200].decode(errors="replace"))


def stalled_reader(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/list HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    first = s.recv(4096)  # the answer has begun: its listing is taken
    return s, first


def read_rest(s, first):
    s.settimeout(60)
    got = first
    try:
        while True:
            d = s.recv(1 << 20)
            if not d:
                break
            got += d
    except ConnectionResetError:
        pass
    s.close()
    head, _, body = got.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
    return len(body) == length


def run(case):
    h = Host()
    for i in range(args.texts):
        post_text(h.port, f"{i}" + "x" * 1_000_000)
    size = len(request(h.port, "GET", "/api/list").partition(b"\r\n\r\n")[2])
    idle = (h.rss_kib(), h.memfd_kib())
    readers = []
    for i in range(args.readers):
        if case == "one reader after each change":
            post_text(h.port, f"change {i}")
        readers.append(stalled_reader(h.port))
    time.sleep(2)
    stalled = (h.rss_kib(), h.memfd_kib())
    whole = sum(read_rest(s, first) for s, first in readers)
    time.sleep(2)
    after = (h.rss_kib(), h.memfd_kib())
    h.stop()
    return size, idle, stalled, whole, after


print(f"| case | listing | idle RSS / memfd | {args.readers} stalled: RSS / memfd | read whole | after: RSS / memfd |")
print("|---|---|---|---|---|---|")
for case in ("all on one listing", "one reader after each change"):
    size, idle, stalled, whole, after = run(case)
    print(f"| {case} | {size / 1e6:.1f} MB | {idle[0]:,} / {idle[1]:,} | {stalled[0]:,} / {stalled[1]:,} | "
          f"{whole} of {args.readers} | {after[0]:,} / {after[1]:,} |", flush=True)
