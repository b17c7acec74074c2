"""Transfer queues, signed peer URLs and the deletion queue (files/v1/).

Queue membership: a ``transfers_to`` record belongs to its
``destination_storage_id``, a ``transfers_from`` record to its
``original_storage_id``, a ``deletions`` record to its ``storage_id`` (each
falls back to ``storage_id``). Acknowledging (DELETE) removes the record (a
copy is kept in ``acknowledged_transfers`` or ``acknowledged_transfers_from``); the request log keeps the
``failed`` / ``completed`` query for assertions. ``restart_job`` queues a
job's acknowledged transfers again under their ids, as a restart of the job in
the cloud does (control route ``POST /_fake/restart/<job id>``).

Signed peer URLs: the signature text is ``<expires>.<hex HMAC-SHA256>``, the
HMAC over the transfer id, the user id and ``expires`` (Unix seconds). The
gateway's verify call carries only ``user_id`` and ``signature``, so the expiry
travels inside the signature. A URL lives ``signed_url_ttl`` seconds (default
3600; ``{"fake_settings": [{"id": "limits", "signed_url_ttl": N}]}``, N may be
negative to sign URLs that are expired already).
"""
import copy
import hashlib
import hmac
import math
import re
import time
from urllib.parse import urlencode

from routing import HttpError, api, not_found, page_after_id

from .common import ID, create, get_or_404, out

SIGNING_KEY = b"tarnel-cloud-fake-signing-key"
CLOUD_METHODS = ("S3", "GCS", "B2", "AZURE")
# The user a transfer URL of the fake's object store is signed for.
OBJECT_USER = "object"

OWNER_FIELD = {"transfers_to": "destination_storage_id",
               "transfers_from": "original_storage_id",
               "deletions": "storage_id"}


def owner(table, record):
    return record.get(OWNER_FIELD[table]) or record.get("storage_id")


def queue(state, table, storage_id):
    return [r for r in state.table(table).values() if owner(table, r) == storage_id]


def queued_record(state, table, storage_id, record_id, in_progress=False):
    """The queued record; with ``in_progress`` also one its gateway took in
    without completing it yet (acknowledged with ``completed=False``), which
    the cloud still serves by id while the transfer runs."""
    record = state.get(table, record_id)
    if record is None and in_progress:
        record = running_record(state, table, record_id)
    if record is None or owner(table, record) != storage_id:
        raise not_found("Transfer not found.")
    return record


def running_record(state, table, record_id):
    if table not in ACKNOWLEDGED:
        return None
    record = state.table(ACKNOWLEDGED[table]).get(record_id)
    if record is None or record.get("_completed", True):
        return None
    return record


def register_transfer_queue(table, file_set_field):
    base = rf"files/v1/storages/(?P<storage_id>{ID})/{table}/"

    @api("GET", base)
    def list_queue(state, req):
        records = [out(r) for r in queue(state, table, req.params["storage_id"])]
        return 200, page_after_id(req, state, table, records)

    @api("GET", base + rf"(?P<transfer_id>{ID})/")
    def get_one(state, req):
        return 200, out(without_marks(queued_record(state, table, req.params["storage_id"],
                                                    req.params["transfer_id"], in_progress=True)))

    @api("DELETE", base + rf"(?P<transfer_id>{ID})/")
    def acknowledge(state, req):
        record = queued_record(state, table, req.params["storage_id"], req.params["transfer_id"],
                               in_progress=True)
        acknowledged(state, table, record, completed=req.arg("completed", "True") != "False")
        return 204, None

    @api("DELETE", rf"files/v1/file_sets/(?P<file_set_id>{ID})/{table}/(?P<storage_id>{ID})/")
    def acknowledge_by_file_set(state, req):
        records = [r for r in queue(state, table, req.params["storage_id"])
                   if r.get(file_set_field) == req.params["file_set_id"]]
        if not records:
            raise not_found("Transfer not found.")
        for record in records:
            acknowledged(state, table, record)
        return 204, None

    list_queue.__name__ = f"list_{table}"
    return list_queue


ACKNOWLEDGED = {"transfers_to": "acknowledged_transfers",
                "transfers_from": "acknowledged_transfers_from"}
CHANGE_PRIORITY_EVENT = {"transfers_to": "DOWNLOAD_CHANGE_PRIORITY",
                         "transfers_from": "UPLOAD_CHANGE_PRIORITY"}


