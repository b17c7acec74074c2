#!/usr/bin/env python3
"""Stand-in for one B2 bucket (the native API form), for the gateway's
small-file and large-file uploads.

    python3 tests/fakes/b2/server.py STORAGE_DIR [--bucket NAME] [--key KEY]
        [--min-part-size N] [--host H] [--port P] [--exit-with-parent]

Tokens are hex HMAC-SHA256 under KEY (see `token`): the account token of
"account", a small-file upload URL's of "upload:<url id>", a part URL's of
"part:<file id>:<url id>", a download's of "download:<file name>".

Upload URLs (the `Authorization` header carries the URL's token, 401 otherwise):
  POST /b2api/upload/<bucket>/<url id>         a whole file; X-Bz-File-Name,
                                               Content-Type, X-Bz-Content-Sha1
  POST /b2api/upload_part/<file id>/<url id>   one part; X-Bz-Part-Number,
                                               X-Bz-Content-Sha1
API calls (JSON bodies, `Authorization: <account token>`):
  POST /b2api/v2/b2_get_upload_url        {bucketId}
  POST /b2api/v2/b2_start_large_file      {bucketId, fileName, contentType, fileInfo}
  POST /b2api/v2/b2_get_upload_part_url   {fileId}
  POST /b2api/v2/b2_list_parts            {fileId}
  POST /b2api/v2/b2_finish_large_file     {fileId, partSha1Array}
  POST /b2api/v2/b2_cancel_large_file     {fileId}
Downloads: GET / HEAD /file/<bucket>/<name>?Authorization=<download token>
(the latest version; one byte range may be asked for).
Errors are JSON {"status": int, "code": text, "message": text}.

Control routes (no token, not recorded, no faults):
  POST /_fake/faults        a fault or a list: {"method", "path": REGEX,
                            "name": REGEX, "part": n, "times": 1 (-1 = always),
                            "hold": seconds, "status": int, "code": text,
                            "drop": true}
  GET  /_fake/faults        the live faults
  POST /_fake/release       lets every held request go on
  GET  /_fake/held          the requests held right now
  GET  /_fake/requests      the recorded requests (no token values)
  GET  /_fake/files         every version, oldest first (?name= one name's)
  GET  /_fake/large_files   the unfinished large files and their parts
  GET  /_fake/content       ?file_id= a version's bytes, ?name= the latest's
  POST /_fake/reset         forgets files, large files, requests and faults
See README.md next to this file. Python standard library only.
"""
import argparse
import hashlib
import hmac
import itertools
import json
import os
import re
import sys
import threading
import time
import uuid
from urllib.parse import parse_qs, quote, unquote_to_bytes, urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from request_bodies import BLOCK, Dropped, body_blocks  # noqa: E402
from standin_control import shared_control  # noqa: E402
from serve import JsonHandler, serve  # noqa: E402

DEFAULT_KEY = "tarnel-b2-standin-key"
DEFAULT_BUCKET = "tarnel-bucket"
MAX_NAME_BYTES = 1024
MAX_PART_NUMBER = 10000
MAX_JSON_BODY = 4 * 1024 * 1024
ACCOUNT_ID = "fakeaccount0001"


def token(key, text):
    """The token of `text` ("account", "upload:<url id>",
    "part:<file id>:<url id>", "download:<name>") under `key`."""
    return hmac.new(key.encode("utf-8"), text.encode("utf-8"), hashlib.sha256).hexdigest()


def encode_name(name):
    """A file name as X-Bz-File-Name and download URLs carry it: UTF-8,
    everything but unreserved characters and "/" percent-encoded."""
    return quote(name, safe="/")


def decode_name(text):
    """The X-Bz-File-Name header decoded: percent escapes of UTF-8 bytes, "+"
    for a space. Raises ValueError for bytes that are not UTF-8."""
    return unquote_to_bytes(text.replace("+", " ")).decode("utf-8")


def bucket_id(bucket):
    return "bkt" + hashlib.sha256(bucket.encode("utf-8")).hexdigest()[:21]


