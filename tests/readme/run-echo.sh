#!/usr/bin/env bash
# run-echo.sh VKDICOM ECHO_EXAMPLE: the README's C-ECHO requester against `vkdicom listen`
# on a port the system chose; then against that port closed, where it must fail.
set -euo pipefail
vkdicom=$1 example=$2
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$vkdicom" listen 0 --out "$work/in" 2>"$work/log" &
pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/log")
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then echo "vkdicom listen did not start:"; cat "$work/log"; exit 1; fi

VK_README_PORT=$port timeout 30 "$example" || { echo "the example failed against port $port:"; cat "$work/log"; exit 1; }
grep -q "association from" "$work/log" || { echo "the acceptor saw no association:"; cat "$work/log"; exit 1; }

kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
if VK_README_PORT=$port timeout 30 "$example"; then echo "the example reported success with no acceptor"; exit 1; fi
echo "README C-ECHO example: passed"
