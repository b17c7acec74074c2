"""Files of assets and storages, folders, the object size check, and the
cloud-side keyframe, subtitle and edit-proxy requests (files/v1/).

A file record has ``asset_id``, ``version_id``, ``file_set_id``, ``format_id``
(from its file set when not given), ``storage_id``, ``directory_path``,
``name``, ``original_name``, ``type`` (FILE or DIRECTORY), ``status``,
``checksum`` and ``size``; answers add ``file_set_status`` and
``format_status``. A storage's files are found by ``path`` (directory path and
name joined by ``path_separator``, default "/") or by any field given in the
query, where a value ending in "*" matches by prefix. The object size check
looks for a live FILE record of that storage at that place.
"""
from routing import HttpError, api, not_found, page_by_number, require

from .catalogue import (asset_for, check_fields, file_view, filter_records, own, path_of)
from .common import ID, create, now_iso, update
from . import gcspeer, s3peer
from . import b2peer
from . import azurepeer
from . import assets

A = rf"files/v1/assets/(?P<asset_id>{ID})/"
F = A + rf"files/(?P<file_id>{ID})/"
ST = rf"files/v1/storages/(?P<storage_id>{ID})/files/"

FILE_FIELDS = ("name", "original_name", "directory_path", "status", "checksum", "size", "storage_id",
               "file_set_id", "format_id", "version_id", "file_date_created", "file_date_modified",
               "is_missing", "archive_status", "type", "url", "file_suffix", "is_temporary")


def new_file(state, body, asset=None):
    require(body, "type")
    defaults = dict(status="OPEN", checksum=None, size=None, directory_path="", version_id=None,
                    file_set_id=None, format_id=None, asset_id=asset["id"] if asset else None)
    record = create(state, "files", body, **defaults)
    if asset is not None and record.get("version_id") is None:
        record["version_id"] = asset.get("version_id")
    if record.get("name") is None:
        # An auto-generated name keeps the original name under a new prefix.
        record["name"] = f"{record['id'][:8]}_{record.get('original_name') or 'file'}"
    return record


@api("POST", A + r"files/")
def create_asset_file(state, req):
    asset = asset_for(state, req, change=True)
    body = dict(req.body())
    if body.get("file_set_id") is not None:
        file_set = state.get("file_sets", body["file_set_id"])
        if file_set is None or file_set.get("asset_id") != asset["id"]:
            raise not_found(f"File set {body['file_set_id']} not found.")
        body.setdefault("format_id", file_set.get("format_id"))
    record = new_file(state, body, asset)
    view = file_view(state, record)
    row = s3peer.for_storage(state, record.get("storage_id"))
    if row:
        view.update(s3peer.file_urls(row, s3peer.record_key(record)))
    gcs = gcspeer.for_storage(state, record.get("storage_id"))
    if gcs:
        view.update(gcspeer.file_urls(gcs, s3peer.record_key(record)))
    b2peer.add_file_urls(state, view, record, s3peer.record_key(record))
    azurepeer.add_file_urls(state, view, record, s3peer.record_key(record))
    return 201, view


def page_of_files(state, req, records):
    return page_by_number(req, [file_view(state, r) for r in records])


@api("GET", A + r"files/")
def get_asset_files(state, req):
    asset = asset_for(state, req)
    records = filter_records(state.select("files", asset_id=asset["id"]), req)
    return 200, page_of_files(state, req, records)


@api("GET", A + rf"versions/(?P<version_id>{ID})/files/")
def get_asset_version_files(state, req):
    asset = asset_for(state, req)
    records = filter_records(state.select("files", asset_id=asset["id"], version_id=req.params["version_id"]), req)
    return 200, page_of_files(state, req, records)


@api("GET", F)
def get_asset_file(state, req):
    """With ``generate_signed_post_url`` the record carries fresh upload URLs."""
    asset_for(state, req)
    record = own(state, "files", req, "file_id", "File")
    assets.migrate_on_read(record)
    view = file_view(state, record)
    view["url"] = f"{req.base_url}/objects/files/{record['id']}"
    row = s3peer.peer(state)
    gcs = gcspeer.for_storage(state, record.get("storage_id"))
    if gcs:
        view.update(gcspeer.file_urls(gcs, s3peer.record_key(record)))
    elif row:
        view.update(s3peer.file_urls(row, s3peer.record_key(record)))
    elif req.flag("generate_signed_post_url"):
        view["upload_url"] = f"{req.base_url}/uploads/files/{record['id']}"
        view["upload_credentials"] = {"key": f"files/{record['id']}", "policy": "fake-policy"}
    b2peer.add_file_urls(state, view, record, s3peer.record_key(record))
    azurepeer.add_file_urls(state, view, record, s3peer.record_key(record))
    return 200, view


