"""Temporary file sets and exports, keyframes, proxies and subtitles
(files/v1/assets/{asset_id}/...), and the upload URLs the fake issues for
keyframe and proxy bytes.

A keyframe or proxy created through ``method/S3/`` is answered with an
``upload_url`` and ``upload_credentials`` (a pre-signed form POST); through any
other method with an ``upload_url`` for a PUT. Both URLs point at
``/uploads/<keyframes|proxies>/<id>`` on this fake, which needs no
credentials, stores the bytes (``/_fake/blobs/<kind>/<id>``) and records each
arrival in ``received_uploads``: ``method``, ``kind``, ``object_id``,
``fields`` (the form fields in order, ``[name, value]``), ``file_field``,
``filename``, ``size``, ``md5`` and whether ``App-ID`` / ``Auth-Token``
headers came (``service_headers``).

With an ``s3_peers`` row (see s3peer.py) records of method S3 carry instead
``upload_url`` (PUT), ``multipart_upload_url`` and ``url`` (GET) pre-signed for
the s3rver bucket under the key ``<keyframes|proxies>/<id>/<name>``, and no
``upload_credentials``. With a ``gcs_peers`` row (see gcspeer.py) records of
method GCS carry ``upload_url`` (signed POST: a resumable start) and ``url``
(signed GET) of the GCS stand-in under the same key; temporary files of GCS
storages likewise under their folder and name. With an ``azure_peers`` row
(see azurepeer.py) records of method AZURE carry ``upload_url`` (a SAS to
create and write the blob) and ``url`` (a SAS to read it) of that azurite
container under the same key; temporary files of AZURE storages likewise.

A keyframe or proxy seeded with its bytes (``content``: text, or
``content_b64``) is answered, in every list and read, without those fields
and with a ``url``: ``/media/<keyframes|proxies>/<id>?signature=...`` on this
fake (no credentials), whose GET and HEAD serve the bytes (404 when the record
or its bytes are gone), so a test can hold or fail one object's GET.
"""
import base64
import hashlib
import re

from routing import HttpError, api, not_found, page_by_number, require, route

from .catalogue import asset_for, check_fields, own, parse_multipart
from . import gcspeer, queues, s3peer
from . import b2peer
from . import azurepeer
from .common import ID, create, now_iso, out, update

A = rf"files/v1/assets/(?P<asset_id>{ID})/"

KEYFRAME_FIELDS = ("name", "type", "status", "format", "storage_id", "resolution", "version_id",
                   "size", "keyframe_info", "time_code", "time_offset")
PROXY_FIELDS = ("name", "status", "codec", "bit_rate", "format", "frame_rate", "is_drop_frame",
                "resolution", "start_time_code", "storage_id", "version_id", "size", "filename",
                "audio_tracks", "duration")
TEMPORARY_FILE_FIELDS = ("name", "original_name", "directory_path", "status", "checksum", "size",
                         "storage_id", "file_date_created", "file_date_modified", "format_id")


# ---- temporary file sets and exports ----

@api("POST", A + r"temporary_file_sets/")
def create_temporary_file_set(state, req):
    asset = asset_for(state, req, change=True)
    body = req.body()
    require(body, "storage_id", "format_id")
    return 201, out(create(state, "temporary_file_sets", body, asset_id=asset["id"], status="ACTIVE"))


def temporary_file_view(state, req, record):
    """A temporary file with the URLs its bytes go to and come from: on an S3
    storage backed by the s3rver peer (or a GCS storage backed by the bucket
    stand-in), signed for "<directory_path>/<name>" in its bucket; otherwise this fake's upload route and object store."""
    view = out(record)
    row = s3peer.for_storage(state, record.get("storage_id"))
    gcs = gcspeer.for_storage(state, record.get("storage_id"))
    if row is not None:
        view.update(s3peer.file_urls(row, s3peer.temporary_key(record)))
        view["upload_credentials"] = None
    elif gcs is not None:
        view.update(gcspeer.file_urls(gcs, s3peer.temporary_key(record)))
        view["upload_credentials"] = None
    else:
        view["upload_url"] = f"{req.base_url}/uploads/temporary_files/{record['id']}?signature=sig-{record['id'][:8]}"
        view["url"] = f"{req.base_url}/objects/temporary_files/{record['id']}"
        view["upload_credentials"] = None
    b2peer.add_file_urls(state, view, record, s3peer.temporary_key(record))
    azurepeer.add_file_urls(state, view, record, s3peer.temporary_key(record))
    return view


