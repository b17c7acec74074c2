#!/usr/bin/env python3
"""Stand-in for the local REST service of one LucidLink client instance.

Serves
  GET /app/status                  {"mountPoint": <the chosen mount point>}
  GET /api/v1/files?path=<rel>     the upload state of one file, as chosen
and prints ``LISTENING http://HOST:PORT`` as its first stdout line.

Control routes (not recorded):
  POST /_fake/mount    {"mountPoint": "/mnt/ll"} or {"status": 500} or {"raw": "x"}
  POST /_fake/paths    {"<relative path>": {"remoteUpload": "yes"}}   one entry as a map
                       {"<path>": {"entries": [{...}, {...}]}}        a list of entries
                       {"<path>": {"status": 404}}                    an error status
                       {"<path>": {"raw": "not json"}}                a raw body
                       {"<path>": {"delay": 3, ...}}                  answered after the seconds
  GET  /_fake/queries  the recorded file queries (the decoded `path` of each)
  POST /_fake/reset    forgets every choice and query
A path without a choice answers 404; a mount point not chosen answers "".
Python standard library only.
"""
import json
import os
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from serve import JsonHandler, serve  # noqa: E402


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.mount = {"mountPoint": ""}
            self.paths = {}
            self.queries = []


STATE = State()


class Handler(JsonHandler):
    def chosen(self, choice, default_body):
        if choice.get("delay"):
            time.sleep(float(choice["delay"]))
        if "status" in choice:
            return self.answer(int(choice["status"]), json.dumps({"error": "chosen failure"}))
        if "raw" in choice:
            return self.answer(200, choice["raw"], "text/plain")
        return self.answer(200, json.dumps(default_body))

    def do_GET(self):
        parts = urlsplit(self.path)
        if parts.path == "/_fake/queries":
            with STATE.lock:
                return self.answer(200, json.dumps(STATE.queries))
        if parts.path.rstrip("/") == "/app/status":
            with STATE.lock:
                choice = dict(STATE.mount)
            return self.chosen(choice, {"mountPoint": choice.get("mountPoint", "")})
        if parts.path.rstrip("/") == "/api/v1/files":
            query = parse_qs(parts.query, keep_blank_values=True)
            path = query.get("path", [""])[0]
            with STATE.lock:
                STATE.queries.append(path)
                choice = STATE.paths.get(path)
            if choice is None:
                return self.answer(404, json.dumps({"error": "no such file"}))
            choice = dict(choice)
            if "entries" in choice:
                body = choice["entries"]
            else:
                body = {k: v for k, v in choice.items() if k not in ("delay", "status", "raw")}
            return self.chosen(choice, body)
        return self.answer(404, json.dumps({"error": "no such call"}))

    def do_POST(self):
        parts = urlsplit(self.path)
        chosen = self.body()
        if parts.path == "/_fake/mount":
            with STATE.lock:
                STATE.mount = chosen
            return self.answer(200, "{}")
        if parts.path == "/_fake/paths":
            with STATE.lock:
                STATE.paths.update(chosen)
            return self.answer(200, "{}")
        if parts.path == "/_fake/reset":
            STATE.reset()
            return self.answer(200, "{}")
        return self.answer(404, json.dumps({"error": "no such route"}))


def main(argv=None):
    return serve(Handler, __doc__, argv)


if __name__ == "__main__":
    sys.exit(main())
