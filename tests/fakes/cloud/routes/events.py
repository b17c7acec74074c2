"""The storage-gateway event queue of a storage (files/v1/storages/{id}/gateway/events/)."""
from routing import HttpError, api, not_found, page_after_id, require

from .common import ID, get_or_404, out

E = rf"files/v1/storages/(?P<storage_id>{ID})/gateway/events/"


def storage_events(state, storage_id):
    return state.select("events", storage_id=storage_id)


@api("GET", E)
def get_events(state, req):
    """Events of the storage created after ``last_id``, oldest first."""
    get_or_404(state, "storages", req.params["storage_id"], "Storage")
    records = [out(r) for r in storage_events(state, req.params["storage_id"])]
    return 200, page_after_id(req, state, "events", records)


@api("DELETE", E + rf"(?P<event_id>{ID})/")
def delete_event(state, req):
    record = state.get("events", req.params["event_id"])
    if record is None or record.get("storage_id") != req.params["storage_id"]:
        raise not_found("Event not found.")
    state.delete("events", record["id"])
    return 204, None


@api("POST", E + r"purge/")
def purge_events(state, req):
    """Deletes all the listed events, or none (404) when any of them is unknown."""
    body = req.body()
    require(body, "event_ids")
    ids = body["event_ids"]
    if not isinstance(ids, list):
        raise HttpError(400, {"errors": {"event_ids": ["Must be a list."]}})
    storage_id = req.params["storage_id"]
    unknown = [i for i in ids if (state.get("events", i) or {}).get("storage_id") != storage_id]
    if unknown:
        raise not_found("Events not found: " + ", ".join(map(str, unknown)))
    for event_id in ids:
        state.delete("events", event_id)
    return 204, None
