#!/usr/bin/env python3
"""Stand-in for the StorNext web services: the file-information call only.

Serves ``GET /sws/v2/file/fsfileinfo?file=<absolute path>&checksum=true&format=json``
(with optional ``username`` and ``password``) and prints
``LISTENING http://HOST:PORT`` as its first stdout line.

Each path answers what the control routes chose for it:
  POST /_fake/paths   {"<path>": {"fileInfos": [...]}}             an answer body
                      {"<path>": {"status": 500}}                   an error status
                      {"<path>": {"raw": "not json"}}               a raw body
                      {"<path>": {"hold": true, "fileInfos": [...]}} answered only after POST /_fake/release
  POST /_fake/release  lets every held answer go
  GET  /_fake/queries  the recorded queries (one map of query values each)
  POST /_fake/reset    forgets paths, holds and queries
A path without a choice answers {"fileInfos": []}.  Python standard library only.
"""
import json
import os
import sys
import threading
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from serve import JsonHandler, serve  # noqa: E402


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.released = threading.Event()
        self.reset()

    def reset(self):
        with self.lock:
            self.paths = {}
            self.queries = []
        self.released.set()


STATE = State()


class Handler(JsonHandler):
    def do_GET(self):
        parts = urlsplit(self.path)
        if parts.path == "/_fake/queries":
            with STATE.lock:
                return self.answer(200, json.dumps(STATE.queries))
        if parts.path.rstrip("/") != "/sws/v2/file/fsfileinfo":
            return self.answer(404, json.dumps({"error": "no such call"}))
        query = {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
        with STATE.lock:
            STATE.queries.append(query)
            choice = dict(STATE.paths.get(query.get("file", ""), {}))
        if choice.get("hold"):
            STATE.released.wait()
        if "status" in choice:
            return self.answer(int(choice["status"]), json.dumps({"error": "chosen failure"}))
        if "raw" in choice:
            return self.answer(200, choice["raw"], "text/plain")
        return self.answer(200, json.dumps({"fileInfos": choice.get("fileInfos", [])}))

    def do_POST(self):
        parts = urlsplit(self.path)
        chosen = self.body()
        if parts.path == "/_fake/paths":
            with STATE.lock:
                STATE.paths.update(chosen)
                if any(c.get("hold") for c in chosen.values()):
                    STATE.released.clear()
            return self.answer(200, "{}")
        if parts.path == "/_fake/release":
            STATE.released.set()
            return self.answer(200, "{}")
        if parts.path == "/_fake/reset":
            STATE.reset()
            return self.answer(200, "{}")
        return self.answer(404, json.dumps({"error": "no such route"}))


def main(argv=None):
    return serve(Handler, __doc__, argv, on_stop=STATE.released.set)


if __name__ == "__main__":
    sys.exit(main())