def path_taken(state, record):
    """Whether another record or an object already sits at the temporary file's place."""
    place = (record.get("storage_id"), record.get("directory_path") or "", record.get("name"))
    for table in ("files", "temporary_files"):
        for other in state.table(table).values():
            if other.get("id") == record["id"] or other.get("status") == "DELETED":
                continue
            if (other.get("storage_id"), other.get("directory_path") or "", other.get("name")) == place:
                return True
    row = s3peer.for_storage(state, record.get("storage_id"))
    if row is not None and s3peer.object_size(row, s3peer.temporary_key(record)) is not None:
        return True
    gcs = gcspeer.for_storage(state, record.get("storage_id"))
    return gcs is not None and gcspeer.object_size(gcs, s3peer.temporary_key(record)) is not None


def drop_temporary_objects(state, records):
    row = None
    for f in records:
        state.blobs.pop(f"temporary_files/{f['id']}", None)
        row = s3peer.for_storage(state, f.get("storage_id"))
        if row is not None:
            s3peer.delete_object(row, s3peer.temporary_key(f))
        gcs = gcspeer.for_storage(state, f.get("storage_id"))
        if gcs is not None:
            gcspeer.delete_object(gcs, s3peer.temporary_key(f))


@api("POST", A + r"temporary_files/")
def create_temporary_file(state, req):
    """``store`` (query) is kept on the record; ``path_exist`` tells whether the
    place was taken already when the record was made."""
    asset = asset_for(state, req, change=True)
    body = req.body()
    require(body, "file_set_id", "name", "type")
    file_set = state.get("temporary_file_sets", body["file_set_id"])
    if file_set is None or file_set.get("asset_id") != asset["id"]:
        raise not_found(f"Temporary file set {body['file_set_id']} not found.")
    record = create(state, "temporary_files", body, asset_id=asset["id"], status="OPEN",
                    store=req.flag("store"))
    record["path_exist"] = path_taken(state, record)
    return 201, temporary_file_view(state, req, record)


@api("PATCH", A + rf"temporary_files/(?P<file_id>{ID})/")
def update_temporary_file(state, req):
    asset_for(state, req, change=True)
    record = own(state, "temporary_files", req, "file_id", "Temporary file")
    body = req.body()
    check_fields(body, TEMPORARY_FILE_FIELDS, "Temporary file")
    return 200, out(update(record, body))


@api("GET", A + rf"temporary_file_sets/(?P<file_set_id>{ID})/files/")
def get_files_for_temporary_file_set(state, req):
    asset_for(state, req)
    own(state, "temporary_file_sets", req, "file_set_id", "Temporary file set")
    records = [temporary_file_view(state, req, r)
               for r in state.select("temporary_files", file_set_id=req.params["file_set_id"])]
    return 200, page_by_number(req, records)


@api("DELETE", A + rf"temporary_file_sets/(?P<file_set_id>{ID})/")
def delete_temporary_file_set(state, req):
    """Removes the set and its files; ``delete_cloud_objects`` also drops their
    stored bytes (from s3rver too)."""
    asset_for(state, req, change=True)
    record = own(state, "temporary_file_sets", req, "file_set_id", "Temporary file set")
    files = state.select("temporary_files", file_set_id=record["id"])
    if req.flag("delete_cloud_objects"):
        drop_temporary_objects(state, files)
    for f in files:
        state.delete("temporary_files", f["id"])
    state.delete("temporary_file_sets", record["id"])
    return 204, None


