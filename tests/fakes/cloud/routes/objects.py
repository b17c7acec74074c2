"""A tiny object store of the fake itself, for URLs the fake issues (log uploads,
placeholder multipart URLs). No credentials: the URL is the permission.

- ``POST /objects/<key>`` with ``x-goog-resumable: start`` answers 201 with a
  ``Location`` to PUT the bytes to (the resumable-upload start the log upload
  uses); any other POST or a PUT stores the body as the object.
- ``GET`` (with ``Range: bytes=a-b`` a 206 of those bytes), ``HEAD`` and
  ``OPTIONS`` (``Content-Length`` of the object), ``DELETE /objects/<key>``.
- A PUT with ``x-fake-advertise: sha1`` or ``crc32c`` makes every answer about
  the object carry ``x-bz-content-sha1`` (as B2 does) or ``x-goog-hash:
  crc32c=...`` (as GCS does). The ``uploads`` record holds the advertised
  values (``content_sha1``, ``goog_hash``); a seed may set wrong ones.

Objects are listed in the ``uploads`` table (``id`` = key, ``size``, ``md5``);
their bytes are served by ``GET /_fake/blobs/<key>`` too.
"""
import base64
import hashlib
import os
import re
import sys
from urllib.parse import quote

from routing import HttpError, route

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from checksums import crc32c, crc32c_base64  # noqa: E402

from .common import now_iso


def store(state, key, data, advertise=""):
    state.blobs[key] = data
    record = state.get("uploads", key) or state.insert("uploads", {"id": key})
    record.update(size=len(data), md5=hashlib.md5(data).hexdigest(), date_modified=now_iso())
    record.pop("content_sha1", None)
    record.pop("goog_hash", None)
    if "sha1" in advertise:
        record["content_sha1"] = hashlib.sha1(data).hexdigest()
    if "crc32c" in advertise:
        value = crc32c_base64(crc32c(data))
        record["goog_hash"] = f"crc32c={value}, md5={base64.b64encode(hashlib.md5(data).digest()).decode()}"
    return record


def object_headers(state, key):
    record = state.get("uploads", key) or {}
    headers = {"Accept-Ranges": "bytes"}
    if record.get("content_sha1"):
        headers["x-bz-content-sha1"] = record["content_sha1"]
    if record.get("goog_hash"):
        headers["x-goog-hash"] = record["goog_hash"]
    return headers


@route("PUT", r"/objects/(?P<key>.+)", auth=False)
def put_object(state, req):
    record = store(state, req.params["key"], req.raw, req.headers.get("x-fake-advertise", "") or "")
    return 200, None, {"ETag": '"%s"' % record["md5"]}


@route("POST", r"/objects/(?P<key>.+)", auth=False)
def post_object(state, req):
    key = req.params["key"]
    if req.headers.get("x-goog-resumable", "").lower() == "start":
        return 201, None, {"Location": f"{req.base_url}/objects/{quote(key)}"}
    record = store(state, key, req.raw)
    return 200, {"key": key, "size": record["size"]}, {"ETag": '"%s"' % record["md5"]}


def transferred_key(state, req):
    """The object key of ``file_id``'s file (its ``object_key``) for a
    transfer URL ``/signed/<transfer id>/?signature=...&file_id=...``; 403
    when the signature is absent, not the one issued or expired."""
    from .queues import OBJECT_USER, check_signature
    reason = check_signature(req.params["transfer_id"], OBJECT_USER, req.arg("signature", ""))
    if reason:
        raise HttpError(403, {"errors": [reason]})
    transfer = state.get("transfers_to", req.params["transfer_id"])
    record = state.get("files", req.arg("file_id", "") or "")
    if transfer is None or record is None or not record.get("object_key"):
        raise HttpError(404, {"errors": ["No such object."]})
    return record["object_key"]


@route("GET", r"/signed/(?P<transfer_id>[^/]+)/", auth=False)
def get_transferred_object(state, req):
    req.params["key"] = transferred_key(state, req)
    # A file held in a real peer (s3rver, azurite) is fetched there.
    from .catalogue import peer_object_url
    url = peer_object_url(state, state.get("files", req.arg("file_id", "")))
    if url:
        return 307, None, {"Location": url}
    return get_object(state, req)


@route("HEAD", r"/signed/(?P<transfer_id>[^/]+)/", auth=False)
def head_transferred_object(state, req):
    req.params["key"] = transferred_key(state, req)
    return _size_answer(state, req)


@route("GET", r"/objects/(?P<key>.+)", auth=False)
def get_object(state, req):
    key = req.params["key"]
    data = state.blobs.get(key)
    if data is None:
        raise HttpError(404, {"errors": ["No such object."]})
    headers = object_headers(state, key)
    wanted = req.headers.get("Range") or ""
    match = re.fullmatch(r"bytes=(\d+)-(\d*)", wanted.strip())
    if match and not getattr(req, "ignore_range", False):
        first = int(match.group(1))
        last = int(match.group(2)) if match.group(2) else len(data) - 1
        if first >= len(data):
            raise HttpError(416, None, {"Content-Range": f"bytes */{len(data)}"})
        last = min(last, len(data) - 1)
        headers["Content-Range"] = f"bytes {first}-{last}/{len(data)}"
        return 206, data[first:last + 1], headers
    return 200, data, headers


def _size_answer(state, req):
    key = req.params["key"]
    data = state.blobs.get(key)
    if data is None:
        raise HttpError(404, None)
    headers = object_headers(state, key)
    headers.update({"X-Object-Size": str(len(data)), "Content-Length": str(len(data))})
    return 200, None, headers


@route("HEAD", r"/objects/(?P<key>.+)", auth=False)
def head_object(state, req):
    return _size_answer(state, req)


@route("OPTIONS", r"/objects/(?P<key>.+)", auth=False)
def options_object(state, req):
    return _size_answer(state, req)


@route("DELETE", r"/objects/(?P<key>.+)", auth=False)
def delete_object(state, req):
    key = req.params["key"]
    state.blobs.pop(key, None)
    state.delete("uploads", key)
    return 204, None
