#!/usr/bin/env python3
"""Stand-in for one Google Cloud Storage bucket (the XML API form), for the
gateway's resumable and composite uploads.

    python3 tests/fakes/gcs/server.py STORAGE_DIR [--bucket NAME]
        [--signing-key KEY] [--host H] [--port P] [--exit-with-parent]

Bucket routes, all under /<bucket>/<object key> (the key percent-decoded; a
"/" may be sent as is or as %2F), each needing ?signature=<hex HMAC-SHA256 of
"<METHOD>:<key>"> (403 otherwise):
  POST   + x-goog-resumable: start   201, Location: the upload session URL
  PUT    ?upload_id=ID               the bytes of a session: 200 with
                                     x-goog-generation and x-goog-hash
  PUT    (no upload_id)              a one-shot upload, answered the same way
  PUT    ?compose                    an XML ComposeRequest: the concatenation
  GET / HEAD                         the bytes, x-goog-generation, x-goog-hash
  DELETE                             204
x-goog-hash is "crc32c=<Base64 of big-endian CRC-32C>, md5=<Base64>".

S3 routes into the same objects, for S3 clients such as rclone (path style,
signatures not checked): a request with "Authorization: AWS4-HMAC-SHA256 ..."
or an X-Amz-* query parameter and no signature parameter.
  HEAD /<bucket>                     200 (the bucket exists)
  GET  /<bucket>?list-type=2         ListObjectsV2 (prefix, delimiter, max-keys,
                                     continuation-token / start-after)
  PUT  /<bucket>/<key>               PutObject, ETag "<hex MD5>"
  POST ?uploads                      CreateMultipartUpload: an UploadId
  PUT  ?partNumber=N&uploadId=ID     UploadPart, ETag "<hex MD5>"
  POST ?uploadId=ID                  CompleteMultipartUpload: the parts
                                     concatenated, ETag "<MD5 of MD5s>-N"
  DELETE ?uploadId=ID                AbortMultipartUpload, 204
  GET ?uploadId=ID                   ListParts
  GET / HEAD / DELETE /<bucket>/<key>  ETag, Content-Length, Last-Modified,
                                     x-amz-meta-* as uploaded; Range on GET

Control routes (no signature, not recorded, no faults):
  POST /_fake/faults    a fault or a list: {"method": "PUT"|"*", "key": REGEX,
                        "times": 1 (-1 = always), "hold": seconds,
                        "status": int | "drop": true | "wrong_crc32c": true |
                        "refuse_compose": int}
  GET  /_fake/faults    the live faults
  POST /_fake/release   lets every held request go on
  GET  /_fake/held      the requests held right now
  GET  /_fake/requests  the recorded bucket requests
  GET  /_fake/objects   [{"key", "size", "md5", "crc32c", "generation"}]
  POST /_fake/reset     forgets objects, sessions, requests and faults
See README.md next to this file. Python standard library only.
"""
import argparse
import concurrent.futures
import multiprocessing
import base64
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
import xml.etree.ElementTree as ElementTree
from email.utils import formatdate
from urllib.parse import parse_qs, quote, unquote, urlsplit
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from checksums import crc32c, crc32c_base64, crc32c_combine, crc32c_of_file_range  # noqa: E402,F401
from request_bodies import BLOCK, Dropped, body_blocks  # noqa: E402
from standin_control import shared_control  # noqa: E402
from serve import JsonHandler, serve  # noqa: E402

DEFAULT_SIGNING_KEY = "tarnel-gcs-standin-key"
DEFAULT_BUCKET = "tarnel-bucket"
MAX_COMPOSE_COMPONENTS = 32
MAX_COMPOSE_BODY = 1024 * 1024
MAX_COMPLETE_BODY = 4 * 1024 * 1024
MAX_PARTS = 10000
COPY_BLOCK = 4 * 1024 * 1024
CRC_PIECE = 8 * 1024 * 1024      # past this, a body's CRC-32C is shared out to worker processes
CRC_WORKERS = 4
S3_NS = "http://s3.amazonaws.com/doc/2006-03-01/"


def signature(method, key, signing_key=DEFAULT_SIGNING_KEY):
    text = f"{method.upper()}:{key}".encode("utf-8")
    return hmac.new(signing_key.encode("utf-8"), text, hashlib.sha256).hexdigest()