@api("POST", rf"files/v1/exports/temporary_file_sets/(?P<file_set_id>{ID})/storages/(?P<storage_id>{ID})/")
def complete_export_to_storages(state, req):
    """Keeps an ``exports`` record and, for a gateway's FILE storage, queues
    the download of the temporary set there (``transfers_to`` entry with
    ``temporary_file_set_source``) and tells that gateway (DOWNLOAD event)."""
    file_set = state.get("temporary_file_sets", req.params["file_set_id"])
    if file_set is None:
        raise not_found(f"Temporary file set {req.params['file_set_id']} not found.")
    destination = state.get("storages", req.params["storage_id"])
    if destination is None:
        raise not_found(f"Storage {req.params['storage_id']} not found.")
    body = req.body()
    export = create(state, "exports", body, file_set_id=file_set["id"],
                    destination_storage_id=req.params["storage_id"], status="READY")
    if destination.get("method") == "FILE":
        transfer = {key: body[key] for key in (
            "job_id", "asset_id", "destination_directory_path", "destination_filename",
            "destination_file_set_name", "overwrite", "add_file_set", "export_metadata_view",
            "export_metadata_format", "export_transcription_format", "export_posters", "job_steps_map")
            if body.get(key) is not None}
        transfer.setdefault("asset_id", file_set.get("asset_id"))
        transfer.setdefault("destination_file_set_name", file_set.get("name"))
        transfer.setdefault("transfer_type", "GENERAL")
        transfer.update(file_set_id=file_set["id"], original_file_set_id=file_set["id"],
                        original_storage_id=body.get("original_storage_id") or file_set.get("storage_id"),
                        format_id=file_set.get("format_id"), component_ids=file_set.get("component_ids") or [],
                        temporary_file_set_source=True)
        queues.queue_for_gateway(state, destination["id"], transfer)
    return 201, out(export)


# ---- keyframes and proxies ----

def media_bytes(record):
    """The seeded bytes of a keyframe or proxy, or None."""
    if record.get("content_b64") is not None:
        return base64.b64decode(record["content_b64"])
    if record.get("content") is not None:
        return str(record["content"]).encode("utf-8")
    return None


def media_view(req, record, kind):
    """A record for an answer: seeded bytes become a signed-style GET URL."""
    view = out(record)
    if media_bytes(record) is not None:
        view.pop("content", None)
        view.pop("content_b64", None)
        view["url"] = f"{req.base_url}/media/{kind}/{record['id']}?signature=sig-{record['id'][:8]}"
    return view


def with_upload_urls(req, record, kind, state=None):
    if media_bytes(record) is not None:
        view = media_view(req, record, kind)
        view["upload_url"] = f"{req.base_url}/uploads/{kind}/{record['id']}?signature=sig-{record['id'][:8]}"
        view["upload_credentials"] = None
        return view
    view = out(record)
    row = s3peer.peer(state) if state is not None and record.get("method") == "S3" else None
    if row is not None:
        # An S3 storage backed by the s3rver peer: URLs pre-signed for its bucket.
        key = f"{kind}/{record['id']}/{record.get('name') or record['id']}"
        view["upload_url"] = s3peer.presign(row, "PUT", key)
        view["multipart_upload_url"] = s3peer.presign(row, "POST", key, {"uploads": ""})
        view["url"] = s3peer.presign(row, "GET", key)
        view["upload_credentials"] = None
        return view
    gcs = gcspeer.peer(state) if record.get("method") == "GCS" else None
    if gcs is not None:
        # A GCS storage backed by the bucket stand-in: a resumable start and a read.
        view.update(gcspeer.file_urls(gcs, gcspeer.media_key(kind, record)))
        view["upload_credentials"] = None
        return view
    azure = azurepeer.peer(state) if record.get("method") == "AZURE" else None
    if azure is not None:
        # An AZURE storage backed by azurite: SAS URLs to write and read the blob.
        view.update(azurepeer.file_urls(azure, gcspeer.media_key(kind, record)), upload_credentials=None)
        return view
    # The signature in the query stands for a pre-signed URL's own.
    view["upload_url"] = f"{req.base_url}/uploads/{kind}/{record['id']}?signature=sig-{record['id'][:8]}"
    if record.get("method") == "S3":
        view["upload_credentials"] = {"key": f"{kind}/{record['id']}", "policy": "fake-policy",
                                      "x-amz-signature": "fake-signature"}
    else:
        view["upload_credentials"] = None
    return view


