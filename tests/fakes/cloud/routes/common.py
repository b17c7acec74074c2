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


def update(record, body):
    if not isinstance(body, dict):
        raise HttpError(400, {"errors": ["JSON object expected."]})
    record.update(copy.deepcopy(body))
    record["date_modified"] = now_iso()
    return record


def matches_query(record, req, skip=("page", "per_page", "last_id", "facets")):
    """True when every query parameter (outside ``skip``) equals the record's
    field of that name as text; a comma list or repeated key means "any of".
    ``ids`` filters on ``id``."""
    for name, values in req.query.items():
        if name in skip:
            continue
        wanted = set()
        for value in values:
            wanted.update(value.split(","))
        have = record.get("id" if name == "ids" else name)
        if isinstance(have, bool):
            have = "True" if have else "False"
        if have is None or str(have) not in wanted:
            return False
    return True
