"""Formats and file sets (files/v1/assets/{asset_id}/...).

A format belongs to an asset and a version (``version_id``, default the
asset's current one); its ``components`` get ids when created. A file set
belongs to a format and a storage. Deleting either marks it ``status``
"DELETED" (removes it with ``immediately``); purging a file set removes it and
its files. Copying a format to a storage (``transfer_format``) queues a
TRANSFER job in ``jobs``. ``files/v1/file_sets/{id}/files/`` lists a set's
live files without its asset.
"""
from routing import HttpError, api, not_found, page_by_number, require

from .catalogue import asset_for, check_body_limit, check_fields, file_view, filter_records, own
from .common import ID, create, get_or_404, out, update
from . import gcspeer, s3peer
from . import azurepeer, b2peer

A = rf"files/v1/assets/(?P<asset_id>{ID})/"
F = A + rf"formats/(?P<format_id>{ID})/"
S = A + rf"file_sets/(?P<file_set_id>{ID})/"

FORMAT_FIELDS = ("name", "status", "archive_status", "components", "metadata", "version_id",
                 "storage_methods", "is_online", "user_id")
FILE_SET_FIELDS = ("name", "base_dir", "status", "component_ids", "storage_id", "is_archive",
                   "archive_file_set", "archive_file_set_id", "original_storage_id", "format_id", "version_id")


def give_component_ids(state, components):
    for component in components or []:
        if isinstance(component, dict) and not component.get("id"):
            component["id"] = state.new_id()


@api("GET", A + r"formats/")
def get_asset_formats(state, req):
    asset = asset_for(state, req)
    records = filter_records(state.select("formats", asset_id=asset["id"]), req)
    return 200, page_by_number(req, [out(r) for r in records])


@api("GET", A + rf"versions/(?P<version_id>{ID})/formats/")
def get_version_formats(state, req):
    asset = asset_for(state, req)
    records = filter_records(state.select("formats", asset_id=asset["id"], version_id=req.params["version_id"]), req)
    return 200, page_by_number(req, [out(r) for r in records])


@api("POST", A + r"formats/")
def create_format(state, req):
    asset = asset_for(state, req, change=True)
    check_body_limit(state, req)
    body = req.body()
    require(body, "name")
    record = create(state, "formats", body, asset_id=asset["id"], status="ACTIVE",
                    archive_status="NOT_ARCHIVED", components=[], metadata=[])
    if record.get("version_id") is None:
        record["version_id"] = asset.get("version_id")
    give_component_ids(state, record.get("components"))
    return 201, out(record)


@api("GET", F)
def get_format(state, req):
    asset_for(state, req)
    return 200, out(own(state, "formats", req, "format_id", "Format"))


@api("PATCH", F)
def update_format(state, req):
    asset_for(state, req, change=True)
    check_body_limit(state, req)
    record = own(state, "formats", req, "format_id", "Format")
    body = req.body()
    check_fields(body, FORMAT_FIELDS, "Format")
    update(record, body)
    give_component_ids(state, record.get("components"))
    return 200, out(record)


@api("DELETE", F)
def delete_format(state, req):
    asset_for(state, req, change=True)
    record = own(state, "formats", req, "format_id", "Format")
    if req.flag("immediately"):
        state.delete("formats", record["id"])
    else:
        record["status"] = "DELETED"
    return 204, None


@api("POST", rf"files/v1/formats/(?P<format_id>{ID})/storages/(?P<storage_id>{ID})/")
def transfer_format(state, req):
    body = req.body()
    require(body, "asset_id")
    fmt = state.get("formats", req.params["format_id"])
    if fmt is None or fmt.get("asset_id") != body["asset_id"]:
        raise not_found(f"Format {req.params['format_id']} not found.")
    job = create(state, "jobs", body, type="TRANSFER", status="READY", steps=[],
                 destination_storage_id=req.params["storage_id"], format_id=fmt["id"])
    # Each copy asked for, for the tests (404 and 409 answers come from faults).
    create(state, "format_transfers", body, format_id=fmt["id"], storage_id=req.params["storage_id"],
           job_id=job["id"])
    return 201, out(job)


# ---- file sets ----

@api("POST", A + r"file_sets/")
def create_file_set(state, req):
    asset = asset_for(state, req, change=True)
    body = req.body()
    require(body, "format_id", "storage_id")
    fmt = own_format(state, req, body["format_id"])
    record = create(state, "file_sets", body, asset_id=asset["id"], status="ACTIVE", is_archive=False,
                    component_ids=[], base_dir="", version_id=fmt.get("version_id"))
    return 201, out(record)


def own_format(state, req, format_id):
    fmt = state.get("formats", format_id)
    if fmt is None or fmt.get("asset_id") != req.params["asset_id"]:
        raise not_found(f"Format {format_id} not found.")
    return fmt


@api("GET", F + r"file_sets/")
def get_file_sets_for_format(state, req):
    asset_for(state, req)
    records = state.select("file_sets", asset_id=req.params["asset_id"], format_id=req.params["format_id"])
    # skip_archived "True" leaves ARCHIVED sets out; "False" (or absent) lists them.
    if str(req.arg("skip_archived") or "").lower() == "true":
        records = [r for r in records if r.get("status") != "ARCHIVED"]
    return 200, page_by_number(req, [out(r) for r in filter_records(records, req, skip=("skip_archived",))])