def create_media(state, req, table, kind):
    asset = asset_for(state, req, change=True)
    body = req.body()
    require(body, "name")
    record = create(state, table, body, asset_id=asset["id"], status="AWAITED",
                    version_id=asset.get("version_id"), method=req.params["method"].upper())
    return 201, with_upload_urls(req, record, kind, state)


def media_page(state, req, table, kind, **fields):
    asset = asset_for(state, req)
    records = state.select(table, asset_id=asset["id"], **fields)
    if req.flag("generate_signed_post_url"):
        views = [with_upload_urls(req, r, kind, state) for r in records]
    else:
        views = [media_view(req, r, kind) for r in records]
    return 200, page_by_number(req, views)


@api("POST", A + rf"method/(?P<method>{ID})/keyframes/")
def create_keyframe(state, req):
    return create_media(state, req, "keyframes", "keyframes")


@api("GET", A + r"keyframes/")
def get_keyframes(state, req):
    return media_page(state, req, "keyframes", "keyframes")


@api("GET", A + rf"keyframes/(?P<keyframe_id>{ID})/")
def get_keyframe(state, req):
    asset_for(state, req)
    record = own(state, "keyframes", req, "keyframe_id", "Keyframe")
    return 200, with_upload_urls(req, record, "keyframes", state) if req.flag("generate_signed_post_url") else media_view(req, record, "keyframes")


@api("PATCH", A + rf"keyframes/(?P<keyframe_id>{ID})/")
def update_keyframe(state, req):
    asset_for(state, req, change=True)
    record = own(state, "keyframes", req, "keyframe_id", "Keyframe")
    body = req.body()
    check_fields(body, KEYFRAME_FIELDS, "Keyframe")
    return 200, out(update(record, body))


@api("DELETE", A + rf"keyframes/(?P<keyframe_id>{ID})/")
def delete_keyframe(state, req):
    asset_for(state, req, change=True)
    record = own(state, "keyframes", req, "keyframe_id", "Keyframe")
    state.delete("keyframes", record["id"])
    return 204, None


@api("POST", A + rf"method/(?P<method>{ID})/proxies/")
def create_proxy(state, req):
    return create_media(state, req, "proxies", "proxies")


@api("GET", A + r"proxies/")
def get_asset_proxies(state, req):
    return media_page(state, req, "proxies", "proxies")


@api("GET", A + rf"versions/(?P<version_id>{ID})/proxies/")
def get_version_proxies(state, req):
    return media_page(state, req, "proxies", "proxies", version_id=req.params["version_id"])


@api("GET", A + rf"proxies/(?P<proxy_id>{ID})/")
def get_proxy(state, req):
    asset_for(state, req)
    record = own(state, "proxies", req, "proxy_id", "Proxy")
    return 200, with_upload_urls(req, record, "proxies", state) if req.flag("generate_signed_post_url") else media_view(req, record, "proxies")


@api("PATCH", A + rf"proxies/(?P<proxy_id>{ID})/")
def update_proxy(state, req):
    asset_for(state, req, change=True)
    record = own(state, "proxies", req, "proxy_id", "Proxy")
    body = req.body()
    check_fields(body, PROXY_FIELDS, "Proxy")
    return 200, out(update(record, body))


@api("DELETE", A + rf"proxies/(?P<proxy_id>{ID})/")
def delete_proxy(state, req):
    asset_for(state, req, change=True)
    record = own(state, "proxies", req, "proxy_id", "Proxy")
    record["status"] = "DELETED"
    return 204, None


# ---- subtitles ----

SUBTITLE_FIELDS = {"language": str, "closed_captions": bool, "name": str, "format_id": str, "content": str}


