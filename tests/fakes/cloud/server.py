#!/usr/bin/env python3
"""Stateful in-memory fake of the tarnel cloud service (standard library only).

    python3 server.py --host 127.0.0.1 --port 0 [--seed FILE.json]
                      [--app-id ID] [--auth-token TOKEN]

prints ``LISTENING http://HOST:PORT`` as its first stdout line and serves until
SIGTERM or SIGINT. Cloud routes live under ``/API/`` (see routes/); control
routes under ``/_fake/`` (see README.md) need no credentials and are neither
recorded nor subject to faults.
"""
import argparse
import copy
import json
import os
import re
import select
import signal
import socket
import ssl
import sys
import threading
import time
import traceback
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlencode, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import routes  # noqa: E402,F401  (registers every cloud route)
from routing import API_PREFIX, ROUTES, HttpError, Request, find_route  # noqa: E402
from state import State  # noqa: E402

MAX_RECORDED_TEXT = 65536



def empty_text_as_null(value):
    """A copy of an answer in which every "" (in maps and lists) is None."""
    if isinstance(value, dict):
        return {k: empty_text_as_null(v) for k, v in value.items()}
    if isinstance(value, list):
        return [empty_text_as_null(v) for v in value]
    return None if value == "" else value

class Fake:
    """Everything the server keeps: state, faults, recorded requests, credentials."""

    def __init__(self, app_id, auth_token, seed=None):
        self.app_id = app_id
        self.auth_token = auth_token
        self.seed = seed or {}
        self.state = State()
        self.faults = []
        self.requests = []
        self.request_count = 0           # cloud requests since the last reset
        self.held = []                   # requests being held unanswered now
        self.lock = threading.Lock()     # faults and requests
        self.reset()

    def reset(self):
        with self.state.lock:
            self.state.clear()
            self.state.merge(copy.deepcopy(self.seed))
        with self.lock:
            self.faults.clear()
            self.requests.clear()
            self.request_count = 0

    def add_fault(self, spec):
        if not isinstance(spec, dict) or "path" not in spec:
            raise HttpError(400, {"errors": ["a fault needs at least 'path'"]})
        try:
            regex = re.compile(spec["path"])
        except re.error as exc:
            raise HttpError(400, {"errors": [f"bad path regex: {exc}"]})
        fault = {
            "method": str(spec.get("method", "*")).upper(),
            "path": spec["path"],
            "status": spec.get("status"),
            "times": int(spec.get("times", 1)),
            # after: matching requests let through before the fault applies
            # (hold the third part request: after=2).
            "after": int(spec.get("after", 0) or 0),
            "headers": dict(spec.get("headers") or {}),
            "body": spec.get("body"),
            # raw: text answered as it is under "Content-Type: application/json"
            # (cut-off or garbled JSON), with the fault's status (default 200).
            "raw": str(spec["raw"]) if spec.get("raw") is not None else None,
            "delay": float(spec.get("delay", 0) or 0),
            "drop": bool(spec.get("drop", False)),
            "trickle": float(spec.get("trickle", 0) or 0),
            # hold: seconds to keep the request unanswered and unacted; it is
            # dropped when the client closes the connection or the time ends.
            "hold": float(spec.get("hold", 0) or 0),
            # act: the held request is acted on first (the cloud makes what a
            # POST asks for) and only its answer is held, then dropped: a
            # client killed while it waits never learns what was made.
            "act": bool(spec.get("act", False)),
            # Object-store faults: only requests whose headers match these
            # regexes ({"Range": "^bytes=1024-"}); answer the whole object
            # whatever the Range; cut that many bytes off the end of the body.
            "match_headers": {str(k): str(v) for k, v in (spec.get("match_headers") or {}).items()},
            # Only requests whose body (as text) matches this regex.
            "match_body": spec.get("match_body"),
            # Only requests whose query string and body (joined by a newline)
            # match this regex, e.g. one part number of a multipart upload.
            "match_text": str(spec["match_text"]) if spec.get("match_text") else None,
            "whole": bool(spec.get("whole", False)),
            "short": int(spec.get("short", 0) or 0),
        }
        if fault["status"] == 429 and not fault["headers"]:
            fault["headers"] = {"RateLimit-Limit": "1000", "RateLimit-Remaining": "0",
                                "RateLimit-Reset": "1", "Retry-After": "1"}
        with self.lock:
            self.faults.append((regex, fault))
        return fault

    def take_fault(self, method, path, headers=None, body=b"", text=""):
        """The first live fault matching the request, with one use consumed."""
        with self.lock:
            for regex, fault in self.faults:
                if fault["times"] == 0:
                    continue
                if fault["method"] not in ("*", method):
                    continue
                if not regex.search(path):
                    continue
                if any(not re.search(rx, (headers or {}).get(name, "") or "")
                       for name, rx in fault["match_headers"].items()):
                    continue
                if fault["match_body"] and not re.search(fault["match_body"],
                                                         (body or b"").decode("utf-8", "replace")):
                    continue
                if fault["match_text"] is not None and not re.search(fault["match_text"], text):
                    continue
                if fault["after"] > 0:
                    fault["after"] -= 1
                    continue
                if fault["times"] > 0:
                    fault["times"] -= 1
                return dict(fault)
        return None

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            self.request_count += 1


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TarnelCloudFake/1.0"
    # Each answer leaves in one write with TCP_NODELAY: an answer split over
    # two writes waits for the client's delayed ACK (about 40 ms) on a kept
    # connection.
    disable_nagle_algorithm = True
    fake = None  # set by main()

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.log_date_time_string(), fmt % args))

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_GET

    # -- request parsing ---------------------------------------------------
    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def base_url(self):
        host, port = self.server.server_address[:2]
        scheme = "https" if getattr(self.server, "tls", False) else "http"
        return f"{scheme}://{host}:{port}"

    # -- answers -----------------------------------------------------------
    def send(self, status, body=None, headers=None, trickle=0, entry=None):
        """Answers; with ``trickle`` (seconds) the body follows the headers one
        byte at a time, ``trickle`` seconds apart, and the recorded ``entry``
        counts the body bytes the client took (``body_sent``) until it went
        away or the body ended (``body_done`` true). Only an entry recorded
        with those keys is updated (a recorded entry never grows while the
        requests list may be read)."""
        if body is None or status in (204, 304) or self.command == "HEAD":
            payload = b""
        elif isinstance(body, (bytes, bytearray)):
            payload = bytes(body)
        else:
            payload = json.dumps(body).encode("utf-8")
        self.send_response(status)
        headers = dict(headers or {})
        if payload and not any(k.lower() == "content-type" for k in headers):
            ctype = "application/octet-stream" if isinstance(body, (bytes, bytearray)) \
                else "application/json"
            headers["Content-Type"] = ctype
        for name, value in headers.items():
            self.send_header(name, str(value))
        # A HEAD or OPTIONS answer may state the size of what a GET would send.
        stated = self.command in ("HEAD", "OPTIONS") and any(k.lower() == "content-length" for k in headers)
        if status not in (204, 304) and not stated:
            self.send_header("Content-Length", str(len(payload)))
        self._headers_buffer.append(b"\r\n")
        head = b"".join(self._headers_buffer)
        self._headers_buffer = []
        if trickle > 0 and payload:
            try:
                self.wfile.write(head)
                for i in range(len(payload)):
                    time.sleep(trickle)
                    self.wfile.write(payload[i:i + 1])
                    if entry is not None:
                        entry["body_sent"] = i + 1
            except OSError:
                self.close_connection = True  # the client closed its end
            finally:
                if entry is not None:
                    entry["body_done"] = True
        else:
            self.wfile.write(head + payload)
            if entry is not None and "body_done" in entry:
                entry["body_sent"] = len(payload)
                entry["body_done"] = True

    def drop(self):
        """Closes the connection without any answer."""
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def hold(self, fake, entry, seconds):
        """Keeps the request unanswered until the client goes away or
        ``seconds`` pass. It is listed under /_fake/held meanwhile and
        recorded with ``held`` true."""
        entry["held"] = True
        with fake.lock:
            fake.held.append(entry)
        deadline = time.time() + seconds
        try:
            while time.time() < deadline:
                ready, _, _ = select.select([self.connection], [], [], 0.1)
                if ready:
                    try:
                        if not self.connection.recv(4096, socket.MSG_PEEK):
                            break  # the client closed its end
                    except OSError:
                        break
                    time.sleep(0.05)  # more bytes of a pipelined request: keep holding
        finally:
            with fake.lock:
                fake.held.remove(entry)

    # -- dispatch ----------------------------------------------------------
    def dispatch(self):
        fake = self.fake
        started = time.time()
        split = urlsplit(self.path)
        path = split.path
        method = self.command.upper()
        raw = self.read_body()
        req = Request(method, path, split.query, self.headers, raw, self.base_url())

        if path.startswith("/_fake/") or path == "/_fake":
            self.control(req)
            return

        entry = {
            "method": method, "path": path,
            "query": {k: (v[0] if len(v) == 1 else v) for k, v in req.query.items()},
            "headers": dict(self.headers.items()),
            "body": recorded_body(req), "status": None, "time": started,
        }
        status, body, headers = self.answer(fake, req, entry)
        entry["status"] = status
        trickle = (entry.get("fault") or {}).get("trickle", 0)
        if trickle and status != 0:
            entry.update(body_sent=0, body_done=False)
        fake.record(entry)
        if status == 0:
            self.drop()
        else:
            self.send(status, body, headers, trickle=trickle, entry=entry)

    def answer(self, fake, req, entry):
        """Works out (status, body, headers); status 0 means drop the connection."""
        extra_headers = {}
        fault = fake.take_fault(req.method, req.path, req.headers, req.raw,
                                urlencode(req.query, doseq=True) + "\n" + (req.raw or b"").decode("utf-8", "replace"))
        if fault is not None:
            entry["fault"] = {k: fault[k] for k in ("status", "delay", "drop", "trickle", "hold", "act", "whole",
                                                    "short")}
            req.ignore_range = fault["whole"]
            if fault["hold"] > 0 and not fault["act"]:
                self.hold(fake, entry, fault["hold"])
                return 0, None, None
            if fault["delay"] > 0:
                time.sleep(fault["delay"])
            if fault["drop"]:
                return 0, None, None
            if fault["raw"] is not None:
                status = int(fault["status"]) if fault["status"] is not None else 200
                return status, fault["raw"].encode("utf-8"), \
                    {"Content-Type": "application/json", **fault["headers"]}
            if fault["status"] is not None:
                status = int(fault["status"])
                body = fault["body"]
                if body is None and status >= 400:
                    try:
                        body = {"errors": [HTTPStatus(status).phrase]}
                    except ValueError:
                        body = {"errors": ["Injected fault"]}
                return status, body, fault["headers"]
            extra_headers.update(fault["headers"])

        if req.path.startswith(API_PREFIX) and not self.authorised(req):
            return 401, {"errors": ["Invalid or missing App-ID / Auth-Token."]}, extra_headers

        handler, params, path_known = find_route(req.method, req.path)
        if handler is None:
            if path_known:
                return 405, {"errors": [f"Method {req.method} not allowed."]}, extra_headers
            return 404, {"errors": ["Not found."]}, extra_headers
        req.params = params
        state = fake.state
        try:
            with state.lock:
                result = handler(state, req)
                # The cloud may send an unset optional field as null where the
                # fake keeps "": with this switch every "" of an answer is null.
                nulls = bool((state.get("fake_settings", "answers") or {}).get("empty_text_as_null"))
                if state.rate_limit_remaining is not None:
                    extra_headers.setdefault("RateLimit-Remaining", str(state.rate_limit_remaining))
        except HttpError as err:
            headers = dict(err.headers)
            headers.update(extra_headers)
            return err.status, err.body, headers
        except Exception:  # a bug in the fake: answer 500 with the trace
            text = traceback.format_exc()
            sys.stderr.write(text)
            return 500, {"errors": ["Fake server error"], "trace": text}, extra_headers
        status, body, headers = (tuple(result) + (None,))[:3] if isinstance(result, tuple) \
            else (200, result, None)
        if fault is not None and fault["hold"] > 0 and fault["act"]:
            entry["acted_status"] = status
            self.hold(fake, entry, fault["hold"])
            return 0, None, None
        out_headers = dict(headers or {})
        out_headers.update(extra_headers)
        if nulls and status < 400 and isinstance(body, (dict, list)):
            body = empty_text_as_null(body)
        if fault is not None and fault["short"] and isinstance(body, (bytes, bytearray)):
            body = bytes(body[:max(0, len(body) - fault["short"])])
        return status, body, out_headers

    def authorised(self, req):
        return (req.headers.get("App-ID") == self.fake.app_id
                and req.headers.get("Auth-Token") == self.fake.auth_token)

    # -- control routes ----------------------------------------------------
    def control(self, req):
        fake = self.fake
        name = req.path[len("/_fake/"):].strip("/")
        try:
            if name == "reset" and req.method == "POST":
                fake.reset()
                return self.send(200, {"reset": True})
            if name == "requests" and req.method == "GET":
                with fake.lock:
                    entries = list(fake.requests)
                regex = req.arg("path")
                if regex:
                    entries = [e for e in entries if re.search(regex, e["path"])]
                return self.send(200, entries)
            if name == "requests/count" and req.method == "GET":
                with fake.lock:
                    return self.send(200, {"count": fake.request_count})
            if name == "requests" and req.method == "DELETE":
                with fake.lock:
                    fake.requests.clear()
                return self.send(204)
            if name == "faults" and req.method == "POST":
                specs = req.body()
                specs = specs if isinstance(specs, list) else [specs]
                return self.send(201, [fake.add_fault(s) for s in specs])
            if name == "held" and req.method == "GET":
                with fake.lock:
                    return self.send(200, [{"method": e["method"], "path": e["path"],
                                            "body": e["body"]} for e in fake.held])
            if name == "faults" and req.method == "GET":
                with fake.lock:
                    return self.send(200, [f for _, f in fake.faults])
            if name == "faults" and req.method == "DELETE":
                with fake.lock:
                    fake.faults.clear()
                return self.send(204)
            if name == "state" and req.method == "GET":
                with fake.state.lock:
                    return self.send(200, fake.state.dump())
            if name == "state" and req.method == "POST":
                with fake.state.lock:
                    try:
                        fake.state.merge(req.body())
                    except ValueError as exc:
                        raise HttpError(400, {"errors": [str(exc)]})
                    return self.send(200, fake.state.dump())
            if name == "bulk" and req.method == "POST":
                body = req.body()
                if not isinstance(body, dict) or not isinstance(body.get("table"), str):
                    raise HttpError(400, {"errors": ["bulk needs 'table', 'count' and 'template'"]})
                with fake.state.lock:
                    try:
                        first, last = fake.state.bulk(body["table"], body.get("count"), body.get("template", {}))
                    except ValueError as exc:
                        raise HttpError(400, {"errors": [str(exc)]})
                    return self.send(201, {"count": body["count"], "first_id": first and first["id"],
                                           "last_id": last and last["id"]})
            if name == "routes" and req.method == "GET":
                return self.send(200, [{"method": m, "path": r.pattern[:-2], "auth": a,
                                        "handler": f.__module__ + "." + f.__name__}
                                       for m, r, f, a in ROUTES])
            restart = re.fullmatch(r"restart/([^/]+)", name)
            if restart and req.method == "POST":
                from routes import queues
                with fake.state.lock:
                    again = queues.restart_job(fake.state, unquote(restart.group(1)))
                if again is None:
                    raise HttpError(404, {"errors": ["Job not found."]})
                return self.send(200, again)
            blob = re.fullmatch(r"blobs/([^/]+)", name)
            if blob and req.method == "GET":
                with fake.state.lock:
                    data = fake.state.blobs.get(unquote(blob.group(1)))
                if data is None:
                    raise HttpError(404)
                return self.send(200, data)
            raise HttpError(404, {"errors": [f"no control route {req.method} {req.path}"]})
        except HttpError as err:
            self.send(err.status, err.body, err.headers)


