#!/usr/bin/env python3
"""harbolite-headless.exe under Wine, reached from Linux on 127.0.0.1.

Starts the Windows host with a password and an upload folder whose name is
not ASCII, learns the port from start_server's answer (as every client of the
headless host does), then as a phone would: login, a websocket sync client,
a chunked upload, the list, a ranged and a whole download compared with the
source bytes, and the upload's event on the sync socket. Every wait is bounded.

  headless_wine_test.py WINE EXE WORKDIR
"""
import base64
import json
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import time
import urllib.request

TIMEOUT = 60


def fail(msg):
    print("FAIL:", msg, file=sys.stderr)
    sys.exit(1)


class Host:
    def __init__(self, wine, exe, env):
        self.p = subprocess.Popen([wine, exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=open(os.path.join(env["HARBOLITE_WORK"], "headless.log"), "wb"),
                                  env=env)
        self.buf = b""

    def call(self, obj, timeout=TIMEOUT):
        self.p.stdin.write((json.dumps(obj, ensure_ascii=False) + "\n").encode())
        self.p.stdin.flush()
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                fail(f"no answer to {obj['cmd']} within {timeout} s")
            r, _, _ = select.select([self.p.stdout], [], [], left)
            if r:
                chunk = os.read(self.p.stdout.fileno(), 65536)
                if not chunk:
                    fail(f"the host ended before answering {obj['cmd']}")
                self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        if line.endswith(b"\r"):
            fail(f"the answer to {obj['cmd']} ends in CRLF, not a bare newline")
        return json.loads(line.decode())

    def finish(self, timeout=TIMEOUT):
        self.p.stdin.close()
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            fail("the host did not exit at end of input")


def http(port, method, path, body=None, headers=None, timeout=TIMEOUT):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method,
                                 headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


class WsClient:
    """Just enough of RFC 6455 for reading the server's text frames."""

    def __init__(self, port, path):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self._recv()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            fail(f"websocket upgrade refused: {head[:200]!r}")

    def _recv(self):
        chunk = self.s.recv(65536)
        if not chunk:
            fail("the sync socket closed")
        return chunk

    def _need(self, n):
        while len(self.buf) < n:
            self.buf += self._recv()

    def text(self):
        """The next text message (pings are answered, other frames skipped)."""
        while True:
            self._need(2)
            b0, b1 = self.buf[0], self.buf[1]
            n, at = b1 & 0x7F, 2
            if n == 126:
                self._need(4)
                n, at = struct.unpack(">H", self.buf[2:4])[0], 4
            elif n == 127:
                self._need(10)
                n, at = struct.unpack(">Q", self.buf[2:10])[0], 10
            self._need(at + n)
            payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
            op = b0 & 0x0F
            if op == 0x1:
                return json.loads(payload.decode())
            if op == 0x8:
                fail("the server closed the sync socket")
            if op == 0x9:  # ping: a masked pong back
                mask = os.urandom(4)
                body = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
                self.s.sendall(bytes([0x8A, 0x80 | len(payload)]) + mask + body)


def main():
    wine, exe, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    uploads = os.path.join(work, "上传 folder")
    os.makedirs(uploads)
    env = dict(os.environ, HARBOLITE_WORK=work)
    # Wine shows the Linux root as drive Z:.
    upload_dir = "Z:" + uploads.replace("/", "\\")

    host = Host(wine, exe, env)
    config = {"autoStart": False, "uploadDir": upload_dir, "port": 0, "passwordEnabled": True,
              "password": "pässword", "httpsEnabled": False, "bindIpv6": False, "diskMinFreeMb": 0}
    started = host.call({"cmd": "start_server", "args": {"config": config}}, timeout=120)
    if "ok" not in started:
        fail(f"start_server: {started}")
    port = started["ok"]["port"]
    print(f"headless.exe serves on 127.0.0.1:{port}")

    status, _, body = http(port, "GET", "/api/list")
    if status != 401:
        fail(f"/api/list without a token: {status}")
    status, _, body = http(port, "POST", "/api/login", json.dumps({"password": "wrong"}).encode(),
                           {"Content-Type": "application/json"})
    if status != 401:
        fail(f"login with a wrong password: {status} {body!r}")
    status, _, body = http(port, "POST", "/api/login", json.dumps({"password": "pässword"}).encode(),
                           {"Content-Type": "application/json"})
    if status != 200:
        fail(f"login: {status} {body!r}")
    token = json.loads(body)["token"]
    auth = {"Authorization": f"Bearer {token}"}

    ws = WsClient(port, f"/api/sync?token={token}")
    hello = ws.text()
    if hello.get("type") != "hello":
        fail(f"first sync message: {hello}")

    # Three chunks, the last one short; bytes that show any shift or reorder.
    chunk = 256 * 1024
    source = bytes((i * 7 + (i >> 16)) & 0xFF for i in range(chunk * 2 + 12345))
    name = "数据 report.bin"
    status, _, body = http(port, "POST", "/api/upload/init",
                           json.dumps({"name": name, "size": len(source), "chunkSize": chunk}).encode(),
                           dict(auth, **{"Content-Type": "application/json"}))
    if status != 200:
        fail(f"upload init: {status} {body!r}")
    init = json.loads(body)
    upload_id, count = init["uploadId"], init["chunkCount"]
    if count != 3:
        fail(f"chunk count {count}")
    for index in (2, 0, 1):  # out of order, as parallel senders do
        piece = source[index * chunk:(index + 1) * chunk]
        status, _, body = http(port, "POST", f"/api/upload/{upload_id}/chunk/{index}", piece,
                               dict(auth, **{"Content-Type": "application/octet-stream"}))
        if status != 200:
            fail(f"chunk {index}: {status} {body!r}")
    status, _, body = http(port, "POST", f"/api/upload/{upload_id}/complete", b"", auth)
    if status != 200:
        fail(f"complete: {status} {body!r}")
    file_id = json.loads(body)["file"]["id"]

    event = ws.text()
    if event.get("type") != "fileAdded" or event["file"]["id"] != file_id or event["file"]["name"] != name:
        fail(f"sync event after the upload: {event}")

    status, _, body = http(port, "GET", "/api/list", headers=auth)
    if status != 200:
        fail(f"/api/list: {status}")
    listed = json.loads(body)
    files = listed["files"] if isinstance(listed, dict) else listed
    if not any(f["id"] == file_id and f["size"] == len(source) for f in files):
        fail(f"the upload is not listed: {listed}")

    status, headers, body = http(port, "GET", f"/api/file/{file_id}", headers=dict(auth, Range="bytes=100000-300000"))
    if status != 206 or body != source[100000:300001]:
        fail(f"ranged download: {status}, {len(body)} bytes, {headers.get('Content-Range')}")
    status, _, body = http(port, "GET", f"/api/file/{file_id}", headers=auth)
    if status != 200 or body != source:
        fail(f"whole download: {status}, {len(body)} bytes")

    # The file sits under the non-ASCII folder with its own name, decoded right.
    on_disk = [os.path.join(d, f) for d, _, fs in os.walk(uploads) for f in fs]
    if len(on_disk) != 1 or os.path.basename(on_disk[0]) != name:
        fail(f"files on disk: {on_disk}")
    with open(on_disk[0], "rb") as f:
        if f.read() != source:
            fail("the stored file differs from the source")

    stopped = host.call({"cmd": "stop_server"})
    if stopped != {"ok": None}:
        fail(f"stop_server: {stopped}")
    rc = host.finish()
    if rc != 0:
        fail(f"the host exited with {rc}")
    print("headless.exe under Wine: login, sync, chunked upload, list, downloads: ok")


if __name__ == "__main__":
    main()