@api("PATCH", F)
def update_asset_file(state, req):
    asset_for(state, req, change=True)
    record = own(state, "files", req, "file_id", "File")
    body = req.body()
    check_fields(body, FILE_FIELDS, "File")
    return 200, file_view(state, update(record, body))


@api("DELETE", F)
def delete_asset_file(state, req):
    asset_for(state, req, change=True)
    record = own(state, "files", req, "file_id", "File")
    record["status"] = "DELETED"
    return 204, None


@api("GET", ST)
def get_storage_files(state, req):
    records = state.select("files", storage_id=req.params["storage_id"])
    if req.arg("path") is not None:
        separator = req.arg("path_separator") or "/"
        if req.arg("checksum") is not None:
            # Path and checksum together: the file of that name and checksum,
            # wherever it lies now (how a moved file is found again).
            name = req.arg("path").rsplit(separator, 1)[-1]
            records = [r for r in records if r.get("name") == name]
        else:
            records = [r for r in records if path_of(r, separator) == req.arg("path")]
    records = filter_records(records, req, skip=("path", "path_separator"))
    return 200, page_of_files(state, req, records)


@api("PATCH", ST)
def update_file_by_path(state, req):
    """The file at the body's ``directory_path`` and ``name``; the other fields change."""
    body = req.body()
    require(body, "directory_path", "name")
    check_fields(body, FILE_FIELDS, "File")
    for record in state.select("files", storage_id=req.params["storage_id"]):
        if (record.get("directory_path") or "") == body["directory_path"] and record.get("name") == body["name"]:
            changes = {k: v for k, v in body.items() if k not in ("directory_path", "name")}
            return 200, file_view(state, update(record, changes))
    raise not_found("No file at that path.")


@api("POST", ST)
def create_storage_file(state, req):
    """A folder (or a file without an asset) on the storage."""
    body = dict(req.body())
    require(body, "name", "type")
    for record in state.select("files", storage_id=req.params["storage_id"], type=body["type"]):
        if (record.get("directory_path") or "") == body.get("directory_path", "") and \
                record.get("name") == body["name"] and record.get("status") != "DELETED":
            raise HttpError(409, {"errors": [f"{body['type']} {body['name']} exists."]})
    body["storage_id"] = req.params["storage_id"]
    record = new_file(state, body)
    if record["type"] == "DIRECTORY":
        record["status"] = "CLOSED"
    return 201, file_view(state, record)


@api("GET", rf"files/v1/files/checksum/(?P<checksum>{ID})/")
def get_files_by_checksum(state, req):
    records = [r for r in state.table("files").values()
               if r.get("checksum") == req.params["checksum"] and r.get("status") != "DELETED"]
    return 200, page_of_files(state, req, records)


@api("POST", rf"files/v1/files/storages/(?P<storage_id>{ID})/")
def check_file_exists_on_cloud_storage(state, req):
    body = req.body()
    require(body, "directory_path", "file_name")
    for record in state.select("files", storage_id=req.params["storage_id"], type="FILE"):
        if (record.get("directory_path") or "") == body["directory_path"] and \
                record.get("name") == body["file_name"] and record.get("status") != "DELETED":
            size = record.get("size")
            row = s3peer.for_storage(state, req.params["storage_id"])
            if row:
                # The bytes in the bucket, not the size the record states.
                size = s3peer.object_size(row, s3peer.record_key(record))
                if size is None:
                    continue
            gcs = gcspeer.for_storage(state, req.params["storage_id"])
            if gcs:
                size = gcspeer.object_size(gcs, s3peer.record_key(record))
                if size is None:
                    continue
            azure = azurepeer.for_storage(state, req.params["storage_id"])
            if azure:
                size = azurepeer.blob_size(azure, s3peer.record_key(record))
                if size is None:
                    continue
            answer = {"exists": True}
            if req.flag("get_file_size"):
                answer["size"] = size
            return 200, answer
    raise not_found("Object not found on the storage.")


