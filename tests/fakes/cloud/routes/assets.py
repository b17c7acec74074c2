"""Assets and asset versions (assets/v1/assets/).

An asset keeps the id of its current version in ``version_id``; versions are
records of ``versions`` (``asset_id``, ``version_number``, ``status``) and an
asset is answered with its ``versions`` list. A new asset starts with version
1. History entries go to ``asset_history``; transcription segments are seeded
in ``segments`` (``asset_id``, ``format`` in lower case, ``content`` text).
"""
from routing import HttpError, api, not_found, page_by_number, require

from .catalogue import asset_for, check_fields, filter_records
from .common import ID, create, get_or_404, now_iso, out, update

A = rf"assets/v1/assets/(?P<asset_id>{ID})/"
V = A + rf"versions/(?P<version_id>{ID})/"

# Fields of the cloud's records that a PATCH may change.
ASSET_FIELDS = ("title", "status", "archive_status", "asset_type", "external_id", "version_id",
                "custom_metadata", "is_locked", "collection_ids", "description", "type")
VERSION_FIELDS = ("status", "archive_status", "version_number", "description", "is_online")


def asset_view(state, asset):
    view = out(asset)
    view["versions"] = [out(v) for v in state.select("versions", asset_id=asset["id"])]
    return view


def new_version(state, asset, **fields):
    numbers = [v.get("version_number", 0) for v in state.select("versions", asset_id=asset["id"])]
    record = dict(fields)
    record.update(asset_id=asset["id"], version_number=max(numbers, default=0) + 1,
                  date_created=now_iso())
    record.setdefault("status", "ACTIVE")
    return state.insert("versions", record)


@api("GET", r"assets/v1/assets/")
def list_assets(state, req):
    """Filtered by ``external_id``, ``asset_type``, ``status`` (any given field)."""
    records = filter_records(list(state.table("assets").values()), req)
    records = [asset_view(state, r) for r in records if not r.get("acl_denied")]
    return 200, page_by_number(req, records)


@api("POST", r"assets/v1/assets/")
def create_asset(state, req):
    body = req.body()
    require(body, "title")
    asset = create(state, "assets", body, status="ACTIVE", asset_type="ASSET", archive_status="NOT_ARCHIVED",
                   external_id=None, apply_default_acls=req.flag("apply_default_acls", True))
    asset["version_id"] = new_version(state, asset)["id"]
    return 201, asset_view(state, asset)


@api("GET", A)
def get_asset(state, req):
    return 200, asset_view(state, asset_for(state, req))


@api("PATCH", A)
def update_asset(state, req):
    asset = asset_for(state, req, change=True)
    body = req.body()
    check_fields(body, ASSET_FIELDS, "Asset")
    if "type" in body:  # the asset's type under its other name
        body = dict(body, asset_type=body["type"])
    return 200, asset_view(state, update(asset, body))


@api("POST", A + r"versions/")
def create_asset_version(state, req):
    asset = asset_for(state, req, change=True)
    version = new_version(state, asset, **req.body())
    asset["version_id"] = version["id"]
    return 201, out(version)


def own_version(state, req, key="version_id"):
    version = get_or_404(state, "versions", req.params[key], "Version")
    if version["asset_id"] != req.params["asset_id"]:
        raise not_found(f"Version {req.params[key]} not found.")
    return version


@api("PATCH", V)
def update_asset_version(state, req):
    asset_for(state, req, change=True)
    version = own_version(state, req)
    body = req.body()
    check_fields(body, VERSION_FIELDS, "Version")
    return 200, out(update(version, body))


@api("POST", A + rf"versions/from/versions/(?P<source_version_id>{ID})/")
def create_version_from_version(state, req):
    """A new current version made from the source version (its id is kept in
    ``source_version_id``). The source's formats outside the body's
    ``exclude_format_ids`` move to the new version with their file sets at
    once; their files follow after ``version_migration_reads`` reads of each
    (the ``limits`` fake setting: 0 or absent at once, a negative number
    never)."""
    asset = asset_for(state, req, change=True)
    source = own_version(state, req, "source_version_id")
    body = dict(req.body())
    excluded = set(body.get("exclude_format_ids") or [])
    version = new_version(state, asset, **body)
    version["source_version_id"] = source["id"]
    asset["version_id"] = version["id"]
    reads = int((state.get("fake_settings", "limits") or {}).get("version_migration_reads") or 0)
    for fmt in state.select("formats", asset_id=asset["id"], version_id=source["id"]):
        if fmt["id"] in excluded:
            continue
        fmt["version_id"] = version["id"]
        for file_set in state.select("file_sets", format_id=fmt["id"]):
            file_set["version_id"] = version["id"]
    for record in state.select("files", asset_id=asset["id"], version_id=source["id"]):
        file_set = state.get("file_sets", record.get("file_set_id")) if record.get("file_set_id") else None
        format_id = record.get("format_id") or (file_set or {}).get("format_id")
        if format_id in excluded:
            continue
        if reads == 0:
            record["version_id"] = version["id"]
        else:
            record["migrating_to_version_id"] = version["id"]
            record["migration_reads_left"] = reads
    return 201, out(version)


def migrate_on_read(record):
    """Counts a read of a file whose version migration is pending; moves it
    once its reads are used up (never with a negative count)."""
    target = record.get("migrating_to_version_id")
    if not target:
        return
    left = record.get("migration_reads_left", 0)
    if left < 0:
        return
    left -= 1
    if left <= 0:
        record["version_id"] = target
        record.pop("migrating_to_version_id", None)
        record.pop("migration_reads_left", None)
    else:
        record["migration_reads_left"] = left


@api("PUT", V + r"promote/")
def promote_asset_version(state, req):
    asset = asset_for(state, req, change=True)
    version = own_version(state, req)
    asset["version_id"] = version["id"]
    return 200, asset_view(state, asset)


@api("POST", A + r"history/")
def create_asset_history_entry(state, req):
    asset = asset_for(state, req)
    body = req.body()
    entry = create(state, "asset_history", body, asset_id=asset["id"])
    return 201, out(entry)


@api("GET", A + rf"segments/(?P<segment_format>{ID})/")
def get_transcription(state, req):
    asset = asset_for(state, req)
    if req.arg("segment_type") != "TRANSCRIPTION":
        raise HttpError(400, {"errors": {"segment_type": ["Only TRANSCRIPTION is served."]}})
    for segment in state.select("segments", asset_id=asset["id"], format=req.params["segment_format"]):
        return 200, segment.get("content", "").encode("utf-8"), {"Content-Type": "text/plain"}
    raise not_found("No transcription of that format.")
