#!/usr/bin/env python3
"""Bytes of the embedded web app on the wire, as they are and gzip-encoded.

Starts the headless host, asks for every file of web/dist once without and
once with Accept-Encoding: gzip, and prints one markdown row per file (and
the sum) with the time each would take on a 2 Mbit/s link.

  bench/web/gzip_sizes.py [--build DIR]"""
import argparse, http.client, json, os, subprocess, tempfile

ap = argparse.ArgumentParser()
ap.add_argument("--build", default="build")
args = ap.parse_args()
root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
dist = os.path.join(root, "web", "dist")

tmp = tempfile.mkdtemp(prefix="harbolite-gzip-")
env = dict(os.environ, XDG_DATA_HOME=os.path.join(tmp, "data"), HARBOLITE_LOG="warn")
host = subprocess.Popen([os.path.join(args.build, "harbolite-headless")], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, env=env, text=True)
cfg = {"autoStart": False, "uploadDir": tmp, "port": 0, "passwordEnabled": False, "password": "",
       "httpsEnabled": False, "bindIpv6": False, "diskMinFreeMb": 0}
host.stdin.write(json.dumps({"cmd": "start_server", "args": {"config": cfg}}) + "\n")
host.stdin.flush()
port = json.loads(host.stdout.readline())["ok"]["port"]


def wire_bytes(path, headers):
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("GET", "/" + path, headers=headers)
    r = c.getresponse()
    body = r.read()
    c.close()
    return len(body), r.getheader("content-encoding")


def secs(n):
    return n * 8 / 2e6


files = sorted(os.path.relpath(os.path.join(d, f), dist) for d, _, fs in os.walk(dist) for f in fs)
print("| file | identity (bytes) | gzip (bytes) | ratio | at 2 Mbit/s: identity → gzip |")
print("|---|---|---|---|---|")
total_id = total_gz = 0
for f in files:
    n_id, _ = wire_bytes(f, {})
    n_gz, enc = wire_bytes(f, {"Accept-Encoding": "gzip, deflate"})
    if enc != "gzip":
        n_gz = n_id
    total_id += n_id
    total_gz += n_gz
    print(f"| {f} | {n_id:,} | {n_gz:,}{'' if enc == 'gzip' else ' (identity)'} | {n_gz / n_id:.2f} | "
          f"{secs(n_id):.2f} s → {secs(n_gz):.2f} s |")
print(f"| all | {total_id:,} | {total_gz:,} | {total_gz / total_id:.2f} | "
      f"{secs(total_id):.2f} s → {secs(total_gz):.2f} s |")
host.stdin.close()
host.wait(timeout=30)
