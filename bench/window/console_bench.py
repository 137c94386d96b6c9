#!/usr/bin/python3
"""The host console in the real window (build/harbolite under Xvfb, WebKitWebDriver): the first look and a long
share list.

Run by hand:
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" /usr/bin/python3 bench/window/console_bench.py
Options: --entries N (1000), --rounds N (3), --out FILE (bench/results/console-window.md).

Measured, per round, in a fresh sandbox:
- first look: from the window's map (polled with xdotool) to its first painted picture on the screen, from the
  program's start to that picture, and the page's own first contentful paint from its navigation start;
- first dialog: from the click on "设置" (a real pointer click through WebDriver) to the first frame that shows the
  settings dialog; then a second opening;
- the list: N local files shared with share_local_files, from its answer to the frame that shows all N (count in the
  section title, rows on screen); after a reload, from navigation start to the same; scrolling the console from top
  to bottom, one step a frame, frames a second against the empty console's rate; "清空列表" of all N, from the
  confirmation to the empty state;
- the web process's resident memory: empty console, with N entries, and after clearing.
"""
import argparse
import datetime
import os
import platform
import statistics
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "window"))
import window_test as w  # noqa: E402
import xsession  # noqa: E402

# Resolves with ms from `since` to the first frame where `done()` holds (polled once a frame).
FRAME_WAIT = """
window.__frameWait = (done, since, limit) => new Promise((resolve) => {
  const tick = () => {
    if (done()) return requestAnimationFrame(() => resolve(performance.now() - since));
    if (performance.now() - since > limit) return resolve(-1);
    requestAnimationFrame(tick);
  };
  tick();
});
window.__listShows = (n) => {
  const title = document.querySelector('[data-testid=files-section] .section-title');
  return !!title && title.textContent.includes('(' + n + ')') &&
    document.querySelectorAll('[data-testid=file-row]').length > 0;
};
"""


def ensure_helpers(driver):
    driver.execute_script(FRAME_WAIT)


def frame_wait(driver, condition, since_js="performance.now()", limit=120000, before="", args=()):
    """Runs `before` (JS statements) and waits for `condition` (a JS expression); ms from `since_js`."""
    ensure_helpers(driver)
    driver.set_script_timeout(limit / 1000 + 30)
    return driver.execute_async_script(f"""
const done = arguments[arguments.length - 1];
(async () => {{ {before} }})().then(() => window.__frameWait(() => {condition}, {since_js}, {limit})).then(done,
  (e) => done('error: ' + e));""", *args)


def web_process_rss_mb(program_pid):
    """Resident memory of the window's web process (the child WebKitWebProcess of the program)."""
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid != program_pid:
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"WebKitWebProcess" not in f.read():
                    continue
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except (OSError, ValueError, IndexError):
            continue
    return total / 1024


def program_pid(driver):
    """The program the driver started (its driver's child)."""
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(driver.service.process.pid)], capture_output=True, text=True)
    pids = [int(p) for p in out.stdout.split()]
    return pids[0] if pids else None


def settle_memory(pid, seconds=8):
    """The lowest of a few samples over `seconds`: the collector runs when it likes."""
    samples = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        samples.append(web_process_rss_mb(pid))
        time.sleep(1)
    return min(samples)


def watch_map(found):
    """Polls for the main window's map and then for its first painted picture (more than a few colours in it: the
    console's background is a gradient); wall-clock times into found['mapped'] and found['painted']."""
    from Xlib import X, display
    d = display.Display()
    end = time.monotonic() + 60
    wid = None
    while time.monotonic() < end:
        wid = w.main_window_id()
        if wid and w.map_state(wid) == "IsViewable":
            found["mapped"] = time.time() * 1000
            break
        time.sleep(0.01)
    win = d.create_resource_object("window", wid)
    root = d.screen().root
    while wid and time.monotonic() < end:
        try:
            # What the screen shows where the window is.
            g = win.get_geometry()
            at = win.translate_coords(root, 0, 0)
            data = root.get_image(-at.x, -at.y, g.width, g.height, X.ZPixmap, 0xFFFFFFFF).data
        except Exception:
            time.sleep(0.01)
            continue
        if len(set(data[i:i + 4] for i in range(0, len(data), 4 * 97))) > 16:
            found["painted"] = time.time() * 1000
            break
        time.sleep(0.01)
    d.close()


def write_settings(sb, port, uploads):
    import json
    os.makedirs(sb.app_data, exist_ok=True)
    config = {"autoStart": False, "uploadDir": uploads, "port": port, "passwordEnabled": False,
              "httpsEnabled": False, "bindIpv6": False, "diskMinFreeMb": 0}
    with open(os.path.join(sb.app_data, "settings.json"), "w") as f:
        json.dump({"config": config}, f)


