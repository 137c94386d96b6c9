#!/usr/bin/python3
"""The host console's heavier moments in the real window under Xvfb, driven through WebDriver: a large clipboard
image and a long share list.

Run inside `dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -noreset"` (scripts/test does).
Screenshots go to build/window-test/console/.
"""
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_window_test as hw  # noqa: E402  (the host suite's page helpers)
import window_test as w  # noqa: E402
import xsession  # noqa: E402

SHOTS = os.path.join(w.SHOTS, "console")

# A 20-megapixel photo's size, of noise, so that encoding it takes a while; stored without compression, so that
# making it here does not.
BIG_PNG = r"""
import os, sys, gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib
w, h = 5472, 3648
row = os.urandom(w * 3 * 7 + 11)
data = (row * (h // 7 + 1))[: w * 3 * h]
pb = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(data), GdkPixbuf.Colorspace.RGB, False, 8, w, h, w * 3)
pb.savev(sys.argv[1], "png", ["compression"], ["0"])
"""


def colours(png):
    """The number of distinct colours in a picture (an empty window has one or two)."""
    return int(subprocess.run(["identify", "-format", "%k", png], capture_output=True, text=True, check=True).stdout)


def started_console(sb, driver, uploads):
    w.wait_for("start button", lambda: hw.present(driver, "[data-testid=start]"))
    hw.record_toasts(driver)
    hw.tap(driver, "start")
    w.wait_for("share list", lambda: hw.present(driver, "[data-testid=list-empty]"))


def test_large_clipboard_image(sb):
    """While a 20-megapixel image from the clipboard is encoded, the button shows busy and the window answers other
    calls; then the image is shared."""
    uploads = os.path.join(sb.root, "uploads")
    os.makedirs(uploads)
    big = os.path.join(sb.root, "big.png")
    subprocess.run(["/usr/bin/python3", "-c", BIG_PNG, big], check=True, timeout=120)
    hw.write_settings(sb, port=w.free_port(), uploadDir=uploads)
    clip = w.Helper("xclip", ["xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", big])
    try:
        with hw.page_session(sb) as driver:
            started_console(sb, driver, uploads)
            # The page asks the window for the server's status again and again, noting for each call when it went
            # out, when it was answered and whether the button showed busy then.
            driver.execute_script("""
window.__calls = [];
window.__clickAt = null;
window.__doneAt = null;
const button = () => document.querySelector('[data-testid=share-clipboard]');
button().addEventListener('click', () => { window.__clickAt = performance.now(); }, {capture: true, once: true});
new MutationObserver(() => {
  if (window.__doneAt === null &&
      [...document.querySelectorAll('.n-message')].some((m) => m.textContent.includes('已分享剪贴板图片')))
    window.__doneAt = performance.now();
}).observe(document.body, {childList: true, subtree: true});
const tick = () => {
  const out = performance.now();
  window.__HARBOLITE__.invoke('get_server_status', {}).then(() => {
    window.__calls.push({out, back: performance.now(), busy: button().classList.contains('n-button--loading')});
    if (window.__doneAt === null) setTimeout(tick, 50);
  });
};
tick();""")
            hw.tap(driver, "share-clipboard")
            hw.toast(driver, "已分享剪贴板图片：", timeout=120)
            w.wait_for("button idle", lambda: not driver.execute_script(
                "return document.querySelector('[data-testid=share-clipboard]').classList.contains('n-button--loading')"))
            seen = driver.execute_script("return {click: window.__clickAt, done: window.__doneAt, calls: window.__calls}")
            # Encoding takes seconds. A window that does it on its main thread answers calls while it reads the
            # clipboard and then none until the share is done; this one answers them all along, with the button busy.
            click, done = seen["click"], seen["done"]
            during = [c for c in seen["calls"] if click < c["out"] and c["back"] < done]
            third = (done - click) / 3
            for part in (1, 2):
                answered = [c for c in during if click + part * third <= c["back"] < click + (part + 1) * third]
                assert answered, (f"no call answered in part {part + 1} of 3 of the share", click, done,
                                  [(round(c["out"]), round(c["back"])) for c in seen["calls"] if c["back"] > click])
            assert all(c["busy"] for c in during), during
            png = w.wait_for("the PNG file", lambda: next(
                (os.path.join(uploads, d, n) for d in os.listdir(uploads) for n in os.listdir(os.path.join(uploads, d))
                 if n.endswith(".png")), None))
            w.wait_for("image row", lambda: os.path.basename(png) in (hw.rows(driver, "file") or []))
            with open(png, "rb") as f:
                assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    finally:
        clip.stop()


def test_window_shown_once_its_page_loaded(sb):
    """Started as a host starts it, the window maps only once its page has loaded, so the host never looks at an
    empty window while the web process starts and runs the page's scripts; and it then shows the console."""
    hw.write_settings(sb, port=w.free_port())
    prog = w.Program(sb)
    try:
        wid = w.wait_for("main window", w.main_window_id)
        w.wait_for("window mapped", lambda: w.map_state(wid) == "IsViewable")
        assert "main window shown: its page loaded" in prog.output(), prog.output()[-2000:]
        # What is on the screen there: the console's background and its start button, not an empty window.
        shot = os.path.join(sb.root, "first-look.png")
        w.wait_for("the console drawn", lambda: w.page_shot(shot) and colours(shot) > 16)
    finally:
        prog.stop()


def pixel(png, x, y):
    out = subprocess.run(["convert", png, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],%[fx:int(255*p{{{x},{y}}}.g)],"
                          f"%[fx:int(255*p{{{x},{y}}}.b)]", "info:"], capture_output=True, text=True, check=True).stdout
    return tuple(int(v) for v in out.split(","))