@api("POST", A + r"subtitles/")
def add_subtitle(state, req):
    """Keeps the POSTed subtitle whole (content included) as the record; the
    five fields the cloud takes must all be there with their types."""
    asset = asset_for(state, req, change=True)
    body = req.body()
    require(body, *SUBTITLE_FIELDS)
    wrong = {k: ["Wrong type."] for k, kind in SUBTITLE_FIELDS.items() if not isinstance(body[k], kind)}
    extra = {k: ["Unknown field."] for k in body if k not in SUBTITLE_FIELDS}
    if wrong or extra:
        raise HttpError(400, {"errors": {**wrong, **extra}})
    return 201, out(create(state, "subtitles", body, asset_id=asset["id"]))


# ---- upload URLs served by the fake ----

def received(state, req, kind, object_id, data, **facts):
    state.blobs[f"{kind}/{object_id}"] = data
    entry = dict(method=req.method, kind=kind, object_id=object_id, size=len(data),
                 md5=hashlib.md5(data).hexdigest(), date_created=now_iso(),
                 service_headers=bool(req.headers.get("App-ID") or req.headers.get("Auth-Token")))
    entry.update(facts)
    return state.insert("received_uploads", entry)


def upload_target(state, req):
    kind, object_id = req.params["kind"], req.params["object_id"]
    if state.get(kind, object_id) is None:
        raise HttpError(404, {"errors": [f"No {kind} record {object_id}."]})
    return kind, object_id


@route("POST", rf"/uploads/(?P<kind>keyframes|proxies|files|temporary_files)/(?P<object_id>{ID})", auth=False)
def form_upload(state, req):
    """A pre-signed form POST: the credential fields, then the part ``file``."""
    kind, object_id = upload_target(state, req)
    parts = parse_multipart(req)
    fields = [[name, data.decode("utf-8", errors="replace")] for name, filename, data in parts if filename is None]
    files = [(name, filename, data) for name, filename, data in parts if filename is not None]
    if len(files) != 1 or parts[-1][1] is None:
        raise HttpError(400, {"errors": ["Exactly one file part, after the fields, expected."]})
    name, filename, data = files[0]
    received(state, req, kind, object_id, data, fields=fields, file_field=name, filename=filename)
    return 204, None


@route("PUT", rf"/uploads/(?P<kind>keyframes|proxies|files|temporary_files)/(?P<object_id>{ID})", auth=False)
def put_upload(state, req):
    kind, object_id = upload_target(state, req)
    record = received(state, req, kind, object_id, req.raw, fields=[], file_field=None, filename=None)
    return 200, None, {"ETag": '"%s"' % record["md5"]}


# ---- seeded keyframe and proxy bytes served by the fake ----

def served_media(state, req):
    record = state.get(req.params["kind"], req.params["object_id"])
    data = media_bytes(record) if record is not None else None
    if data is None:
        raise HttpError(404, {"errors": ["No such object."]})
    return data


@route("GET", rf"/media/(?P<kind>keyframes|proxies)/(?P<object_id>{ID})", auth=False)
def get_media_bytes(state, req):
    """The bytes, or with ``Range: bytes=a-b`` a 206 of those (chunked downloads)."""
    data = served_media(state, req)
    headers = {"Content-Type": "application/octet-stream", "Accept-Ranges": "bytes"}
    match = re.fullmatch(r"bytes=(\d+)-(\d*)", (req.headers.get("Range") or "").strip())
    if match and not getattr(req, "ignore_range", False):
        first = int(match.group(1))
        last = min(int(match.group(2)) if match.group(2) else len(data) - 1, len(data) - 1)
        if first >= len(data):
            raise HttpError(416, None, {"Content-Range": f"bytes */{len(data)}"})
        headers["Content-Range"] = f"bytes {first}-{last}/{len(data)}"
        return 206, data[first:last + 1], headers
    return 200, data, headers


@route("HEAD", rf"/media/(?P<kind>keyframes|proxies)/(?P<object_id>{ID})", auth=False)
def head_media_bytes(state, req):
    data = served_media(state, req)
    return 200, None, {"Content-Length": str(len(data)), "Accept-Ranges": "bytes"}