@api("GET", F + rf"storages/(?P<storage_id>{ID})/file_sets/")
def get_file_sets_by_format_and_storage(state, req):
    asset_for(state, req)
    records = state.select("file_sets", asset_id=req.params["asset_id"], format_id=req.params["format_id"],
                           storage_id=req.params["storage_id"])
    if str(req.arg("skip_archived") or "").lower() == "true":
        records = [r for r in records if r.get("status") != "ARCHIVED"]
    return 200, page_by_number(req, [out(r) for r in filter_records(records, req, skip=("skip_archived",))])


@api("GET", F + r"file_sets/sources/")
def get_file_sets_sources_for_format(state, req):
    """The format's live file sets that are not archive copies."""
    asset_for(state, req)
    records = [r for r in state.select("file_sets", asset_id=req.params["asset_id"],
                                       format_id=req.params["format_id"])
               if r.get("status") == "ACTIVE" and not r.get("is_archive")]
    return 200, page_by_number(req, [source_view(state, r) for r in records])


def source_view(state, file_set):
    """A file set as the sources list gives it: with its storage's ``storage_method``."""
    view = out(file_set)
    storage = state.get("storages", file_set.get("storage_id")) or {}
    view.setdefault("storage_method", storage.get("method"))
    return view


def file_set_file_views(state, records):
    views = []
    for record in records:
        view = file_view(state, record)
        row = s3peer.for_storage(state, record.get("storage_id"))
        if row:
            view.update(s3peer.file_urls(row, s3peer.record_key(record)))
        gcs = gcspeer.for_storage(state, record.get("storage_id"))
        if gcs:
            view.update(gcspeer.file_urls(gcs, s3peer.record_key(record)))
        b2peer.add_file_urls(state, view, record, s3peer.record_key(record))
        views.append(view)
    return views


@api("GET", S + r"files/")
def get_files_for_file_set(state, req):
    asset_for(state, req)
    own(state, "file_sets", req, "file_set_id", "File set")
    records = state.select("files", file_set_id=req.params["file_set_id"])
    return 200, page_by_number(req, file_set_file_views(state, records))


DEFAULT_FILE_SET_FILES_PER_PAGE = 100


@api("GET", rf"files/v1/file_sets/(?P<file_set_id>{ID})/files/")
def get_file_set_files(state, req):
    """The live (not DELETED) files of a file set, found by the set alone (what
    a gateway serving a transfer lists). The default ``per_page`` is the
    ``file_set_files_per_page`` of the ``limits`` fake setting (100)."""
    file_set = get_or_404(state, "file_sets", req.params["file_set_id"], "File set")
    asset = state.get("assets", file_set.get("asset_id") or "")
    if asset is not None and asset.get("acl_denied"):
        raise HttpError(403, {"errors": ["You do not have permission to perform this action."]})
    records = [r for r in state.select("files", file_set_id=file_set["id"]) if r.get("status") != "DELETED"]
    limits = state.get("fake_settings", "limits") or {}
    per_page = int(limits.get("file_set_files_per_page") or DEFAULT_FILE_SET_FILES_PER_PAGE)
    return 200, page_by_number(req, file_set_file_views(state, records), default_per_page=per_page)


@api("GET", S)
def get_file_set(state, req):
    asset_for(state, req)
    return 200, out(own(state, "file_sets", req, "file_set_id", "File set"))


@api("PUT", S + r"restore/")
def restore_file_set(state, req):
    asset_for(state, req, change=True)
    record = own(state, "file_sets", req, "file_set_id", "File set")
    record["status"] = "ACTIVE"
    return 200, out(record)


@api("PATCH", S)
def update_file_set(state, req):
    asset_for(state, req, change=True)
    record = own(state, "file_sets", req, "file_set_id", "File set")
    body = req.body()
    check_fields(body, FILE_SET_FIELDS, "File set")
    return 200, out(update(record, body))


@api("DELETE", S)
def delete_file_set(state, req):
    """``immediately`` removes it at once (with its objects in s3rver, the GCS
    stand-in or azurite);
    ``keep_source`` keeps its files' records (their ``status`` is left as it was)."""
    asset_for(state, req, change=True)
    record = own(state, "file_sets", req, "file_set_id", "File set")
    record["keep_source"] = req.flag("keep_source")
    if req.flag("immediately"):
        state.delete("file_sets", record["id"])
        # The objects go too, where they lie in the s3rver peer.
        for f in state.select("files", file_set_id=record["id"]):
            row = s3peer.for_storage(state, f.get("storage_id"))
            if row is not None:
                s3peer.delete_object(row, s3peer.record_key(f))
            gcs = gcspeer.for_storage(state, f.get("storage_id"))
            if gcs is not None:
                gcspeer.delete_object(gcs, s3peer.record_key(f))
            azure = azurepeer.for_storage(state, f.get("storage_id"))
            if azure is not None:
                azurepeer.delete_blob(azure, s3peer.record_key(f))
    else:
        record["status"] = "DELETED"
    if not req.flag("keep_source"):
        for f in state.select("files", file_set_id=record["id"]):
            f["status"] = "DELETED"
    return 204, None


@api("DELETE", S + r"purge/")
def purge_file_set(state, req):
    asset_for(state, req, change=True)
    record = own(state, "file_sets", req, "file_set_id", "File set")
    for f in state.select("files", file_set_id=record["id"]):
        state.delete("files", f["id"])
    state.delete("file_sets", record["id"])
    return 204, None