def sign_url(base_url, key, method, signing_key=DEFAULT_SIGNING_KEY):
    """A signed URL of object `key` for `method` (POST for a resumable start,
    PUT for a compose: append "&compose"). `base_url` is the bucket's URL,
    http://HOST:PORT/<bucket>."""
    return f"{base_url.rstrip('/')}/{quote(key, safe='')}?signature={signature(method, key, signing_key)}"


def file_name(key):
    """The object's file name in the storage folder: the key's hash, so no key
    can name a path of its own."""
    return hashlib.sha256(key.encode("utf-8")).hexdigest() + ".obj"


class State:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.generations = itertools.count(int(time.time() * 1000000))
        self.objects = {}
        self.sessions = {}
        self.multipart = {}
        self.requests = []
        self.faults = []
        self.held = {}
        self.reset()

    def reset(self):
        self.release()
        with self.lock:
            for meta in self.objects.values():
                try:
                    os.unlink(os.path.join(self.folder, meta["file"]))
                except FileNotFoundError:
                    pass
            for upload in self.multipart.values():
                for part in upload["parts"].values():
                    _unlink(part["path"])
            self.objects = {}
            self.sessions = {}
            self.multipart = {}
            self.requests = []
            self.faults = []

    def release(self):
        with self.lock:
            held, self.held = self.held, {}
        for entry in held.values():
            entry["event"].set()

    def take_fault(self, method, key, compose):
        with self.lock:
            for fault in self.faults:
                if fault.get("times", 1) == 0:
                    continue
                if fault.get("method", "*") not in ("*", method):
                    continue
                if not re.search(fault.get("key", ""), key):
                    continue
                if "refuse_compose" in fault and not compose:
                    continue
                if fault.get("times", 1) > 0:
                    fault["times"] = fault.get("times", 1) - 1
                return dict(fault)
        return None

    def store(self, key, temp_path, size, md5, crc, etag=None, amz_meta=None):
        """Moves a finished temporary file into place as object `key`. `etag`
        is the S3 one (the hex MD5 unless given), `amz_meta` the S3
        x-amz-meta-* headers kept with the object."""
        with self.lock:
            meta = {"key": key, "size": size, "md5": base64.b64encode(md5).decode("ascii"),
                    "crc32c": crc32c_base64(crc), "generation": str(next(self.generations)),
                    "file": file_name(key), "etag": etag or md5.hex(),
                    "amz_meta": dict(amz_meta or {}), "modified": time.time()}
            os.replace(temp_path, os.path.join(self.folder, meta["file"]))
            self.objects[key] = meta
            return dict(meta)


STATE = None
CRC_POOL = None                  # worker processes for the CRC-32C of large bodies (Python's big
                                 # integer work holds the interpreter lock, so threads would queue)
SIGNING_KEY = DEFAULT_SIGNING_KEY
BUCKET = DEFAULT_BUCKET