def acknowledged(state, table, record, completed=True):
    """Takes the record out of its queue. The kept copy notes whether the
    gateway completed it (``completed=False``: taken in, still running)."""
    state.delete(table, record["id"])
    if table in ACKNOWLEDGED:
        kept = copy.deepcopy(without_marks(record))
        kept["_completed"] = completed
        state.table(ACKNOWLEDGED[table])[record["id"]] = kept


def without_marks(record):
    return {k: v for k, v in record.items() if not k.startswith("_")}


def restart_job(state, job_id):
    """The job waits again (steps too, no error) and each of its acknowledged
    transfers is queued again under its own id. A gateway whose queue cursor
    already names that id never pages to it again, so the storage is told by a
    DOWNLOAD_CHANGE_PRIORITY event naming the transfer, which a gateway without
    a row for it fetches by id. Returns the re-queued transfers; None when
    there is no such job."""
    job = state.get("jobs", job_id)
    if job is None:
        return None
    job["status"] = "WAITING"
    job.pop("error_message", None)
    for step in job.get("steps") or []:
        step["status"] = "WAITING"
        step.pop("error_message", None)
    again = []
    for table, kept in ACKNOWLEDGED.items():
        for record in list(state.table(kept).values()):
            if record.get("job_id") != job_id:
                continue
            del state.table(kept)[record["id"]]
            state.insert(table, copy.deepcopy(without_marks(record)))
            create(state, "events", {"storage_id": owner(table, record), "type": CHANGE_PRIORITY_EVENT[table],
                                     "data": {"id": record["id"], "job_id": job_id,
                                              "priority": record.get("priority", 5)}})
            again.append(out(record))
    return again


register_transfer_queue("transfers_to", "file_set_id")
register_transfer_queue("transfers_from", "original_file_set_id")


def queue_for_gateway(state, storage_id, transfer):
    """A ``transfers_to`` entry for the storage (the job's step ids taken from
    the transfer that started the job, when the cloud knows one) and a
    DOWNLOAD event for its gateway."""
    job_id = transfer.get("job_id")
    if job_id and "job_steps" not in transfer:
        for table in ("transfers_from", "acknowledged_transfers_from"):
            started = [r for r in state.table(table).values() if r.get("job_id") == job_id and r.get("job_steps")]
            if started:
                transfer["job_steps"] = copy.deepcopy(started[0]["job_steps"])
                break
    record = create(state, "transfers_to", transfer, destination_storage_id=storage_id, priority=5)
    create(state, "events", {"storage_id": storage_id, "type": "DOWNLOAD",
                             "data": {"id": record["id"], "job_id": job_id}})
    return record


@api("POST", rf"files/v1/file_sets/(?P<file_set_id>{ID})/storages/(?P<storage_id>{ID})/")
def queue_transfer_to_storage(state, req):
    """Queues the file set for the destination storage: a ``transfers_to``
    entry with the set as source (its storage, asset, format, components and
    name) and the body's job, folder, name and flags."""
    get_or_404(state, "storages", req.params["storage_id"], "Storage")
    body = req.body()
    source = state.get("file_sets", req.params["file_set_id"]) or {}
    transfer = {"transfer_type": "GENERAL", "asset_id": source.get("asset_id"),
                "format_id": source.get("format_id"), "component_ids": source.get("component_ids") or [],
                "original_storage_id": source.get("storage_id"), "original_file_set_id": source.get("id"),
                "destination_file_set_name": source.get("name")}
    transfer.update({k: v for k, v in (body or {}).items() if v is not None})
    transfer["file_set_id"] = req.params["file_set_id"]
    record = queue_for_gateway(state, req.params["storage_id"], transfer)
    return 201, out(record)


DEFAULT_SIGNED_URL_TTL = 3600
SIGNATURE_TEXT = re.compile(r"(\d+)\.([0-9a-f]{64})")


def signed_url_ttl(state):
    """Seconds a signed URL stays valid (``limits`` record of ``fake_settings``)."""
    limits = state.get("fake_settings", "limits") or {}
    value = limits.get("signed_url_ttl")
    return DEFAULT_SIGNED_URL_TTL if value is None else float(value)


def _mac(transfer_id, user_id, expires):
    message = f"{transfer_id}:{user_id}:{expires}".encode("utf-8")
    return hmac.new(SIGNING_KEY, message, hashlib.sha256).hexdigest()


def signature(transfer_id, user_id, expires):
    """The signature text ``<expires>.<hexhmac>`` (``expires`` in Unix seconds)."""
    expires = int(expires)
    return f"{expires}.{_mac(transfer_id, user_id, expires)}"


