#!/usr/bin/python3
"""Drives the real desktop window under Xvfb.

Run inside `dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -noreset"` (scripts/test does).
Every wait is bounded and fails on timeout, or at once when a helper program dies.
Screenshots, and the logs of a failed test, go to build/window-test/.
"""
import json
import re
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

from selenium import webdriver
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.webkitgtk.options import Options
from Xlib import X, display, protocol

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xsession  # noqa: E402
from xsession import ROOT, SHOTS, Helper, wait_for  # noqa: E402,F401  (the host suite uses them through this module)

BINARY = os.path.join(ROOT, "build", "harbolite")


def project_version():
    """The version the build was configured with (project() in CMakeLists.txt)."""
    with open(os.path.join(ROOT, "build", "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                return line.strip().split("=", 1)[1]
    raise AssertionError("no CMAKE_PROJECT_VERSION in build/CMakeCache.txt")

TITLE = "Harbolite 文件共享(局域网)"
TRAY_CLASS = "harbolite-tray"


def run(*cmd, check=False):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=20, check=check)


def xdotool_search(*args):
    out = run("xdotool", "search", *args).stdout.split()
    return [int(w) for w in out]


def main_window_ids():
    return xdotool_search("--name", "^" + re.sub(r"([().])", r"\\\1", TITLE) + "$")


def main_window_id():
    ids = main_window_ids()
    return ids[0] if ids else None


def map_state(wid):
    out = run("xwininfo", "-id", str(wid)).stdout
    for line in out.splitlines():
        if "Map State:" in line:
            return line.split(":", 1)[1].strip()
    return None


def screenshot(name):
    os.makedirs(SHOTS, exist_ok=True)
    path = os.path.join(SHOTS, name)
    run("import", "-window", "root", path)
    return path


def page_shot(path):
    """The window's picture as it stands on the screen. The driver's own snapshot waits for the page's next
    frame, which a page drawn on the CPU with nothing to change may never draw."""
    # A window of an earlier session can linger under the same title while it goes.
    shown = [i for i in main_window_ids() if map_state(i) == "IsViewable"]
    assert shown, "no main window on the screen to take a picture of"
    wid = shown[-1]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    run("import", "-window", str(wid), path, check=True)
    return path


def send_close_request(wid):
    # What a window manager sends for the close button.
    d = display.Display()
    win = d.create_resource_object("window", wid)
    wm_protocols = d.intern_atom("WM_PROTOCOLS")
    wm_delete = d.intern_atom("WM_DELETE_WINDOW")
    ev = protocol.event.ClientMessage(window=win, client_type=wm_protocols, data=(32, [wm_delete, X.CurrentTime, 0, 0, 0]))
    win.send_event(ev, event_mask=X.NoEventMask)
    # A round trip before hanging up: a request the server has not read yet when
    # its client disconnects can be dropped (seen as a close that never arrived).
    d.sync()
    d.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sandbox:
    """Temporary HOME and XDG folders for one run of the program."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="harbolite-window-")
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.root, "data")
        self.config = os.path.join(self.root, "config")
        self.cache = os.path.join(self.root, "cache")
        self.downloads = os.path.join(self.home, "下载 files")
        for p in (self.home, self.data, self.config, self.cache, self.downloads):
            os.makedirs(p, exist_ok=True)
        with open(os.path.join(self.config, "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_DOWNLOAD_DIR="{self.downloads}"\n')
        # A recorder stands in for the browser: the default handler of web and mail addresses.
        self.opened = os.path.join(self.root, "opened.txt")
        recorder = os.path.join(self.root, "recorder.sh")
        with open(recorder, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened}"\n')
        os.chmod(recorder, 0o755)
        apps = os.path.join(self.data, "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "recorder.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Recorder\nExec={recorder} %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n")
        with open(os.path.join(self.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join(
                f"x-scheme-handler/{s}=recorder.desktop\n" for s in ("http", "https", "mailto")))

    def opened_urls(self):
        try:
            with open(self.opened) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def env(self, **extra):
        env = dict(os.environ)
        env.update(HOME=self.home, XDG_DATA_HOME=self.data, XDG_CONFIG_HOME=self.config, XDG_CACHE_HOME=self.cache,
                   NO_COLOR="1")
        env.update(extra)
        return env

    @property
    def driver_log(self):
        """WebKitWebDriver's output, and that of the program it starts."""
        return os.path.join(self.root, "driver.log")

    @property
    def program_log(self):
        return os.path.join(self.root, "program.log")

    @property
    def app_data(self):
        return os.path.join(self.data, "com.harbolite.desktop")

    @property
    def autostart_entry(self):
        return os.path.join(self.config, "autostart", "Harbolite.desktop")

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Program(Helper):
    """build/harbolite started directly (no WebDriver), its output in the sandbox's
    program.log; a wait fails at once when it exits unasked."""

    def __init__(self, sandbox, *args, binary=BINARY, **env):
        super().__init__("program", [binary, *args], log_dir=sandbox.root, env=sandbox.env(**env))


def tray_icon():
    # Shown only once the tray host has embedded it.
    ids = xdotool_search("--onlyvisible", "--classname", "^" + TRAY_CLASS + "$")
    return ids[-1] if ids else None


# ---------------------------------------------------------------------------


def bridge(driver, name, args=None):
    """One invoke through the page's bridge: ("ok", value) or ("error", message)."""
    script = """
const [name, args, done] = arguments;
window.__HARBOLITE__.invoke(name, args).then(
  (v) => done({ok: v === undefined ? null : v}),
  (e) => done({error: e, errorType: typeof e}));
"""
    r = driver.execute_async_script(script, name, args if args is not None else {})
    if "error" in r:
        assert r["errorType"] == "string", f"{name}: rejection is not a string: {r}"
        return "error", r["error"]
    return "ok", r["ok"]


def expect_ok(driver, name, args=None):
    kind, value = bridge(driver, name, args)
    assert kind == "ok", f"{name} failed: {value}"
    return value


def expect_error(driver, name, args, contains):
    kind, value = bridge(driver, name, args)
    assert kind == "error", f"{name} should be refused, answered {value!r}"
    assert contains in value, f"{name}: {value!r} lacks {contains!r}"
    return value


DRAG_SOURCE = r"""
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk, GLib
uris = sys.argv[1:]
w = Gtk.Window(title="drag-source")
b = Gtk.Button(label="drag me")
b.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
b.connect("drag-data-get", lambda wid, ctx, data, info, t: data.set_uris(uris))
b.connect("drag-end", lambda *a: GLib.timeout_add(200, Gtk.main_quit))
w.add(b)
w.set_default_size(120, 60)
w.move(1100, 900)
w.show_all()
GLib.timeout_add(30000, Gtk.main_quit)
Gtk.main()
"""


def drag_files_onto_window(paths, target_wid, drop=True):
    """A real XDND drag from a small GTK source window, moved with XTest; without
    `drop` the pointer goes back to the source before the button is released."""
    uris = ["file://" + urllib.request.pathname2url(p) for p in paths]
    src = Helper("drag-source", ["/usr/bin/python3", "-c", DRAG_SOURCE, *uris])
    try:
        sid = wait_for("drag source window", lambda: (xdotool_search("--name", "^drag-source$") or [None])[0])
        wait_for("drag source mapped", lambda: map_state(sid) == "IsViewable")
        run("xdotool", "mousemove", "--window", str(sid), "60", "30")
        time.sleep(0.2)
        run("xdotool", "mousedown", "1")
        # Step by step, as a hand would: GTK starts the drag past its threshold.
        for i in range(1, 31):
            run("xdotool", "mousemove", str(1160 - i * 25), str(930 - i * 20))
            time.sleep(0.03)
        run("xdotool", "mousemove", "--window", str(target_wid), "300", "300")
        time.sleep(0.2)
        run("xdotool", "mousemove", "--window", str(target_wid), "310", "305")
        time.sleep(0.2)
        if not drop:
            for i in range(1, 11):
                run("xdotool", "mousemove", str(310 + i * 80), str(305 + i * 60))
                time.sleep(0.03)
            run("xdotool", "mousemove", "--window", str(sid), "60", "30")
            time.sleep(0.2)
        run("xdotool", "mouseup", "1")
        # It quits by itself once the drag has ended.
        src.unwatch()
        src.proc.wait(15)
    finally:
        src.stop()


def start_driver(sb, picks=None, args=(), **env):
    """`picks`: the paths every file dialog answers with, in place of GTK's dialog; `args`: more program arguments."""
    options = Options()
    options.binary_location = BINARY
    options.add_argument("--automation")
    for a in args:
        options.add_argument(a)
    if picks is not None:
        # An empty path alone answers that nothing was picked.
        for path in picks or [""]:
            options.add_argument("--test-pick=" + path)
    options.set_capability("browserName", "harbolite")
    # The driver starts the program with its own environment.
    saved = dict(os.environ)
    os.environ.update(sb.env(**env))
    try:
        # The program's output goes to the driver's log.
        driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=options,
                                     service_log_path=sb.driver_log)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    driver.set_script_timeout(20)
    wait_for("page loaded", lambda: driver.execute_script("return document.readyState") == "complete")
    return driver