class Handler(JsonHandler):
    # ---- plumbing ----
    def send(self, status, body=b"", headers=None, content_type="application/xml"):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if body or status not in (204, 304):
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)
        self.status_sent = status

    def error(self, status, code, message):
        body = ("<?xml version='1.0' encoding='UTF-8'?><Error><Code>%s</Code><Message>%s</Message></Error>"
                % (escape(code), escape(message))).encode("utf-8")
        self.discard_body()
        return self.send(status, body)

    def body_chunks(self):
        """The request body, block by block (Content-Length or chunked)."""
        if getattr(self, "body_read", False):
            return
        self.body_read = True
        yield from body_blocks(self.rfile, self.headers, BLOCK)

    def discard_body(self):
        for _ in self.body_chunks():
            pass

    def body_to_temp(self):
        """Streams the request body into a temporary file of the storage
        folder; answers (path, size, md5 digest, crc32c)."""
        return write_temp(self.body_chunks())

    def object_headers(self, meta, fault):
        crc = meta["crc32c"]
        if fault and fault.get("wrong_crc32c"):
            value = int.from_bytes(base64.b64decode(crc), "big") ^ 0xFFFFFFFF
            crc = crc32c_base64(value)
        return {"x-goog-generation": meta["generation"], "x-goog-metageneration": "1",
                "x-goog-hash": f"crc32c={crc}, md5={meta['md5']}",
                "x-goog-stored-content-length": str(meta["size"])}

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
            return self.control(parts.path)
        query = parse_qs(parts.query, keep_blank_values=True)
        segments = parts.path.lstrip("/").split("/", 1)
        key = unquote(segments[1]) if len(segments) == 2 else ""
        s3 = is_s3_request(self.headers, query)
        record = {"method": self.command, "path": parts.path, "key": key,
                  "headers": dict(self.headers.items()), "compose": "compose" in query,
                  "upload_id": query.get("uploadId" if s3 else "upload_id", [None])[0], "status": 0,
                  "started": time.time(), "ended": None}
        if s3:
            record["s3"] = True
            record["query"] = sorted(query)
        with STATE.lock:
            STATE.requests.append(record)
        try:
            if s3:
                self.s3_request(segments[0], key, query, record)
            else:
                self.bucket_request(segments[0], key, query, record)
        except Dropped:
            record["dropped"] = True
            self.close_connection = True
        finally:
            record["status"] = self.status_sent
            record["ended"] = time.time()

    def bucket_request(self, bucket, key, query, record):
        if bucket != BUCKET:
            return self.error(404, "NoSuchBucket", "No such bucket.")
        if not key:
            return self.error(400, "InvalidArgument", "No object key.")
        given = query.get("signature", [""])[0]
        if not given or not hmac.compare_digest(given, signature(self.command, key, SIGNING_KEY)):
            return self.error(403, "SignatureDoesNotMatch", "Missing or invalid signature.")
        compose = "compose" in query
        fault, refused = self.apply_fault(key, compose, record)
        if refused:
            return
        if self.command == "POST":
            return self.start_resumable(key)
        if self.command == "PUT" and compose:
            return self.compose(key, fault)
        if self.command == "PUT":
            return self.upload(key, query.get("upload_id", [None])[0], fault)
        if self.command in ("GET", "HEAD"):
            return self.download(key, fault)
        if self.command == "DELETE":
            return self.delete(key)
        return self.error(405, "MethodNotAllowed", "Not served.")

    def apply_fault(self, key, compose, record):
        """Takes the fault for this request and acts on it; answers (fault,
        whether the request was answered or dropped by it)."""
        fault = STATE.take_fault(self.command, key, compose)
        if fault:
            record["fault"] = fault
            if fault.get("hold"):
                self.hold(key, float(fault["hold"]), record)
            if fault.get("drop"):
                self.discard_body()
                raise Dropped()
            if "status" in fault:
                self.error(int(fault["status"]), "FakeFault", "Chosen failure.")
                return fault, True
            if "refuse_compose" in fault:
                self.error(int(fault["refuse_compose"]), "FakeFault", "Compose refused.")
                return fault, True
        return fault, False

    def hold(self, key, seconds, record):
        hold_id = uuid.uuid4().hex
        entry = {"event": threading.Event(), "method": self.command, "path": record["path"], "key": key}
        with STATE.lock:
            STATE.held[hold_id] = entry
        record["held"] = True
        entry["event"].wait(seconds)
        with STATE.lock:
            STATE.held.pop(hold_id, None)

    # ---- bucket operations ----
    def start_resumable(self, key):
        if (self.headers.get("x-goog-resumable") or "").strip().lower() != "start":
            return self.error(400, "InvalidArgument", "A POST needs x-goog-resumable: start.")
        self.discard_body()
        upload_id = uuid.uuid4().hex
        with STATE.lock:
            STATE.sessions[upload_id] = key
        host, port = self.server.server_address[:2]
        location = (f"http://{host}:{port}/{BUCKET}/{quote(key, safe='')}"
                    f"?upload_id={upload_id}&signature={signature('PUT', key, SIGNING_KEY)}")
        return self.send(201, b"", {"Location": location})

    def upload(self, key, upload_id, fault):
        if upload_id is not None:
            with STATE.lock:
                session_key = STATE.sessions.get(upload_id)
            if session_key != key:
                return self.error(404, "NoSuchUpload", "No such upload session.")
        path, size, md5, crc = self.body_to_temp()
        meta = STATE.store(key, path, size, md5, crc)
        if upload_id is not None:
            with STATE.lock:
                STATE.sessions.pop(upload_id, None)
        return self.send(200, b"", self.object_headers(meta, fault))

    def compose(self, key, fault):
        raw = bytearray()
        chunks = self.body_chunks()
        for data in chunks:
            if len(raw) + len(data) > MAX_COMPOSE_BODY:
                for _ in chunks:
                    pass
                return self.error(400, "InvalidArgument", "Compose request too large.")
            raw += data
        raw = bytes(raw)
        if b"<!DOCTYPE" in raw.upper() or b"<!ENTITY" in raw.upper():
            return self.error(400, "InvalidArgument", "No DOCTYPE or entities.")
        try:
            root = ElementTree.fromstring(raw)
        except ElementTree.ParseError as exc:
            return self.error(400, "MalformedXml", str(exc))
        if root.tag != "ComposeRequest":
            return self.error(400, "MalformedXml", "Expected a ComposeRequest.")
        components = []
        for element in root.findall("Component"):
            name = element.findtext("Name")
            if not name:
                return self.error(400, "InvalidArgument", "A Component without Name.")
            components.append((name, (element.findtext("Generation") or "").strip() or None))
        if not components or len(components) > MAX_COMPOSE_COMPONENTS:
            return self.error(400, "InvalidArgument", f"Compose takes 1 to {MAX_COMPOSE_COMPONENTS} components.")
        sources = []
        try:
            with STATE.lock:
                for name, generation in components:
                    meta = STATE.objects.get(name)
                    if meta is None:
                        return self.error(404, "NoSuchKey", f"No such component: {name}")
                    if generation is not None and generation != meta["generation"]:
                        return self.error(412, "PreconditionFailed", f"Generation mismatch: {name}")
                    # An open file keeps its bytes even when replaced or deleted meanwhile.
                    sources.append((open(os.path.join(STATE.folder, meta["file"]), "rb"),
                                    meta["size"], int.from_bytes(base64.b64decode(meta["crc32c"]), "big")))
            path, size, md5, crc = concatenate(sources)
        finally:
            for source, _, _ in sources:
                source.close()
        meta = STATE.store(key, path, size, md5, crc)
        return self.send(200, b"", self.object_headers(meta, fault))

    def download(self, key, fault):
        with STATE.lock:
            meta = STATE.objects.get(key)
            source = open(os.path.join(STATE.folder, meta["file"]), "rb") if meta else None
        if source is None:
            return self.error(404, "NoSuchKey", "No such key.")
        with source:
            self.send_response(200)
            for name, value in self.object_headers(meta, fault).items():
                self.send_header(name, value)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(meta["size"]))
            self.end_headers()
            self.status_sent = 200
            if self.command == "GET":
                for data in iter(lambda: source.read(BLOCK), b""):
                    self.wfile.write(data)

    def delete(self, key):
        self.discard_body()
        with STATE.lock:
            meta = STATE.objects.pop(key, None)
            if meta:
                _unlink(os.path.join(STATE.folder, meta["file"]))
        if meta is None:
            return self.error(404, "NoSuchKey", "No such key.")
        return self.send(204)

    # ---- S3 ----
    def s3_error(self, status, code, message):
        body = ("<?xml version='1.0' encoding='UTF-8'?><Error><Code>%s</Code><Message>%s</Message>"
                "<RequestId>%s</RequestId></Error>" % (escape(code), escape(message), uuid.uuid4().hex)).encode()
        self.discard_body()
        return self.send(status, body)

    def s3_xml(self, body):
        return self.send(200, ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body).encode("utf-8"))

    def s3_request(self, bucket, key, query, record):
        if bucket != BUCKET:
            return self.s3_error(404, "NoSuchBucket", "The specified bucket does not exist.")
        method = self.command
        if not key:
            if method == "HEAD":
                self.discard_body()
                return self.send(200)
            if method == "GET" and "uploads" not in query and "location" not in query:
                return self.s3_list(query)
            if method == "GET" and "location" in query:
                self.discard_body()
                return self.s3_xml(f'<LocationConstraint xmlns="{S3_NS}"></LocationConstraint>')
            return self.s3_error(405, "MethodNotAllowed", "Not served on a bucket.")
        fault, refused = self.apply_fault(key, False, record)
        if refused:
            return
        upload_id = query.get("uploadId", [None])[0]
        if method == "POST" and "uploads" in query:
            return self.s3_create_multipart(key)
        if method == "PUT" and upload_id is not None:
            return self.s3_upload_part(key, upload_id, query.get("partNumber", [""])[0])
        if method == "POST" and upload_id is not None:
            return self.s3_complete_multipart(key, upload_id)
        if method == "DELETE" and upload_id is not None:
            return self.s3_abort_multipart(key, upload_id)
        if method == "GET" and upload_id is not None:
            return self.s3_list_parts(key, upload_id)
        if method == "PUT":
            if self.headers.get("x-amz-copy-source"):
                return self.s3_error(501, "NotImplemented", "CopyObject is not served.")
            path, size, md5, crc = self.body_to_temp()
            meta = STATE.store(key, path, size, md5, crc, amz_meta=self.amz_meta())
            return self.send(200, b"", {"ETag": f'"{meta["etag"]}"'})
        if method in ("GET", "HEAD"):
            return self.s3_download(key)
        if method == "DELETE":
            self.discard_body()
            with STATE.lock:
                meta = STATE.objects.pop(key, None)
                if meta:
                    _unlink(os.path.join(STATE.folder, meta["file"]))
            return self.send(204)
        return self.s3_error(405, "MethodNotAllowed", "Not served.")

    def amz_meta(self):
        return {name.lower(): value for name, value in self.headers.items()
                if name.lower().startswith("x-amz-meta-")}

    def s3_upload(self, key, upload_id):
        with STATE.lock:
            upload = STATE.multipart.get(upload_id)
        if upload is None or upload["key"] != key:
            self.s3_error(404, "NoSuchUpload", "The specified upload does not exist.")
            return None
        return upload

    def s3_create_multipart(self, key):
        self.discard_body()
        upload_id = uuid.uuid4().hex
        with STATE.lock:
            STATE.multipart[upload_id] = {"key": key, "parts": {}, "amz_meta": self.amz_meta(),
                                          "started": time.time()}
        return self.s3_xml(f'<InitiateMultipartUploadResult xmlns="{S3_NS}"><Bucket>{escape(BUCKET)}</Bucket>'
                           f"<Key>{escape(key)}</Key><UploadId>{upload_id}</UploadId>"
                           "</InitiateMultipartUploadResult>")

    def s3_upload_part(self, key, upload_id, number):
        if not number.isdigit() or not 1 <= int(number) <= MAX_PARTS:
            return self.s3_error(400, "InvalidArgument", "partNumber must be 1 to 10000.")
        if self.s3_upload(key, upload_id) is None:
            return None
        path, size, md5, crc = self.body_to_temp()
        part = {"path": path, "size": size, "md5": md5, "crc": crc, "modified": time.time()}
        with STATE.lock:
            upload = STATE.multipart.get(upload_id)
            if upload is not None:
                old = upload["parts"].get(int(number))
                upload["parts"][int(number)] = part
        if upload is None:             # aborted meanwhile
            _unlink(path)
            return self.s3_error(404, "NoSuchUpload", "The specified upload does not exist.")
        if old:
            _unlink(old["path"])
        return self.send(200, b"", {"ETag": f'"{md5.hex()}"'})

    def s3_complete_multipart(self, key, upload_id):
        raw = bytearray()
        chunks = self.body_chunks()
        for data in chunks:
            if len(raw) + len(data) > MAX_COMPLETE_BODY:
                for _ in chunks:
                    pass
                return self.s3_error(400, "InvalidRequest", "The request is too large.")
            raw += data
        raw = bytes(raw)
        if b"<!DOCTYPE" in raw.upper() or b"<!ENTITY" in raw.upper():
            return self.s3_error(400, "MalformedXML", "No DOCTYPE or entities.")
        try:
            root = ElementTree.fromstring(raw)
        except ElementTree.ParseError as exc:
            return self.s3_error(400, "MalformedXML", str(exc))
        if _local(root.tag) != "CompleteMultipartUpload":
            return self.s3_error(400, "MalformedXML", "Expected a CompleteMultipartUpload.")
        chosen = []
        for element in root:
            if _local(element.tag) != "Part":
                continue
            fields = {_local(child.tag): (child.text or "").strip() for child in element}
            if not fields.get("PartNumber", "").isdigit():
                return self.s3_error(400, "MalformedXML", "A Part without PartNumber.")
            chosen.append((int(fields["PartNumber"]), fields.get("ETag", "").strip('"')))
        if not chosen:
            return self.s3_error(400, "MalformedXML", "No parts.")
        if [n for n, _ in chosen] != sorted(set(n for n, _ in chosen)):
            return self.s3_error(400, "InvalidPartOrder", "Parts must be in ascending order.")
        sources = []
        try:
            with STATE.lock:
                upload = STATE.multipart.get(upload_id)
                if upload is None or upload["key"] != key:
                    return self.s3_error(404, "NoSuchUpload", "The specified upload does not exist.")
                for number, etag in chosen:
                    part = upload["parts"].get(number)
                    if part is None or (etag and etag != part["md5"].hex()):
                        return self.s3_error(400, "InvalidPart", f"Part {number} was not uploaded so.")
                    sources.append((open(part["path"], "rb"), part["size"], part["crc"]))
                digests = b"".join(upload["parts"][number]["md5"] for number, _ in chosen)
                amz_meta = upload["amz_meta"]
            path, size, md5, crc = concatenate(sources)
        finally:
            for source, _, _ in sources:
                source.close()
        etag = f"{hashlib.md5(digests).hexdigest()}-{len(chosen)}"
        with STATE.lock:
            upload = STATE.multipart.pop(upload_id, None)
        if upload is None:             # aborted meanwhile
            _unlink(path)
            return self.s3_error(404, "NoSuchUpload", "The specified upload does not exist.")
        for part in upload["parts"].values():
            _unlink(part["path"])
        STATE.store(key, path, size, md5, crc, etag=etag, amz_meta=amz_meta)
        host, port = self.server.server_address[:2]
        return self.s3_xml(f'<CompleteMultipartUploadResult xmlns="{S3_NS}">'
                           f"<Location>http://{host}:{port}/{escape(BUCKET)}/{escape(quote(key))}</Location>"
                           f"<Bucket>{escape(BUCKET)}</Bucket><Key>{escape(key)}</Key>"
                           f"<ETag>&quot;{etag}&quot;</ETag></CompleteMultipartUploadResult>")

    def s3_abort_multipart(self, key, upload_id):
        self.discard_body()
        with STATE.lock:
            upload = STATE.multipart.get(upload_id)
            if upload is not None and upload["key"] == key:
                del STATE.multipart[upload_id]
            else:
                upload = None
        if upload is None:
            return self.s3_error(404, "NoSuchUpload", "The specified upload does not exist.")
        for part in upload["parts"].values():
            _unlink(part["path"])
        return self.send(204)

    def s3_list_parts(self, key, upload_id):
        self.discard_body()
        upload = self.s3_upload(key, upload_id)
        if upload is None:
            return None
        with STATE.lock:
            parts = sorted(upload["parts"].items())
        listed = "".join(f"<Part><PartNumber>{n}</PartNumber><LastModified>{_iso(p['modified'])}</LastModified>"
                         f"<ETag>&quot;{p['md5'].hex()}&quot;</ETag><Size>{p['size']}</Size></Part>"
                         for n, p in parts)
        return self.s3_xml(f'<ListPartsResult xmlns="{S3_NS}"><Bucket>{escape(BUCKET)}</Bucket>'
                           f"<Key>{escape(key)}</Key><UploadId>{upload_id}</UploadId>"
                           f"<IsTruncated>false</IsTruncated>{listed}</ListPartsResult>")

    def s3_list(self, query):
        self.discard_body()
        prefix = query.get("prefix", [""])[0]
        delimiter = query.get("delimiter", [""])[0]
        after = query.get("continuation-token", query.get("start-after", [""]))[0]
        max_keys = query.get("max-keys", ["1000"])[0]
        max_keys = min(int(max_keys), 1000) if max_keys.isdigit() else 1000
        with STATE.lock:
            keys = sorted((k, m) for k, m in STATE.objects.items() if k.startswith(prefix) and k > after)
        contents, prefixes, last, truncated = [], [], "", False
        for key, meta in keys:
            if delimiter and delimiter in key[len(prefix):]:
                common = prefix + key[len(prefix):].split(delimiter, 1)[0] + delimiter
                if prefixes and prefixes[-1] == common:
                    last = key
                    continue
                entry = ("prefix", common)
            else:
                entry = ("key", key, meta)
            if len(contents) + len(prefixes) >= max_keys:
                truncated = True
                break
            if entry[0] == "prefix":
                prefixes.append(entry[1])
            else:
                contents.append(entry[1:])
            last = key
        body = "".join(f"<Contents><Key>{escape(k)}</Key><LastModified>{_iso(m['modified'])}</LastModified>"
                       f"<ETag>&quot;{m['etag']}&quot;</ETag><Size>{m['size']}</Size>"
                       "<StorageClass>STANDARD</StorageClass></Contents>" for k, m in contents)
        body += "".join(f"<CommonPrefixes><Prefix>{escape(p)}</Prefix></CommonPrefixes>" for p in prefixes)
        token = f"<NextContinuationToken>{escape(last)}</NextContinuationToken>" if truncated else ""
        return self.s3_xml(f'<ListBucketResult xmlns="{S3_NS}"><Name>{escape(BUCKET)}</Name>'
                           f"<Prefix>{escape(prefix)}</Prefix><KeyCount>{len(contents) + len(prefixes)}</KeyCount>"
                           f"<MaxKeys>{max_keys}</MaxKeys><Delimiter>{escape(delimiter)}</Delimiter>"
                           f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>{token}{body}"
                           "</ListBucketResult>")

    def s3_download(self, key):
        self.discard_body()
        with STATE.lock:
            meta = STATE.objects.get(key)
            source = open(os.path.join(STATE.folder, meta["file"]), "rb") if meta else None
        if source is None:
            return self.s3_error(404, "NoSuchKey", "The specified key does not exist.")
        with source:
            start, end, status = 0, meta["size"] - 1, 200
            wanted = re.fullmatch(r"bytes=(\d*)-(\d*)", (self.headers.get("Range") or "").strip())
            if wanted and meta["size"] and (wanted.group(1) or wanted.group(2)):
                if wanted.group(1):
                    start = int(wanted.group(1))
                    end = min(int(wanted.group(2)), end) if wanted.group(2) else end
                else:
                    start = max(0, meta["size"] - int(wanted.group(2)))
                if start > end:
                    return self.s3_error(416, "InvalidRange", "The requested range is not satisfiable.")
                status = 206
            self.send_response(status)
            self.send_header("ETag", f'"{meta["etag"]}"')
            self.send_header("Last-Modified", formatdate(meta["modified"], usegmt=True))
            self.send_header("Accept-Ranges", "bytes")
            for name, value in meta["amz_meta"].items():
                self.send_header(name, value)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(end - start + 1))
            if status == 206:
                self.send_header("Content-Range", f"bytes {start}-{end}/{meta['size']}")
            self.end_headers()
            self.status_sent = status
            if self.command == "GET":
                source.seek(start)
                remaining = end - start + 1
                while remaining > 0:
                    data = source.read(min(remaining, COPY_BLOCK))
                    if not data:
                        break
                    remaining -= len(data)
                    self.wfile.write(data)

    # ---- control routes ----
    def control(self, path):
        method = self.command
        if shared_control(self, STATE, method, path):
            return None
        if method == "GET" and path == "/_fake/objects":
            with STATE.lock:
                listed = [{k: m[k] for k in ("key", "size", "md5", "crc32c", "generation")}
                          for _, m in sorted(STATE.objects.items())]
            return self.answer(200, json.dumps(listed))
        if method == "POST" and path == "/_fake/reset":
            self.body()
            STATE.reset()
            return self.answer(200, "{}")
        self.discard_body()
        return self.answer(404, json.dumps({"error": "no such route"}))


