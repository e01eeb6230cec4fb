#!/usr/bin/env bash
# Sets up and builds, then starts the program: the desktop entry (window)
# when a display is available, otherwise the console entry in this terminal.
#   scripts/run.sh               the program, talking to the configured gateway
#   scripts/run.sh --soundcheck  the program plus the local stand-in gateway
#                                (tools/local_gateway, which does NOT translate)
#                                with a fresh throwaway gateway token; Ctrl-C
#                                ends both
#   ORVESSA_BUILD_DIR=build scripts/run.sh ...   no setup: start the programs
#                                already built in that build directory
# On macOS the desktop entry is started from the app bundle that
# scripts/setup.sh makes (build/Orvessa翻译.app), so that it finds its pages
# and its microphone text there; the system asks for the microphone on behalf
# of the terminal the script runs in.
set -euo pipefail
cd "$(dirname "$0")/.."

soundcheck=0
for arg in "$@"; do
  case "$arg" in
    --soundcheck) soundcheck=1 ;;
    *) echo "usage: scripts/run.sh [--soundcheck]" >&2; exit 2 ;;
  esac
done

if [ -n "${ORVESSA_BUILD_DIR:-}" ]; then
  build="$ORVESSA_BUILD_DIR"
else
  scripts/setup.sh
  build=build
fi
macos=0
[ "$(uname -s)" = Darwin ] && macos=1
if [ "$macos" = 1 ] && [ -x "$build/Orvessa翻译.app/Contents/MacOS/start_local" ]; then
  program="$build/Orvessa翻译.app/Contents/MacOS/start_local"
elif [ "$macos" = 1 ] || [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  program="$build/src/start_local/start_local"
else
  program="$build/src/quilmar/server/quilmar_server"
fi
[ "$soundcheck" = 1 ] || exec "$program"

# --- Soundcheck ------------------------------------------------------------
# The stand-in gateway and the program run as children of this script; both
# end when it ends (Ctrl-C, either child ending, or this script being killed:
# on Linux they carry a parent-death signal; macOS has none, so there a
# SIGKILL of this script leaves them running). The private directory with the
# token file is removed on the way out.
gateway="$build/tools/local_gateway/local_gateway"
for binary in "$program" "$gateway"; do
  [ -x "$binary" ] || { echo "run.sh: $binary is not built" >&2; exit 1; }
done

# Runs a child that ends with this script where the system can arrange it.
# Called in the background, so the exec replaces the background subshell and
# the child is this script's own.
as_child() {
  if [ "$macos" = 1 ]; then exec "$@"; else exec setpriv --pdeathsig TERM -- "$@"; fi
}

umask 077
scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvessa-soundcheck.XXXXXXXX")
gateway_pid=
program_pid=
relay_pid=

stop_children() {
  trap - INT TERM HUP EXIT
  # The children's own output is theirs; the shell's notices of the jobs it
  # ends here ("Terminated") are noise.
  exec 2>/dev/null
  local pid
  for pid in $program_pid $gateway_pid $relay_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 30); do
    local alive=0
    for pid in $program_pid $gateway_pid $relay_pid; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for pid in $program_pid $gateway_pid $relay_pid; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
for signal in INT TERM HUP; do
  # Cleaned up, the script ends by the same signal, as its caller expects.
  trap "stop_children; trap - $signal; kill -$signal \$\$" "$signal"
done
trap stop_children EXIT

# A throwaway token of the gateway token's form, known only to this run.
token="soundcheck-$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')"
printf '%s\n' "$token" >"$scratch/gateway-token"

# Made here, so the wait below never reads before the gateway's redirection
# (done in the background child) has created it.
: >"$scratch/gateway-port"
as_child "$gateway" --port=0 --token-file="$scratch/gateway-token" >"$scratch/gateway-port" &
gateway_pid=$!
port=
for _ in $(seq 100); do
  # A complete first line is the bound port.
  if IFS= read -r port <"$scratch/gateway-port"; then break; fi
  kill -0 "$gateway_pid" 2>/dev/null || break
  sleep 0.1
done
if ! [[ "$port" =~ ^[0-9]+$ ]]; then
  echo "run.sh: the local stand-in gateway did not start" >&2
  exit 1
fi

# Whether something answers on the desktop entry's port before it starts
# (then the entry refuses to start, and that answer is not the program's).
desktop_port="${LOCAL_TRANSLATOR_PORT:-8774}"
desktop_port_known=0
if [[ "$program" == */start_local && "$desktop_port" =~ ^[1-9][0-9]*$ ]] &&
  ! (exec 3<>"/dev/tcp/127.0.0.1/$desktop_port") 2>/dev/null; then
  desktop_port_known=1
fi

# The program's standard output passes through a relay that also notes its
# lines, so the soundcheck line can follow the program's own lines.
mkfifo "$scratch/program-out"
while IFS= read -r line; do
  printf '%s\n' "$line"
  printf '%s\n' "$line" >>"$scratch/program-lines"
done <"$scratch/program-out" &
relay_pid=$!
LIVE_TRANSLATOR_GATEWAY_URL="ws://127.0.0.1:$port/v1/translate" \
  as_child "$program" >"$scratch/program-out" &
program_pid=$!

# Up is: the entry has printed its control address (both entries print it,
# the desktop entry once its window shows), or, for a desktop entry whose
# port was not known free, a second has passed.
up=0
for tick in $(seq 300); do
  kill -0 "$program_pid" 2>/dev/null || break
  if grep -q '^http://127\.0\.0\.1:' "$scratch/program-lines" 2>/dev/null; then
    up=1; break
  elif [[ "$program" == */start_local && "$desktop_port_known" = 0 && "$tick" -ge 10 ]]; then
    up=1; break
  fi
  sleep 0.1
done
if [ "$up" = 1 ]; then
  echo "Soundcheck: the gateway is a local stand-in on 127.0.0.1:$port that does NOT translate (it answers each stretch of speech with a fixed English sentence); gateway token for the control page: $token"
fi

# Whichever child ends first ends the soundcheck. macOS's bash 3.2 has no
# "wait -n": there the script looks every 0.2 s.
status=0
if [ "${BASH_VERSINFO[0]}" -gt 4 ] || { [ "${BASH_VERSINFO[0]}" = 4 ] && [ "${BASH_VERSINFO[1]}" -ge 3 ]; }; then
  wait -n "$program_pid" "$gateway_pid" || status=$?
else
  while kill -0 "$program_pid" 2>/dev/null && kill -0 "$gateway_pid" 2>/dev/null; do sleep 0.2; done
  if kill -0 "$program_pid" 2>/dev/null; then
    wait "$gateway_pid" || status=$?
  else
    wait "$program_pid" || status=$?
  fi
fi
exit "$status"
