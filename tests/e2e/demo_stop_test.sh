#!/usr/bin/env bash
# scripts/demo stopped the two ways people stop it: Ctrl-C in its terminal (SIGINT to the whole
# foreground process group) and SIGTERM to the script alone. Either way the script alone acts on
# the signal and stops its children one at a time: the simulator removes its registry keys while
# etcd still runs, no child outlives the demo, and the temporary folder is gone.
# Uses the binaries of RELAY_BUILD_DIR (the demo builds nothing here).
set -uo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
# Whether a process runs (a zombie left to a parent that does not reap counts as gone).
running() {
  local st
  st=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $st != Z* ]]
}

stop_case() {  # name, how (group | script), expected exit status
  local name=$1 how=$2 want=$3 out pid children work status i
  out=$(mktemp)
  # With job control on, the demo leads a process group of its own and takes SIGINT as a
  # terminal's foreground job does (a background job of a script without it ignores SIGINT).
  set -m
  bash "$src/scripts/demo" --no-install --no-build --port 0 >"$out" 2>&1 &
  pid=$!
  set +m
  [ "$(ps -o pgid= -p "$pid" | tr -d ' ')" = "$pid" ] || fail "$name: the demo does not lead its process group"
  for i in $(seq 1800); do
    grep -q "Ctrl-C stops everything" "$out" && break
    running "$pid" || break
    sleep 0.1
  done
  grep -q "Ctrl-C stops everything" "$out" || { cat "$out"; fail "$name: the demo did not get to its interrogation"; }
  grep -Eq "M_SP_NA_1 " "$out" || { cat "$out"; fail "$name: no interrogation table"; }
  work=$(sed -n 's|.* log \(/.*\)/etcd\.log$|\1|p' "$out" | head -1)
  [ -n "$work" ] && [ -d "$work" ] || { cat "$out"; fail "$name: no temporary folder named in the output"; }
  children=$(ps -o pid= --ppid "$pid")
  [ "$(wc -w <<<"$children")" -eq 4 ] || { ps -f --ppid "$pid"; fail "$name: expected 4 children, got: $children"; }
  for c in $children; do
    [ "$(ps -o pgid= -p "$c" | tr -d ' ')" = "$c" ] || fail "$name: child $c is not in a process group of its own"
  done

  case $how in
    group) kill -INT -- "-$pid" ;;
    script) kill -TERM "$pid" ;;
  esac
  for i in $(seq 900); do running "$pid" || break; sleep 0.1; done
  if running "$pid"; then
    kill -KILL -- "-$pid"
    for c in $children; do kill -KILL -- "-$c" 2>/dev/null; done
    rm -rf "$work"
    cat "$out"
    fail "$name: the demo still runs 90 s after the signal"
  fi
  wait "$pid"
  status=$?

  cat "$out"
  [ "$status" -eq "$want" ] || fail "$name: exit status $status, expected $want"
  grep -q "cannot remove" "$out" && fail "$name: the simulator could not remove its registry keys"
  grep -q "platform-sim stopped (registry keys left in etcd: 0)" "$out" || fail "$name: registry keys left in etcd"
  for c in $children; do running "$c" && fail "$name: child $c outlived the demo"; done
  [ ! -e "$work" ] || fail "$name: $work is still there"
  # One at a time, in order: the gateway first, etcd last.
  order=$(grep -oE "demo:.* (iec104-relay|platform-sim|mosquitto|etcd) stopped" "$out" | grep -oE "(iec104-relay|platform-sim|mosquitto|etcd) stopped" | tr '\n' ,)
  [ "$order" = "iec104-relay stopped,platform-sim stopped,mosquitto stopped,etcd stopped," ] || fail "$name: stop order $order"
  rm -f "$out"
  echo "ok: $name"
}

stop_case "Ctrl-C (SIGINT to the process group)" group 130
stop_case "SIGTERM to the script alone" script 143
