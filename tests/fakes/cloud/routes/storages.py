"""Storages, their gateway report and status, and log uploads (files/v1/storages/)."""
from urllib.parse import quote

from routing import HttpError, api, not_found, page_by_number, require

from .common import ID, check_patch_fields, create, get_or_404, matches_query, now_iso, out, update

S = rf"files/v1/storages/(?P<storage_id>{ID})/"


@api("POST", r"files/v1/storages/")
def create_storage(state, req):
    body = req.body()
    require(body, "method", "settings", "name", "purpose")
    record = create(state, "storages", body, scanner_status="INACTIVE")
    return 201, out(record)


@api("GET", r"files/v1/storages/")
def list_storages(state, req):
    records = [out(r) for r in state.table("storages").values() if matches_query(r, req)]
    return 200, page_by_number(req, records)


@api("GET", r"files/v1/storages/matching/(?P<purpose>[^/]+)/")
def matching_storage(state, req):
    return 200, match(state, req.params["purpose"], None)


@api("GET", r"files/v1/storages/matching/(?P<purpose>[^/]+)/method/(?P<method>[^/]+)/")
def matching_storage_by_method(state, req):
    return 200, match(state, req.params["purpose"], req.params["method"])


def match(state, purpose, method):
    """The first storage of that purpose (and method) that is not a gateway's FILE storage,
    else any of that purpose."""
    candidates = [r for r in state.table("storages").values()
                  if r.get("purpose") == purpose and (method is None or r.get("method") == method)]
    remote = [r for r in candidates if r.get("method") != "FILE"]
    chosen = (remote or candidates or [None])[0]
    if chosen is None:
        raise not_found(f"No storage matching {purpose}.")
    return out(chosen)


@api("GET", S)
def get_storage(state, req):
    return 200, out(get_or_404(state, "storages", req.params["storage_id"], "Storage"))


@api("PATCH", S)
def update_storage(state, req):
    """Sets ``scanner_status`` and merges ``settings`` key by key. A top-level
    ``public_identity`` (the gateway's certificate) is stored as
    ``settings.public_identity``, after the ``settings`` of the same body."""
    record = get_or_404(state, "storages", req.params["storage_id"], "Storage")
    check_patch_fields(req.body(), "storage")
    body = dict(req.body())
    settings = body.pop("settings", None)
    has_identity = "public_identity" in body
    identity = body.pop("public_identity", None)
    if settings is not None and not isinstance(settings, dict):
        raise HttpError(400, {"errors": {"settings": ["Must be an object."]}})
    if has_identity and identity is not None and not isinstance(identity, str):
        raise HttpError(400, {"errors": {"public_identity": ["Must be a text."]}})
    update(record, body)
    if settings is not None:
        record.setdefault("settings", {}).update(settings)
    if has_identity:
        record.setdefault("settings", {})["public_identity"] = identity
    return 200, out(record)


@api("POST", S + r"bulk/")
def transfer_objects_bulk(state, req):
    get_or_404(state, "storages", req.params["storage_id"], "Storage")
    body = req.body()
    require(body, "object_ids", "object_type")
    job = create(state, "jobs", {}, type="BULK_TRANSFER", status="READY",
                 object_type=body["object_type"], object_ids=body["object_ids"],
                 destination_storage_id=req.params["storage_id"])
    return 200, {"job_id": job["id"], "object_ids": body["object_ids"],
                 "object_type": body["object_type"]}


@api("GET", S + r"gateway/report/")
def get_storage_report(state, req):
    get_or_404(state, "storages", req.params["storage_id"], "Storage")
    report = state.get("reports", req.params["storage_id"])
    return 200, out(report) if report else {"id": req.params["storage_id"]}


@api("PUT", S + r"gateway/report/")
def update_storage_report(state, req):
    """Merges the report fields into the storage's report (one per storage)."""
    storage_id = req.params["storage_id"]
    get_or_404(state, "storages", storage_id, "Storage")
    body = req.body()
    report = state.get("reports", storage_id)
    if report is None:
        report = state.insert("reports", {"id": storage_id})
    report.update(body)
    report["date_modified"] = now_iso()
    return 200, out(report)


@api("PUT", S + r"gateway/status/")
def update_storage_status(state, req):
    """``status`` becomes the storage's ``scanner_status``; an empty one is a keep-alive."""
    record = get_or_404(state, "storages", req.params["storage_id"], "Storage")
    body = req.body()
    require(body, "status")
    if body["status"]:
        record["scanner_status"] = body["status"]
    return 200, {"status": record.get("scanner_status", "")}


def log_upload_record(state, req, owner_key, owner_id):
    body = req.body()
    require(body, "filename")
    key = f"logs/{owner_id}/{body['filename']}"
    record = create(state, "log_files", {}, filename=body["filename"], **{owner_key: owner_id})
    record["upload_url"] = f"{req.base_url}/objects/{quote(key)}"
    record["key"] = key
    return 201, out(record)


@api("POST", S + r"logs/")
def post_storage_log_file(state, req):
    get_or_404(state, "storages", req.params["storage_id"], "Storage")
    return log_upload_record(state, req, "storage_id", req.params["storage_id"])


@api("GET", S + r"logs/")
def get_log_files(state, req):
    records = [out(r) for r in state.select("log_files", storage_id=req.params["storage_id"])]
    return 200, page_by_number(req, records)