def recorded_body(req):
    if not req.raw:
        return None
    if req.json_error is None:
        return req.json
    text = req.raw[:MAX_RECORDED_TEXT].decode("utf-8", errors="replace")
    return text if len(req.raw) <= MAX_RECORDED_TEXT else text + "...(%d bytes)" % len(req.raw)


def main(argv=None):
    parser = argparse.ArgumentParser(description="tarnel cloud service fake")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--seed", help="JSON file with the initial state")
    parser.add_argument("--app-id", help="expected App-ID (default: the seed's, else fake-app-id)")
    parser.add_argument("--auth-token",
                        help="expected Auth-Token (default: the seed's, else fake-auth-token)")
    parser.add_argument("--tls-cert", help="serve HTTPS with this PEM certificate (and --tls-key)")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="stop serving when the starting process ends (for test binaries that may crash)")
    args = parser.parse_args(argv)

    seed = {}
    if args.seed:
        with open(args.seed, encoding="utf-8") as handle:
            seed = json.load(handle)
    creds = seed.get("credentials") or {}
    fake = Fake(args.app_id or creds.get("app_id") or "fake-app-id",
                args.auth_token or creds.get("auth_token") or "fake-auth-token", seed)
    Handler.fake = fake

    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    server.tls = bool(args.tls_cert)
    if server.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    host, port = server.server_address[:2]
    scheme = "https" if server.tls else "http"
    fake.state.base_url = f"{scheme}://{host}:{port}"

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    if args.exit_with_parent:
        parent = os.getppid()

        def watch_parent():
            while os.getppid() == parent:
                time.sleep(0.5)
            stop(None, None)
        threading.Thread(target=watch_parent, daemon=True).start()

    sys.stdout.write(f"LISTENING {scheme}://{host}:{port}\n")
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
