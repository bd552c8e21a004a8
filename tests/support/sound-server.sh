#!/usr/bin/env bash
# Starts and stops a private PulseAudio daemon for tests, since these machines have no sound card:
# one null sink whose monitor is the default source, so that sound played into the sink is what
# a program recording "the microphone" hears, with silence in between as from a real microphone.
#
#   tests/support/sound-server.sh start FOLDER FORMAT RATE CHANNELS
#       starts the daemon with its runtime files in FOLDER and prints its address, for
#       PULSE_SERVER (or paplay --server); the sink is "talvoria_test" with the given sample
#       format (float32le, s16le, s32le, u8 ...), rate and channel count
#   tests/support/sound-server.sh stop FOLDER
#       stops the daemon that FOLDER belongs to
#
# Each daemon keeps to its own folder, so tests that run at once each have their own.
set -euo pipefail

usage() {
  echo "usage: $0 start FOLDER FORMAT RATE CHANNELS | stop FOLDER" >&2
  exit 2
}

case "${1:-}" in
  start)
    (($# == 5)) || usage
    folder=$2 format=$3 rate=$4 channels=$5
    for program in pulseaudio pactl pacat; do
      if ! command -v "$program" >/dev/null; then
        echo "$0: $program is missing; scripts/install installs it" >&2
        exit 1
      fi
    done
    mkdir -p "$folder"
    chmod 700 "$folder"
    folder=$(cd "$folder" && pwd)
    address="unix:$folder/pulse/native"
    # The daemon's HOME is its folder too: it keeps its cookie and settings there. Clients need
    # no cookie, since the socket takes anonymous clients; only the folder's owner can reach it.
    # Without a session bus: daemons started side by side would otherwise contend for the same
    # names on it, and all but the first fail to start.
    if ! env -u PULSE_SERVER -u DBUS_SESSION_BUS_ADDRESS HOME="$folder" XDG_RUNTIME_DIR="$folder" \
      XDG_CONFIG_HOME="$folder/config" \
      pulseaudio -n --daemonize=yes --use-pid-file=yes --exit-idle-time=-1 \
      --log-target="file:$folder/daemon.log" \
      --load="module-native-protocol-unix auth-anonymous=1" \
      --load="module-null-sink sink_name=talvoria_test rate=$rate channels=$channels format=$format" \
      --load=module-always-sink; then
      echo "$0: pulseaudio did not start:" >&2
      cat "$folder/daemon.log" >&2 || true
      exit 1
    fi
    pactl --server="$address" set-default-source talvoria_test.monitor
    # A null sink renders only while something plays into it, and a microphone never pauses:
    # silence plays all the time, and the tests' sound is mixed into it.
    setsid pacat --server="$address" --device=talvoria_test --playback --latency-msec=20 --raw --format=s16le \
      --rate="$rate" --channels="$channels" </dev/zero >/dev/null 2>&1 &
    echo $! >"$folder/silence.pid"
    # The address is given once the silence plays, so that recordings begin with sound flowing.
    for _ in $(seq 200); do
      [[ -n $(pactl --server="$address" list short sink-inputs) ]] && break
      sleep 0.05
    done
    echo "$address"
    ;;
  stop)
    (($# == 2)) || usage
    folder=$2
    if [[ -f "$folder/silence.pid" ]]; then
      kill "$(<"$folder/silence.pid")" 2>/dev/null || true
    fi
    if [[ -f "$folder/pulse/pid" ]]; then
      pid=$(<"$folder/pulse/pid")
      kill "$pid" 2>/dev/null || true
      # The daemon removes its socket and pid file as it ends.
      for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
    fi
    ;;
  *)
    usage
    ;;
esac