def write_temp(chunks):
    """Writes `chunks` into a new temporary file of the storage folder;
    answers (path, size, md5 digest, crc32c). Nothing is left on failure.
    The first CRC_PIECE bytes are hashed here; the CRC-32C of the bytes past
    them is computed piece by piece from the file by the worker processes as
    the body comes in, and combined at its end."""
    path = os.path.join(STATE.folder, f".tmp-{uuid.uuid4().hex}")
    md5, crc, size = hashlib.md5(), 0, 0
    hashed = 0          # bytes [0, hashed) are in crc; the pieces follow them
    pieces = []         # (future of a piece's CRC-32C, its length)
    try:
        with open(path, "wb") as out:
            for data in chunks:
                out.write(data)
                md5.update(data)
                size += len(data)
                if CRC_POOL is None or (not pieces and size <= CRC_PIECE):
                    crc = crc32c(data, crc)
                    hashed = size
                elif size - hashed >= CRC_PIECE:
                    out.flush()
                    pieces.append((CRC_POOL.submit(crc32c_of_file_range, path, hashed, size - hashed),
                                   size - hashed))
                    hashed = size
        if hashed < size:
            pieces.append((CRC_POOL.submit(crc32c_of_file_range, path, hashed, size - hashed), size - hashed))
        for future, length in pieces:
            crc = crc32c_combine(crc, future.result(), length)
    except BaseException:
        for future, _ in pieces:
            future.cancel()
        _unlink(path)
        raise
    return path, size, md5.digest(), crc


