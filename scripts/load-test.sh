#!/usr/bin/env bash
# Load test of the local HTTP API with wrk, inside a loopback-only network namespace.
# The agent runs headless with no printers and a store of 10,000 orders; wrk drives
#   GET /api/status   (no printers configured)
#   GET /api/orders   (the first page of 50, newest first)
# with 4 connections for LOAD_SECONDS each (default 10) and prints requests/s and errors.
# Not part of CI. Uses an existing build (LOAD_BUILD_DIR, default build-http), building
# only KestrovaClient and kc_seed_orders there.
#   LOAD_ORDERS   orders in the store (default 10000)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${LOAD_BUILD_DIR:-build-http}
SECONDS_EACH=${LOAD_SECONDS:-10}
ORDERS=${LOAD_ORDERS:-10000}

if [ "${1:-}" != "--inside" ]; then
  command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)"; exit 1; }
  [ -d "$BUILD" ] || cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j"${JOBS:-2}" --target KestrovaClient kc_seed_orders kc_resources >/dev/null
  exec "$ROOT/scripts/netns-run.sh" bash "$ROOT/scripts/load-test.sh" --inside
fi

# Inside the namespace from here on: only loopback exists.
HOME_DIR=$(mktemp -d /tmp/kc-load-XXXXXX)
AGENT_PID=
cleanup() {
  if [ -n "$AGENT_PID" ]; then kill -TERM "$AGENT_PID" 2>/dev/null || true; wait "$AGENT_PID" 2>/dev/null || true; fi
  rm -rf "$HOME_DIR"
}
trap cleanup EXIT
PORT=18742
mkdir -p "$HOME_DIR/.kestrova-client"
cat >"$HOME_DIR/config.json" <<EOF
{"server": {"url": "ws://127.0.0.1:9", "restaurant_id": "", "api_key": "", "restaurant_name": ""},
 "printers": [], "dashboard": {"port": $PORT}, "receipt": {"paper_width": 42}}
EOF
"$BUILD/bin/kc_seed_orders" "$HOME_DIR/.kestrova-client/orders.db" "$ORDERS" >/dev/null 2>&1
HOME="$HOME_DIR" "$BUILD/bin/KestrovaClient" --headless --config "$HOME_DIR/config.json" >"$HOME_DIR/agent.log" 2>&1 &
AGENT_PID=$!
for _ in $(seq 1 100); do
  grep -q "Dashboard at" "$HOME_DIR/agent.log" && break
  sleep 0.1
done
grep -q "Dashboard at" "$HOME_DIR/agent.log" || { cat "$HOME_DIR/agent.log"; exit 1; }
count=$(curl -s "http://127.0.0.1:$PORT/api/orders?limit=100000" | grep -o '"order_id"' | wc -l)
echo "orders in the store: $count"

# The server closes each connection after its reply (CivetWeb's keep-alive is off and the
# replies carry no "Connection: close"), so wrk's next read on that connection finds it closed
# and counts one "read" socket error per request before reconnecting. Those are not failures:
# the Lua script checks every reply, and an error here is a bad reply, a missing one, or a
# connect/write/timeout error.
status=0
for path in /api/status /api/orders; do
  echo "==== GET $path, 4 connections, ${SECONDS_EACH}s"
  out=$(wrk -t2 -c4 -d"${SECONDS_EACH}s" --latency -s "$ROOT/scripts/load-test.lua" "http://127.0.0.1:$PORT$path")
  echo "$out"
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  good=$(echo "$out" | awk '/checked replies/ {print $3}')
  bad=$(echo "$out" | awk '/checked replies/ {print $8}')
  other=$(echo "$out" | awk -F'[ ,]+' '/Socket errors/ {print $5 + $9 + $11}')
  errors=$(( bad + requests - good + ${other:-0} ))
  echo "RESULT GET $path: $(echo "$out" | awk '/Requests\/sec/ {print $2}') requests/s, $requests replies, errors $errors"
  [ "$errors" -eq 0 ] || status=1
done
kill -0 "$AGENT_PID" || { echo "agent died"; cat "$HOME_DIR/agent.log"; exit 1; }
exit $status
