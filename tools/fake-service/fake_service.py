#!/usr/bin/python3
"""Fake ordering service for KestrovaClient tests, benchmarks and the demo.

Run it with Debian's interpreter (/usr/bin/python3, which sees python3-websockets 10.4):

    /usr/bin/python3 tools/fake-service/fake_service.py --port 0 \
        [--host 127.0.0.1] [--tls-cert CERT.pem --tls-key KEY.pem] \
        [--restaurant ID:KEY ...] [--setup-code CODE:ID:KEY ...] [--script FILE.json]

The first line on stdout is "listening PORT" (the real port when --port 0 was given).
Everything else is logged on stderr. One port serves everything below; with --tls-cert and
--tls-key it serves TLS (wss:// and https://), otherwise plain ws:// and http://.

WebSocket (the agent's side of the protocol)
    GET <prefix>/ws/print-client/<restaurant_id>   (any <prefix>, e.g. "" or "/prod")
    The first frame must be {"type":"auth","restaurant_id":ID,"api_key":KEY} with a known ID/KEY
    pair whose ID equals the one in the path; otherwise the connection is closed with 4003.
    When a second connection authenticates for the same restaurant, the older one is closed with
    4006 (turn off with config "displace_on_takeover": false). Every frame the agent sends is
    recorded with a timestamp. An agent "ping" is answered with {"type":"pong","ts":<same ts>}
    unless config "answer_pings" is false (a silent service, for inactivity tests).

REST (answers are scriptable through /_control/config)
    POST <prefix>/api/print-client/activate     body {"setup_code": CODE}
         known code -> its answer (default 200 with restaurant_id, api_key, server_url,
         restaurant_name; the pair becomes a known restaurant); unknown -> 400 {"detail": ...}
    GET  <prefix>/api/print-client/<id>/menu    needs "Authorization: Bearer <api key of id>"
         -> 200 with the menu; otherwise 401 {"detail": "Invalid API key"}
    GET  <prefix>/api/client/version            -> the version answer
                                                   (default 200 {"latest_version":"0.2.5",...})

Control API (plain HTTP on the same port; every answer is JSON)
    POST /_control/push        {"message": <JSON value> | "text": "<raw text>"
                                | "messages": [<JSON value>, ...],
                                 "connection": <id, default: newest authenticated open one>,
                                 "wait_seconds": <wait this long for a connection, default 0>,
                                 "fragments": <n: send each message as a fragmented message
                                               of n data frames (plus websockets' empty final
                                               frame)>,
                                 "pad_to": <bytes: grow each object message with a "_pad"
                                            member to exactly this many bytes of JSON>,
                                 "interval_ms": <pause between the messages of "messages">}
                               -> {"sent": n, "connection": id, "sent_at": [unix times]}
                               409 when there is no connection.
    POST /_control/close       {"code": 4006, "reason": "", "connection": id} -> {"closed": id}
                               (the peer's answer shows as "peer_close_code" in /connections)
    POST /_control/drop        {"connection": id} -> drops the TCP connection without a close frame
    POST /_control/pause_reading {"seconds": S, "connection": id} -> stops reading the agent's
                               bytes for S seconds (its sends then stall on a full socket)
    GET  /_control/frames      ?type=T&since=N&connection=C -> {"frames": [{"index", "t",
                               "connection", "text", "json"}...], "next": N}
                               (t = unix time in seconds, float; json = parsed frame or null;
                               text=0 or json=0 leaves that member out)
    GET  /_control/wait        ?type=T&count=N&timeout=S&since=I -> like /frames, waits until
                               at least N matching frames exist (from index I on) or S seconds
                               passed; "ok": true/false
    GET  /_control/connections -> {"connections": [{"id", "path", "restaurant_id", "open",
                               "authenticated", "opened_at", "closed_at", "close_code",
                               "peer_close_code"}...]}
    GET  /_control/wait_connection ?count=N&timeout=S&authenticated=1 -> waits until N
                               connections (authenticated ones when asked) have been seen
    GET  /_control/requests    -> {"requests": [{"t", "method", "path", "headers", "body"}...]}
                               (every REST request, headers as a name->value object)
    GET  /_control/sent        -> {"sent": [{"t", "connection", "bytes", "type", "order_id"}...]}
                               (every message pushed, stamped when it was handed to the socket)
    POST /_control/config      merges the given keys into the script (see below) -> the script
    GET  /_control/config      -> the script
    POST /_control/reset       clears frames, requests, sent and the closed connections

Script keys (--script FILE, /_control/config):
    "restaurants":   {ID: KEY, ...}              known credentials
    "setup_codes":   {CODE: answer, ...}         answer = {"status": S, "body": JSON}
                                                 or {"status": S, "body_raw": "text"}
                                                 or a plain object used as the 200 body
    "menus":         {ID: JSON, ...}             menu per restaurant (default: a small menu)
    "menu_answer":   answer                      overrides the menu reply for everyone
    "version":       answer                      reply of /api/client/version
    "answer_pings":  true|false                  answer the agent's "ping" frames
    "displace_on_takeover": true|false
    "reject_auth":   true|false                  close every connection with 4003 after "auth"
"""

