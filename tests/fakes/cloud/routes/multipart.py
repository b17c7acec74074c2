"""Multipart and composite upload URLs (files/v1/assets/{asset_id}/...).

These answer with the shapes the gateway reads, pointing at the fake's own
object store (routes/objects.py) under the key "<object type>/<object id>".
Backends that need a real peer (s3rver, azurite) replace ``object_url``; with a
``gcs_peers`` row the composite-upload routes (components without
``upload_id``, compose, cleanup) address the GCS stand-in (see gcspeer.py);
with a ``b2_peers`` row the b2 routes start, finish and cancel large files on
the B2 stand-in (see b2peer.py).
"""
from urllib.parse import quote, urlencode

from routing import api, page_by_number

from .common import ID, create
from . import b2peer, gcspeer, s3peer

A = rf"files/v1/assets/(?P<asset_id>{ID})/"
O = A + rf"(?P<object_type>{ID})/(?P<object_id>{ID})/"
F = A + rf"files/(?P<file_id>{ID})/"


def object_url(req, key, **query):
    url = f"{req.base_url}/objects/{quote(key)}"
    return url + ("?" + urlencode(query) if query else "")


def key_of(req):
    p = req.params
    return f"{p.get('object_type', 'files')}/{p.get('object_id') or p.get('file_id')}"


def gcs_key(state, req, temporary=None):
    """The GCS stand-in key of the addressed record (``temporary``: the
    query's flag unless given)."""
    p = req.params
    if temporary is None:
        temporary = req.flag("temporary")
    return gcspeer.object_key(state, p.get("object_type", "files"), p.get("object_id") or p.get("file_id"),
                              temporary)


def peer_key(state, req):
    """The s3rver key of the addressed record (a temporary file's own place)."""
    p = req.params
    return s3peer.object_key(state, p.get("object_id") or p.get("file_id"), req.flag("temporary"))


@api("GET", O + r"multipart_url/")
def get_multipart_upload_urls(state, req):
    """The URL kinds asked for in ``type`` (repeatable)."""
    key, upload_id = key_of(req), req.arg("upload_id", "")
    kinds = req.args("type")
    answer = {}
    row = s3peer.peer(state)
    if row:
        key = peer_key(state, req)
        if "complete_url" in kinds:
            answer["complete_url"] = s3peer.presign(row, "POST", key, {"uploadId": upload_id})
        if "abort_url" in kinds:
            answer["abort_url"] = s3peer.own_url(req, key, upload_id)
        if "list_parts_url" in kinds:
            answer["list_parts_url"] = [s3peer.own_url(req, key, upload_id)]
        return 200, answer
    if "complete_url" in kinds:
        answer["complete_url"] = object_url(req, key, uploadId=upload_id)
    if "abort_url" in kinds:
        answer["abort_url"] = object_url(req, key, uploadId=upload_id)
    if "list_parts_url" in kinds:
        answer["list_parts_url"] = [object_url(req, key, uploadId=upload_id)]
    return 200, answer


@api("GET", O + r"multipart_url/part/")
def get_multipart_part_upload_url(state, req):
    """With ``upload_id``: S3 part URLs ``{number, url}``; without: composite-upload
    components ``{number, key, url, download_url, delete_url}``. Paged over ``parts_num``."""
    key, upload_id = key_of(req), req.arg("upload_id")
    gcs = gcspeer.peer(state) if upload_id is None else None
    if gcs:
        base = gcs_key(state, req)
        parts = [gcspeer.component(gcs, base, n) for n in range(1, req.int_arg("parts_num", 1) + 1)]
        return 200, page_by_number(req, parts, default_per_page=10)
    parts = []
    row = s3peer.peer(state)
    for number in range(1, req.int_arg("parts_num", 1) + 1):
        if upload_id is not None and row:
            parts.append({"number": number, "url": s3peer.presign(
                row, "PUT", peer_key(state, req), {"partNumber": number, "uploadId": upload_id})})
        elif upload_id is not None:
            parts.append({"number": number,
                          "url": object_url(req, key, partNumber=number, uploadId=upload_id)})
        else:
            part_key = f"{key}_part_{number}"
            url = object_url(req, part_key)
            parts.append({"number": number, "key": part_key, "url": url,
                          "download_url": url, "delete_url": url})
    return 200, page_by_number(req, parts, default_per_page=10)


