"""The local file-cache proxy stand-in: what the edge transcoder reads remote
originals through when `use_file_cache_proxy` is on. Python standard library
only.

- ``GET /health/``: 200 (the configuration's probe).
- ``GET /cleanup/all/``: 200; forgets every cached copy.
- ``GET /cleanup?url=<url>`` (``/cleanup/`` too): 200; forgets that URL's copy.
- ``GET`` or ``HEAD /proxy/?url=<url>``: the object at `url` (fetched once,
  then served from memory), with ``Range: bytes=a-b`` a 206 of those bytes
  and its ``Content-Range``.
- ``GET /_fake/requests``: every request so far (method, path, url, range).
"""
import json
import os
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from serve import JsonHandler, serve  # noqa: E402

_NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))
LOCK = threading.Lock()
CACHE = {}
REQUESTS = []


def fetch(url):
    with LOCK:
        if url in CACHE:
            return CACHE[url]
    with _NO_PROXY.open(url, timeout=60) as answer:
        data = answer.read()
    with LOCK:
        CACHE[url] = data
    return data


class Handler(JsonHandler):
    def do_HEAD(self):
        self.handle_any("HEAD")

    def do_GET(self):
        self.handle_any("GET")

    def handle_any(self, method):
        parsed = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parsed.query)
        url = (query.get("url") or [""])[0]
        with LOCK:
            REQUESTS.append({"method": method, "path": parsed.path, "url": url,
                             "range": self.headers.get("Range")})
        if parsed.path == "/_fake/requests":
            with LOCK:
                text = json.dumps(REQUESTS)
            return self.answer(200, text)
        if parsed.path == "/health/":
            return self.answer(200, "{}")
        if parsed.path == "/cleanup/all/":
            with LOCK:
                CACHE.clear()
            return self.answer(200, "{}")
        if parsed.path in ("/cleanup", "/cleanup/"):
            with LOCK:
                CACHE.pop(url, None)
            return self.answer(200, "{}")
        if parsed.path in ("/proxy/", "/proxy") and url:
            try:
                data = fetch(url)
            except urllib.error.HTTPError as e:
                return self.answer(e.code, json.dumps({"errors": [str(e)]}))
            except OSError as e:
                return self.answer(502, json.dumps({"errors": [str(e)]}))
            return self.send_object(method, data)
        return self.answer(404, json.dumps({"errors": ["no such route"]}))

    def send_object(self, method, data):
        status, first, last = 200, 0, len(data) - 1
        wanted = (self.headers.get("Range") or "").strip()
        if wanted.startswith("bytes="):
            a, _, b = wanted[6:].partition("-")
            if a.isdigit():
                first = int(a)
                last = min(int(b), len(data) - 1) if b.isdigit() else len(data) - 1
                if first >= len(data):
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{len(data)}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                status = 206
        body = data[first:last + 1]
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(len(body)))
        if status == 206:
            self.send_header("Content-Range", f"bytes {first}-{last}/{len(data)}")
        self.end_headers()
        if method == "GET":
            try:
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                pass


if __name__ == "__main__":
    sys.exit(serve(Handler, "file-cache proxy stand-in"))
