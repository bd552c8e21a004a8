#!/usr/bin/env bash
# Runs a command beside a keychain of its own: a private D-Bus session bus with GNOME Keyring's
# Secret Service, unlocked with an empty password, and a temporary HOME and XDG folders. Nothing
# reaches the user's own keyring or files.
#
#   tests/support/with-keychain.sh ./build/talvoria_tests --gtest_filter='Secrets*'
#
# The command's exit status is the script's. TALVORIA_TEST_KEYCHAIN=1 in the command's environment
# tells the keychain tests that the keychain they see is this private one.
set -euo pipefail

if (($# == 0)); then
  echo "usage: $0 command [argument...]" >&2
  exit 2
fi

if [[ "${TALVORIA_TEST_KEYCHAIN_SESSION:-}" != inner ]]; then
  for program in dbus-run-session gnome-keyring-daemon dbus-send; do
    if ! command -v "$program" >/dev/null; then
      echo "$0: $program is missing; scripts/install installs it" >&2
      exit 1
    fi
  done
  home=$(mktemp -d "${TMPDIR:-/tmp}/talvoria-keychain.XXXXXX")
  trap 'rm -rf "$home"' EXIT
  mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/runtime"
  chmod 700 "$home/runtime"
  status=0
  # No display: a keyring prompt must fail instead of waiting for a person.
  env -u DISPLAY -u WAYLAND_DISPLAY -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK \
    HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/runtime" \
    TALVORIA_TEST_KEYCHAIN_SESSION=inner \
    dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi

# Inside the private session bus. The daemon must own the Secret Service name before anything asks
# for it; otherwise the bus would start one of its own, with a locked keyring.
echo "" | gnome-keyring-daemon --foreground --unlock --components=secrets >"$HOME/keyring.log" 2>&1 &
keyring_pid=$!
stop_keyring() {
  kill "$keyring_pid" 2>/dev/null || true
  wait "$keyring_pid" 2>/dev/null || true
}
trap stop_keyring EXIT

until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
  grep -q 'boolean true'; do
  if ! kill -0 "$keyring_pid" 2>/dev/null; then
    echo "$0: gnome-keyring-daemon stopped before it served the keychain:" >&2
    cat "$HOME/keyring.log" >&2
    exit 1
  fi
  sleep 0.05
done

status=0
TALVORIA_TEST_KEYCHAIN=1 "$@" || status=$?
exit "$status"
