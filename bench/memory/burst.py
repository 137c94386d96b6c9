#!/usr/bin/env python3
"""Memory of the headless host after bursts: what it holds 30 s after 4,000
small multipart uploads sent 100 at a time, and after 2,000 connections that
closed in the middle of their header, against its idle figure and what the
catalogue of those uploads holds by itself (a fresh host that loads it).

  bench/memory/burst.py [--build DIR] [--wait S] [--heaptrack OUT]

--heaptrack runs the host under heaptrack and writes its profile to OUT (for
finding where the memory goes; the RSS figures are then heaptrack's too).
Prints one line per figure, in KiB."""
import argparse, json, os, socket, subprocess, sys, tempfile, threading, time

ap = argparse.ArgumentParser()
ap.add_argument("--build", default="build")
ap.add_argument("--wait", type=float, default=30)
ap.add_argument("--uploads", type=int, default=4000)
ap.add_argument("--parallel", type=int, default=100)
ap.add_argument("--half-open", type=int, default=2000)
ap.add_argument("--heaptrack")
args = ap.parse_args()

tmp = tempfile.mkdtemp(prefix="harbolite-mem-")
updir = os.path.join(tmp, "up")
os.makedirs(updir)


class Host:
    def __init__(self, profiled=False):
        self.profiled = profiled
        cmd = [os.path.join(args.build, "harbolite-headless")]
        if profiled:
            cmd = ["heaptrack", "-o", args.heaptrack] + cmd
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(tmp, "data"), HARBOLITE_LOG="warn")
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        cfg = {"autoStart": False, "uploadDir": updir, "port": 0, "passwordEnabled": False, "password": "",
               "httpsEnabled": False, "bindIpv6": False, "diskMinFreeMb": 0}
        self.p.stdin.write(json.dumps({"cmd": "start_server", "args": {"config": cfg}}) + "\n")
        self.p.stdin.flush()
        # heaptrack writes its own lines to the same output first.
        for answer in self.p.stdout:
            if answer.startswith("{"):
                break
        self.port = json.loads(answer)["ok"]["port"]
        self.pid = self.server_pid()

    def server_pid(self):
        if not self.profiled:
            return self.p.pid
        out = subprocess.run(["pgrep", "-P", str(self.p.pid), "-f", "harbolite-headless"], capture_output=True, text=True)
        return int(out.stdout.split()[0]) if out.stdout.split() else self.p.pid

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)


def upload(port, i):
    b = "membench"
    body = (f"--{b}\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f{i}.txt\"\r\n"
            f"Content-Type: text/plain\r\n\r\n" + "x" * 1000 + f"\r\n--{b}--\r\n").encode()
    req = (f"POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary={b}\r\n"
           f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(req)
        got = b""
        while True:
            d = s.recv(65536)
            if not d:
                break
            got += d
    if not got.startswith(b"HTTP/1.1 200"):
        raise SystemExit("upload failed: " + got[:200].decode(errors="replace"))


def burst(port):
    for start in range(0, args.uploads, args.parallel):
        ts = [threading.Thread(target=upload, args=(port, i)) for i in range(start, min(start + args.parallel, args.uploads))]
        for t in ts:
            t.start()
        for t in ts:
            t.join()


def half_open(port, n):
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ")
        socks.append(s)
    time.sleep(1)
    return socks


def line(name, kib):
    print(f"{name:<40} {kib:>8} KiB", flush=True)


host = Host(profiled=bool(args.heaptrack))
time.sleep(2)
idle = host.rss_kib()
line("idle", idle)
burst(host.port)
line("right after the uploads", host.rss_kib())
time.sleep(args.wait)
after_uploads = host.rss_kib()
line(f"{args.wait:.0f} s after the uploads", after_uploads)
socks = half_open(host.port, args.half_open)
line(f"{args.half_open} connections mid-header", host.rss_kib())
for s in socks:
    s.close()
time.sleep(args.wait)
after_half = host.rss_kib()
line(f"{args.wait:.0f} s after they closed", after_half)
host.stop()

fresh = Host()
time.sleep(2)
catalogue = max(0, fresh.rss_kib() - idle)
fresh.stop()
line("catalogue (fresh host, loaded - idle)", catalogue)
goal = 2 * idle + catalogue
line("goal: 2 x idle + catalogue", goal)
ok = after_uploads <= goal and after_half <= goal
print("goal met" if ok else "goal missed", flush=True)
subprocess.run(["rm", "-rf", tmp])