def concatenate(sources):
    """Writes the open files of `sources` [(file, size, crc32c)] one after
    the other into a new temporary file; answers (path, size, md5 digest,
    crc32c). The CRC-32C is combined from the sources' own, so only the MD5
    reads the bytes again."""
    path = os.path.join(STATE.folder, f".tmp-{uuid.uuid4().hex}")
    md5, crc, size = hashlib.md5(), 0, 0
    try:
        # The MD5 of one block runs in a helper thread while the next is read
        # and written (hashlib lets go of the interpreter lock).
        with open(path, "wb") as out, concurrent.futures.ThreadPoolExecutor(1) as hasher:
            hashing = None
            for source, source_size, source_crc in sources:
                copied = 0
                for data in iter(lambda: source.read(COPY_BLOCK), b""):
                    if hashing is not None:
                        hashing.result()
                    hashing = hasher.submit(md5.update, data)
                    out.write(data)
                    copied += len(data)
                if copied != source_size:
                    raise OSError(f"a source of {source_size} bytes read as {copied}")
                crc = crc32c_combine(crc, source_crc, copied)
                size += copied
            if hashing is not None:
                hashing.result()
    except BaseException:
        _unlink(path)
        raise
    return path, size, md5.digest(), crc


def is_s3_request(headers, query):
    """An S3 client's request: AWS signature version 4 in the header or the
    query, and not one of the bucket's own signed URLs."""
    if "signature" in query:
        return False
    if (headers.get("Authorization") or "").startswith("AWS4-HMAC-SHA256"):
        return True
    return any(name.lower().startswith("x-amz-") for name in query)


