#!/usr/bin/env bash
# The Windows lane: builds the Windows programs and tests (scripts/build-windows.sh)
# and runs them under Wine on this machine, with a private Wine prefix, a
# private PulseAudio daemon (Wine's audio goes through it) and Xvfb:
#   1. every GoogleTest suite of the Windows build through ctest (gateway
#      tests against the Linux local_gateway, started by a launcher);
#   2. the console entry quilmar_server.exe, driven from Linux;
#   3. the desktop entry start_local.exe: a port held by another program
#      shows the refusal in a message box (status 1 once closed), its window
#      opens and opens the control address in the browser, a second start
#      opens the same address (status 0), and it quits;
#   4. the installer: silent install, the installed console entry, install
#      over it, silent uninstall, typed folders (tests/windows/installer.sh);
#      the zip's console entry serving every page (portable_entry.sh);
#   5. the exes' resources read back as a table (icon, manifest, version);
#   6. the window at 96 and 144 DPI, photographed into /tmp;
#   7. signing with a throwaway certificate, and verifying the signatures.
# Needs the Linux build in build/ (scripts/setup.sh). Exits non-zero when a
# step fails. ORVESSA_SKIP_WINDOWS=1 leaves the lane out.
#   ORVESSA_WINEPREFIX    the Wine prefix (default /var/cache/orvessa/wine-prefix)
#   ORVESSA_WINDOWS_BUILD the Windows build folder (default build-windows)
set -uo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
if [ "${ORVESSA_SKIP_WINDOWS:-0}" = 1 ]; then
  echo "Windows lane skipped (ORVESSA_SKIP_WINDOWS=1)"
  exit 0
fi
started=$SECONDS
log() { echo "== windows lane: $*"; }
fail() { echo "Windows lane FAILED: $*" >&2; exit 1; }

build="${ORVESSA_WINDOWS_BUILD:-build-windows}"
log "building (dependencies from the cache or built once)"
ORVESSA_WINDOWS_BUILD=$build scripts/build-windows.sh >/dev/null || fail "the Windows build"
# The test command may build in build/ beside the lane (the soak): one build
# of that folder at a time.
flock build/.build-lock cmake --build build --target local_gateway local_gateway_launcher >&2 ||
  fail "the Linux local_gateway"
log "built in $((SECONDS - started)) s"

# ---- the environment: Wine prefix, runtime folder, PulseAudio, Xvfb ----
export WINEPREFIX="${ORVESSA_WINEPREFIX:-/var/cache/orvessa/wine-prefix}"
# No Mono or Gecko prompts; no Linux menu entries for the installer's shortcuts.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEDEBUG=-all
export WINEARCH=win64
run_dir="$(mktemp -d /tmp/orvessa-windows-lane.XXXXXX)"
pids=()
cleanup() {
  wineserver -k >/dev/null 2>&1
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  [ -n "${PULSE_SERVER:-}" ] && pactl exit >/dev/null 2>&1
  rm -rf "$run_dir"
}
trap cleanup EXIT

export PULSE_RUNTIME_PATH="$run_dir/pulse"
mkdir -m 700 "$PULSE_RUNTIME_PATH"
export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
pulseaudio --daemonize=yes --exit-idle-time=-1 -n --disable-shm=yes --use-pid-file=yes \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$PULSE_RUNTIME_PATH/native" \
  -L "module-null-sink sink_name=lane_speakers sink_properties=device.description=Lane_Speakers" \
  -L "module-null-sink sink_name=lane_headphones sink_properties=device.description=Lane_Headphones" \
  -L "module-pipe-source source_name=lane_microphone file=$run_dir/microphone format=s16le rate=16000 channels=1 source_properties=device.description=直播麦克风" \
  -L "module-pipe-source source_name=lane_interface file=$run_dir/interface format=s16le rate=8000 channels=2 source_properties=device.description=双声道接口" \
  >"$run_dir/pulse.log" 2>&1 || fail "the PulseAudio daemon (see pulse.log)"
pactl set-default-source lane_microphone >/dev/null 2>&1
# The virtual microphone hears silence at real-time pace (100 ms blocks).
( while :; do head -c 3200 /dev/zero; sleep 0.1; done ) >"$run_dir/microphone" 2>/dev/null &
pids+=($!)
# A 2-input interface with the voice on its second input only: a 440-Hz tone
# at -15 dBFS on the right channel, silence on the left (windows_live_run_test).
sox -D -n -r 8000 -c 2 -b 16 -e signed-integer -t raw "$run_dir/interface.raw" synth 0.1 sine 440 remix 0 1 gain -12 ||
  fail "the interface's tone (sox)"