def new_signature(state, transfer_id, user_id):
    """A signature that expires ``signed_url_ttl`` seconds from now (rounded up,
    so a URL is never valid for less than the TTL)."""
    expires = max(0, math.ceil(time.time() + signed_url_ttl(state)))
    return signature(transfer_id, user_id, expires)


def check_signature(transfer_id, user_id, text):
    """None when ``text`` is a live signature for the transfer and user, else
    the reason it is not (absent, malformed, not ours, expired)."""
    if not text:
        return "Signature missing."
    match = SIGNATURE_TEXT.fullmatch(text)
    if match is None:
        return "Malformed signature."
    expires = int(match.group(1))
    if not hmac.compare_digest(_mac(transfer_id, user_id, expires), match.group(2)):
        return "Invalid signature."
    if time.time() > expires:
        return "Signature expired."
    return None


@api("POST", rf"files/v1/transfers/(?P<transfer_id>{ID})/urls/")
def get_signed_file_url(state, req):
    """A URL of the source gateway's file server, signed for this transfer."""
    transfer = state.get("transfers_to", req.params["transfer_id"]) or \
        running_record(state, "transfers_to", req.params["transfer_id"])
    if transfer is None:
        raise not_found("Transfer not found.")
    source = state.get("storages", transfer.get("original_storage_id") or "") or {}
    address = (source.get("settings") or {}).get("storage_addr")
    if not address and source.get("method") in CLOUD_METHODS:
        # A cloud source: the fake's object store serves the transfer's files;
        # the caller adds ``file_id`` (see objects.get_transferred_object).
        query = urlencode({"signature": new_signature(state, transfer["id"], OBJECT_USER)})
        return 200, {"url": f"{req.base_url}/signed/{transfer['id']}/?{query}"}
    if not address:
        raise HttpError(400, {"errors": ["Source storage has no storage_addr."]})
    user = state.current_user() or {}
    user_id = str(user.get("id", ""))
    query = urlencode({"transfer_id": transfer["id"], "user_id": user_id,
                       "signature": new_signature(state, transfer["id"], user_id),
                       "storage_id": owner("transfers_to", transfer)})
    url = f"{address.rstrip('/')}/v1/transfer/{transfer.get('file_set_id')}/?{query}"
    return 200, {"url": url}


@api("GET", rf"files/v1/transfers/(?P<transfer_id>{ID})/urls/verify/")
def verify_signed_file_url(state, req):
    reason = check_signature(req.params["transfer_id"], req.arg("user_id", ""), req.arg("signature", ""))
    if reason:
        raise HttpError(403, {"errors": [reason]})
    return 200, {"valid": True, "transfer_id": req.params["transfer_id"]}


D = rf"files/v1/storages/(?P<storage_id>{ID})/deletions/"


@api("GET", D)
def get_deletions(state, req):
    """The storage's deletion records after ``last_id``, 100 a page, each with
    every field it was seeded with (``job_id`` may be null, ``keep_source``
    and ``version_id`` absent). One walk of the table, the cursor compared
    only up to the first record after it and only the page copied, so that a
    queue of 100,000 records is read quickly."""
    storage_id = req.params["storage_id"]
    per_page = max(1, req.int_arg("per_page", 100))
    last_id = req.arg("last_id")
    ordered = state.in_creation_order("deletions")
    page, total, past = [], 0, not last_id
    for record in state.table("deletions").values():
        if record.get("storage_id") != storage_id:
            continue
        if not past:
            if not state.after("deletions", record["id"], last_id):
                continue
            past = ordered
        total += 1
        if len(page) < per_page:
            page.append(record)
    return 200, {"objects": [out(r) for r in page], "total": total, "per_page": per_page}


@api("DELETE", D + rf"(?P<deletion_id>{ID})/")
def delete_deletion_by_id(state, req):
    record = state.get("deletions", req.params["deletion_id"])
    if record is None or owner("deletions", record) != req.params["storage_id"]:
        raise not_found("Deletion not found.")
    state.delete("deletions", record["id"])
    return 204, None


@api("DELETE", rf"files/v1/files/(?P<file_id>{ID})/deletions_from/(?P<storage_id>{ID})/")
def delete_deletion_by_file(state, req):
    records = [r for r in queue(state, "deletions", req.params["storage_id"])
               if r.get("file_id") == req.params["file_id"]]
    if not records:
        raise not_found("Deletion not found.")
    for record in records:
        state.delete("deletions", record["id"])
    return 204, None