def _local(tag):
    return tag.rsplit("}", 1)[-1]


def _iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(seconds))


def _unlink(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def main(argv=None):
    global STATE, SIGNING_KEY, BUCKET, CRC_POOL
    parser = argparse.ArgumentParser(description=__doc__, add_help=False)
    parser.add_argument("storage_dir")
    parser.add_argument("--signing-key", default=DEFAULT_SIGNING_KEY)
    parser.add_argument("--bucket", default=DEFAULT_BUCKET)
    args, rest = parser.parse_known_args(argv)
    folder = os.path.abspath(args.storage_dir)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if name.startswith(".tmp-"):
            _unlink(os.path.join(folder, name))
    STATE = State(folder)
    SIGNING_KEY = args.signing_key
    BUCKET = args.bucket
    # Started on the first large body; "spawn": no fork of a threaded server.
    CRC_POOL = concurrent.futures.ProcessPoolExecutor(
        max_workers=max(1, min(CRC_WORKERS, os.cpu_count() or 1)), mp_context=multiprocessing.get_context("spawn"))
    try:
        return serve(Handler, __doc__, rest, on_stop=STATE.release)
    finally:
        CRC_POOL.shutdown(wait=True, cancel_futures=True)


if __name__ == "__main__":
    sys.exit(main())