def test_dark_console_background(sb):
    """In the dark theme the console's corner shows the dark gradient's start, as the light one shows its own: no
    rule of a component paints over the page's background."""
    hw.write_settings(sb, port=w.free_port())
    with hw.page_session(sb) as driver:
        w.wait_for("start button", lambda: hw.present(driver, "[data-testid=start]"))
        for mode, corner in (("light", (198, 184, 253)), ("dark", (31, 26, 58))):
            driver.execute_script("localStorage.setItem('harbolite:theme-mode', arguments[0]); location.reload()", mode)
            w.wait_for(f"{mode} console", lambda: driver.execute_script(
                "return document.readyState === 'complete' && !!document.querySelector('[data-testid=start]') && "
                "document.documentElement.classList.contains('dark') === (arguments[0] === 'dark')", mode))
            shot = os.path.join(SHOTS, f"background-{mode}.png")

            def near():
                got = pixel(w.page_shot(shot), 2, 2)
                return all(abs(a - b) <= 6 for a, b in zip(got, corner)) or print(mode, "corner", got)
            w.wait_for(f"{mode} background in the corner", near, timeout=10)


def test_dialog_styles_made_before_the_first_opening(sb):
    """Once the console has painted and is idle, the settings dialog's components have their styles in the page
    already, so the first "设置" does not wait for them to be made; the dialog then opens as usual."""
    hw.write_settings(sb, port=w.free_port())
    with hw.page_session(sb) as driver:
        w.wait_for("start button", lambda: hw.present(driver, "[data-testid=start]"))
        kinds = ["n-form-item", "n-input", "n-input-number", "n-switch", "n-input-group", "n-divider"]
        w.wait_for("the dialog's styles", lambda: driver.execute_script(
            "return arguments[0].every((k) => !!document.head.querySelector(`style[cssr-id=\"${k}\"]`))", kinds))
        assert not hw.present(driver, "[data-testid=settings-dialog]")
        hw.tap(driver, "open-settings")
        w.wait_for("settings dialog", lambda: hw.present(driver, "[data-testid=set-port]"))


def test_long_share_list(sb):
    """A thousand files shared at once all show, only the rows in view are mounted, the list looks as it did at
    880x680 and 720x560, and clearing empties it."""
    uploads = os.path.join(sb.root, "uploads")
    os.makedirs(uploads)
    photos = os.path.join(sb.home, "photos")
    os.makedirs(photos)
    paths = []
    for i in range(1000):
        p = os.path.join(photos, f"photo-{i:04d}.jpg")
        with open(p, "wb") as f:
            f.write(b"x" * (i + 1))
        paths.append(p)
    hw.write_settings(sb, port=w.free_port(), uploadDir=uploads)
    os.makedirs(SHOTS, exist_ok=True)
    with hw.page_session(sb) as driver:
        started_console(sb, driver, uploads)
        answer = driver.execute_async_script("""
const done = arguments[arguments.length - 1];
window.__HARBOLITE__.invoke('share_local_files', {paths: arguments[0]}).then(done, (e) => done({error: e}));""",
                                             paths)
        assert len(answer["added"]) == 1000, answer
        w.wait_for("all thousand counted", lambda: hw.text_of(
            driver, "[data-testid=files-section] .section-title") == "文件 (1000)", timeout=60)
        mounted = hw.rows(driver, "file")
        assert 0 < len(mounted) < 200, len(mounted)
        assert mounted[0] == "photo-0999.jpg", mounted[:3]
        # Scrolled to the end, the oldest shows.
        driver.execute_script("const b = document.scrollingElement; b.scrollTop = b.scrollHeight")
        w.wait_for("oldest row", lambda: "photo-0000.jpg" in hw.rows(driver, "file"))
        for width, height in ((880, 680), (720, 560)):
            hw.resize_window(driver, width, height)
            driver.execute_script("document.scrollingElement.scrollTop = 500")
            # A row's buttons with the tooltip of one of them. Rows come and go as the list scrolls: a row that went
            # meanwhile is looked for again.
            def hovered():
                try:
                    button = driver.execute_script("""return [...document.querySelectorAll('[data-testid=file-delete]')]
  .find((b) => { const r = b.getBoundingClientRect(); return r.top > 200 && r.bottom < innerHeight - 40; })""")
                    if not button:
                        return False
                    hw.rest_pointer(driver)
                    w.ActionChains(driver).move_to_element(button).perform()
                    return w.wait_for("tooltip 删除", lambda: driver.execute_script(
                        "return [...document.querySelectorAll('.n-tooltip')].some((t) => t.textContent === '删除')"),
                        timeout=5)
                except (AssertionError, hw.StaleElementReferenceException):
                    return False
            w.wait_for("a row's delete button with its tooltip", hovered)
            time.sleep(0.5)
            w.page_shot(os.path.join(SHOTS, f"long-list-{width}x{height}.png"))
        hw.rest_pointer(driver)
        driver.execute_script("document.scrollingElement.scrollTop = 0")
        hw.tap(driver, "clear-all")
        hw.click_button(driver, ".n-dialog", "清空")
        w.wait_for("list cleared", lambda: hw.present(driver, "[data-testid=list-empty]"), timeout=120)
        hw.toast(driver, "已清空")


def main():
    os.makedirs(SHOTS, exist_ok=True)
    xsession.clear_evidence(SHOTS)
    session = xsession.Session()
    try:
        tray = xsession.start_tray_host(session)
        try:
            failures = w.run_tests([test_large_clipboard_image, test_window_shown_once_its_page_loaded,
                                    test_dark_console_background,
                                    test_dialog_styles_made_before_the_first_opening,
                                    test_long_share_list], "console/")
        finally:
            tray.stop()
    finally:
        session.close()
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
