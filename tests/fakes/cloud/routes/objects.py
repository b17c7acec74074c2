"""A tiny object store of the fake itself, for URLs the fake issues (log uploads,
placeholder multipart URLs). No credentials: the URL is the permission.

- ``POST /objects/<key>`` with ``x-goog-resumable: start`` answers 201 with a
  ``Location`` to PUT the bytes to (the resumable-upload start the log upload
  uses); any other POST or a PUT stores the body as the object.
- ``GET`` / ``HEAD`` / ``DELETE /objects/<key>``.

Objects are listed in the ``uploads`` table (``id`` = key, ``size``, ``md5``);
their bytes are served by ``GET /_fake/blobs/<key>`` too.
"""
import hashlib
from urllib.parse import quote

from routing import HttpError, route

from .common import now_iso


def store(state, key, data):
    state.blobs[key] = data
    record = state.get("uploads", key) or state.insert("uploads", {"id": key})
    record.update(size=len(data), md5=hashlib.md5(data).hexdigest(), date_modified=now_iso())
    return record


@route("PUT", r"/objects/(?P<key>.+)", auth=False)
def put_object(state, req):
    record = store(state, req.params["key"], req.raw)
    return 200, None, {"ETag": '"%s"' % record["md5"]}


@route("POST", r"/objects/(?P<key>.+)", auth=False)
def post_object(state, req):
    key = req.params["key"]
    if req.headers.get("x-goog-resumable", "").lower() == "start":
        return 201, None, {"Location": f"{req.base_url}/objects/{quote(key)}"}
    record = store(state, key, req.raw)
    return 200, {"key": key, "size": record["size"]}, {"ETag": '"%s"' % record["md5"]}


@route("GET", r"/objects/(?P<key>.+)", auth=False)
def get_object(state, req):
    data = state.blobs.get(req.params["key"])
    if data is None:
        raise HttpError(404, {"errors": ["No such object."]})
    return 200, data


@route("HEAD", r"/objects/(?P<key>.+)", auth=False)
def head_object(state, req):
    data = state.blobs.get(req.params["key"])
    if data is None:
        raise HttpError(404, None)
    return 200, None, {"X-Object-Size": str(len(data))}


@route("DELETE", r"/objects/(?P<key>.+)", auth=False)
def delete_object(state, req):
    key = req.params["key"]
    state.blobs.pop(key, None)
    state.delete("uploads", key)
    return 204, None