import argparse
import asyncio
import http
import json
import logging
import re
import ssl
import sys
import time
import urllib.parse

import websockets
from websockets.datastructures import Headers
from websockets.exceptions import ConnectionClosed, InvalidMessage
from websockets.legacy.http import read_headers, read_line
from websockets.legacy.server import WebSocketServerProtocol

WS_PATH = re.compile(r"^(.*)/ws/print-client/([^/?]+)$")
ACTIVATE_PATH = re.compile(r"^(.*)/api/print-client/activate$")
MENU_PATH = re.compile(r"^(.*)/api/print-client/([^/?]+)/menu$")
VERSION_PATH = re.compile(r"^(.*)/api/client/version$")

log = logging.getLogger("fake-service")


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class Connection:
    def __init__(self, cid, ws, path, restaurant_id):
        self.id = cid
        self.ws = ws
        self.path = path
        self.restaurant_id = restaurant_id
        self.authenticated = False
        self.opened_at = time.time()
        self.closed_at = None
        self.close_code = None  # the code this service sent
        self.open = True

    def info(self):
        peer = None
        if not self.open:
            peer = self.ws.close_code
        return {
            "id": self.id,
            "path": self.path,
            "restaurant_id": self.restaurant_id,
            "open": self.open,
            "authenticated": self.authenticated,
            "opened_at": self.opened_at,
            "closed_at": self.closed_at,
            "close_code": self.close_code,
            "peer_close_code": peer,
        }


