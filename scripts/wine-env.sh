#!/usr/bin/env bash
# Runs a command in the environment the Windows test programs need under Wine: a 64-bit Wine
# prefix made for the run, a PulseAudio server of its own with a null sink, and a virtual X
# server with Wine's server and desktop already up. Everything it starts ends with the command,
# also when the command fails or the script is interrupted.
#
#   scripts/wine-env.sh [-C DIR] COMMAND [ARG...]
#
#   scripts/wine-env.sh -C build/windows ctest -j2 --output-on-failure
#   scripts/wine-env.sh wine build/windows/tests/platform/platform_tests.exe --gtest_filter='Clock*'
#
# COMMAND runs in DIR (default: the current folder) with WINEPREFIX, WINEARCH, WINEDEBUG,
# WINEDLLOVERRIDES, PULSE_SERVER and DISPLAY set; the exit status is COMMAND's. The time of each
# step (prefix, sound server, command) is printed as "wine-env: STEP Ns".
#
# KALMO_WINE_PREFIX=DIR uses the prefix in DIR, made there when missing and kept afterwards
# (its Wine server still ends with the script), instead of a fresh one that is removed at the
# end. KALMO_WINE_TIMEOUT bounds each wine call
# the script makes itself, in seconds (default 180).
set -euo pipefail

usage() {
  echo "usage: wine-env.sh [-C DIR] COMMAND [ARG...]" >&2
  exit 2
}

workdir=$PWD
while (($# > 0)); do
  case $1 in
    -C)
      (($# >= 2)) || usage
      workdir=$2
      shift 2
      ;;
    --)
      shift
      break
      ;;
    -*) usage ;;
    *) break ;;
  esac
done
(($# > 0)) || usage
[[ -d $workdir ]] || {
  echo "wine-env: no folder $workdir" >&2
  exit 2
}

for tool in wine wineserver wineboot xvfb-run xauth pulseaudio timeout setsid; do
  if ! command -v "$tool" >/dev/null; then
    echo "wine-env: $tool is missing; scripts/install-deps.sh installs it" >&2
    exit 1
  fi
done

wine_timeout=${KALMO_WINE_TIMEOUT:-180}
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# The run's own folder: the prefix when it is made for this run, the sound server's home and
# socket, the X servers' authority files.
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/kalmo-wine.XXXXXX")
pulse_dir=$run_dir/pulse
pulse_pid=

# Ends what this script started, by prefix and by process id: the Wine server of the prefix
# (with its programs), the sound server; then removes the run's folder.
cleanup() {
  if [[ -n ${WINEPREFIX:-} && -d $WINEPREFIX ]]; then
    timeout 30 wineserver -k >/dev/null 2>&1 || true
    timeout 30 wineserver -w >/dev/null 2>&1 || true
  fi
  if [[ -n $pulse_pid ]]; then
    kill "$pulse_pid" 2>/dev/null || true
    local waited=0
    while kill -0 "$pulse_pid" 2>/dev/null && ((waited < 50)); do
      sleep 0.1
      waited=$((waited + 1))
    done
    kill -9 "$pulse_pid" 2>/dev/null || true
    wait "$pulse_pid" 2>/dev/null || true
  fi
  rm -rf "$run_dir"
  return 0
}
trap cleanup EXIT

# A signal ends the running step's whole process group (the step runs in a session of its own,
# so this reaches nothing else), then the script.
step_pid=
on_signal() {
  [[ -n $step_pid ]] && kill -TERM -- "-$step_pid" 2>/dev/null
  [[ -n $step_pid ]] && wait "$step_pid" 2>/dev/null
  exit "$1"
}
trap 'on_signal 130' INT
trap 'on_signal 143' TERM

# in_session COMMAND...: runs COMMAND in a session of its own and waits for it; waiting in the
# background lets a signal reach the script while COMMAND runs.
in_session() {
  setsid "$@" &
  step_pid=$!
  local status=0
  wait "$step_pid" || status=$?
  step_pid=
  return "$status"
}

# A virtual X server of its own for a step (the first free display); its authority file, given
# after this, is in the run's folder.
on_x=(xvfb-run -a -s "-screen 0 1280x1024x24" -f)

# step_time NAME START: the step's line of the time report.
step_time() {
  echo "wine-env: $1 $((SECONDS - $2))s"
}

# ---- The prefix: Wine's own files and registry. A crash ends the program with no dialog (it
# would wait for a click) and no debugger: with the debugger attached, a crashed program's
# exit status is 0 (measured), so a test runner would count the crash as a pass; without it
# the status is the exception code's low byte (5 for an access violation). Windows open on a
# 1024x768 virtual desktop whose mode the programs may change. The registry is written out
# when the Wine server ends.
make_prefix='
  timeout "$1" wineboot -i &&
  timeout "$1" wine reg add "HKCU\Software\Wine\WineDbg" /v ShowCrashDialog /t REG_DWORD /d 0 /f &&
  timeout "$1" wine reg add "HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug" \
    /v Debugger /t REG_SZ /d "" /f &&
  timeout "$1" wine reg add "HKCU\Software\Wine\Explorer" /v Desktop /t REG_SZ /d Default /f &&
  timeout "$1" wine reg add "HKCU\Software\Wine\Explorer\Desktops" /v Default /t REG_SZ /d 1024x768 /f &&
  timeout "$1" wineserver -w
'
start=$SECONDS
# Wine takes an absolute prefix path only.
WINEPREFIX=$(realpath -m "${KALMO_WINE_PREFIX:-$run_dir/prefix}")
export WINEPREFIX
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  if ! in_session "${on_x[@]}" "$run_dir/prefix.Xauthority" sh -c "$make_prefix" make-prefix \
    "$wine_timeout" >"$run_dir/prefix.log" 2>&1; then
    tail -n 20 "$run_dir/prefix.log" >&2
    echo "wine-env: making the prefix $WINEPREFIX failed" >&2
    exit 1
  fi
fi
step_time prefix "$start"

# ---- The sound server: a null sink, reached by its socket only, with a home of its own so it
# reads and writes nothing of the user's.
start=$SECONDS
mkdir "$pulse_dir"
HOME=$pulse_dir XDG_RUNTIME_DIR=$pulse_dir setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 \
  --use-pid-file=no -L module-null-sink \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$pulse_dir/native" \
  </dev/null >"$pulse_dir/log" 2>&1 &
pulse_pid=$!
waited=0
while [[ ! -S $pulse_dir/native ]]; do
  if ! kill -0 "$pulse_pid" 2>/dev/null || ((waited >= 200)); then
    cat "$pulse_dir/log" >&2
    echo "wine-env: the sound server did not start" >&2
    exit 1
  fi
  sleep 0.05
  waited=$((waited + 1))
done
export PULSE_SERVER=unix:$pulse_dir/native
step_time "sound server" "$start"

# ---- The command: Wine's server is started persistent and detached from the command's output
# (else a test runner waits for it after each program, or for ever), and the prefix's desktop
# is up before the first program.
start=$SECONDS
rc=0
in_session "${on_x[@]}" "$run_dir/run.Xauthority" sh -c '
  wineserver -p </dev/null >/dev/null 2>&1
  timeout "$1" wine wineboot </dev/null >/dev/null 2>&1
  shift
  "$@"
  rc=$?
  wineserver -k >/dev/null 2>&1
  timeout 30 wineserver -w >/dev/null 2>&1
  exit $rc
' wine-env "$wine_timeout" env -C "$workdir" "$@" || rc=$?
step_time "$(basename "$1")" "$start"
exit "$rc"
