# shellcheck shell=bash disable=SC2034  # held_port, run_status: for the tests
# Shared by the script tests; sourced, not run. Every wait reads a pipe with a
# deadline; every process started here is ended by its pid.

set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  if [ -n "${transcript:-}" ] && [ -s "$transcript" ]; then
    echo "--- output of run.sh so far:" >&2
    cat "$transcript" >&2
  fi
  exit 1
}

# hold_port PORT: a listener on every address at PORT (0: any free port),
# kept until release_port. Sets held_port; when PORT is taken already, sets
# it anyway, since the port is busy either way.
hold_pid=
hold_port() {
  local line
  exec {hold_out}< <(exec /usr/bin/python3 -c '
import signal, socket, sys
s = socket.socket()
try:
    s.bind(("0.0.0.0", int(sys.argv[1])))
except OSError:
    print("taken", flush=True)
    sys.exit(0)
s.listen()
print(s.getsockname()[1], flush=True)
signal.pause()
' "$1")
  hold_pid=$!
  IFS= read -r -t 10 -u "$hold_out" line || fail "the port holder did not start"
  if [ "$line" = taken ]; then
    held_port=$1
    hold_pid=
  else
    held_port=$line
  fi
}

release_port() {
  if [ -n "$hold_pid" ]; then
    kill -TERM "$hold_pid" 2>/dev/null || true
    wait "$hold_pid" 2>/dev/null || true
    hold_pid=
  fi
}

# start_run DIR: runs DIR/scripts/run.sh with its output (stdout and stderr)
# on a pipe, read by read_until; everything read goes to $transcript.
run_pid=
start_run() {
  : >"$transcript"
  exec {run_out}< <(exec bash "$1/scripts/run.sh" 2>&1)
  run_pid=$!
}

# read_until REGEX SECONDS: reads run.sh's output until a line matches REGEX
# (BASH_REMATCH then holds its groups); fails at the end of the output or at
# the deadline.
read_until() {
  local line deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)) && IFS= read -r -t $((deadline - SECONDS)) -u "$run_out" line; do
    printf '%s\n' "$line" >>"$transcript"
    [[ $line =~ $1 ]] && return 0
  done
  fail "run.sh printed no line matching /$1/ within $2 s"
}

# finish_run SECONDS: reads the rest of run.sh's output and its exit status
# (into run_status), failing if it has not ended by the deadline.
finish_run() {
  local line deadline=$((SECONDS + $1))
  while ((SECONDS < deadline)); do
    if IFS= read -r -t $((deadline - SECONDS)) -u "$run_out" line; then
      printf '%s\n' "$line" >>"$transcript"
    elif (($? > 128)); then
      break
    else
      exec {run_out}<&-
      run_status=0
      wait "$run_pid" || run_status=$?
      run_pid=
      return 0
    fi
  done
  fail "run.sh did not end within $1 s"
}

# stop_run: SIGTERM to run.sh, which stops what it started; then its status.
stop_run() {
  kill -TERM "$run_pid"
  finish_run 15
}

cleanup_processes() {
  release_port
  if [ -n "$run_pid" ]; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
}

port_listening() {
  [ -n "$(ss -Hltn "sport = :$1")" ]
}