def stored_name(text):
    """A storage-folder file name for an internal id: its hash, so nothing
    given by a client can name a path of its own."""
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


class B2Error(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


class State:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.counter = itertools.count(1)
        self.versions = []        # every version, oldest first
        self.large = {}           # file id -> unfinished large file
        self.requests = []
        self.faults = []
        self.held = {}
        self.reset()

    def reset(self):
        self.release()
        with self.lock:
            for version in self.versions:
                _unlink(os.path.join(self.folder, version["file"]))
            for large in self.large.values():
                for part in large["parts"].values():
                    _unlink(os.path.join(self.folder, part["file"]))
            self.versions = []
            self.large = {}
            self.requests = []
            self.faults = []

    def release(self):
        with self.lock:
            held, self.held = self.held, {}
        for entry in held.values():
            entry["event"].set()

    def new_file_id(self):
        number = next(self.counter)
        return f"4_z{uuid.uuid4().hex[:24]}_f{number:06d}"

    def take_fault(self, method, path, name, part):
        with self.lock:
            for fault in self.faults:
                if fault.get("times", 1) == 0:
                    continue
                if fault.get("method", "*") not in ("*", method):
                    continue
                if not re.search(fault.get("path", ""), path):
                    continue
                if "name" in fault and (name is None or not re.search(fault["name"], name)):
                    continue
                if "part" in fault and part != int(fault["part"]):
                    continue
                if fault.get("times", 1) > 0:
                    fault["times"] = fault.get("times", 1) - 1
                return dict(fault)
        return None

    def add_version(self, name, temp_path, size, sha1, md5, content_type, file_id=None,
                    large=False, parts=0, file_info=None):
        """Moves a finished temporary file into place as a new version of `name`."""
        with self.lock:
            file_id = file_id or self.new_file_id()
            version = {"name": name, "size": size, "sha1": sha1, "md5": md5,
                       "content_sha1": "none" if large else sha1, "file_id": file_id,
                       "content_type": content_type, "large": large, "parts": parts,
                       "file_info": dict(file_info or {}),
                       "upload_timestamp": int(time.time() * 1000), "file": stored_name("v:" + file_id)}
            os.replace(temp_path, os.path.join(self.folder, version["file"]))
            self.versions.append(version)
            return dict(version)

    def latest(self, name):
        for version in reversed(self.versions):
            if version["name"] == name:
                return version
        return None


STATE = None
KEY = DEFAULT_KEY
BUCKET = DEFAULT_BUCKET
MIN_PART_SIZE = 0

PUBLIC_VERSION_FIELDS = ("name", "size", "sha1", "md5", "content_sha1", "file_id", "content_type",
                         "large", "parts", "file_info", "upload_timestamp")


def file_answer(version, action="upload"):
    """A version as the API describes a file."""
    return {"accountId": ACCOUNT_ID, "action": action, "bucketId": bucket_id(BUCKET),
            "contentLength": version["size"], "contentSha1": version["content_sha1"],
            "contentMd5": None if version["large"] else version["md5"],
            "contentType": version["content_type"], "fileId": version["file_id"],
            "fileInfo": version["file_info"], "fileName": version["name"],
            "uploadTimestamp": version["upload_timestamp"]}


class Handler(JsonHandler):
    # ---- plumbing ----
    def send_json(self, status, value, headers=None):
        data = json.dumps(value).encode("utf-8")
        self.send_response(status)
        for name, text in (headers or {}).items():
            self.send_header(name, text)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        self.status_sent = status

    def error(self, status, code, message):
        self.discard_body()
        return self.send_json(status, {"status": status, "code": code, "message": message})

    def body_chunks(self):
        """The request body, block by block (Content-Length or chunked)."""
        if self.body_read:
            return
        self.body_read = True
        yield from body_blocks(self.rfile, self.headers, BLOCK)

    def discard_body(self):
        for _ in self.body_chunks():
            pass

    def json_body(self):
        raw = bytearray()
        chunks = self.body_chunks()
        for data in chunks:
            raw += data
            if len(raw) > MAX_JSON_BODY:
                for _ in chunks:
                    pass
                raise B2Error(400, "bad_request", "Request body too large.")
        try:
            value = json.loads(bytes(raw).decode("utf-8")) if raw else {}
        except (UnicodeDecodeError, ValueError):
            raise B2Error(400, "bad_request", "The body is not JSON.")
        if not isinstance(value, dict):
            raise B2Error(400, "bad_request", "The body is not a JSON object.")
        return value

    def check_token(self, text):
        given = (self.headers.get("Authorization") or "").strip()
        ok = bool(given) and hmac.compare_digest(given, token(KEY, text))
        self.record["authorized"] = ok
        if not given:
            raise B2Error(401, "bad_auth_token", "Missing Authorization header.")
        if not ok:
            raise B2Error(401, "bad_auth_token", "Invalid authorization token.")

    def content_length(self):
        text = self.headers.get("Content-Length")
        if text is None or not text.strip().isdigit():
            raise B2Error(400, "bad_request", "Content-Length is required.")
        return int(text)

    def expected_sha1(self):
        text = (self.headers.get("X-Bz-Content-Sha1") or "").strip().lower()
        if text == "do_not_verify":
            return None
        if not re.fullmatch(r"[0-9a-f]{40}", text):
            raise B2Error(400, "bad_request", "X-Bz-Content-Sha1 must be 40 hex digits.")
        return text

    # ---- dispatch ----
    def do_GET(self):
        self.dispatch()

    def do_HEAD(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def dispatch(self):
        self.body_read = False
        self.status_sent = 0
        parts = urlsplit(self.path)
        if parts.path.startswith("/_fake/"):
            return self.control(parts.path, parse_qs(parts.query))
        headers = {k: v for k, v in self.headers.items() if k.lower() != "authorization"}
        self.record = {"method": self.command, "path": parts.path, "name": None, "part": None,
                       "file_id": None, "headers": headers,
                       "authorization": "Authorization" in self.headers, "status": 0,
                       "started": time.time(), "ended": None}
        with STATE.lock:
            STATE.requests.append(self.record)
        try:
            try:
                self.route(parts.path, parse_qs(parts.query))
            except B2Error as err:
                self.error(err.status, err.code, err.message)
        except Dropped:
            self.record["dropped"] = True
            self.close_connection = True
        finally:
            self.record["status"] = self.status_sent
            self.record["ended"] = time.time()

    def route(self, path, query):
        method = self.command
        m = re.fullmatch(r"/b2api/upload/([^/]+)/([0-9a-zA-Z_-]+)", path)
        if m and method == "POST":
            if m.group(1) != BUCKET:
                raise B2Error(404, "not_found", "No such bucket.")
            self.check_token(f"upload:{m.group(2)}")
            return self.upload_file()
        m = re.fullmatch(r"/b2api/upload_part/([0-9a-zA-Z_-]+)/([0-9a-zA-Z_-]+)", path)
        if m and method == "POST":
            self.record["file_id"] = m.group(1)
            self.check_token(f"part:{m.group(1)}:{m.group(2)}")
            return self.upload_part(m.group(1))
        m = re.fullmatch(r"/b2api/v2/(b2_[a-z_]+)", path)
        if m and method == "POST":
            call = API_CALLS.get(m.group(1))
            if call is None:
                raise B2Error(404, "not_found", "No such call.")
            self.check_token("account")
            body = self.json_body()
            self.record["body"] = body
            self.record["file_id"] = body.get("fileId")
            self.record["name"] = body.get("fileName")
            self.apply_fault()
            return call(self, body)
        m = re.fullmatch(r"/file/([^/]+)/(.+)", path)
        if m and method in ("GET", "HEAD"):
            if m.group(1) != BUCKET:
                raise B2Error(404, "not_found", "No such bucket.")
            try:
                name = decode_name(m.group(2))
            except ValueError:
                raise B2Error(400, "bad_request", "The file name is not UTF-8.")
            self.record["name"] = name
            given = query.get("Authorization", [None])[0] or self.headers.get("Authorization")
            ok = bool(given) and hmac.compare_digest(given, token(KEY, f"download:{name}"))
            self.record["authorized"] = ok
            if not ok:
                raise B2Error(401, "bad_auth_token", "Missing or invalid download authorization.")
            self.apply_fault()
            return self.download(name)
        raise B2Error(404, "not_found", "No such route.")

    def apply_fault(self):
        """The first matching fault, applied after the token check."""
        record = self.record
        fault = STATE.take_fault(self.command, record["path"], record["name"], record["part"])
        if not fault:
            return
        record["fault"] = fault
        if fault.get("hold"):
            self.hold(float(fault["hold"]))
        if fault.get("drop"):
            self.discard_body()
            raise Dropped()
        if "status" in fault:
            status = int(fault["status"])
            code = fault.get("code") or {400: "bad_request", 401: "expired_auth_token", 403: "cap_exceeded",
                                         408: "request_timeout", 409: "conflict", 429: "too_many_requests",
                                         500: "internal_error", 503: "service_unavailable"}.get(status, "fake_fault")
            raise B2Error(status, code, "Chosen failure.")

    def hold(self, seconds):
        hold_id = uuid.uuid4().hex
        entry = {"event": threading.Event(), "method": self.command, "path": self.record["path"],
                 "name": self.record["name"], "part": self.record["part"]}
        with STATE.lock:
            STATE.held[hold_id] = entry
        self.record["held"] = True
        entry["event"].wait(seconds)
        with STATE.lock:
            STATE.held.pop(hold_id, None)

    def body_to_temp(self, expected_size):
        """Streams the body into a temporary file; answers (path, size, sha1
        hex, md5 hex). A short body is a dropped connection."""
        path, size, sha1, md5 = write_temp(self.body_chunks())
        if size != expected_size:
            _unlink(path)
            raise Dropped()
        return path, size, sha1, md5

    # ---- uploads ----
    def upload_file(self):
        raw_name = self.headers.get("X-Bz-File-Name")
        if raw_name is None:
            raise B2Error(400, "bad_request", "X-Bz-File-Name is required.")
        try:
            name = decode_name(raw_name)
        except ValueError:
            raise B2Error(400, "bad_request", "X-Bz-File-Name is not percent-encoded UTF-8.")
        self.record["name"] = name
        if not name or len(name.encode("utf-8")) > MAX_NAME_BYTES or name.startswith("/") \
                or "//" in name or any(ord(c) < 32 or ord(c) == 127 for c in name):
            raise B2Error(400, "bad_request", "Invalid file name.")
        content_type = self.headers.get("Content-Type")
        if not content_type:
            raise B2Error(400, "bad_request", "Content-Type is required.")
        size = self.content_length()
        expected = self.expected_sha1()
        self.apply_fault()
        path, size, sha1, md5 = self.body_to_temp(size)
        if expected is not None and sha1 != expected:
            _unlink(path)
            raise B2Error(400, "bad_request", "Sha1 did not match data received")
        info = {k[len("X-Bz-Info-"):]: v for k, v in self.headers.items()
                if k.lower().startswith("x-bz-info-")}
        version = STATE.add_version(name, path, size, sha1, md5, content_type, file_info=info)
        return self.send_json(200, file_answer(version))

    def upload_part(self, file_id):
        text = (self.headers.get("X-Bz-Part-Number") or "").strip()
        if not text.isdigit() or not 1 <= int(text) <= MAX_PART_NUMBER:
            raise B2Error(400, "bad_request", f"X-Bz-Part-Number must be 1 to {MAX_PART_NUMBER}.")
        number = int(text)
        self.record["part"] = number
        with STATE.lock:
            large = STATE.large.get(file_id)
            self.record["name"] = large["name"] if large else None
        if large is None:
            raise B2Error(400, "bad_request", f"No active upload for: {file_id}")
        size = self.content_length()
        expected = self.expected_sha1()
        self.apply_fault()
        path, size, sha1, md5 = self.body_to_temp(size)
        if expected is not None and sha1 != expected:
            _unlink(path)
            raise B2Error(400, "bad_request", "Sha1 did not match data received")
        with STATE.lock:
            large = STATE.large.get(file_id)
            if large is None:
                _unlink(path)
                raise B2Error(400, "bad_request", f"No active upload for: {file_id}")
            part = {"part_number": number, "size": size, "sha1": sha1, "md5": md5,
                    "upload_timestamp": int(time.time() * 1000),
                    "file": stored_name(f"p:{file_id}:{number}:{uuid.uuid4().hex}")}
            os.replace(path, os.path.join(STATE.folder, part["file"]))
            old = large["parts"].get(number)
            large["parts"][number] = part
        if old:
            _unlink(os.path.join(STATE.folder, old["file"]))
        return self.send_json(200, {"fileId": file_id, "partNumber": number, "contentLength": size,
                                    "contentSha1": sha1, "contentMd5": md5,
                                    "uploadTimestamp": part["upload_timestamp"]})

    # ---- API calls ----
    def get_upload_url(self, body):
        if body.get("bucketId") not in (None, bucket_id(BUCKET)):
            raise B2Error(400, "bad_request", "No such bucket id.")
        url_id = uuid.uuid4().hex
        return self.send_json(200, {"bucketId": bucket_id(BUCKET),
                                    "uploadUrl": f"{self.base_url()}/b2api/upload/{BUCKET}/{url_id}",
                                    "authorizationToken": token(KEY, f"upload:{url_id}")})

    def start_large_file(self, body):
        name = body.get("fileName")
        if not isinstance(name, str) or not name or len(name.encode("utf-8")) > MAX_NAME_BYTES:
            raise B2Error(400, "bad_request", "fileName is required.")
        if body.get("bucketId") not in (None, bucket_id(BUCKET)):
            raise B2Error(400, "bad_request", "No such bucket id.")
        content_type = body.get("contentType") or "b2/x-auto"
        with STATE.lock:
            file_id = STATE.new_file_id()
            large = {"file_id": file_id, "name": name, "content_type": content_type,
                     "file_info": dict(body.get("fileInfo") or {}), "parts": {},
                     "upload_timestamp": int(time.time() * 1000)}
            STATE.large[file_id] = large
        self.record["file_id"] = file_id
        return self.send_json(200, {"accountId": ACCOUNT_ID, "action": "start", "bucketId": bucket_id(BUCKET),
                                    "contentLength": 0, "contentSha1": "none", "contentType": content_type,
                                    "fileId": file_id, "fileInfo": large["file_info"], "fileName": name,
                                    "uploadTimestamp": large["upload_timestamp"]})

    def active(self, body):
        file_id = body.get("fileId")
        with STATE.lock:
            large = STATE.large.get(file_id) if isinstance(file_id, str) else None
        if large is None:
            raise B2Error(400, "bad_request", f"No active upload for: {file_id}")
        return large

    def get_upload_part_url(self, body):
        large = self.active(body)
        url_id = uuid.uuid4().hex
        file_id = large["file_id"]
        return self.send_json(200, {"fileId": file_id,
                                    "uploadUrl": f"{self.base_url()}/b2api/upload_part/{file_id}/{url_id}",
                                    "authorizationToken": token(KEY, f"part:{file_id}:{url_id}")})

    def list_parts(self, body):
        large = self.active(body)
        with STATE.lock:
            parts = [{"fileId": large["file_id"], "partNumber": p["part_number"], "contentLength": p["size"],
                      "contentSha1": p["sha1"], "contentMd5": p["md5"], "uploadTimestamp": p["upload_timestamp"]}
                     for _, p in sorted(large["parts"].items())]
        return self.send_json(200, {"parts": parts, "nextPartNumber": None})

    def finish_large_file(self, body):
        large = self.active(body)
        sha1s = body.get("partSha1Array")
        if not isinstance(sha1s, list) or not sha1s:
            raise B2Error(400, "bad_request", "partSha1Array is required.")
        with STATE.lock:
            # Checked and opened at once: an opened part keeps its bytes even
            # when it is sent again meanwhile.
            parts = dict(large["parts"])
            for number, given in enumerate(sha1s, 1):
                part = parts.get(number)
                if part is None:
                    raise B2Error(400, "bad_request", f"Part number {number} has not been uploaded")
                if not isinstance(given, str) or given.lower() != part["sha1"]:
                    raise B2Error(400, "bad_request", f"Sha1 mismatch for part number {number}")
                if number < len(sha1s) and part["size"] < MIN_PART_SIZE:
                    raise B2Error(400, "bad_request", f"Part number {number} is smaller than {MIN_PART_SIZE} bytes")
            if len(parts) > len(sha1s):
                raise B2Error(400, "bad_request", f"{len(parts)} parts were uploaded, {len(sha1s)} are listed")
            sources = [open(os.path.join(STATE.folder, parts[n]["file"]), "rb") for n in range(1, len(sha1s) + 1)]
        try:
            path, size, sha1, md5 = write_temp(data for source in sources
                                               for data in iter(lambda: source.read(BLOCK), b""))
        finally:
            for source in sources:
                source.close()
        with STATE.lock:
            if STATE.large.pop(large["file_id"], None) is None:
                _unlink(path)
                raise B2Error(400, "bad_request", f"No active upload for: {large['file_id']}")
            leftovers = list(large["parts"].values())
        version = STATE.add_version(large["name"], path, size, sha1, md5, large["content_type"],
                                    file_id=large["file_id"], large=True, parts=len(sha1s),
                                    file_info=large["file_info"])
        for part in leftovers:
            _unlink(os.path.join(STATE.folder, part["file"]))
        return self.send_json(200, file_answer(version))

    def cancel_large_file(self, body):
        large = self.active(body)
        with STATE.lock:
            STATE.large.pop(large["file_id"], None)
            parts = list(large["parts"].values())
        for part in parts:
            _unlink(os.path.join(STATE.folder, part["file"]))
        return self.send_json(200, {"accountId": ACCOUNT_ID, "bucketId": bucket_id(BUCKET),
                                    "fileId": large["file_id"], "fileName": large["name"]})

    # ---- downloads ----
    def download(self, name):
        self.discard_body()
        with STATE.lock:
            version = STATE.latest(name)
            source = open(os.path.join(STATE.folder, version["file"]), "rb") if version else None
        if source is None:
            raise B2Error(404, "not_found", f"File not present: {name}")
        with source:
            start, end, status = 0, version["size"] - 1, 200
            wanted = re.fullmatch(r"bytes=(\d+)-(\d*)", (self.headers.get("Range") or "").strip())
            if wanted and version["size"]:
                start = int(wanted.group(1))
                end = min(int(wanted.group(2)), end) if wanted.group(2) else end
                if start > end:
                    raise B2Error(416, "range_not_satisfiable", "The range is outside the file.")
                status = 206
            self.send_response(status)
            self.send_header("Content-Type", version["content_type"])
            self.send_header("Content-Length", str(end - start + 1))
            if status == 206:
                self.send_header("Content-Range", f"bytes {start}-{end}/{version['size']}")
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("x-bz-file-id", version["file_id"])
            self.send_header("x-bz-file-name", encode_name(version["name"]))
            self.send_header("x-bz-content-sha1", version["content_sha1"])
            self.send_header("X-Bz-Upload-Timestamp", str(version["upload_timestamp"]))
            for key, value in version["file_info"].items():
                self.send_header(f"X-Bz-Info-{key}", str(value))
            self.end_headers()
            self.status_sent = status
            if self.command == "GET":
                source.seek(start)
                left = end - start + 1
                while left > 0:
                    data = source.read(min(BLOCK, left))
                    if not data:
                        break
                    self.wfile.write(data)
                    left -= len(data)

    def base_url(self):
        host, port = self.server.server_address[:2]
        return f"http://{host}:{port}"

    # ---- control routes ----
    def control(self, path, query):
        method = self.command
        if shared_control(self, STATE, method, path):
            return None
        if method == "GET" and path == "/_fake/files":
            name = query.get("name", [None])[0]
            with STATE.lock:
                listed = [{k: v[k] for k in PUBLIC_VERSION_FIELDS} for v in STATE.versions
                          if name is None or v["name"] == name]
            return self.answer(200, json.dumps(listed))
        if method == "GET" and path == "/_fake/large_files":
            with STATE.lock:
                listed = [{"file_id": f["file_id"], "name": f["name"], "content_type": f["content_type"],
                           "file_info": f["file_info"],
                           "parts": [{k: p[k] for k in ("part_number", "size", "sha1", "md5")}
                                     for _, p in sorted(f["parts"].items())]}
                          for f in STATE.large.values()]
            return self.answer(200, json.dumps(listed))
        if method == "GET" and path == "/_fake/content":
            return self.content(query)
        if method == "POST" and path == "/_fake/reset":
            self.body()
            STATE.reset()
            return self.answer(200, "{}")
        self.discard_body()
        return self.answer(404, json.dumps({"error": "no such route"}))

    def content(self, query):
        file_id, name = query.get("file_id", [None])[0], query.get("name", [None])[0]
        with STATE.lock:
            if file_id is not None:
                version = next((v for v in STATE.versions if v["file_id"] == file_id), None)
            else:
                version = STATE.latest(name) if name is not None else None
            source = open(os.path.join(STATE.folder, version["file"]), "rb") if version else None
        if source is None:
            return self.answer(404, json.dumps({"error": "no such file"}))
        with source:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(version["size"]))
            self.end_headers()
            for data in iter(lambda: source.read(BLOCK), b""):
                self.wfile.write(data)


API_CALLS = {
    "b2_get_upload_url": Handler.get_upload_url,
    "b2_start_large_file": Handler.start_large_file,
    "b2_get_upload_part_url": Handler.get_upload_part_url,
    "b2_list_parts": Handler.list_parts,
    "b2_finish_large_file": Handler.finish_large_file,
    "b2_cancel_large_file": Handler.cancel_large_file,
}


def write_temp(chunks):
    """Writes `chunks` into a new temporary file of the storage folder;
    answers (path, size, sha1 hex, md5 hex). Nothing is left on failure."""
    path = os.path.join(STATE.folder, f".tmp-{uuid.uuid4().hex}")
    sha1, md5, size = hashlib.sha1(), hashlib.md5(), 0
    try:
        with open(path, "wb") as out:
            for data in chunks:
                out.write(data)
                sha1.update(data)
                md5.update(data)
                size += len(data)
    except BaseException:
        _unlink(path)
        raise
    return path, size, sha1.hexdigest(), md5.hexdigest()


def _unlink(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def main(argv=None):
    global STATE, KEY, BUCKET, MIN_PART_SIZE
    parser = argparse.ArgumentParser(description=__doc__, add_help=False)
    parser.add_argument("storage_dir")
    parser.add_argument("--key", default=DEFAULT_KEY)
    parser.add_argument("--bucket", default=DEFAULT_BUCKET)
    parser.add_argument("--min-part-size", type=int, default=0)
    args, rest = parser.parse_known_args(argv)
    folder = os.path.abspath(args.storage_dir)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if name.startswith(".tmp-"):
            _unlink(os.path.join(folder, name))
    STATE = State(folder)
    KEY, BUCKET, MIN_PART_SIZE = args.key, args.bucket, args.min_part_size
    return serve(Handler, __doc__, rest, on_stop=STATE.release)


if __name__ == "__main__":
    sys.exit(main())