def click(driver, selector):
    w.wait_for(selector, lambda: driver.execute_script("return !!document.querySelector(arguments[0])", selector))
    driver.find_element("css selector", selector).click()


def timed_click(driver, selector, condition):
    """A real click on `selector`; ms from the click event to the first frame where `condition` holds."""
    ensure_helpers(driver)
    driver.execute_script("""
window.__clickAt = null;
document.addEventListener('click', () => { if (window.__clickAt === null) window.__clickAt = performance.now(); },
  {capture: true, once: true});""")
    wall = time.monotonic()
    driver.find_element("css selector", selector).click()
    ms = frame_wait(driver, condition, since_js="window.__clickAt ?? performance.now()")
    return ms, (time.monotonic() - wall) * 1000


def open_settings(driver):
    """Opens the settings and closes them again; the figures of timed_click."""
    shown = timed_click(driver, "[data-testid=open-settings]",
                        "!!document.querySelector('[data-testid=settings-dialog]')")
    # A click that lands while the dialog still animates in can be lost: again until it closes.
    def closed():
        if not driver.execute_script("return !!document.querySelector('[data-testid=settings-dialog]')"):
            return True
        driver.execute_script("const b = document.querySelector('[data-testid=set-cancel]'); if (b) b.click()")
        time.sleep(0.3)
        return False
    w.wait_for("settings closed", closed)
    return shown


def scroll_fps(driver, seconds=4):
    """Scrolls the console down one step a frame and back to the top; frames a second."""
    driver.set_script_timeout(seconds + 30)
    return driver.execute_async_script("""
const done = arguments[arguments.length - 1];
const box = document.scrollingElement;
const seconds = arguments[0];
let frames = 0, worst = 0, last = null, step = 40, start = null;
const tick = (t) => {
  if (start === null) start = t;
  if (last !== null) worst = Math.max(worst, t - last);
  last = t;
  frames++;
  if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) step = -Math.abs(step);
  if (box.scrollTop <= 0) step = Math.abs(step);
  box.scrollTop += step;
  if (t - start < seconds * 1000) requestAnimationFrame(tick);
  else done({fps: frames / ((t - start) / 1000), worst, height: box.scrollHeight});
};
requestAnimationFrame(tick);""", seconds)


def one_round(n, files):
    sb = w.Sandbox()
    out = {}
    try:
        port = w.free_port()
        uploads = os.path.join(sb.root, "uploads")
        os.makedirs(uploads)
        write_settings(sb, port, uploads)
        # The first look as a host gets it: the program started by itself, not by the driver (which shows the
        # window as soon as its session starts).
        found = {}
        watcher = threading.Thread(target=watch_map, args=(found,))
        watcher.start()
        started = time.time() * 1000
        alone = w.Program(sb, binary=w.BINARY)
        try:
            watcher.join()
        finally:
            alone.stop()
        if "painted" in found:
            out["paint_after_map"] = found["painted"] - found["mapped"]
            out["paint_after_start"] = found["painted"] - started
        out["map_after_start"] = found["mapped"] - started
        driver = w.start_driver(sb)
        try:
            pid = program_pid(driver)
            # The first look.
            w.wait_for("start button", lambda: driver.execute_script(
                "return !!document.querySelector('[data-testid=start]')"))
            paint = driver.execute_script("""
const p = performance.getEntriesByName('first-contentful-paint')[0];
return {origin: performance.timeOrigin, fcp: p ? p.startTime : null};""")
            out["fcp"] = paint["fcp"]
            # Let the first look settle before the first click.
            time.sleep(1)
            out["dialog_first"], out["dialog_first_wall"] = open_settings(driver)
            time.sleep(1)
            out["dialog_second"], _ = open_settings(driver)

            # Start sharing; the empty console.
            time.sleep(0.5)
            click(driver, "[data-testid=start]")
            w.wait_for("share list", lambda: driver.execute_script(
                "return !!document.querySelector('[data-testid=list-empty]')"))
            out["fps_empty"] = scroll_fps(driver, 2)["fps"]
            out["rss_empty"] = settle_memory(pid)

            # N files shared at once: from the command's answer to all of them on screen.
            out["live"] = frame_wait(
                driver, f"window.__listShows({n})", since_js="window.__answered",
                before="await window.__HARBOLITE__.invoke('share_local_files', {paths: arguments[0]});"
                       "window.__answered = performance.now();", args=(files,))
            out["fps_full"] = scroll_fps(driver)["fps"]
            out["rss_full"] = settle_memory(pid)

            # A reload: from navigation start to the list on screen.
            driver.execute_script("location.reload()")
            time.sleep(0.5)
            w.wait_for("page loaded", lambda: driver.execute_script("return document.readyState") == "complete")
            out["reload"] = frame_wait(driver, f"window.__listShows({n})", since_js="0")

            # Clear all.
            click(driver, "[data-testid=clear-all]")
            w.wait_for("confirmation", lambda: driver.execute_script(
                "return [...document.querySelectorAll('.n-dialog .n-button')].some((b) => b.textContent.trim() === '清空')"))
            time.sleep(0.5)
            out["clear"] = frame_wait(driver, "!!document.querySelector('[data-testid=list-empty]')",
                                      before="[...document.querySelectorAll('.n-dialog .n-button')]"
                                             ".find((b) => b.textContent.trim() === '清空').click();")
            out["rss_cleared"] = settle_memory(pid, 15)
        finally:
            driver.quit()
    finally:
        sb.cleanup()
    return out