@api("POST", F + r"multipart_url/s3/part/")
def s3_part_urls(state, req):
    """Serves both ``{"parts_data": {...}}`` and ``{"upload_id", "parts"}`` bodies."""
    body = req.body()
    data = body.get("parts_data", body)
    upload_id = data.get("upload_id", "")
    key = f"files/{req.params['file_id']}"
    row = s3peer.peer(state)
    if row:
        key = peer_key(state, req)

    def part_url(number):
        if row:
            return s3peer.presign(row, "PUT", key, {"partNumber": number, "uploadId": upload_id},
                                  signed_headers="content-md5;host")
        return object_url(req, key, partNumber=number, uploadId=upload_id)
    parts = [{"part_number": p.get("part_number"), "checksum": p.get("checksum"),
              "url": part_url(p.get("part_number"))}
             for p in data.get("parts", [])]
    return 200, {"upload_id": upload_id, "parts": parts}


@api("POST", O + r"multipart/cleanup/")
def multipart_upload_cleanup(state, req):
    """With a GCS stand-in: its temporary objects of the record are deleted,
    and the request is kept in ``gcs_cleanups``."""
    row = gcspeer.peer(state)
    if row:
        body = req.body()
        temporary = bool(body["temporary"]) if "temporary" in body else req.flag("temporary")
        key = gcs_key(state, req, temporary)
        deleted = gcspeer.cleanup(row, key)
        create(state, "gcs_cleanups", {
            "object_type": req.params["object_type"], "object_id": req.params["object_id"], "key": key,
            "temporary": temporary,
            "parts_number": body.get("parts_number"), "parts_group_number": body.get("parts_group_number"),
            "abort_upload": body.get("abort_upload"), "deleted": deleted})
    return 200, {}


@api("POST", F + r"multipart/gcs/compose_url/")
def get_compose_object_url(state, req):
    """``parts_group`` null: the compose of the final object (the record's
    key); a number: that group's temporary object."""
    row = gcspeer.peer(state)
    if row:
        group = req.body().get("parts_group")
        return 200, gcspeer.compose(row, gcs_key(state, req), group)
    key = f"files/{req.params['file_id']}"
    url = object_url(req, key)
    return 200, {"compose_url": url, "key": key, "delete_url": url}


@api("POST", F + r"multipart/b2/start/")
def b2_start_multipart_upload(state, req):
    """``upload_file_id`` null starts a large file; an id answers a part URL
    and its token. With a ``b2_peers`` row both go to the B2 stand-in."""
    upload_file_id = req.body().get("upload_file_id")
    if b2peer.peer(state):
        return 200, b2_start(state, req, upload_file_id)
    if upload_file_id is None:
        return 200, {"upload_file_id": state.new_id()}
    return 200, {"authorization_token": "fake-b2-part-token",
                 "upload_url": object_url(req, f"b2/{upload_file_id}/part")}


@api("POST", F + r"multipart/b2/finish/")
def b2_complete_multipart_upload(state, req):
    if b2peer.peer(state):
        body = req.body()
        b2_call(state, req, "finish", "b2_finish_large_file",
                {"fileId": body.get("upload_file_id"), "partSha1Array": body.get("sha1_list")},
                upload_file_id=body.get("upload_file_id"), sha1_list=body.get("sha1_list"))
    return 200, {}


@api("POST", F + r"multipart/b2/cancel/")
def b2_cancel_multipart_upload(state, req):
    if b2peer.peer(state):
        upload_file_id = req.body().get("upload_file_id")
        b2_call(state, req, "cancel", "b2_cancel_large_file", {"fileId": upload_file_id},
                upload_file_id=upload_file_id)
    return 200, {}


def b2_start(state, req, upload_file_id):
    if upload_file_id is None:
        answer = b2_call(state, req, "start", "b2_start_large_file",
                         {"fileName": gcs_key(state, req), "contentType": "b2/x-auto"})
        return {"upload_file_id": answer["fileId"]}
    answer = b2_call(state, req, "part_url", "b2_get_upload_part_url", {"fileId": upload_file_id},
                     upload_file_id=upload_file_id)
    return {"authorization_token": answer["authorizationToken"], "upload_url": answer["uploadUrl"]}


def b2_call(state, req, kind, name, body, **fields):
    """One call to the B2 stand-in, kept in ``b2_calls`` (no tokens)."""
    key = gcs_key(state, req)
    status, answer = b2peer.call(b2peer.peer(state), name, body)
    record = {"call": kind, "asset_id": req.params["asset_id"], "file_id": req.params["file_id"],
              "temporary": req.flag("temporary"), "key": key, "status": status}
    record.update(fields)
    if kind == "start" and status < 400:
        record["upload_file_id"] = answer.get("fileId")
    if kind == "part_url" and status < 400:
        record["upload_url"] = answer.get("uploadUrl")
    create(state, "b2_calls", record)
    return b2peer.checked(status, answer)
