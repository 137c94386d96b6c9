#!/usr/bin/python3
"""The host console in the real window under Xvfb, driven through WebDriver.

Start and stop from the page, the share URL and QR code, a guest's upload seen
live, local and dropped files, delete and clear all, the settings dialog, a
password change, the orphan scan, the access log, and the tray menu following.

Run inside `dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -noreset"` (scripts/test does):
it starts gnome-keyring on that bus first, since the settings keep the password there.
Screenshots go to build/window-test/host/.
"""
import contextlib
import json
import os
import re
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as w  # noqa: E402  (the window suite's helpers)
import xsession  # noqa: E402

import gi  # noqa: E402
from selenium.common.exceptions import ElementClickInterceptedException, StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.actions.action_builder import ActionBuilder  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

SHOTS = os.path.join(w.SHOTS, "host")


# ---- page helpers -----------------------------------------------------------


def css(driver, selector):
    return driver.find_element("css selector", selector)


def testid(driver, name):
    return css(driver, f"[data-testid={name}]")


def tap(driver, name):
    press(lambda: testid(driver, name), name)


def tap_until(driver, name, what, done, busy, tries=3):
    """Taps `name` until `done()`: a tap that shows neither `done` nor the `busy` selector within a few seconds was
    lost and is repeated (safe only where a second tap while busy does nothing); once busy, waits on `done`."""
    for attempt in range(tries):
        tap(driver, name)
        try:
            w.wait_for(f"{what} or {name} busy", lambda: done() or present(driver, busy), timeout=5)
            break
        except AssertionError:
            if attempt + 1 == tries:
                raise
    w.wait_for(what, done)


def present(driver, selector):
    return driver.execute_script("return !!document.querySelector(arguments[0])", selector)


def text_of(driver, selector):
    return driver.execute_script("const e = document.querySelector(arguments[0]); return e ? e.textContent : null",
                                 selector)


def record_toasts(driver):
    """Keeps every toast's text in window.__toasts, for the failure report."""
    driver.execute_script("""
window.__toasts = [];
new MutationObserver((changes) => {
  for (const c of changes) for (const n of c.addedNodes)
    if (n.nodeType === 1) for (const m of [n, ...n.querySelectorAll('.n-message')])
      if (m.classList && m.classList.contains('n-message')) window.__toasts.push(m.textContent);
}).observe(document.body, {childList: true, subtree: true});""")


def toast(driver, text, timeout=30):
    """Waits for a toast holding `text`."""
    return w.wait_for(f"toast {text!r}", lambda: driver.execute_script(
        "return [...document.querySelectorAll('.n-message')].some((m) => m.textContent.includes(arguments[0]))",
        text), timeout=timeout)


def tap_for_toast(driver, name, text, tries=3):
    """Taps `name` until a toast holding `text` shows: on a loaded machine a
    click that lands while a dialog is still settling can be lost, and a
    refused submit can be repeated without changing anything."""
    for attempt in range(tries):
        tap(driver, name)
        try:
            return toast(driver, text, timeout=5 if attempt + 1 < tries else 30)
        except AssertionError:
            if attempt + 1 == tries:
                raise


def toasts_gone(driver):
    w.wait_for("toasts gone", lambda: not present(driver, ".n-message"))


def click_button(driver, scope, label):
    """Clicks the button labelled `label` inside the element matching `scope`."""
    def find():
        for b in driver.find_elements("css selector", f"{scope} .n-button"):
            if b.text.strip() == label and b.is_displayed():
                return b
        return None
    press(find, f"button {label!r}")


def rows(driver, kind):
    return driver.execute_script(
        f"return [...document.querySelectorAll('[data-testid={kind}-row] .{'name' if kind == 'file' else 'content'}')]"
        ".map((e) => e.textContent)")


def set_input(driver, selector, value):
    field = css(driver, selector)
    field.click()

    def typed():
        current = field.get_attribute("value") or ""
        if current == value:
            return True
        # Key by key, as typed: the field's own input handlers see every change.
        # From the end, wherever the click left the caret; again when the
        # dialog filled the field in meanwhile.
        field.send_keys(w.Keys.END)
        for _ in range(len(current)):
            field.send_keys(w.Keys.BACKSPACE)
        if value:
            field.send_keys(value)
        return field.get_attribute("value") == value

    w.wait_for(f"{selector} holds {value!r}", typed, step=0.5)


# Vue marks an element entering or leaving with these classes for as long as
# its transition runs; on a loaded machine frames lag, so a position that stood
# still for a moment may still be moving.
TRANSITION_RUNNING = "[class*='-enter-active'], [class*='-leave-active']"


def press(find, what="element"):
    """Clicks what `find` returns once no transition runs, it stands still and nothing covers it (menus and dialogs
    animate in)."""
    def attempt():
        el = find()
        if not el:
            return False
        try:
            if el.parent.execute_script("return !!document.querySelector(arguments[0])", TRANSITION_RUNNING):
                return False
            where = el.rect
            time.sleep(0.1)
            if el.rect != where:
                return False
            el.click()
            return True
        except (ElementClickInterceptedException, StaleElementReferenceException):
            return False
    w.wait_for(f"click on {what}", attempt)


def switch(driver, name, on):
    """Turns the switch `name` on or off, clicking until it shows that state."""
    selector = f"[data-testid={name}]"

    def state():
        return driver.execute_script(
            "const e = document.querySelector(arguments[0]); return e.getAttribute('aria-checked') === 'true'"
            " || e.classList.contains('n-switch--active')", selector)

    def attempt():
        if state() == on:
            return True
        try:
            css(driver, selector).click()
        except ElementClickInterceptedException:
            pass
        time.sleep(0.3)
        return state() == on
    w.wait_for(f"{name} {'on' if on else 'off'}", attempt)


