#!/usr/bin/env bash
# Stages `cmake --install` of a finished build in a temporary folder, checks the layout and runs
# the installed gateway's help; then builds the Debian package and checks what it carries.
set -euo pipefail
build=${1:?usage: install_test.sh BUILD_DIR}
stage=$(mktemp -d "${TMPDIR:-/tmp}/relay-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ -n "$prefix" ] || fail "no CMAKE_INSTALL_PREFIX in $build/CMakeCache.txt"
case "$prefix" in /usr) etc=/etc ;; *) etc=$prefix/etc ;; esac

DESTDIR="$stage/root" cmake --install "$build" >"$stage/install.log" || { cat "$stage/install.log"; fail "cmake --install failed"; }
root=$stage/root
bin=$root$prefix/bin/iec104-relay
[ -x "$bin" ] || fail "gateway not installed at $bin"
for tool in platform-sim iec104-master; do
  if [ -x "$build/tools/$tool/$tool" ]; then
    [ -x "$root$prefix/bin/$tool" ] || fail "$tool built but not installed"
  fi
done
[ -f "$root$etc/iec104-relay/config.yaml" ] || fail "example configuration missing"
for f in prometheus.yml iec104-relay.rules.yml; do
  [ -f "$root$prefix/share/doc/iec104-relay/examples/prometheus/$f" ] || fail "example Prometheus file $f missing"
done
unit=$root$prefix/lib/systemd/system/iec104-relay.service
[ -f "$unit" ] || fail "systemd unit missing"
grep -qx "ExecStart=$prefix/bin/iec104-relay --config $etc/iec104-relay/" "$unit" || fail "unit's ExecStart does not name the installed paths: $(grep ExecStart "$unit")"
grep -qx "LimitNOFILE=65536" "$unit" || fail "unit does not set LimitNOFILE=65536: $(grep Limit "$unit")"
# A configuration that cannot work (2) stays down; a neighbour that did not answer in time (75)
# is restarted like a crash.
grep -qx "RestartPreventExitStatus=2" "$unit" || fail "unit: $(grep RestartPrevent "$unit")"
grep -qx "Restart=on-failure" "$unit" || fail "unit: $(grep Restart= "$unit")"
# The example configuration bounds what rotated log files keep.
conf=$root$etc/iec104-relay/config.yaml
grep -qE "^  rotationCount: [1-9]" "$conf" || fail "example configuration keeps every rotated log file"
grep -qE "^  maxAge: [1-9]" "$conf" || fail "example configuration keeps rotated log files for ever"

# The installed binary runs: help ends with status 2 and names its flags.
set +e
out=$("$bin" --help 2>&1)
status=$?
set -e
[ "$status" -eq 2 ] || fail "help ended with status $status: $out"
for word in "help requested" "--project" "--instanceId" "--config"; do
  grep -qF -- "$word" <<<"$out" || fail "help output lacks '$word': $out"
done

# The example configuration is one the gateway reads: with an unreachable etcd it gets as far
# as waiting for the etcd document (a configuration error would stop it earlier, with status 2
# and another text) and gives up after startup.timeout with the status systemd restarts.
cp "$root$etc/iec104-relay/config.yaml" "$stage/config.yaml"
set +e
out=$(cd "$stage" && timeout 60 env "ETCD.ENDPOINTS=127.0.0.1:1" "ETCD.DIALTIMEOUT=1" "STARTUP.TIMEOUT=2s" "$bin" --config "$stage/" 2>&1)
status=$?
set -e
[ "$status" -eq 75 ] || fail "example configuration: status $status: $out"
grep -qF "读etcd错误,启动等待超时: etcd" <<<"$out" || fail "example configuration did not reach etcd: $out"

# The Debian package.
mkdir -p "$stage/pkg"
cpack --config "$build/CPackConfig.cmake" -B "$stage/pkg" >"$stage/cpack.log" 2>&1 || { cat "$stage/cpack.log"; fail "cpack failed"; }
deb=$(ls "$stage"/pkg/*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "cpack made no .deb: $(cat "$stage/cpack.log")"
contents=$(dpkg-deb -c "$deb")
for f in ".$prefix/bin/iec104-relay" ".$etc/iec104-relay/config.yaml" ".$prefix/lib/systemd/system/iec104-relay.service"; do
  grep -qF "$f" <<<"$contents" || fail "package lacks $f"
done
# Read whole before matching: `grep -q` stops reading at its match, and under pipefail the
# writer's SIGPIPE would fail the check.
control=$(dpkg-deb -f "$deb" Package Version Depends)
grep -q "^Package: iec104-relay" <<<"$control" || fail "package control: $(dpkg-deb -f "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q "libgrpc" <<<"$depends" || fail "package depends lack the gRPC library: $depends"
echo "install_test: installed to $root$prefix, package $(basename "$deb")"