class FakeService:
    def __init__(self, tls):
        self.tls = tls
        self.port = 0
        self.script = {
            "restaurants": {},
            "setup_codes": {},
            "menus": {},
            "menu_answer": None,
            "version": {"status": 200,
                        "body": {"latest_version": "0.2.5",
                                 "download_url": "https://example.invalid/kestrova-client"}},
            "answer_pings": True,
            "displace_on_takeover": True,
            "reject_auth": False,
        }
        self.connections = []
        self.frames = []
        self.requests = []
        self.sent = []
        self.changed = asyncio.Condition()

    # ---- helpers -------------------------------------------------------------
    def own_ws_url(self):
        return f"{'wss' if self.tls else 'ws'}://127.0.0.1:{self.port}"

    async def notify(self):
        async with self.changed:
            self.changed.notify_all()

    async def wait_until(self, predicate, timeout):
        async with self.changed:
            try:
                await asyncio.wait_for(self.changed.wait_for(predicate), timeout)
                return True
            except asyncio.TimeoutError:
                return predicate()

    def find_connection(self, cid):
        if cid is not None:
            for c in self.connections:
                if c.id == cid and c.open:
                    return c
            return None
        for c in reversed(self.connections):
            if c.open and c.authenticated:
                return c
        return None

    # ---- WebSocket -----------------------------------------------------------
    async def ws_handler(self, ws):
        m = WS_PATH.match(urllib.parse.urlsplit(ws.path).path)
        conn = Connection(len(self.connections) + 1, ws, ws.path, m.group(2) if m else "")
        self.connections.append(conn)
        log.info("connection %d opened on %s", conn.id, ws.path)
        await self.notify()
        try:
            async for data in ws:
                await self.on_frame(conn, data)
        except ConnectionClosed:
            pass
        finally:
            conn.open = False
            conn.closed_at = time.time()
            log.info("connection %d closed (peer code %s)", conn.id, ws.close_code)
            await self.notify()

    async def on_frame(self, conn, data):
        text = data if isinstance(data, str) else data.decode("utf-8", "replace")
        try:
            parsed = json.loads(text)
        except ValueError:
            parsed = None
        self.frames.append({"index": len(self.frames), "t": time.time(), "connection": conn.id,
                            "text": text, "json": parsed})
        await self.notify()
        ftype = parsed.get("type") if isinstance(parsed, dict) else None
        if not conn.authenticated:
            ok = (ftype == "auth" and not self.script.get("reject_auth")
                  and parsed.get("restaurant_id") == conn.restaurant_id
                  and conn.restaurant_id in self.script["restaurants"]
                  and self.script["restaurants"][conn.restaurant_id] == parsed.get("api_key"))
            if not ok:
                log.info("connection %d: authentication rejected", conn.id)
                await self.close_connection(conn, 4003, "authentication failed")
                return
            conn.authenticated = True
            if self.script.get("displace_on_takeover", True):
                for other in self.connections:
                    if (other is not conn and other.open and other.authenticated
                            and other.restaurant_id == conn.restaurant_id):
                        asyncio.ensure_future(self.close_connection(other, 4006, "displaced"))
            await self.notify()
            return
        if ftype == "ping" and self.script.get("answer_pings", True):
            await conn.ws.send(compact({"type": "pong", "ts": parsed.get("ts")}))

    async def close_connection(self, conn, code, reason=""):
        conn.close_code = code
        await conn.ws.close(code, reason)

    async def send_message(self, conn, text, fragments):
        if fragments and fragments > 1:
            size = max(1, -(-len(text) // fragments))
            await conn.ws.send([text[i:i + size] for i in range(0, len(text), size)])
        else:
            await conn.ws.send(text)

    # ---- HTTP (REST and control) ------------------------------------------------
    async def http_request(self, proto, method, target, headers):
        body = b""
        length = int(headers.get("Content-Length", "0") or 0)
        if length > 0:
            body = await proto.reader.readexactly(length)
        parts = urllib.parse.urlsplit(target)
        path = parts.path
        query = dict(urllib.parse.parse_qsl(parts.query))
        if path.startswith("/_control/"):
            return await self.control(method, path[len("/_control/"):], query, body)
        return self.rest(method, path, headers, body)

    def answer(self, spec, default_status=200):
        """Turns a scripted answer into (status, body bytes)."""
        if isinstance(spec, dict) and ("status" in spec or "body" in spec or "body_raw" in spec):
            status = int(spec.get("status", default_status))
            if "body_raw" in spec:
                return status, spec["body_raw"].encode()
            return status, compact(spec.get("body")).encode()
        return default_status, compact(spec).encode()

    def rest(self, method, path, headers, body):
        self.requests.append({"t": time.time(), "method": method, "path": path,
                              "headers": {k: v for k, v in headers.raw_items()},
                              "body": body.decode("utf-8", "replace")})
        asyncio.ensure_future(self.notify())
        if ACTIVATE_PATH.match(path) and method == "POST":
            try:
                code = json.loads(body or b"{}").get("setup_code")
            except (ValueError, AttributeError):
                code = None
            spec = self.script["setup_codes"].get(code) if isinstance(code, str) else None
            if spec is None:
                return 400, compact({"detail": "Invalid or expired setup code"}).encode()
            status, out = self.answer(spec)
            if status == 200:
                try:
                    answer = json.loads(out)
                    if isinstance(answer.get("restaurant_id"), str) and \
                            isinstance(answer.get("api_key"), str):
                        self.script["restaurants"][answer["restaurant_id"]] = answer["api_key"]
                except (ValueError, AttributeError):
                    pass
            return status, out
        m = MENU_PATH.match(path)
        if m and method == "GET":
            rid = m.group(2)
            key = self.script["restaurants"].get(rid)
            if key is None or headers.get("Authorization") != f"Bearer {key}":
                return 401, compact({"detail": "Invalid API key"}).encode()
            if self.script.get("menu_answer") is not None:
                return self.answer(self.script["menu_answer"])
            menu = self.script["menus"].get(rid, {
                "restaurant_id": rid,
                "categories": [{"name": "Pizza", "items": [{"name": "Margherita", "price": 9.5}]},
                               {"name": "Drinks", "items": [{"name": "Iced Tea", "price": 3.0}]}]})
            return 200, compact(menu).encode()
        if VERSION_PATH.match(path) and method == "GET":
            return self.answer(self.script["version"])
        return 404, compact({"detail": "Not found"}).encode()

    async def control(self, method, name, query, body):
        try:
            args = json.loads(body) if body else {}
        except ValueError:
            return 400, compact({"error": "body is not JSON"}).encode()
        if not isinstance(args, dict):
            args = {}

        def ok(value):
            return 200, compact(value).encode()

        if name == "push" and method == "POST":
            cid = args.get("connection")
            wait = float(args.get("wait_seconds", 0))
            if wait > 0:
                await self.wait_until(lambda: self.find_connection(cid) is not None, wait)
            conn = self.find_connection(cid)
            if conn is None:
                return 409, compact({"error": "no connection"}).encode()
            if "messages" in args:
                items = list(args["messages"])
            elif "message" in args:
                items = [args["message"]]
            else:
                items = [args.get("text", "")]
            raw = "messages" not in args and "message" not in args
            pad_to = args.get("pad_to")
            interval = float(args.get("interval_ms", 0)) / 1000.0
            stamps = []
            for i, item in enumerate(items):
                text = item if raw else compact(item)
                if pad_to and isinstance(item, dict):
                    grown = dict(item, _pad="")
                    fill = int(pad_to) - len(compact(grown).encode())
                    grown["_pad"] = "x" * max(0, fill)
                    text = compact(grown)
                try:
                    await self.send_message(conn, text, int(args.get("fragments", 0)))
                except ConnectionClosed:
                    return 409, compact({"error": "connection closed", "sent": i}).encode()
                now = time.time()
                stamps.append(now)
                self.sent.append({"t": now, "connection": conn.id, "bytes": len(text.encode()),
                                  "type": item.get("type") if isinstance(item, dict) else None,
                                  "order_id": item.get("order_id") if isinstance(item, dict)
                                  else None})
                if interval > 0 and i + 1 < len(items):
                    await asyncio.sleep(interval)
            return ok({"sent": len(stamps), "connection": conn.id, "sent_at": stamps})
        if name == "close" and method == "POST":
            conn = self.find_connection(args.get("connection"))
            if conn is None:
                return 409, compact({"error": "no connection"}).encode()
            asyncio.ensure_future(self.close_connection(conn, int(args.get("code", 1000)),
                                                        str(args.get("reason", ""))))
            return ok({"closed": conn.id})
        if name == "drop" and method == "POST":
            conn = self.find_connection(args.get("connection"))
            if conn is None:
                return 409, compact({"error": "no connection"}).encode()
            conn.ws.transport.abort()
            return ok({"dropped": conn.id})
        if name == "pause_reading" and method == "POST":
            conn = self.find_connection(args.get("connection"))
            if conn is None:
                return 409, compact({"error": "no connection"}).encode()
            conn.ws.transport.pause_reading()
            asyncio.get_running_loop().call_later(float(args.get("seconds", 1)),
                                                  conn.ws.transport.resume_reading)
            return ok({"paused": conn.id})
        if name in ("frames", "wait") and method == "GET":
            ftype = query.get("type")
            since = int(query.get("since", 0))
            cid = int(query["connection"]) if "connection" in query else None

            omit = [k for k in ("text", "json") if query.get(k) == "0"]

            def matching():
                return [f for f in self.frames[since:]
                        if (ftype is None or (isinstance(f["json"], dict)
                                              and f["json"].get("type") == ftype))
                        and (cid is None or f["connection"] == cid)]

            def shown(frames):
                if not omit:
                    return frames
                return [{k: v for k, v in f.items() if k not in omit} for f in frames]
            ready = True
            if name == "wait":
                count = int(query.get("count", 1))
                ready = await self.wait_until(lambda: len(matching()) >= count,
                                              float(query.get("timeout", 5)))
            return ok({"ok": ready, "frames": shown(matching()), "next": len(self.frames)})
        if name == "connections" and method == "GET":
            return ok({"connections": [c.info() for c in self.connections]})
        if name == "wait_connection" and method == "GET":
            count = int(query.get("count", 1))
            authed = query.get("authenticated", "0") not in ("0", "false", "")

            def enough():
                return len([c for c in self.connections
                            if c.authenticated or not authed]) >= count
            ready = await self.wait_until(enough, float(query.get("timeout", 5)))
            return ok({"ok": ready, "connections": [c.info() for c in self.connections]})
        if name == "requests" and method == "GET":
            return ok({"requests": self.requests})
        if name == "sent" and method == "GET":
            return ok({"sent": self.sent})
        if name == "config":
            if method == "POST":
                for key, value in args.items():
                    if key in ("restaurants", "setup_codes", "menus") and isinstance(value, dict):
                        self.script[key].update(value)
                    else:
                        self.script[key] = value
            return ok(self.script)
        if name == "reset" and method == "POST":
            self.frames.clear()
            self.requests.clear()
            self.sent.clear()
            self.connections = [c for c in self.connections if c.open]
            return ok({"reset": True})
        return 404, compact({"error": "unknown control request"}).encode()


def make_protocol(service):
    class Protocol(WebSocketServerProtocol):
        """Lets POST requests through to process_request (the REST and control calls);
        websockets' own reader accepts GET only."""

        async def read_http_request(self):
            try:
                line = await read_line(self.reader)
                method, target, version = line.split(b" ", 2)
                if method not in (b"GET", b"POST") or version != b"HTTP/1.1":
                    raise ValueError(f"unsupported request line: {line!r}")
                headers = await read_headers(self.reader)
            except asyncio.CancelledError:
                raise
            except Exception as exc:
                raise InvalidMessage("did not receive a valid HTTP request") from exc
            self.method = method.decode()
            self.path = target.decode("ascii", "surrogateescape")
            self.request_headers = headers
            return self.path, headers

        async def process_request(self, path, request_headers):
            if self.method == "GET" and WS_PATH.match(urllib.parse.urlsplit(path).path) \
                    and "Upgrade" in request_headers:
                return None  # the WebSocket handshake goes on
            try:
                status, body = await service.http_request(self, self.method, path,
                                                          request_headers)
            except Exception as exc:  # a broken request must not stop the service
                log.exception("request %s %s failed", self.method, path)
                status, body = 500, compact({"error": str(exc)}).encode()
            return (http.HTTPStatus(status),
                    Headers([("Content-Type", "application/json")]), body)

    return Protocol


async def main():
    parser = argparse.ArgumentParser(description="Fake ordering service for KestrovaClient")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--restaurant", action="append", default=[], metavar="ID:KEY")
    parser.add_argument("--setup-code", action="append", default=[], metavar="CODE:ID:KEY")
    parser.add_argument("--script", help="JSON file with script keys (see the top of this file)")
    parser.add_argument("--verbose", action="store_true")
    opts = parser.parse_args()

    logging.basicConfig(level=logging.INFO if opts.verbose else logging.WARNING,
                        stream=sys.stderr, format="fake-service %(levelname)s: %(message)s")
    logging.getLogger("websockets").setLevel(logging.WARNING if opts.verbose else logging.ERROR)

    ssl_ctx = None
    if opts.tls_cert:
        ssl_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_ctx.load_cert_chain(opts.tls_cert, opts.tls_key)

    service = FakeService(tls=ssl_ctx is not None)
    for item in opts.restaurant:
        rid, key = item.split(":", 1)
        service.script["restaurants"][rid] = key
    setup_codes = []
    for item in opts.setup_code:
        code, rid, key = item.split(":", 2)
        setup_codes.append((code, rid, key))
    if opts.script:
        with open(opts.script, encoding="utf-8") as f:
            for key, value in json.load(f).items():
                if key in ("restaurants", "setup_codes", "menus") and isinstance(value, dict):
                    service.script[key].update(value)
                else:
                    service.script[key] = value

    server = await websockets.serve(
        service.ws_handler, opts.host, opts.port, ssl=ssl_ctx,
        create_protocol=make_protocol(service),
        max_size=64 * 1024 * 1024, ping_interval=None, close_timeout=10,
        compression=None)
    service.port = server.sockets[0].getsockname()[1]
    for code, rid, key in setup_codes:
        service.script["setup_codes"][code] = {
            "restaurant_id": rid, "api_key": key, "server_url": service.own_ws_url(),
            "restaurant_name": "Demo Restaurant"}
    print(f"listening {service.port}", flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
