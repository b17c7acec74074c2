"""Small helpers shared by the route modules."""
import copy
import datetime

from routing import HttpError, not_found

ID = r"[^/]+"


def now_iso():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f+00:00")


def out(record):
    """A copy of a record for an answer (handlers never hand out live state)."""
    return copy.deepcopy(record)


def get_or_404(state, table, record_id, what=None):
    record = state.get(table, record_id)
    if record is None:
        raise not_found(f"{what or table} {record_id} not found.")
    return record


def create(state, table, body, **defaults):
    """Inserts a new record made of ``defaults`` overlaid with ``body``."""
    if not isinstance(body, dict):
        raise HttpError(400, {"errors": ["JSON object expected."]})
    record = dict(defaults)
    record.setdefault("date_created", now_iso())
    record.update(copy.deepcopy(body))
    record.pop("id", None)
    return state.insert(table, record)


# Fields that the cloud lets a PATCH write, per record kind: a field outside
# these is answered 400 naming it, so that a misspelt field fails a test
# instead of being stored and echoed back.
PATCH_FIELDS = {
    # public_identity: the gateway's certificate, kept as settings.public_identity.
    "storage": {"name", "status", "scanner_status", "settings", "public_identity"},
    "job": {"status", "error_message", "progress_processed", "progress_total", "date_modified", "title",
            "type", "object_type", "object_id", "metadata", "parent_id", "priority", "job_context",
            "action_context", "warnings"},
    "job step": {"status", "error_message", "message", "label", "progress_processed", "progress_total"},
    "collection": {"title", "parent_id", "external_id", "storage_id", "status", "metadata"},
    "edge transcode worker": {"status", "storage_id"},
}


def check_fields(body, allowed, what):
    """Raises 400 naming every field of ``body`` that ``what`` records do not have."""
    if not isinstance(body, dict):
        raise HttpError(400, {"errors": ["JSON object expected."]})
    unknown = sorted(k for k in body if k not in allowed)
    if unknown:
        raise HttpError(400, {"errors": {k: [f"{what} has no field '{k}'."] for k in unknown}})


def check_patch_fields(body, kind):
    """Raises 400 naming every field of ``body`` that a ``kind`` record does not have."""
    check_fields(body, PATCH_FIELDS[kind], kind.capitalize())


def update(record, body, kind=None):
    """Writes ``body`` into ``record``; with ``kind`` only the fields that kind has."""
    if not isinstance(body, dict):
        raise HttpError(400, {"errors": ["JSON object expected."]})
    if kind is not None:
        check_patch_fields(body, kind)
    record.update(copy.deepcopy(body))
    record["date_modified"] = now_iso()
    return record


def matches_query(record, req, skip=("page", "per_page", "last_id", "facets")):
    """True when every query parameter (outside ``skip``) equals the record's
    field of that name as text; a comma list or repeated key means "any of".
    ``ids`` filters on ``id``; a dotted name reads a nested field."""
    for name, values in req.query.items():
        if name in skip:
            continue
        wanted = set()
        for value in values:
            wanted.update(value.split(","))
        have = record.get("id" if name == "ids" else name)
        if have is None and "." in name:
            # A dotted name reads a nested field (``settings.delete``).
            have = record
            for part in name.split("."):
                have = have.get(part) if isinstance(have, dict) else None
        if isinstance(have, bool):
            have = "True" if have else "False"
        if have is None or str(have) not in wanted:
            return False
    return True
