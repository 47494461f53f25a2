#!/usr/bin/env bash
# make demo: one order from a fake ordering service printed on a virtual printer.
#
# Starts tools/fake-service (the cloud side), tools/virtual-printer (a receipt
# printer on a TCP port that keeps a picture of its paper) and the agent, headless,
# configured against both; pushes scripts/demo-order.json as a print job and prints
# the path of the receipt as PNG. Everything runs inside a fresh network namespace
# with only loopback, so the agent's printer discovery never touches the LAN.
# Usage: scripts/demo.sh [build-folder]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
BIN="$BUILD/bin"

for f in "$BIN/KestrovaClient" "$BIN/virtual-printer"; do
  [ -x "$f" ] || { echo "demo: $f is missing; run 'make build' first" >&2; exit 1; }
done

if [ -z "${KC_DEMO_IN_NETNS:-}" ]; then
  if ! "$ROOT/scripts/netns-run.sh" true 2>/dev/null; then
    echo "demo: cannot create a private network namespace (needs root or unprivileged user namespaces)" >&2
    exit 1
  fi
  exec "$ROOT/scripts/netns-run.sh" env KC_DEMO_IN_NETNS=1 bash "$ROOT/scripts/demo.sh" "$BUILD"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-demo.XXXXXX")
mkdir -p "$WORK/home" "$WORK/paper"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# Waits until file $1 holds a line matching the regex $2; prints the first match.
wait_line() {
  local file=$1 re=$2 i
  for i in $(seq 1 300); do
    if grep -Eo "$re" "$file" 2>/dev/null | head -n1 | grep .; then return 0; fi
    sleep 0.1
  done
  echo "demo: timed out waiting for '$re' in $file" >&2
  return 1
}

echo "==> fake ordering service"
/usr/bin/python3 "$ROOT/tools/fake-service/fake_service.py" --port 0 --restaurant demo:demo-key \
  >"$WORK/fake-service.out" 2>"$WORK/fake-service.log" &
pids+=($!)
SVC_PORT=$(wait_line "$WORK/fake-service.out" 'listening [0-9]+' | awk '{print $2}')
echo "    ws://127.0.0.1:$SVC_PORT"

echo "==> virtual printer"
"$BIN/virtual-printer" --host 127.0.0.1 --port 0 --out "$WORK/paper" >"$WORK/printer.log" 2>&1 &
pids+=($!)
PRN_PORT=$(wait_line "$WORK/printer.log" 'listening [0-9.]+:[0-9]+' | sed 's/.*://')
echo "    127.0.0.1:$PRN_PORT"

cat >"$WORK/config.json" <<JSON
{
  "server": { "url": "ws://127.0.0.1:$SVC_PORT", "restaurant_id": "demo", "api_key": "demo-key",
              "restaurant_name": "Demo Kitchen" },
  "printers": [ { "name": "Demo printer", "connection_type": "network", "host": "127.0.0.1",
                  "port": $PRN_PORT, "timeout_seconds": 5, "route_mode": "full" } ],
  "dashboard": { "port": 8742 },
  "service": { "reconnect_max_delay_seconds": 5, "heartbeat_interval_seconds": 30, "print_retry_max": 3,
               "print_retry_delay_seconds": 2, "ws_inactivity_timeout_seconds": 60 },
  "receipt": { "paper_width": 48 }
}
JSON

echo "==> agent (log: $WORK/agent.log)"
HOME="$WORK/home" "$BIN/KestrovaClient" --headless --config "$WORK/config.json" >"$WORK/agent.log" 2>&1 &
AGENT=$!
pids+=($AGENT)
control() { curl -sS --max-time 60 "$@"; }
control "http://127.0.0.1:$SVC_PORT/_control/wait_connection?count=1&timeout=30&authenticated=1" \
  | grep -q '"ok": *true' || { echo "demo: the agent did not connect; see $WORK/agent.log" >&2; exit 1; }
echo "    connected"

echo "==> pushing order DEMO-1001"
control -X POST -H 'Content-Type: application/json' \
  --data "{\"message\": $(cat "$ROOT/scripts/demo-order.json")}" \
  "http://127.0.0.1:$SVC_PORT/_control/push" >/dev/null
RESULT=$(control "http://127.0.0.1:$SVC_PORT/_control/wait?type=print_result&count=1&timeout=30")
echo "$RESULT" | grep -q '"status": *"printed"' \
  || { echo "demo: the order was not printed; see $WORK/agent.log" >&2; exit 1; }
echo "    the service heard back: printed"

# The printer writes the picture once the connection has ended.
PNG=""
for i in $(seq 1 100); do
  for bin in $(ls "$WORK/paper"/conn-*.bin 2>/dev/null | sort -r); do
    if [ -s "$bin" ] && [ -s "${bin%.bin}.png" ]; then PNG=${bin%.bin}.png; break; fi
  done
  [ -n "$PNG" ] && break
  sleep 0.1
done
[ -n "$PNG" ] || { echo "demo: no receipt picture in $WORK/paper" >&2; exit 1; }
cp "$PNG" "$WORK/receipt.png"

kill -TERM "$AGENT" 2>/dev/null || true
wait "$AGENT" 2>/dev/null || true
echo
echo "Receipt printed: $WORK/receipt.png"
echo "(ESC/POS bytes: ${PNG%.png}.bin, transcript: ${PNG%.png}.txt, logs in $WORK)"