ROWS = [
    ("the window's map after the program starts", "map_after_start", "ms", ""),
    ("first painted picture on the screen after the window maps", "paint_after_map", "ms", "under 500"),
    ("first painted picture on the screen after the program starts", "paint_after_start", "ms", ""),
    ("first contentful paint from navigation start (the page's own figure, under WebDriver)", "fcp", "ms", ""),
    ("first \"设置\": click to the dialog's first frame", "dialog_first", "ms", "under 500"),
    ("first \"设置\": WebDriver click call to the frame (wall)", "dialog_first_wall", "ms", ""),
    ("second \"设置\"", "dialog_second", "ms", ""),
    ("{n} entries on screen after share_local_files answers", "live", "ms", "within 2,000"),
    ("{n} entries on screen after a reload (from navigation start)", "reload", "ms", "within 1,000"),
    ("\"清空列表\" of {n}: confirmation to the empty state", "clear", "ms", "within 5,000"),
    ("scrolling, empty console", "fps_empty", "frames/s", ""),
    ("scrolling with {n} entries", "fps_full", "frames/s", "the display rate"),
    ("web process RSS, empty console", "rss_empty", "MB", ""),
    ("web process RSS with {n} entries", "rss_full", "MB", "within 150 of empty"),
    ("web process RSS after clearing", "rss_cleared", "MB", "near empty"),
]


def fmt(values):
    values = [v for v in values if v is not None and v >= 0]
    if not values:
        return "-"
    med = statistics.median(values)
    return f"{med:,.0f} ({min(values):,.0f}–{max(values):,.0f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--entries", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results", "console-window.md"))
    ap.add_argument("--label", default="")
    ap.add_argument("--binary", default=w.BINARY, help="another build of the program, for a figure before a change")
    args = ap.parse_args()
    w.BINARY = args.binary
    session = xsession.Session()
    tray = xsession.start_tray_host(session)
    load_start = os.getloadavg()
    results = []
    try:
        import tempfile
        folder = tempfile.mkdtemp(prefix="harbolite-bench-files-")
        files = []
        for i in range(args.entries):
            p = os.path.join(folder, f"photo-{i:05d}.jpg")
            with open(p, "wb") as f:
                f.write(b"x" * (1 + i % 4096))
            files.append(p)
        for r in range(args.rounds):
            res = one_round(args.entries, files)
            print(f"round {r + 1}: {res}", flush=True)
            results.append(res)
    finally:
        tray.stop()
        session.close()
    load_end = os.getloadavg()
    lines = [
        f"# Benchmark: the host console in the real window{args.label}",
        "",
        f"Generated by `bench/window/console_bench.py --entries {args.entries} --rounds {args.rounds}` on "
        f"{datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC: build/harbolite (WebKitGTK) under Xvfb 1280x1024, "
        "driven by WebKitWebDriver, window 880×680.",
        "",
        f"Machine: {platform.machine()}, {os.cpu_count()} cores shared with other builds; load average "
        f"{' '.join(f'{x:.2f}' for x in load_start)} at start, {' '.join(f'{x:.2f}' for x in load_end)} at end.",
        "",
        f"Median of {args.rounds} rounds, min–max in brackets; a fresh sandbox and program each round.",
        "",
        "| measure | value | unit | goal |",
        "|---|---|---|---|",
    ]
    for label, key, unit, goal in ROWS:
        lines.append(f"| {label.format(n=args.entries)} | {fmt([r.get(key) for r in results])} | {unit} | {goal} |")
    text = "\n".join(lines) + "\n"
    print(text)
    with open(args.out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
