#!/usr/bin/env bash
# Runs the window's clipboard, reveal and credential functions (desktop_tests)
# under a private D-Bus session and Xvfb: first with gnome-keyring unlocked and
# a fake file manager on the bus, then with no session services at all.
set -euo pipefail
bin=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${HARBOLITE_DESKTOP_SESSION:-}" ]; then
  # The bus comes first, so its services (the keyring) never see the display
  # and cannot put a prompt on it.
  exec timeout 600 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
    env HARBOLITE_DESKTOP_SESSION=1 "$0" "$bin"
fi

tmp=$(mktemp -d /tmp/harbolite-desktop-XXXXXX)
fm_pid=
cleanup() {
  if [ -n "$fm_pid" ]; then kill "$fm_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/.local/share XDG_CONFIG_HOME=$tmp/home/.config
export XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

eval "$(printf 'test-keyring-pw' | gnome-keyring-daemon --unlock --components=secrets)"
/usr/bin/python3 "$here/fake_file_manager.py" "$tmp/fm.log" &
fm_pid=$!
for _ in $(seq 100); do [ -e "$tmp/fm.log.ready" ] && break; sleep 0.1; done
[ -e "$tmp/fm.log.ready" ] || { echo "fake file manager did not start" >&2; exit 1; }

HARBOLITE_FAKE_FM_LOG=$tmp/fm.log "$bin" --gtest_filter='-NoSessionServices.*'

# Nothing on the bus address: no Secret Service, no file manager, and no
# folder handler to fall back to.
mkdir -p "$tmp/empty"
DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/no-bus XDG_DATA_DIRS=$tmp/empty HARBOLITE_NO_SESSION_SERVICES=1 \
  "$bin" --gtest_filter='NoSessionServices.*'
