#!/usr/bin/env bash
# The client library's examples, run against a zarn_proc_dev of their own:
#   examples_test.sh ZARN_PROC_DEV BIN_DIR
# BIN_DIR holds the examples print_state, start_and_stop, deadline and
# unknown_service, built from examples/ (in the build tree, or against the
# installed package by scripts/check-install).
set -uo pipefail
manager=$1 bin=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zarn-examples.XXXXXX")
manager_pid=""
cleanup() {
  [ -n "$manager_pid" ] && kill -TERM "$manager_pid" 2>/dev/null && wait "$manager_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failed=0

# run NAME EXPECTED_STATUS EXPECTED_PATTERN COMMAND...: its standard output
# and error, and its exit status, are what the example's comment says.
run() {
  local name=$1 status=$2 pattern=$3 shown code=0
  shift 3
  shown=$("$@" 2>&1) || code=$?
  if [ "$code" -ne "$status" ] || ! [[ "$shown" =~ ^${pattern}$ ]]; then
    echo "$name: exit status $code, printed '$shown'; expected $status and '$pattern'"
    failed=1
  fi
}

socket=$work/run/zarn_proc/rpc.sock
"$manager" --socket "$socket" 2>"$work/zarn_proc_dev.log" &
manager_pid=$!
for _ in $(seq 200); do [ -S "$socket" ] && break; sleep 0.05; done
[ -S "$socket" ] || { echo "zarn_proc_dev did not start:"; cat "$work/zarn_proc_dev.log"; exit 1; }

run "unknown_service without a manager" 3 "x: no process manager at $work/none.sock" \
  "$bin/unknown_service" x "$work/none.sock"
run "unknown_service of an unknown service" 2 "ghost: not registered" "$bin/unknown_service" ghost "$socket"
run "start_and_stop" 0 $'started: running \\(pid [0-9]+\\)\nstopped: exited' "$bin/start_and_stop" "$socket"
run "print_state" 0 "example_sleeper: exited \\(restarts 0\\)" "$bin/print_state" example_sleeper "$socket"
run "deadline" 0 "example_sleeper: exited" "$bin/deadline" example_sleeper "$socket"
run "unknown_service of a known service" 0 "example_sleeper: exited" "$bin/unknown_service" example_sleeper "$socket"
[ "$failed" -eq 0 ] || { echo "zarn_proc_dev said:"; cat "$work/zarn_proc_dev.log"; }
exit $failed