def set_theme(driver, mode):
    """Through the page's own theme menu (only while no dialog covers it)."""
    press(lambda: css(driver, "button[aria-label=主题]"), "theme button")
    label = {"light": "浅色", "dark": "深色"}[mode]
    entry = w.wait_for(f"theme entry {label}", lambda: next(
        (e for e in driver.find_elements("css selector", ".hb-theme-entry-label") if e.text == label and e.is_displayed()),
        None))
    # The button's tooltip may still cover the entry's middle: the pointer goes to its left end, as a hand would.
    w.ActionChains(driver).move_to_element_with_offset(entry, -entry.size["width"] // 2 + 4, 0).click().perform()
    w.wait_for(f"{mode} theme", lambda: driver.execute_script("return document.documentElement.dataset.theme") == mode)
    w.wait_for("theme menu closed", lambda: not driver.execute_script(
        "return [...document.querySelectorAll('.hb-theme-entry')].some((e) => e.offsetParent)"))


def rest_pointer(driver):
    """The page's pointer to the top left corner of the view, so no hover tooltip stays in the picture."""
    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(1, 1)
    actions.perform()


def shots(driver, name, open_view=None, close_view=None):
    """The page as a user sees it, light and dark, without toasts."""
    os.makedirs(SHOTS, exist_ok=True)
    for mode in ("light", "dark"):
        toasts_gone(driver)
        set_theme(driver, mode)
        if open_view:
            open_view()
        driver.execute_script("document.activeElement && document.activeElement.blur()")
        rest_pointer(driver)
        time.sleep(0.5)  # the background and the dialogs fade in
        w.page_shot(os.path.join(SHOTS, f"{name}-{mode}.png"))
        if close_view:
            close_view()
    set_theme(driver, "light")


# ---- outside clients ----------------------------------------------------------


def http(method, url, body=None, token=None, form_file=None):
    """(status, body text) from a plain HTTP client."""
    headers = {}
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    if token:
        headers["Authorization"] = "Bearer " + token
    req = urllib.request.Request(url, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def curl_upload(url, path, token=None):
    cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-F", f"file=@{path}"]
    if token:
        cmd += ["-H", f"Authorization: Bearer {token}"]
    return w.run(*cmd, url + "/api/upload").stdout


# ---- the tray through the accessibility bus --------------------------------------


def atspi_app(name="harbolite"):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == name:
            return app
    return None


def walk(node, depth=0):
    if node is None or depth > 12:
        return
    yield node
    for i in range(node.get_child_count()):
        yield from walk(node.get_child_at_index(i), depth + 1)


def tray_menu_items():
    """[(text, enabled)] of the tray menu while it is open, or None."""
    app = atspi_app()
    if app is None:
        return None
    for node in walk(app):
        if node.get_role() != Atspi.Role.MENU:
            continue
        items = [c for c in (node.get_child_at_index(i) for i in range(node.get_child_count()))
                 if c is not None and c.get_role() == Atspi.Role.MENU_ITEM]
        if items and node.get_state_set().contains(Atspi.StateType.SHOWING):
            return [(c.get_name(), c.get_state_set().contains(Atspi.StateType.ENABLED)) for c in items]
    return None


def open_tray_menu(icon):
    w.run("xdotool", "mousemove", "--window", str(icon), "8", "8", "click", "3")
    return w.wait_for("tray menu", tray_menu_items)


def close_tray_menu():
    w.run("xdotool", "key", "Escape")
    w.wait_for("tray menu closed", lambda: tray_menu_items() is None)


TOOLTIP_REFERENCE = r"""
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, GLib
w = Gtk.Window(title="tooltip-reference")
b = Gtk.Button(label="reference")
b.set_tooltip_text(sys.argv[1])
w.add(b)
w.set_default_size(120, 40)
w.move(60, 60)
w.show_all()
GLib.timeout_add(30000, Gtk.main_quit)
Gtk.main()
"""


def hovered_tooltip(target, others, name):
    """Hovers `target` until a new visible window (the tooltip) appears among `others()`; its picture."""
    # Away first: a tooltip shown since the last click would count as an old window.
    w.run("xdotool", "mousemove", "640", "10")
    time.sleep(0.5)
    before = set(others())

    moves = iter(range(1000))

    def probe():
        # One small move, then still: every motion restarts the tooltip's delay.
        w.run("xdotool", "mousemove", "--window", str(target), str(6 + next(moves) % 3), "8")
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            new = [x for x in others() if x not in before]
            if new:
                return new[0]
            time.sleep(0.1)
        return None
    tip = w.wait_for(f"tooltip of {name}", probe, step=0)
    try:
        time.sleep(0.3)  # drawn once mapped
        path = os.path.join(SHOTS, f"tooltip-{name}.png")
        w.run("import", "-window", str(tip), path)
        return path
    finally:
        w.run("xdotool", "mousemove", "640", "10")
        w.wait_for("tooltip hidden", lambda: set(others()) <= before)


def assert_tray_tooltip(sb, icon, expected, name):
    """The tray's tooltip is read off the screen: it must look exactly like a GTK
    tooltip holding `expected` (the tooltip window is not on the accessibility bus)."""
    shown = hovered_tooltip(icon, lambda: w.xdotool_search("--onlyvisible", "--class", "^harbolite$"), name)
    # Drawn with the program's own environment: the same settings, theme and fonts.
    ref = w.Helper("tooltip-reference", ["/usr/bin/python3", "-c", TOOLTIP_REFERENCE, expected], env=sb.env())
    try:
        win = w.wait_for("reference window", lambda: (w.xdotool_search("--onlyvisible", "--name", "^tooltip-reference$")
                                                     or [None])[0])
        button = win
        want = hovered_tooltip(button, lambda: w.xdotool_search("--onlyvisible", "--pid", str(ref.pid)), name + "-ref")
    finally:
        ref.stop()
    diff = w.run("compare", "-metric", "AE", shown, want, "null:")
    assert diff.stderr.strip() == "0", f"tray tooltip differs from {expected!r}: {diff.stderr} ({shown}, {want})"


# ---------------------------------------------------------------------------


@contextlib.contextmanager
def page_session(sb, picks=None, args=(), **env):
    """The window under WebDriver; on a failure, the page's picture and the toasts it showed."""
    driver = w.start_driver(sb, picks, args, **env)
    try:
        yield driver
    except Exception as error:
        if not getattr(error, "moment", False):
            error.moment = xsession.snap_moment()  # before the window goes with the driver
        w.page_shot(os.path.join(SHOTS, "failed-page.png"))
        print("toasts seen:", driver.execute_script("return window.__toasts"), file=sys.stderr)
        raise
    finally:
        driver.quit()


def write_settings(sb, **config):
    os.makedirs(sb.app_data, exist_ok=True)
    base = {"autoStart": False, "uploadDir": "", "port": 18888, "passwordEnabled": False, "httpsEnabled": False,
            "bindIpv6": False, "diskMinFreeMb": 0}
    base.update(config)
    with open(os.path.join(sb.app_data, "settings.json"), "w") as f:
        json.dump({"config": base}, f, indent=2)


def test_host_console(sb):
    port = w.free_port()
    api = f"http://127.0.0.1:{port}"
    uploads = os.path.join(sb.root, "uploads")
    os.makedirs(uploads)
    local = os.path.join(sb.home, "本机 notes.txt")
    with open(local, "w") as f:
        f.write("local content")
    folder = os.path.join(sb.home, "a folder")
    os.makedirs(folder)
    # One seam answer for every dialog: the folder dialog takes the first path,
    # the file dialog all three (the two folders among them are skipped).
    write_settings(sb, port=port)
    # No Downloads folder known either, so the upload folder starts empty.
    os.remove(os.path.join(sb.config, "user-dirs.dirs"))
    with page_session(sb, picks=[uploads, local, folder]) as driver:
        icon = w.wait_for("tray icon", w.tray_icon)
        start = w.wait_for("start button", lambda: present(driver, "[data-testid=start]"))
        record_toasts(driver)
        assert start and text_of(driver, "[data-testid=start]") == "开启服务"
        # The page told the tray it is stopped; nothing started by itself.
        assert w.expect_ok(driver, "get_server_status")["running"] is False
        shots(driver, "stopped")

        # No folder yet: the start button asks for one and opens the settings.
        tap(driver, "start")
        toast(driver, "请先在设置中选择上传保存路径")
        w.wait_for("settings dialog", lambda: present(driver, "[data-testid=settings-dialog]"))
        assert w.expect_ok(driver, "get_server_status")["running"] is False
        # The three refusals, in order, and the folder from the picker.
        tap_for_toast(driver, "set-submit", "请选择上传保存路径")
        tap(driver, "set-browse")
        w.wait_for("folder chosen", lambda: css(driver, "[data-testid=set-upload-dir] input").get_attribute("value")
                   == uploads)
        set_input(driver, "[data-testid=set-port] input", "")
        tap_for_toast(driver, "set-submit", "端口必须在 1-65535 之间")
        set_input(driver, "[data-testid=set-port] input", str(port))
        switch(driver, "set-password-enabled", True)
        w.wait_for("password row", lambda: present(driver, "[data-testid=set-password]"))
        tap_for_toast(driver, "set-submit", "请填写访问密码")
        switch(driver, "set-password-enabled", False)
        w.wait_for("password row hidden", lambda: not present(driver, "[data-testid=set-password]"))
        tap(driver, "set-submit")
        toast(driver, "设置已更新")
        w.wait_for("settings closed", lambda: not present(driver, "[data-testid=settings-dialog]"))
        with open(os.path.join(sb.app_data, "settings.json")) as f:
            stored = json.load(f)["config"]
        assert stored["uploadDir"] == uploads and stored["port"] == port, stored

        def open_settings():
            tap(driver, "open-settings")
            w.wait_for("settings dialog", lambda: present(driver, "[data-testid=settings-dialog]"))

        def close_settings():
            tap(driver, "set-cancel")
            w.wait_for("settings closed", lambda: not present(driver, "[data-testid=settings-dialog]"))
        shots(driver, "settings", open_settings, close_settings)

        # Start from the button; a plain HTTP client reaches the server.
        tap(driver, "start")
        toast(driver, f"服务已启动 :{port}")
        status, body = http("GET", api + "/api/info")
        assert status == 200, (status, body)
        share_url = w.wait_for("share URL", lambda: text_of(driver, "[data-testid=share-link]"))
        assert re.fullmatch(rf"http://[^ ]+:{port}", share_url), share_url
        assert share_url != "(无可用地址)"
        thumb = w.wait_for("QR thumbnail", lambda: driver.execute_script(
            "const i = document.querySelector('[data-testid=qr-thumb] img'); return i && i.complete && i.naturalWidth"
            " ? i.getAttribute('src') : null"))
        assert thumb.startswith("data:image/png;base64,"), thumb[:40]

        # The tray follows: texts, the open item enabled, the tooltip.
        items = open_tray_menu(icon)
        assert items[:2] == [("● 正在分享", False), (f"打开分享页 ({share_url})", True)], items
        close_tray_menu()
        assert_tray_tooltip(sb, icon, "Harbolite - 正在分享", "running")

        # A guest upload with curl appears live.
        guest_file = os.path.join(sb.root, "guest-report.pdf")
        with open(guest_file, "wb") as f:
            f.write(b"x" * 3000)
        assert curl_upload(api, guest_file) == "200"
        w.wait_for("guest file listed", lambda: "guest-report.pdf" in rows(driver, "file"))

        # Local files through the picker: one added, the two folders skipped.
        tap(driver, "pick-local")
        toast(driver, "已添加 1 个文件到分享列表")
        toast(driver, "暂不支持目录")
        w.wait_for("local file listed", lambda: os.path.basename(local) in rows(driver, "file"))

        # A real drag of a file from another window.
        dropped = os.path.join(sb.home, "拖入 photo.png")
        with open(dropped, "wb") as f:
            f.write(b"\x89PNG not really")
        driver.execute_script("""
window.__overlaySeen = false;
new MutationObserver(() => { if (document.querySelector('[data-testid=drop-overlay]')) window.__overlaySeen = true; })
  .observe(document.body, {childList: true, subtree: true});""")
        w.drag_files_onto_window([dropped], w.wait_for("main window", w.main_window_id))
        w.wait_for("dropped file listed", lambda: os.path.basename(dropped) in rows(driver, "file"))
        assert driver.execute_script("return window.__overlaySeen"), "no drop overlay while dragging"
        assert not present(driver, "[data-testid=drop-overlay]")
        assert rows(driver, "file")[0] == os.path.basename(dropped), rows(driver, "file")

        # A guest text, too, then the running page and the QR dialog.
        status, _ = http("POST", api + "/api/text", {"content": "hello from a guest"})
        assert status == 200
        w.wait_for("guest text listed", lambda: "hello from a guest" in rows(driver, "text"))
        shots(driver, "running")

        def open_qr():
            tap(driver, "open-qr")
            w.wait_for("QR dialog", lambda: driver.execute_script(
                "const i = document.querySelector('.n-modal img[alt=二维码]'); return i && i.complete && i.naturalWidth"))

        def close_qr():
            click_button(driver, ".n-modal", "关闭")
            w.wait_for("QR dialog closed", lambda: not present(driver, ".n-modal img[alt=二维码]"))
        shots(driver, "qr", open_qr, close_qr)

        # Delete one row, then clear all: the list empties, the source files stay.
        def row_button(name, button):
            for r in driver.find_elements("css selector", "[data-testid=file-row]"):
                if name in r.get_attribute("textContent"):
                    return r.find_element("css selector", f"[data-testid={button}]")
            raise AssertionError(f"no row {name}")
        press(lambda: row_button("guest-report.pdf", "file-delete"), "delete")
        toast(driver, "已删除")
        w.wait_for("row gone", lambda: "guest-report.pdf" not in rows(driver, "file"))
        tap(driver, "clear-all")
        w.wait_for("clear confirmation", lambda: present(driver, ".n-dialog"))
        click_button(driver, ".n-dialog", "清空")
        toast(driver, "已清空")
        w.wait_for("list empty", lambda: present(driver, "[data-testid=list-empty]"))
        status, body = http("GET", api + "/api/list")
        assert json.loads(body) == {"files": [], "texts": []}, body
        assert open(local).read() == "local content"

        # A password: the guest logs in; a second change rotates and its token is refused.
        def change_password(pw):
            tap(driver, "open-settings")
            w.wait_for("settings dialog", lambda: present(driver, "[data-testid=settings-dialog]"))
            if not present(driver, "[data-testid=set-password]"):
                switch(driver, "set-password-enabled", True)
                w.wait_for("password row", lambda: present(driver, "[data-testid=set-password]"))
            set_input(driver, "[data-testid=set-password] input", pw)
            tap(driver, "set-submit")
            toast(driver, "设置已更新；密码已变更，在线访客需要重新登录")
            toasts_gone(driver)

        change_password("first secret")
        assert http("GET", api + "/api/list")[0] == 401
        assert http("POST", api + "/api/login", {"password": "wrong"})[0] == 401
        status, body = http("POST", api + "/api/login", {"password": "first secret"})
        assert status == 200, body
        token = json.loads(body)["token"]
        assert http("GET", api + "/api/list", token=token)[0] == 200
        change_password("second secret")
        assert http("GET", api + "/api/list", token=token)[0] == 401
        assert curl_upload(api, guest_file, token) == "401"

        # The orphan scan on a prepared upload folder.
        orphan_dir = os.path.join(uploads, "Orphan_Folder-16")
        os.makedirs(orphan_dir)
        with open(os.path.join(orphan_dir, "left-behind.bin"), "wb") as f:
            f.write(b"\0" * 2048)
        os.makedirs(os.path.join(uploads, "not-an-id"))
        with open(os.path.join(uploads, "not-an-id", "keep.bin"), "w") as f:
            f.write("keep")
        tap(driver, "open-settings")
        w.wait_for("settings dialog", lambda: present(driver, "[data-testid=settings-dialog]"))
        tap_until(driver, "set-scan", "orphan confirmation", lambda: present(driver, ".n-dialog"),
                  busy="[data-testid=set-scan].n-button--loading")
        # The guest's upload, deleted from the list above, left its file behind too.
        assert "在上传目录下扫描到 2 个没有分享记录的物理文件，合计 4.9 KB。是否立即删除？（删除后不可恢复）" in \
            text_of(driver, ".n-dialog"), text_of(driver, ".n-dialog")
        click_button(driver, ".n-dialog", "全部删除")
        toast(driver, "已清理 2 个孤儿文件（4.9 KB）")
        assert not os.path.exists(orphan_dir)
        assert [d for d in os.listdir(uploads) if not d.startswith(".")] == ["not-an-id"], os.listdir(uploads)
        assert os.path.exists(os.path.join(uploads, "not-an-id", "keep.bin"))
        tap(driver, "set-scan")
        toast(driver, "磁盘很干净，没有孤儿文件")
        tap(driver, "set-cancel")
        w.wait_for("settings closed", lambda: not present(driver, "[data-testid=settings-dialog]"))

        # The access log shows the guest's rows.
        def open_log():
            tap(driver, "open-log")
            w.wait_for("log rows", lambda: present(driver, "[data-testid=log-table] tbody tr td"))

        def close_log():
            press(lambda: css(driver, "[data-testid=audit-dialog] .n-base-close"), "log close mark")
            w.wait_for("log closed", lambda: not present(driver, "[data-testid=audit-dialog]"))
        open_log()
        table = text_of(driver, "[data-testid=log-table]")
        for kind in ("上传", "登录", "登录失败", "发布文本", "删除文件"):
            assert kind in table, (kind, table)
        assert "127.0.0.1" in table
        assert re.search(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", table), table
        close_log()
        shots(driver, "audit-log", open_log, close_log)

        # Stop: the page, the server and the tray follow.
        tap(driver, "stop")
        toast(driver, "服务已停止")
        w.wait_for("start button back", lambda: present(driver, "[data-testid=start]"))
        try:
            http("GET", api + "/api/info")
            raise AssertionError("server still answers after stop")
        except urllib.error.URLError:
            pass
        items = open_tray_menu(icon)
        assert items[:2] == [("○ 服务已停止", False), ("打开分享页", False)], items
        close_tray_menu()
        assert_tray_tooltip(sb, icon, "Harbolite - 未开启", "stopped")


def test_tray_opens_share_page(sb):
    """A drop while stopped only warns; a reload takes the running server over; the tray's
    "打开分享页" hands the stored URL to the default handler (a recorder here)."""
    uploads = os.path.join(sb.root, "uploads")
    os.makedirs(uploads)
    port = w.free_port()
    write_settings(sb, port=port, uploadDir=uploads)
    with page_session(sb) as driver:
        icon = w.wait_for("tray icon", w.tray_icon)
        w.wait_for("start button", lambda: present(driver, "[data-testid=start]"))
        # A drop while stopped only warns, and shares nothing.
        early = os.path.join(sb.home, "too early.txt")
        open(early, "w").close()
        w.drag_files_onto_window([early], w.wait_for("main window", w.main_window_id))
        toast(driver, "请先启动服务后再拖入文件")
        tap(driver, "start")
        toast(driver, f"服务已启动 :{port}")
        w.wait_for("share list", lambda: present(driver, "[data-testid=list-empty]"))
        share_url = w.wait_for("share URL", lambda: text_of(driver, "[data-testid=share-link]"))
        # A reload takes the running server over: same address, no second start, the host's token back.
        before = w.expect_ok(driver, "get_server_status")
        driver.refresh()
        w.wait_for("status taken over", lambda: text_of(driver, "[data-testid=share-link]") == share_url)
        status, body = http("POST", f"http://127.0.0.1:{port}/api/text", {"content": "after the reload"})
        assert status == 200, body
        w.wait_for("list live after reload", lambda: "after the reload" in rows(driver, "text"))
        assert w.expect_ok(driver, "get_server_status") == before, "the server was started again"
        items = open_tray_menu(icon)
        assert items[1] == (f"打开分享页 ({share_url})", True), items
        # The status line is disabled: Down lands on "打开分享页".
        w.run("xdotool", "key", "Down", "Return")
        w.wait_for("share page opened", lambda: share_url in sb.opened_urls())
        tap(driver, "stop")
        toast(driver, "服务已停止")


def test_folder_dialog_starts_at_default_path(sb):
    """The real folder chooser opens in the folder it is given: accepting at once answers it."""
    start_dir = os.path.join(sb.home, "起点 folder")
    os.makedirs(start_dir)
    with page_session(sb) as driver:
        driver.execute_script("""
window.__picked = undefined;
window.__HARBOLITE__.invoke('dialog:open', {multiple: false, directory: true, title: 'pick-folder', defaultPath: arguments[0]})
  .then((v) => { window.__picked = {ok: v}; }, (e) => { window.__picked = {error: e}; });""", start_dir)
        dlg = w.wait_for("folder dialog", lambda: (w.xdotool_search("--onlyvisible", "--name", "^pick-folder$") or [None])[0])
        time.sleep(0.8)
        w.screenshot("host/folder-dialog.png")
        w.run("xdotool", "mousemove", "--window", str(dlg), "400", "300")
        time.sleep(0.2)
        # Nothing typed: the chooser answers the folder it shows.
        w.run("xdotool", "key", "ctrl+l")
        time.sleep(0.3)
        w.run("xdotool", "key", "Return")
        picked = w.wait_for("dialog answer", lambda: driver.execute_script("return window.__picked"))
        assert picked == {"ok": start_dir}, picked


def toast_count(driver):
    return len(driver.execute_script("return window.__toasts"))


def new_toast(driver, text, seen):
    """Waits for a toast holding `text` among those shown after the first `seen` (the same text may still show)."""
    return w.wait_for(f"new toast {text!r}", lambda: any(
        text in t for t in driver.execute_script("return window.__toasts")[seen:]))


def stored_settings(sb):
    with open(os.path.join(sb.app_data, "settings.json")) as f:
        return json.load(f)["config"]


def resize_window(driver, width, height):
    w.run("xdotool", "windowsize", str(w.wait_for("main window", w.main_window_id)), str(width), str(height))
    w.wait_for(f"page at {width}x{height}", lambda: driver.execute_script(
        "return [window.innerWidth, window.innerHeight]") == [width, height])


def test_settings_fit_the_window(sb):
    """With the password row shown the dialog is taller than the window: its body scrolls,
    "更新" and "取消" stay in view and answer at the default size and at the minimum;
    a port out of range or with a fraction is refused as typed, never clamped or rounded."""
    uploads = os.path.join(sb.root, "uploads")
    os.makedirs(uploads)
    port = w.free_port()
    write_settings(sb, port=port, uploadDir=uploads)
    with page_session(sb) as driver:
        w.wait_for("start button", lambda: present(driver, "[data-testid=start]"))
        record_toasts(driver)
        for width, height in ((880, 680), (720, 560)):
            resize_window(driver, width, height)
            tap(driver, "open-settings")
            w.wait_for("settings dialog", lambda: present(driver, "[data-testid=settings-dialog]"))
            switch(driver, "set-password-enabled", True)
            w.wait_for("password row", lambda: present(driver, "[data-testid=set-password]"))
            # The keyring may still hold a password from an earlier run.
            set_input(driver, "[data-testid=set-password] input", "")
            time.sleep(0.5)  # the dialog settles at its new height
            for name in ("set-submit", "set-cancel"):
                seen = driver.execute_script("""
const b = document.querySelector(`[data-testid=${arguments[0]}]`).getBoundingClientRect();
const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
return {top: b.top, bottom: b.bottom, hit: !!hit && !!hit.closest(`[data-testid=${arguments[0]}]`)};""", name)
                assert 0 <= seen["top"] and seen["bottom"] <= height and seen["hit"], (width, height, name, seen)
            body = driver.execute_script("""
const c = document.querySelector('[data-testid=settings-dialog] .n-card-content');
return {scroll: c.scrollHeight, client: c.clientHeight};""")
            if height == 560:
                assert body["scroll"] > body["client"], body  # the body scrolls, the footer does not
            toasts_gone(driver)
            rest_pointer(driver)
            time.sleep(0.3)
            w.page_shot(os.path.join(SHOTS, f"settings-{width}x{height}.png"))
            # The footer answers where it stands.
            seen = toast_count(driver)
            tap(driver, "set-submit")
            new_toast(driver, "请填写访问密码", seen)
            switch(driver, "set-password-enabled", False)
            tap(driver, "set-cancel")
            w.wait_for("settings closed", lambda: not present(driver, "[data-testid=settings-dialog]"))

        tap(driver, "open-settings")
        w.wait_for("settings dialog", lambda: present(driver, "[data-testid=settings-dialog]"))
        for typed in ("0", "-5", "70000", "8080.5"):
            toasts_gone(driver)  # a toast can cover the field at this size
            set_input(driver, "[data-testid=set-port] input", typed)
            seen = toast_count(driver)
            tap(driver, "set-submit")
            new_toast(driver, "端口必须在 1-65535 之间", seen)
            assert present(driver, "[data-testid=settings-dialog]"), typed
            assert css(driver, "[data-testid=set-port] input").get_attribute("value") == typed, typed
            assert not any("设置已更新" in t for t in driver.execute_script("return window.__toasts")), typed
        assert stored_settings(sb)["port"] == port
        toasts_gone(driver)
        set_input(driver, "[data-testid=set-port] input", "65535")
        seen = toast_count(driver)
        tap(driver, "set-submit")
        new_toast(driver, "设置已更新", seen)
        assert stored_settings(sb)["port"] == 65535


def test_settings_toasts_tell_what_happened(sb):
    """On a running server: turning the password off is no call to log in again; a disk reserve out of
    range is refused as typed; a log-on switch that cannot be written shows its error alone."""
    uploads = os.path.join(sb.root, "uploads")
    os.makedirs(uploads)
    port = w.free_port()
    api = f"http://127.0.0.1:{port}"
    write_settings(sb, port=port, uploadDir=uploads)
    with page_session(sb) as driver:
        w.wait_for("start button", lambda: present(driver, "[data-testid=start]"))
        record_toasts(driver)
        tap(driver, "start")
        toast(driver, f"服务已启动 :{port}")

        def submit(expect):
            seen = toast_count(driver)
            tap(driver, "set-submit")
            new_toast(driver, expect, seen)
            return seen

        def shown_since(seen):
            return driver.execute_script("return window.__toasts")[seen:]

        def open_settings():
            tap(driver, "open-settings")
            w.wait_for("settings dialog", lambda: present(driver, "[data-testid=settings-dialog]"))

        def closed():
            w.wait_for("settings closed", lambda: not present(driver, "[data-testid=settings-dialog]"))

        settings_with_password(driver, "guarded")
        submit("设置已更新；密码已变更，在线访客需要重新登录")
        closed()
        assert http("GET", api + "/api/list")[0] == 401
        toasts_gone(driver)
        open_settings()
        switch(driver, "set-password-enabled", False)
        seen = submit("设置已更新")
        closed()
        time.sleep(1)  # a second toast would come with the first
        assert not any("重新登录" in t for t in shown_since(seen)), shown_since(seen)
        assert http("GET", api + "/api/list")[0] == 200

        open_settings()
        for typed in ("102401", "-1", "100.5"):
            toasts_gone(driver)
            set_input(driver, "[data-testid=set-disk] input", typed)
            submit("磁盘软限必须是 0-102400 之间的整数（MB）")
            assert css(driver, "[data-testid=set-disk] input").get_attribute("value") == typed, typed
            assert present(driver, "[data-testid=settings-dialog]")
        assert stored_settings(sb)["diskMinFreeMb"] == 0

        def refuse_disk():
            tap(driver, "set-submit")
            toast(driver, "磁盘软限必须是 0-102400 之间的整数（MB）")
        at_both_sizes(driver, "disk-reserve-refused", refuse_disk)
        toasts_gone(driver)
        set_input(driver, "[data-testid=set-disk] input", "102400")

        # The entry's folder cannot be made: the error, and no "updated" beside it.
        with open(os.path.join(sb.config, "autostart"), "w") as f:
            f.write("not a folder")
        switch(driver, "set-autostart", True)
        seen = submit(os.path.join(sb.config, "autostart"))
        closed()
        time.sleep(1)
        assert not any("设置已更新" in t for t in shown_since(seen)), shown_since(seen)
        assert stored_settings(sb)["diskMinFreeMb"] == 102400
        assert stored_settings(sb)["autoStart"] is False


def entry_argv(sb):
    parse = ("import sys, gi; from gi.repository import Gio, GLib; "
             "info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1]); "
             "print('\\0'.join(GLib.shell_parse_argv(info.get_commandline())[1]), end='')")
    return w.run("/usr/bin/python3", "-c", parse, sb.autostart_entry, check=True).stdout.split("\0")


def test_autostart_switch_makes_the_entry(sb):
    """Saving "开机自启" creates or removes the log-on entry; when the entry cannot be
    written the error shows and the switch is stored as the entry is."""
    uploads = os.path.join(sb.root, "uploads")
    os.makedirs(uploads)
    write_settings(sb, port=w.free_port(), uploadDir=uploads)

    def save_switch(on, expect):
        tap(driver, "open-settings")
        w.wait_for("settings dialog", lambda: present(driver, "[data-testid=settings-dialog]"))
        switch(driver, "set-autostart", on)
        seen = toast_count(driver)
        tap(driver, "set-submit")
        new_toast(driver, expect, seen)
        w.wait_for("settings closed", lambda: not present(driver, "[data-testid=settings-dialog]"))

    with page_session(sb) as driver:
        w.wait_for("start button", lambda: present(driver, "[data-testid=start]"))
        record_toasts(driver)
        save_switch(True, "设置已更新")
        assert entry_argv(sb) == [os.path.realpath(w.BINARY), "--flag-from-autostart"], entry_argv(sb)
        assert stored_settings(sb)["autoStart"] is True
        save_switch(False, "设置已更新")
        assert not os.path.exists(sb.autostart_entry)
        assert stored_settings(sb)["autoStart"] is False

        # The entry's folder cannot be made: the facility's error, and the switch stays off.
        os.rmdir(os.path.join(sb.config, "autostart"))
        with open(os.path.join(sb.config, "autostart"), "w") as f:
            f.write("not a folder")
        save_switch(True, os.path.join(sb.config, "autostart"))
        assert stored_settings(sb)["autoStart"] is False
        tap(driver, "open-settings")
        w.wait_for("settings dialog", lambda: present(driver, "[data-testid=settings-dialog]"))
        assert driver.execute_script("return document.querySelector('[data-testid=set-autostart]')"
                                     ".getAttribute('aria-checked')") == "false"
        tap(driver, "set-cancel")


def answers(ip, port):
    host = f"[{ip}]" if ":" in ip else ip
    try:
        with urllib.request.urlopen(f"http://{host}:{port}/api/ping", timeout=20) as r:
            return r.status == 200
    except (urllib.error.URLError, OSError):
        return False


def menu_addresses(driver, name):
    """Opens the address menu `name` and reads its entries' addresses (the menu closes again)."""
    tap(driver, name)
    w.wait_for("menu open", lambda: driver.execute_script(
        "return [...document.querySelectorAll('.n-dropdown-option')].some((e) => e.offsetParent)"))
    time.sleep(0.3)  # the menu reloads the adapters as it opens
    got = driver.execute_script(
        "return [...document.querySelectorAll('.n-dropdown-option')].filter((e) => e.offsetParent)"
        ".map((e) => e.textContent.split('  ')[0])")
    w.run("xdotool", "key", "Escape")
    # Away from the page's middle, where a click opens the file dialog.
    rest_pointer(driver)
    w.ActionChains(driver).click().perform()
    w.wait_for("menu closed", lambda: not driver.execute_script(
        "return [...document.querySelectorAll('.n-dropdown-option')].some((e) => e.offsetParent)"))
    return got


def test_share_links_answer(sb):
    """Every address the console offers, and the link it shows, answers a guest: IPv6 only while
    the server listens on it, and never a link-local one (a URL cannot carry its zone)."""
    uploads = os.path.join(sb.root, "uploads")
    os.makedirs(uploads)
    port = w.free_port()
    for bind_ipv6 in (False, True):
        write_settings(sb, port=port, uploadDir=uploads, bindIpv6=bind_ipv6)
        with page_session(sb) as driver:
            w.wait_for("start button", lambda: present(driver, "[data-testid=start]"))
            record_toasts(driver)
            machine = w.expect_ok(driver, "get_network_interfaces")
            global_v6 = [i["ip"] for i in machine if i["isIpv6"] and not i["isLoopback"]
                         and not i["ip"].lower().startswith(("fe8", "fe9", "fea", "feb"))]
            tap(driver, "start")
            toast(driver, f"服务已启动 :{port}")
            link = w.wait_for("share URL", lambda: text_of(driver, "[data-testid=share-link]"))
            assert answers(re.match(r"http://\[?([^\]]+?)\]?:\d+$", link).group(1), port), link
            v4 = menu_addresses(driver, "ipv4-menu")
            assert v4 and all(answers(ip, port) for ip in v4), v4
            v6_disabled = css(driver, "[data-testid=ipv6-menu]").get_attribute("disabled") is not None
            if not bind_ipv6 or not global_v6:
                assert v6_disabled, "IPv6 offered while the server does not answer on it"
                shots(driver, f"share-ipv6-{'on' if bind_ipv6 else 'off'}")
            else:
                assert not v6_disabled
                v6 = menu_addresses(driver, "ipv6-menu")
                assert v6 == global_v6, v6
                assert all(answers(ip, port) for ip in v6), v6
                tap(driver, "ipv6-menu")
                entry = w.wait_for("IPv6 entry", lambda: next(
                    (e for e in driver.find_elements("css selector", ".n-dropdown-option")
                     if e.is_displayed() and e.text.startswith(v6[0])), None))
                press(lambda: entry, "IPv6 entry")
                w.wait_for("IPv6 link", lambda: text_of(driver, "[data-testid=share-link]")
                           == f"http://[{v6[0]}]:{port}")
                shots(driver, "share-ipv6-on")
            tap(driver, "stop")
            toast(driver, "服务已停止")


# A session bus of the test's own that starts nothing by itself: no service
# files, so no Secret Service comes up unless the test starts one.
BARE_BUS = """<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


@contextlib.contextmanager
def bare_session_bus(sb):
    conf = os.path.join(sb.root, "bare-bus.conf")
    with open(conf, "w") as f:
        f.write(BARE_BUS)
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, text=True)
    try:
        address = bus.stdout.readline().strip()
        assert address, "dbus-daemon gave no address"
        yield address
    finally:
        bus.terminate()
        bus.wait(10)


@contextlib.contextmanager
def keyring_on(sb, address):
    """gnome-keyring on `address` while the block runs, its login keyring made and unlocked."""
    env = sb.env(DBUS_SESSION_BUS_ADDRESS=address, XDG_RUNTIME_DIR=os.path.join(sb.root, "run-bare"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    # In the foreground, so it stays ours to end.
    keyring = w.Helper("bare-keyring", ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                       stdin=subprocess.PIPE, text=True, env=env)
    try:
        keyring.proc.stdin.write("test-keyring-pw")
        keyring.proc.stdin.close()
        w.wait_for("Secret Service on the bus", lambda: "true" in subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
             "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"],
            capture_output=True, text=True, env=env, timeout=20).stdout)
        yield
    finally:
        keyring.stop()


def lock_keyring(sb, address):
    """Locks every keyring, as a session whose keyring was never unlocked leaves it."""
    env = sb.env(DBUS_SESSION_BUS_ADDRESS=address)
    r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                        "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                        "['/org/freedesktop/secrets/collection/login']"], capture_output=True, text=True, env=env,
                       timeout=20)
    assert r.returncode == 0 and "collection/login" in r.stdout, (r.stdout, r.stderr)


def settings_with_password(driver, pw):
    """Opens the settings, turns "密码认证" on and types `pw`."""
    tap(driver, "open-settings")
    w.wait_for("settings dialog", lambda: present(driver, "[data-testid=settings-dialog]"))
    switch(driver, "set-password-enabled", True)
    w.wait_for("password row", lambda: present(driver, "[data-testid=set-password]"))
    set_input(driver, "[data-testid=set-password] input", pw)


def submit_password_refused(driver, sb, api, pw, reason):
    """Saving "密码认证" with `pw` shows `reason`, keeps the dialog open with what was typed, and changes
    neither settings.json nor what the running server serves."""
    before = stored_settings(sb)
    settings_with_password(driver, pw)
    seen = toast_count(driver)
    tap(driver, "set-submit")
    new_toast(driver, reason, seen)
    w.wait_for("update done", lambda: not present(driver, "[data-testid=set-submit].n-button--loading"))
    assert present(driver, "[data-testid=settings-dialog]"), "the dialog closed on a password not stored"
    assert css(driver, "[data-testid=set-password] input").get_attribute("value") == pw
    assert not any("设置已更新" in t for t in driver.execute_script("return window.__toasts")[seen:])
    assert stored_settings(sb) == before, stored_settings(sb)
    if api:
        status, body = http("GET", api + "/api/list")
        assert status == 200, (status, body)  # still served as before, no password asked
        assert http("GET", api + "/api/info")[1].find('"passwordRequired":false') >= 0


def start_refused(driver, reason):
    """"开启服务" says `reason`, opens the settings and serves nothing."""
    seen = toast_count(driver)
    tap(driver, "start")
    new_toast(driver, reason, seen)
    w.wait_for("settings dialog", lambda: present(driver, "[data-testid=settings-dialog]"))
    assert w.expect_ok(driver, "get_server_status")["running"] is False
    assert present(driver, "[data-testid=start]")


def at_both_sizes(driver, name, act):
    """`act()` at the window's default size and at its minimum, each pictured as the host sees it, toasts included."""
    for width, height in ((880, 680), (720, 560)):
        resize_window(driver, width, height)
        toasts_gone(driver)
        act()
        rest_pointer(driver)
        time.sleep(0.5)  # the dialog settles
        w.page_shot(os.path.join(SHOTS, f"{name}-{width}x{height}.png"))


def test_password_never_lost_to_the_keyring(sb):
    """Without a Secret Service and with a locked keyring: a password that cannot be stored changes
    nothing; a start, by hand or at log-on, that cannot read the password serves nothing, says why and
    opens the settings."""
    uploads = os.path.join(sb.root, "uploads")
    os.makedirs(uploads)
    port = w.free_port()
    api = f"http://127.0.0.1:{port}"
    no_service = "无法访问系统凭据存储（Secret Service）"
    locked = "系统凭据存储已锁定，请先解锁密钥环"
    quiet = {"NO_AT_BRIDGE": "1"}
    with bare_session_bus(sb) as bus:
        env = dict(quiet, DBUS_SESSION_BUS_ADDRESS=bus)
        # No Secret Service at all.
        write_settings(sb, port=port, uploadDir=uploads)
        with page_session(sb, **env) as driver:
            w.wait_for("start button", lambda: present(driver, "[data-testid=start]"))
            record_toasts(driver)
            tap(driver, "start")
            toast(driver, f"服务已启动 :{port}")
            submit_password_refused(driver, sb, api, "never stored", no_service)

            def submit_again():
                tap(driver, "set-submit")
                toast(driver, no_service)
            at_both_sizes(driver, "password-not-stored", submit_again)
            tap(driver, "set-cancel")
            w.wait_for("settings closed", lambda: not present(driver, "[data-testid=settings-dialog]"))
            tap(driver, "stop")
            toast(driver, "服务已停止")
        # Saved on, from a time the keyring answered: the start cannot read the password.
        # (The program holds settings.json from its first read: written before it starts.)
        write_settings(sb, port=port, uploadDir=uploads, passwordEnabled=True)
        with page_session(sb, **env) as driver:
            w.wait_for("start button", lambda: present(driver, "[data-testid=start]"))
            record_toasts(driver)
            start_refused(driver, no_service)

            def start_again():
                tap(driver, "set-cancel")
                w.wait_for("settings closed", lambda: not present(driver, "[data-testid=settings-dialog]"))
                tap(driver, "start")
                toast(driver, no_service)
                w.wait_for("settings dialog", lambda: present(driver, "[data-testid=settings-dialog]"))
            at_both_sizes(driver, "start-refused", start_again)

        # At log-on the same: nothing served, the reason and the settings shown.
        write_settings(sb, port=port, uploadDir=uploads, passwordEnabled=True, autoStart=True)
        with page_session(sb, args=["--flag-from-autostart"], **env) as driver:
            toast(driver, no_service)
            w.wait_for("settings opened at log-on", lambda: present(driver, "[data-testid=settings-dialog]"))
            assert w.expect_ok(driver, "get_server_status")["running"] is False

        # A keyring that holds the password, then locked.
        with keyring_on(sb, bus):
            write_settings(sb, port=port, uploadDir=uploads)
            with page_session(sb, **env) as driver:
                w.wait_for("start button", lambda: present(driver, "[data-testid=start]"))
                record_toasts(driver)
                settings_with_password(driver, "kept secret")
                tap(driver, "set-submit")
                toast(driver, "设置已更新")
                w.wait_for("settings closed", lambda: not present(driver, "[data-testid=settings-dialog]"))
                assert stored_settings(sb)["passwordEnabled"] is True

                lock_keyring(sb, bus)
                driver.refresh()
                w.wait_for("start button", lambda: present(driver, "[data-testid=start]"))
                record_toasts(driver)
                start_refused(driver, locked)
                tap(driver, "set-cancel")
                w.wait_for("settings closed", lambda: not present(driver, "[data-testid=settings-dialog]"))
                # A new password cannot go into the locked keyring either.
                submit_password_refused(driver, sb, None, "another secret", locked)
                tap(driver, "set-cancel")

            settings = stored_settings(sb)
            settings["autoStart"] = True
            write_settings(sb, **settings)
            with page_session(sb, args=["--flag-from-autostart"], **env) as driver:
                toast(driver, locked)
                w.wait_for("settings opened at log-on", lambda: present(driver, "[data-testid=settings-dialog]"))
                assert w.expect_ok(driver, "get_server_status")["running"] is False
                try:
                    http("GET", api + "/api/info")
                    raise AssertionError("a server answers")
                except urllib.error.URLError:
                    pass


def stub(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def test_firewall_answer_says_what_happened(sb):
    """"修复防火墙规则" on Linux: with no host firewall it says no rule is needed and asks nothing; with
    firewalld it asks through the password prompt (pkexec, a recorder here) for the port, in the running and the
    permanent configuration; no text names UAC."""
    bin_dir = os.path.join(sb.root, "bin")
    os.makedirs(bin_dir)
    asked = os.path.join(sb.root, "pkexec-argv")
    stub(bin_dir, "pkexec", f'for a in "$@"; do printf "%s\\n" "$a"; done > "{asked}.tmp"; mv "{asked}.tmp" "{asked}"\n')
    stub(bin_dir, "ufw", "echo 'Status: inactive'\n")
    uploads = os.path.join(sb.root, "uploads")
    os.makedirs(uploads)
    write_settings(sb, port=w.free_port(), uploadDir=uploads)
    with page_session(sb, PATH=bin_dir + ":" + os.environ["PATH"]) as driver:
        w.wait_for("start button", lambda: present(driver, "[data-testid=start]"))
        record_toasts(driver)
        tap(driver, "open-settings")
        w.wait_for("settings dialog", lambda: present(driver, "[data-testid=settings-dialog]"))
        note = w.wait_for("firewall note", lambda: text_of(driver, "[data-testid=firewall-note]"))
        assert "系统密码提示" in note, note

        def repair(expect):
            seen = toast_count(driver)
            tap(driver, "set-firewall")
            new_toast(driver, expect, seen)
            assert "UAC" not in text_of(driver, "[data-testid=settings-dialog]")
            assert not any("UAC" in t for t in driver.execute_script("return window.__toasts"))

        repair("未检测到启用的防火墙，无需添加规则")
        end = time.monotonic() + 1  # pkexec would be started without waiting for it
        while time.monotonic() < end:
            assert not os.path.exists(asked), "a rule was asked for"
            time.sleep(0.1)
        at_both_sizes(driver, "firewall-no-rule-needed",
                      lambda: (tap(driver, "set-firewall"), toast(driver, "未检测到启用的防火墙，无需添加规则")))

        stub(bin_dir, "firewall-cmd", '[ "$1" = --state ] && echo running\n')
        resize_window(driver, 880, 680)
        toasts_gone(driver)
        repair("已请求添加防火墙规则（请在弹出的系统密码提示中确认）")
        argv = w.wait_for("pkexec asked", lambda: os.path.exists(asked) and open(asked).read())
        assert argv.split("\n")[:3] == [
            "sh", "-c", "firewall-cmd --add-port=18888/tcp; firewall-cmd --permanent --add-port=18888/tcp"], argv
        at_both_sizes(driver, "firewall-rule-asked",
                      lambda: (tap(driver, "set-firewall"), toast(driver, "已请求添加防火墙规则")))


def start_keyring(sb):
    """gnome-keyring on this bus, unlocked, before anything asks the Secret Service."""
    env = sb.env(XDG_RUNTIME_DIR=os.path.join(sb.root, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    r = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="test-keyring-pw",
                       capture_output=True, text=True, env=env, timeout=20)
    assert r.returncode == 0, r.stderr
    m = re.search(r"GNOME_KEYRING_PID=(\d+)", r.stdout)
    return int(m.group(1)) if m else None


def main():
    os.makedirs(SHOTS, exist_ok=True)
    xsession.clear_evidence(SHOTS)
    session = xsession.Session()
    keyring_sb = w.Sandbox()
    keyring_pid = start_keyring(keyring_sb)
    # The accessibility registry up before the program registers with it.
    Atspi.get_desktop(0).get_child_count()
    try:
        tray = xsession.start_tray_host(session)
        try:
            failures = w.run_tests([test_host_console, test_tray_opens_share_page,
                                    test_folder_dialog_starts_at_default_path, test_settings_fit_the_window,
                                    test_autostart_switch_makes_the_entry, test_share_links_answer,
                                    test_password_never_lost_to_the_keyring, test_firewall_answer_says_what_happened,
                                    test_settings_toasts_tell_what_happened],
                                   "host/")
        finally:
            tray.stop()
    finally:
        if keyring_pid:
            os.kill(keyring_pid, 15)
        keyring_sb.cleanup()
        session.close()
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