# ---- work the cloud does on a file ----

@api("POST", F + r"keyframes/")
def create_cloud_keyframes_and_proxy(state, req):
    asset_for(state, req, change=True)
    record = own(state, "files", req, "file_id", "File")
    body = req.body()
    job = create(state, "cloud_transcode_requests", body, kind="KEYFRAMES_AND_PROXY", file_id=record["id"],
                 asset_id=record["asset_id"], status="READY")
    return 201, file_view(state, record) | {"job_id": job["id"]}


@api("POST", F + r"subtitles/")
def create_cloud_subtitle(state, req):
    asset_for(state, req, change=True)
    record = own(state, "files", req, "file_id", "File")
    job = create(state, "cloud_transcode_requests", req.body(), kind="SUBTITLES", file_id=record["id"],
                 asset_id=record["asset_id"], status="READY")
    return 201, {"job_id": job["id"], "file_id": record["id"], "status": "READY"}


@api("POST", F + r"edit_proxies/")
def create_edit_proxy(state, req):
    """201 with the settings a transcoder needs to make the edit proxy: the
    cloud makes its "PPRO_PROXY" format, a file set on the storage and an OPEN
    file first (``id`` is that file's id). The name is the source's root, the
    body's ``file_suffix`` and ".mov" (".mxf" with ``allow_mxf`` for an MXF
    source whose wished audio codec is not "aac"). The wishes (``width``,
    ``bitrate``, ``audio_codec``) come from a ``fake_settings`` record
    ``edit_proxy``; ``omit_name`` true answers without ``name``."""
    asset = asset_for(state, req, change=True)
    source = own(state, "files", req, "file_id", "File")
    body = req.body()
    require(body, "storage_id", "name", "directory_path")
    wishes = state.get("fake_settings", "edit_proxy") or {}
    suffix = body.get("file_suffix") or "-edit_proxy"
    root, dot, ext = body["name"].rpartition(".")
    audio_codec = wishes.get("audio_codec", "aac")
    mxf = body.get("allow_mxf") and dot and ext.lower() == "mxf" and audio_codec != "aac"
    name = (root if dot else body["name"]) + suffix + (".mxf" if mxf else ".mov")
    storage_id = body["storage_id"] if body.get("force_storage_id") else source.get("storage_id") or body["storage_id"]
    version_id = body.get("version_id") or source.get("version_id") or asset.get("version_id")
    fmt = create(state, "formats", {"name": "PPRO_PROXY"}, asset_id=source["asset_id"], version_id=version_id,
                 status="ACTIVE", archive_status="NOT_ARCHIVED", components=[], metadata=[])
    file_set = create(state, "file_sets", {"name": name, "base_dir": body["directory_path"]},
                      asset_id=source["asset_id"], format_id=fmt["id"], storage_id=storage_id, status="ACTIVE",
                      is_archive=False, component_ids=[], version_id=version_id)
    record = new_file(state, {"type": "FILE", "name": name, "original_name": name,
                              "directory_path": body["directory_path"], "storage_id": storage_id,
                              "file_set_id": file_set["id"], "format_id": fmt["id"], "version_id": version_id,
                              "status": "OPEN"}, asset)
    create(state, "edit_proxies", body, asset_id=source["asset_id"], source_file_id=source["id"],
           file_id=record["id"], format_id=fmt["id"], file_set_id=file_set["id"], status="AWAITED",
           date_created=now_iso(), storage_id=storage_id, file_name=name)
    answer = {"id": record["id"], "format_id": fmt["id"], "file_set_id": file_set["id"], "storage_id": storage_id,
              "directory_path": body["directory_path"], "name": name, "height": body.get("height"),
              "width": wishes.get("width", body.get("width")), "bitrate": wishes.get("bitrate", 20000000),
              "audio_codec": audio_codec, "allow_mxf": body.get("allow_mxf", False),
              "version_id": version_id, "file_suffix": body.get("file_suffix", "")}
    if wishes.get("omit_name"):
        answer.pop("name")
    return 201, answer