def test_real_file_dialog(sb):
    """Without the seam the dialog is GTK's own; the answer arrives once a file is chosen."""
    chosen = os.path.join(sb.home, "chosen.txt")
    open(chosen, "w").close()
    driver = start_driver(sb)
    try:
        driver.execute_script("""
window.__picked = undefined;
window.__HARBOLITE__.invoke('dialog:open', {multiple: false, directory: false, title: 'pick-one'})
  .then((v) => { window.__picked = {ok: v}; }, (e) => { window.__picked = {error: e}; });""")
        dlg = wait_for("file dialog", lambda: (xdotool_search("--onlyvisible", "--name", "^pick-one$") or [None])[0])
        time.sleep(0.5)
        screenshot("file-dialog.png")
        # Pasted whole: typed keys race the location bar's completion.
        clip = Helper("xclip", ["xclip", "-quiet", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE)
        clip.proc.stdin.write(chosen.encode())
        clip.proc.stdin.close()
        try:
            # Without a window manager the keyboard follows the pointer.
            run("xdotool", "mousemove", "--window", str(dlg), "400", "300")
            time.sleep(0.2)
            run("xdotool", "key", "ctrl+l")
            time.sleep(0.3)
            run("xdotool", "key", "ctrl+a", "ctrl+v")
            time.sleep(0.3)
            run("xdotool", "key", "Return")
            picked = wait_for("dialog answer", lambda: driver.execute_script("return window.__picked"))
        finally:
            clip.stop()
        assert picked == {"ok": chosen}, picked
    finally:
        driver.quit()


def test_webdriver_session(sb):
    """The bridge, the grant, the store, the dialog seam, drops, size hints, close and the tray's left click."""
    upload = os.path.join(sb.root, "uploads")
    os.makedirs(upload)
    picked = [os.path.join(sb.home, "a.txt"), os.path.join(sb.home, "b c.txt")]
    driver = start_driver(sb, picks=picked)
    try:
        assert driver.current_url.startswith("harbolite://localhost/"), driver.current_url
        wait_for("app mounted", lambda: driver.execute_script(
            "const a = document.getElementById('app'); return !!a && a.children.length > 0"))
        assert driver.execute_script("return typeof window.__HARBOLITE__ === 'object'")

        # Server commands.
        stopped = {"running": False, "port": 0, "bindIpv6": False, "ownerToken": "", "startedAt": 0}
        assert expect_ok(driver, "get_server_status") == stopped
        port = free_port()
        config = {"autoStart": False, "uploadDir": upload, "port": port, "passwordEnabled": False, "password": "",
                  "httpsEnabled": False, "bindIpv6": False, "diskMinFreeMb": 0}
        status = expect_ok(driver, "start_server", {"config": config})
        assert status["running"] is True and status["port"] == port, status
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/info", timeout=60) as r:
            assert r.status == 200
            json.loads(r.read())
        assert expect_ok(driver, "get_server_status")["running"] is True

        # The window showing another origin: no bridge there, and a direct call is refused.
        driver.get(f"http://127.0.0.1:{port}/")
        wait_for("LAN page", lambda: driver.execute_script("return document.readyState") == "complete")
        assert driver.execute_script("return typeof window.__HARBOLITE__") == "undefined"
        r = driver.execute_async_script("""
const done = arguments[0];
window.webkit.messageHandlers.harbolite.postMessage({token: 'x', name: 'get_server_status', args: '{}'})
  .then((v) => done({ok: v}), (e) => done({error: e.message}));""")
        assert r == {"error": f"not allowed: calls from http://127.0.0.1:{port} are refused"}, r
        driver.get("harbolite://localhost/index.html")
        wait_for("own page again", lambda: driver.execute_script(
            "return document.readyState === 'complete' && typeof window.__HARBOLITE__ === 'object'"))
        r = driver.execute_async_script("""
const done = arguments[0];
window.webkit.messageHandlers.harbolite.postMessage({token: 'guess', name: 'get_server_status', args: '{}'})
  .then((v) => done({ok: v}), (e) => done({error: e.message}));""")
        assert r == {"error": "not allowed: the call did not come from the window's own page"}, r
        assert expect_ok(driver, "stop_server") is None
        assert expect_ok(driver, "get_server_status") == stopped
        expect_error(driver, "start_server", {}, "config")

        # Names that are no command, and what the grant refuses.
        assert expect_error(driver, "no_such_command", {}, "") == "command no_such_command not found"
        expect_error(driver, "Get_Server_Status", {}, "command Get_Server_Status not found")
        assert expect_error(driver, "clipboard:read_text", {}, "") == "not allowed: clipboard:read_text"
        expect_error(driver, "shell:execute", {}, "not allowed: shell:execute")
        expect_error(driver, "window:create", {}, "not allowed: window:create")
        for url in ("file:///etc/passwd", "javascript:alert(1)", "HTTP://example.com/", "ftp://example.com/"):
            expect_error(driver, "opener:open_url", {"url": url}, "not allowed")
        expect_error(driver, "fs:read_text_file", {"path": "/etc/passwd"}, "not allowed")

        # Addresses for the system's handler: asked for, and links meant for a new window.
        assert expect_ok(driver, "opener:open_url", {"url": "https://example.com/asked"}) is None
        wait_for("opened URL", lambda: "https://example.com/asked" in sb.opened_urls())
        driver.execute_script("""
for (const [id, attrs] of [['blank', {target: '_blank', href: 'https://example.com/blank'}],
                           ['plain', {href: 'mailto:someone@example.com'}]]) {
  const a = document.createElement('a');
  a.id = id; a.textContent = id; Object.assign(a, attrs);
  a.style.cssText = 'position:fixed;left:10px;top:' + (id === 'blank' ? 400 : 440) + 'px;font-size:20px;z-index:9999';
  document.body.appendChild(a);
}""")
        driver.find_element("id", "blank").click()
        wait_for("link opened outside", lambda: "https://example.com/blank" in sb.opened_urls())
        ActionChains(driver).key_down(Keys.CONTROL).click(driver.find_element("id", "plain")).key_up(Keys.CONTROL).perform()
        wait_for("ctrl-click opened outside", lambda: "mailto:someone@example.com" in sb.opened_urls())
        assert driver.current_url.startswith("harbolite://localhost/"), driver.current_url
        driver.execute_script("document.getElementById('blank').remove(); document.getElementById('plain').remove()")

        # OS information and the Downloads folder.
        assert expect_ok(driver, "os:platform") == "linux"
        assert expect_ok(driver, "os:family") == "unix"
        assert expect_ok(driver, "app:version") == project_version()
        assert expect_ok(driver, "path:download_dir") == sb.downloads

        # The key-value store: nothing on disk until save, then one JSON object indented by two.
        assert expect_ok(driver, "store:load", {"path": "settings.json"}) is None
        assert expect_ok(driver, "store:get", {"path": "settings.json", "key": "config"}) is None
        saved = {"port": 18888, "uploadDir": "/tmp/上传 \"q\"\n", "nested": {"list": [1, 1.5, -0.25, True, None, []]},
                 "empty": {}}
        assert expect_ok(driver, "store:set", {"path": "settings.json", "key": "config", "value": saved}) is None
        settings = os.path.join(sb.app_data, "settings.json")
        assert not os.path.exists(settings), "set must not write the file"
        assert expect_ok(driver, "store:get", {"path": "settings.json", "key": "config"}) == saved
        assert expect_ok(driver, "store:save", {"path": "settings.json"}) is None
        with open(settings, encoding="utf-8") as f:
            text = f.read()
        assert text == json.dumps({"config": saved}, indent=2, ensure_ascii=False), text
        for bad in ("../settings.json", "sub/settings.json", "..", ""):
            expect_error(driver, "store:load", {"path": bad}, "invalid store path")
        with open(os.path.join(sb.app_data, "broken.json"), "w") as f:
            f.write("{not json")
        expect_error(driver, "store:load", {"path": "broken.json"}, "not valid JSON")

        # The file dialog seam.
        assert expect_ok(driver, "dialog:open", {"multiple": True, "directory": False}) == picked
        assert expect_ok(driver, "dialog:open", {"multiple": False, "directory": False}) == picked[0]

        # A real drag of two files onto the window reaches a listener.
        wid = wait_for("main window", main_window_id)
        driver.execute_async_script("""
const done = arguments[0];
window.__drops = [];
window.__HARBOLITE__.listen('drag-drop', (e) => window.__drops.push(e)).then((un) => { window.__unlisten = un; done(true); });
""")
        dropped = [os.path.join(sb.home, "照片 1.png"), os.path.join(sb.home, "notes.txt")]
        for p in dropped:
            open(p, "w").close()
        drag_files_onto_window(dropped, wid)
        events = wait_for("drop event", lambda: (lambda ev: ev if any(e["payload"]["type"] == "drop" for e in ev) else None)(
            driver.execute_script("return window.__drops")))
        kinds = [e["payload"]["type"] for e in events]
        assert all(e["event"] == "drag-drop" for e in events), events
        assert kinds[0] == "enter" and kinds[-1] == "drop" and "leave" not in kinds, kinds
        drop = events[-1]["payload"]
        assert drop["paths"] == dropped, drop
        assert set(drop["position"]) == {"x", "y"}, drop
        assert events[0]["payload"]["paths"] == dropped

        # Dragged over and away again: enter, then leave, and no drop.
        driver.execute_script("window.__drops = []")
        drag_files_onto_window(dropped[:1], wid, drop=False)
        events = wait_for("leave event", lambda: (lambda ev: ev if any(e["payload"]["type"] == "leave" for e in ev) else None)(
            driver.execute_script("return window.__drops")))
        kinds = [e["payload"]["type"] for e in events]
        assert kinds[0] == "enter" and kinds[-1] == "leave" and "drop" not in kinds, kinds
        assert events[0]["payload"]["paths"] == dropped[:1]

        # Title and size hints.
        xprop = run("xprop", "-id", str(wid)).stdout
        assert "program specified minimum size: 720 by 560" in xprop, xprop
        info = run("xwininfo", "-id", str(wid)).stdout
        assert "Width: 880" in info and "Height: 680" in info, info
        page_shot(os.path.join(SHOTS, "page.png"))
        screenshot("window.png")

        # Close hides; the process and its page stay alive; the tray brings it back.
        icon = wait_for("tray icon", tray_icon)
        send_close_request(wid)
        wait_for("window hidden", lambda: map_state(wid) == "IsUnMapped")
        assert expect_ok(driver, "get_server_status") == stopped
        run("xdotool", "mousemove", "--window", str(icon), "8", "8", "click", "1")
        wait_for("window shown by the tray", lambda: map_state(wid) == "IsViewable")
        screenshot("window-after-tray.png")
    finally:
        driver.quit()


def test_tray_menu_quit(sb):
    """The menu opens on the right button and "完全退出" ends the process with 0."""
    prog = Program(sb)
    try:
        icon = wait_for("tray icon", tray_icon)
        wait_for("main window", main_window_id)
        run("xdotool", "mousemove", "--window", str(icon), "8", "8", "click", "3")
        menu = wait_for("tray menu", lambda: [w for w in xdotool_search("--onlyvisible", "--class", "harbolite")
                                              if w != main_window_id()])
        time.sleep(0.3)
        screenshot("tray-menu.png")
        # Disabled items are skipped: Down reaches "显示主窗口", then "完全退出".
        prog.unwatch()  # it is meant to end now
        run("xdotool", "key", "Down", "Down", "Return")
        code = prog.proc.wait(15)
        assert code == 0, f"exit code {code}\n{prog.output()}"
        assert menu
    finally:
        prog.stop()


def test_close_without_tray(sb):
    """With no tray host to bring it back, a close request minimises the window instead of hiding it."""
    prog = Program(sb)
    try:
        wid = wait_for("main window", main_window_id)
        wait_for("window mapped", lambda: map_state(wid) == "IsViewable")
        send_close_request(wid)
        wait_for("close handled", lambda: "window minimised instead of hidden" in prog.output())
        assert map_state(wid) == "IsViewable"
        assert prog.proc.poll() is None
    finally:
        prog.stop()


SLOW_TRAY_HOST = r"""
import os, sys, time
from Xlib import X, display
from Xlib.protocol import event
go = sys.argv[1]  # the icon is embedded once this file exists
d = display.Display()
root = d.screen().root
owner = root.create_window(-1, -1, 1, 1, 0, X.CopyFromParent)
owner.set_selection_owner(d.intern_atom("_NET_SYSTEM_TRAY_S0"), X.CurrentTime)
opcode, xembed = d.intern_atom("_NET_SYSTEM_TRAY_OPCODE"), d.intern_atom("_XEMBED")
d.sync()
print("tray selection owned", flush=True)
icon = None
while True:
    while d.pending_events():
        e = d.next_event()
        if e.type == X.ClientMessage and e.client_type == opcode and e.data[1][1] == 0:  # SYSTEM_TRAY_REQUEST_DOCK
            icon = d.create_resource_object("window", e.data[1][2])
            print("dock requested", flush=True)
    if icon is not None and os.path.exists(go):
        socket = root.create_window(1200, 1000, 24, 24, 0, X.CopyFromParent)
        socket.map()
        icon.reparent(socket, 0, 0)
        icon.send_event(event.ClientMessage(window=icon, client_type=xembed, data=(32, [X.CurrentTime, 0, 0, socket.id, 0])))
        icon.map()
        d.sync()
        print("icon embedded", flush=True)
        icon = None
    time.sleep(0.05)
"""


def test_close_before_the_tray_embeds(sb):
    """A close that comes after the window maps and before a present tray host has
    embedded the icon waits for it: hidden once the icon is in, minimised when it
    never comes."""
    for embeds in (True, False):
        go = os.path.join(sb.root, "embed-now")
        host = Helper("slow-tray-host", ["/usr/bin/python3", "-c", SLOW_TRAY_HOST, go])
        prog = None
        try:
            wait_for("tray selection owned", lambda: "tray selection owned" in host.output())
            prog = Program(sb)
            wid = wait_for("main window", main_window_id)
            wait_for("window mapped", lambda: map_state(wid) == "IsViewable")
            wait_for("dock request", lambda: "dock requested" in host.output())
            send_close_request(wid)
            wait_for("close waiting", lambda: "close waits for the tray icon to be embedded" in prog.output())
            assert map_state(wid) == "IsViewable"
            if embeds:
                open(go, "w").close()
                wait_for("window hidden", lambda: map_state(wid) == "IsUnMapped")
                assert "minimised instead" not in prog.output(), prog.output()
            else:
                wait_for("minimised", lambda: "window minimised instead of hidden" in prog.output())
                assert map_state(wid) == "IsViewable"
        finally:
            if prog:
                prog.stop()
            host.stop()
            if os.path.exists(go):
                os.remove(go)


def write_entry(sb, exec_line, extra=""):
    os.makedirs(os.path.dirname(sb.autostart_entry), exist_ok=True)
    with open(sb.autostart_entry, "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Harbolite\nExec={exec_line}\n{extra}")


def start_until_tray(sb, *args):
    prog = Program(sb, *args)
    try:
        # The tray icon is built in the set-up hook right before the refresh runs.
        wait_for("tray icon", tray_icon)
        return prog.output()
    finally:
        prog.stop()
        wait_for("tray icon gone", lambda: tray_icon() is None)


def test_autostart_refresh(sb):
    old = "/old/place/harbolite --flag-from-autostart"
    write_entry(sb, old)
    out = start_until_tray(sb)
    assert "autostart args refreshed for next boot" in out, out
    with open(sb.autostart_entry) as f:
        entry = f.read()
    assert f'Exec="{os.path.realpath(BINARY)}" --flag-from-autostart' in entry, entry

    cases = [
        ("started by the entry", old, "", ["--flag-from-autostart"]),
        ("switched off", "/old/place/harbolite --flag-from-autostart", "X-GNOME-Autostart-enabled=false\n", []),
        ("hidden", "/old/place/harbolite --flag-from-autostart", "Hidden=true\n", []),
    ]
    for label, exec_line, extra, args in cases:
        write_entry(sb, exec_line, extra)
        with open(sb.autostart_entry) as f:
            before = f.read()
        out = start_until_tray(sb, *args)
        with open(sb.autostart_entry) as f:
            assert f.read() == before, label
        assert "autostart args refreshed" not in out, (label, out)

    os.remove(sb.autostart_entry)
    start_until_tray(sb)
    assert not os.path.exists(sb.autostart_entry), "a missing entry must not be created"

    # An executable path with spaces, quotes, "$" and a backslash reads back whole
    # through the desktop's own parser (GIO). ("%" is left out: GIO looks for the
    # program before it turns "%%" back into "%", so no quoting can carry one.)
    odd_dir = os.path.join(sb.root, 'my "apps" $HOME a\\b')
    os.makedirs(odd_dir)
    odd = os.path.join(odd_dir, "harbolite")
    shutil.copy(BINARY, odd)
    write_entry(sb, old)
    prog = Program(sb, binary=odd)
    try:
        wait_for("refresh", lambda: "autostart args refreshed for next boot" in prog.output())
    finally:
        prog.stop()
        wait_for("tray icon gone", lambda: tray_icon() is None)
    parse = ("import sys, gi; from gi.repository import Gio, GLib; "
             "info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1]); "
             "print('\\0'.join(GLib.shell_parse_argv(info.get_commandline())[1]), end='')")
    argv = run("/usr/bin/python3", "-c", parse, sb.autostart_entry, check=True).stdout.split("\0")
    assert argv == [odd, "--flag-from-autostart"], argv


def test_start_logs_no_toolkit_errors(sb):
    """A start with a tray host docking the icon: GTK and GDK log no failed assertion."""
    prog = Program(sb)
    try:
        wait_for("tray icon", tray_icon)
        wait_for("page shown", main_window_id)
        faults = re.compile(r" ERROR (Gdk|Gtk)\b")
        # The docking's events arrive just after the icon shows: give them a moment to be logged.
        end = time.monotonic() + 2
        while time.monotonic() < end:
            assert not faults.search(prog.output()), prog.output()
            time.sleep(0.1)
    finally:
        prog.stop()
        wait_for("tray icon gone", lambda: tray_icon() is None)


def test_no_display(sb):
    env = sb.env()
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    r = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode != 0
    assert "display" in r.stderr, r.stderr


def run_tests(tests, shot_prefix=""):
    """Each test in a fresh Sandbox (only those named on the command line, when any); the number that failed.
    A failed test leaves its screenshot and the program's log in build/window-test/."""
    failures = 0
    only = sys.argv[1:]
    for t in tests:
        if only and t.__name__ not in only:
            continue
        sb = Sandbox()
        start = time.monotonic()
        try:
            t(sb)
            print(f"ok   {t.__name__} ({time.monotonic() - start:.1f}s)", flush=True)
        except Exception as error:
            failures += 1
            print(f"FAIL {t.__name__} ({time.monotonic() - start:.1f}s)", flush=True)
            traceback.print_exc()
            name = f"{shot_prefix}failed-{t.__name__}"
            shot = os.path.join(SHOTS, f"{name}.png")
            kept = [shot if xsession.take_moment(error, shot) else screenshot(f"{name}.png")]
            kept += xsession.keep_evidence(name, [("program", sb.program_log), ("driver", sb.driver_log)])
            print("evidence kept: " + " ".join(os.path.relpath(k, ROOT) for k in kept), flush=True)
        finally:
            sb.cleanup()
    return failures


def main():
    os.makedirs(SHOTS, exist_ok=True)
    xsession.clear_evidence(SHOTS)
    session = xsession.Session()
    try:
        failures = run_tests([test_no_display, test_close_without_tray, test_close_before_the_tray_embeds])
        tray = xsession.start_tray_host(session)
        try:
            failures += run_tests([test_webdriver_session, test_real_file_dialog, test_tray_menu_quit,
                                   test_autostart_refresh, test_start_logs_no_toolkit_errors])
        finally:
            tray.stop()
    finally:
        session.close()
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
