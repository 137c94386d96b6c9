"""What both window suites share: the X session held for the whole run, helper
programs that keep their output and fail a wait the moment they die, bounded
waits, and the evidence a failed test leaves under build/window-test/.
"""
import os
import shutil
import subprocess
import tempfile
import time

from Xlib import X, display

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHOTS = os.path.join(ROOT, "build", "window-test")
LOGS = os.path.join(SHOTS, "logs")
# The screen when a wait gave up, taken there and then: by the time the test's
# own clean-up has run, the window may be gone.
MOMENT = os.path.join(SHOTS, "moment-of-failure.png")

# Programs a wait gives up on as soon as one of them has exited.
_watched = []


class HelperDied(AssertionError):
    pass


# How long a wait on the program gives it. The window maps and a page loads in
# well under a second on an idle machine; with every core busy (parallel builds,
# stress-ng) WebKit's start alone has taken over 20 s. A fault still fails, later.
PATIENCE = 60.0


def wait_for(what, probe, timeout=PATIENCE, step=0.1):
    """`probe()` until it returns something true; fails after `timeout`, or at
    once when a watched helper program has exited."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            for h in list(_watched):
                h.check()
        except HelperDied as e:
            e.moment = snap_moment()
            raise
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            e = AssertionError(f"timed out waiting for {what}")
            e.moment = snap_moment()
            raise e
        time.sleep(step)


def snap_moment():
    """The whole screen now, for the report of the failure under way."""
    os.makedirs(SHOTS, exist_ok=True)
    subprocess.run(["import", "-window", "root", MOMENT], capture_output=True, timeout=20)
    return True


def take_moment(error, dest):
    """Moves the picture taken when `error` was raised to `dest`; False when it has none."""
    if not getattr(error, "moment", False) or not os.path.exists(MOMENT):
        return False
    os.replace(MOMENT, dest)
    return True


class Helper:
    """A program the tests start, its output kept in build/window-test/logs/NAME.log.
    While `watched`, every wait fails at once, with that output, when it exits."""

    def __init__(self, name, argv, watched=True, log_dir=LOGS, **popen):
        os.makedirs(log_dir, exist_ok=True)
        self.name = name
        self.log_path = os.path.join(log_dir, f"{name}.log")
        self._log = open(self.log_path, "w+")
        popen.setdefault("stdin", subprocess.DEVNULL)
        self.proc = subprocess.Popen(argv, stdout=self._log, stderr=subprocess.STDOUT, **popen)
        self.watched = False
        if watched:
            self.watch()

    @property
    def pid(self):
        return self.proc.pid

    def watch(self):
        if not self.watched:
            _watched.append(self)
            self.watched = True

    def unwatch(self):
        if self.watched:
            _watched.remove(self)
            self.watched = False

    def output(self):
        self._log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def check(self):
        code = self.proc.poll()
        if code is not None:
            self.unwatch()
            raise HelperDied(f"{self.name} exited with {code} (log {self.log_path}):\n{self.output()[-4000:]}")

    def stop(self, sig=None, timeout=10):
        """Ends the program (SIGTERM, then SIGKILL); its exit code."""
        self.unwatch()
        if self.proc.poll() is None:
            if sig is None:
                self.proc.terminate()
            else:
                self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout)
        self._log.close()
        return self.proc.returncode


class Session:
    """One X connection held from the start of a run to its end.

    An Xvfb started without -noreset resets when its last client leaves (a
    finished xdotool, a web process closing after its program), and a reset drops
    every connection still being set up: a helper starting at that moment dies
    with "cannot open display". While this connection stays open the server
    never runs out of clients.
    """

    def __init__(self):
        self.display = display.Display()
        self.runtime_dir = private_runtime_dir()

    def selection_owner(self, name):
        return self.display.get_selection_owner(self.display.intern_atom(name))

    def tray_host_ready(self):
        """True once a tray host owns the system tray selection of screen 0."""
        return self.selection_owner("_NET_SYSTEM_TRAY_S0") != X.NONE

    def close(self):
        self.display.close()
        shutil.rmtree(self.runtime_dir, ignore_errors=True)


def private_runtime_dir():
    """A runtime folder of this session's own, for us and for the services the bus
    starts from now on.

    Without one, every session of the user puts its accessibility bus at the same
    path (~/.cache/at-spi/bus): a session that starts or ends while another runs
    takes that bus from under it, and the program then fails to register for the
    accessibility tests ("Couldn't register with accessibility bus").
    """
    from gi.repository import Gio, GLib
    path = tempfile.mkdtemp(prefix="harbolite-runtime-")
    os.environ["XDG_RUNTIME_DIR"] = path
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "UpdateActivationEnvironment", GLib.Variant("(a{ss})", ({"XDG_RUNTIME_DIR": path},)),
                  None, Gio.DBusCallFlags.NONE, -1, None)
    return path


def start_tray_host(session):
    """trayer at the bottom right; ready once it owns the tray selection."""
    tray = Helper("trayer", ["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "64",
                             "--heighttype", "pixel", "--height", "24", "--transparent", "false"])
    try:
        wait_for("tray host owning _NET_SYSTEM_TRAY_S0", session.tray_host_ready)
    except BaseException:
        tray.stop()
        raise
    return tray


def keep_evidence(name, logs):
    """Copies the logs of a failed test next to its screenshot; the paths kept."""
    kept = []
    os.makedirs(SHOTS, exist_ok=True)
    for label, path in logs:
        if path and os.path.exists(path):
            dest = os.path.join(SHOTS, f"{name}-{label}.log")
            shutil.copyfile(path, dest)
            kept.append(dest)
    return kept


def clear_evidence(folder):
    """Drops what an earlier failed run left in `folder`, so what is there belongs to this run."""
    for name in os.listdir(folder):
        if name.startswith("failed-") or name == os.path.basename(MOMENT):
            os.remove(os.path.join(folder, name))