( while :; do cat "$run_dir/interface.raw"; sleep 0.1; done ) >"$run_dir/interface" 2>/dev/null &
pids+=($!)

display=""
# Numbers of its own: the Linux suites' displays start at 90 + (pid % 100),
# and the lane may run beside them.
for number in $(seq 240 260); do
  lock="/tmp/.X$number-lock"
  if [ -e "$lock" ]; then
    # Taken while the X server named in the lock lives; a killed one leaves
    # its lock and socket behind, which are cleared and the number reused.
    owner=$(tr -dc '0-9' <"$lock" 2>/dev/null)
    [ -n "$owner" ] && kill -0 "$owner" 2>/dev/null && continue
    rm -f "$lock" "/tmp/.X11-unix/X$number" 2>/dev/null || continue
  elif [ -e "/tmp/.X11-unix/X$number" ]; then
    continue
  fi
  Xvfb ":$number" -screen 0 1024x768x24 -nolisten tcp >"$run_dir/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.1; done
  [ -e "/tmp/.X11-unix/X$number" ] && { display=":$number"; break; }
done
[ -n "$display" ] || fail "no display for Xvfb"
export DISPLAY="$display"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  log "creating the Wine prefix $WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  wineboot -i >"$run_dir/wineboot.log" 2>&1 || fail "wineboot"
fi
wineserver -p >/dev/null 2>&1  # one server for the whole lane, with DISPLAY set
# Windows links its Chinese fonts behind the UI fonts; here Debian's Noto Sans
# CJK (fonts-noto-cjk) is linked behind Wine's, so the window's Chinese texts
# show in the lane's pictures.
link=$(printf 'NotoSansCJK-Regular.ttc,Noto Sans CJK SC\0\0' | od -An -v -tx1 |
  tr -s ' \n' ',' | sed 's/^,//; s/,$//')
{
  printf 'REGEDIT4\n\n'  # the older form: its text and multi-string values are 8-bit
  printf '[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink]\n'
  for face in "Tahoma" "MS Shell Dlg" "MS Shell Dlg 2" "Microsoft Sans Serif" "Segoe UI" "Arial" "Liberation Sans"; do
    printf '"%s"=hex(7):%s\n' "$face" "$link"
  done
} >"$run_dir/cjk-fonts.reg"
wine regedit /S 'Z:'"$(echo "$run_dir/cjk-fonts.reg" | tr / '\\')" >/dev/null 2>&1 </dev/null
# Wine's background services start with the first program (the one above) and
# inherit its output: started here, they hold no pipe of ctest's open.

build/tests/support/local_gateway_launcher >"$run_dir/launcher.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$run_dir/launcher.out" ] && break; sleep 0.1; done
export ORVESSA_GATEWAY_LAUNCHER_PORT="$(head -n 1 "$run_dir/launcher.out")"
[ -n "$ORVESSA_GATEWAY_LAUNCHER_PORT" ] || fail "the gateway launcher"
export ORVESSA_PACTL='Z:\usr\bin\pactl'
status=0

# ---- 1. the GoogleTest suites ----
log "GoogleTest suites under Wine"
# A test that fails is run once more: under load Wine now and then fails to
# start a program at all (no output, no test run).
ctest --test-dir "$build" --output-on-failure --timeout 120 -j 2 --repeat until-pass:2 || status=1

# ---- 2. the console entry ----
log "console entry quilmar_server.exe"
bash tests/windows/console_entry.sh "$build" "$run_dir" || status=1

# ---- 3. the desktop entry ----
log "desktop entry start_local.exe"
bash tests/windows/desktop_entry.sh "$build" "$run_dir" || status=1

step() {  # step <title> <script>: one of the packaging steps, timed
  local begun=$SECONDS
  log "$1"
  bash "tests/windows/$2" "$build" "$run_dir" || status=1
  log "$1: $((SECONDS - begun)) s"
}
# ---- 4. to 7. what users install ----
step "installer" installer.sh
step "the portable zip's console entry" portable_entry.sh
step "resources of the exes" resources.sh
step "the window at 96 and 144 DPI" window_dpi.sh
step "signing" signing.sh

log "done in $((SECONDS - started)) s"
[ "$status" = 0 ] || echo "Windows lane FAILED" >&2
exit "$status"
