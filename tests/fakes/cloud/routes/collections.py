"""Collections and their contents (assets/v1/collections/).

Recycle bin: DELETE gives a collection ``status`` "DELETED" and a
``date_deleted`` 30 days ahead; while that date is ahead the collection reads
as DELETED and can be restored (PUT .../restore/ makes it ACTIVE again and
clears the date). A DELETED collection whose ``date_deleted`` has passed is
purged: every route answers 404 for it and searches leave it out. A DELETED
collection seeded without a ``date_deleted`` stays readable as DELETED.

PATCH with ``change_parent_mode=move`` moves the collection: ``parent_id``
becomes the body's and ``parents`` holds it alone. Without the mode a new
``parent_id`` only adds a parent: it joins ``parents`` and ``parent_id`` stays.

DELETE queues a COLLECTION_DELETED storage-gateway event (data
``collection_id``) for the collection's storage unless the query has
``trigger_storage_event=false``.

Deletions and restores seen only after some reads: with the ``limits`` fake
setting ``collection_change_reads`` N (0 or absent: at once; a negative
number: never), a DELETE or restore is answered as usual but the collection
keeps its old status for the next N reads of it (GET .../collections/{id}/);
the read after them carries the change out (the event of a DELETE is queued
then). The change waits in the ``collection_changes`` table (id: the
collection's, ``status``, ``reads_left``, ``trigger_storage_event``); a new
DELETE or restore of the same collection replaces it and keeps its count.

Contents are kept in ``collection_contents`` under "<collection id>:<object
type>:<object id>"; GET .../contents/ filters by ``object_types`` and
``object_ids`` (comma lists), and ``object_type=collections`` lists the child
collections instead. Content entries of collections that are DELETED are left
out, so that the later objects shift onto earlier pages as objects leave.

The collection searches of search/v1/search/ (by ids, by external id, by
parent with external id or title) go through ``indexed_search``, which keeps
per-state indexes of ``external_id`` and ``parent_id`` so that tens of
thousands of collections stay quick.
"""
import datetime

from routing import api, not_found, page_by_number, require

from .common import ID, create, matches_query, now_iso, out, update

C = rf"assets/v1/collections/(?P<collection_id>{ID})/"
RECYCLE_BIN_DAYS = 30


# -- recycle bin ---------------------------------------------------------------
def _parse_time(text):
    try:
        value = datetime.datetime.fromisoformat(str(text).replace("Z", "+00:00"))
    except ValueError:
        return None
    if value.tzinfo is None:
        value = value.replace(tzinfo=datetime.timezone.utc)
    return value


def is_purged(record):
    """A DELETED collection whose ``date_deleted`` has passed."""
    if record.get("status") != "DELETED" or not record.get("date_deleted"):
        return False
    deleted = _parse_time(record["date_deleted"])
    return deleted is not None and deleted <= datetime.datetime.now(datetime.timezone.utc)


def live_collection(state, collection_id):
    record = state.get("collections", collection_id)
    if record is None or is_purged(record):
        raise not_found(f"Collection {collection_id} not found.")
    return record


# -- indexes -------------------------------------------------------------------
class _Index:
    FIELDS = ("external_id", "parent_id")

    def __init__(self, state):
        self.generation = state.generation
        self.maps = {name: {} for name in self.FIELDS}
        self.keys = {}                              # id -> {field: value}
        for record in state.table("collections").values():
            self.add(record)

    def add(self, record):
        rid = str(record["id"])
        self.remove(rid)
        keys = {name: record.get(name) for name in self.FIELDS}
        self.keys[rid] = keys
        for name, value in keys.items():
            if value is not None:
                self.maps[name].setdefault(str(value), set()).add(rid)

    def remove(self, rid):
        for name, value in self.keys.pop(rid, {}).items():
            if value is not None:
                self.maps[name].get(str(value), set()).discard(rid)

    def ids(self, name, values):
        out = set()
        for value in values:
            out |= self.maps[name].get(str(value), set())
        return out


def _index(state):
    index = getattr(state, "_collection_index", None)
    if index is None or index.generation != state.generation:
        index = _Index(state)
        state._collection_index = index
    return index


def _changed(state, record):
    _index(state).add(record)


def _anchor_ids(state, spec):
    """Ids that every match of ``spec`` is among, from one indexed term; None
    when no term narrows it."""
    if not isinstance(spec, dict):
        return None
    terms = spec.get("terms", [])
    if str(spec.get("operator", "AND")).upper() == "OR" and (len(terms) != 1 or spec.get("filters")):
        return None
    for term in terms:
        if term.get("exclude"):
            continue
        if "value_in" in term:
            values = term["value_in"]
        elif "value" in term:
            values = [term["value"]]
        else:
            continue
        name = term.get("name")
        if name == "id":
            return {str(v) for v in values}
        if name in _Index.FIELDS:
            return _index(state).ids(name, values)
    return None


def indexed_search(state, spec, matches):
    """The collection records matching the filter ``spec`` (``matches(record,
    spec)`` decides), purged ones left out, in creation order."""
    table = state.table("collections")
    ids = _anchor_ids(state, spec)
    records = table.values() if ids is None else [table[i] for i in ids if i in table]
    hits = [r for r in records if not is_purged(r) and matches(r, spec)]
    hits.sort(key=lambda r: state.seq_of.get(("collections", str(r["id"])), 0))
    return hits


# -- routes --------------------------------------------------------------------
@api("POST", r"assets/v1/collections/")
def create_collection(state, req):
    body = req.body()
    require(body, "title")
    record = create(state, "collections", body, status="ACTIVE", parent_id=None)
    _changed(state, record)
    return 201, out(record)


@api("GET", r"assets/v1/collections/")
def get_collections(state, req):
    records = [out(r) for r in state.table("collections").values()
               if not is_purged(r) and matches_query(r, req)]
    return 200, page_by_number(req, records)


@api("GET", C)
def get_collection(state, req):
    record = live_collection(state, req.params["collection_id"])
    _read(state, record)
    return 200, out(record)


@api("PATCH", C)
def edit_collection(state, req):
    record = live_collection(state, req.params["collection_id"])
    body = dict(req.body() or {})
    new_parent = body.get("parent_id")
    if new_parent is not None and req.arg("change_parent_mode") == "move":
        body["parents"] = [new_parent]
        update(record, {k: v for k, v in body.items() if k != "parents"}, "collection")
        record["parents"] = body["parents"]
    elif new_parent is not None and new_parent != record.get("parent_id"):
        body.pop("parent_id")
        update(record, body, "collection")
        parents = record.setdefault("parents", [record["parent_id"]] if record.get("parent_id") else [])
        if new_parent not in parents:
            parents.append(new_parent)
    else:
        update(record, body, "collection")
    _changed(state, record)
    return 200, out(record)


# -- deletions and restores seen after some reads --------------------------------
def _change_reads(state):
    return int((state.get("fake_settings", "limits") or {}).get("collection_change_reads") or 0)


def _carry_out(state, record, status, trigger_storage_event):
    if status == "DELETED":
        record["status"] = "DELETED"
        ahead = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=RECYCLE_BIN_DAYS)
        record["date_deleted"] = ahead.strftime("%Y-%m-%dT%H:%M:%S.%f+00:00")
        if trigger_storage_event and record.get("storage_id"):
            state.insert("events", {"storage_id": record["storage_id"], "type": "COLLECTION_DELETED",
                                    "data": {"collection_id": record["id"]}})
    else:
        record["status"] = "ACTIVE"
        record["date_deleted"] = None
        record["date_modified"] = now_iso()


def _change(state, record, status, trigger_storage_event=False):
    """Carries a DELETE or restore out now, or leaves it waiting for reads."""
    reads = _change_reads(state)
    if reads == 0:
        state.delete("collection_changes", str(record["id"]))
        _carry_out(state, record, status, trigger_storage_event)
        return
    waiting = state.get("collection_changes", str(record["id"]))
    left = waiting["reads_left"] if waiting is not None else reads
    state.delete("collection_changes", str(record["id"]))
    state.insert("collection_changes", {"id": str(record["id"]), "status": status, "reads_left": left,
                                        "trigger_storage_event": trigger_storage_event})


def _read(state, record):
    """One read of a collection: a waiting change counts it, and lands once
    its reads are used up."""
    waiting = state.get("collection_changes", str(record["id"]))
    if waiting is None or waiting["reads_left"] < 0:
        return
    if waiting["reads_left"] > 0:
        waiting["reads_left"] -= 1
        return
    state.delete("collection_changes", str(record["id"]))
    _carry_out(state, record, waiting["status"], waiting["trigger_storage_event"])


@api("DELETE", C)
def delete_collection(state, req):
    record = live_collection(state, req.params["collection_id"])
    trigger = str(req.arg("trigger_storage_event", "true")).lower() not in ("false", "0")
    _change(state, record, "DELETED", trigger)
    return 204, None


@api("PUT", C + r"restore/")
def restore_collection(state, req):
    record = live_collection(state, req.params["collection_id"])
    _change(state, record, "ACTIVE")
    return 200, out(record)


@api("POST", C + r"contents/")
def create_collection_content(state, req):
    live_collection(state, req.params["collection_id"])
    body = req.body()
    require(body, "object_type", "object_id")
    key = f"{req.params['collection_id']}:{body['object_type']}:{body['object_id']}"
    record = state.get("collection_contents", key) or state.insert(
        "collection_contents", {"id": key, "collection_id": req.params["collection_id"],
                                "object_type": body["object_type"], "object_id": body["object_id"]})
    return 201, out(record)


def _comma_list(req, name):
    values = []
    for value in req.args(name):
        values.extend(v for v in value.split(",") if v)
    return values


def _deleted_object(state, content):
    if content.get("object_type") != "collections":
        return False
    record = state.get("collections", content.get("object_id"))
    return record is None or record.get("status") == "DELETED"


@api("GET", C + r"contents/")
def get_collection_contents(state, req):
    collection_id = req.params["collection_id"]
    live_collection(state, collection_id)
    if req.arg("object_type") == "collections":
        # The child collections (by ``parent_id``) matching the other query fields.
        table = state.table("collections")
        children = [table[i] for i in _index(state).ids("parent_id", [collection_id]) if i in table]
        children.sort(key=lambda r: state.seq_of.get(("collections", str(r["id"])), 0))
        records = [out(r) for r in children if not is_purged(r)
                   and matches_query(r, req, skip=("page", "per_page", "object_type"))]
        return 200, page_by_number(req, records)
    types = _comma_list(req, "object_types")
    ids = _comma_list(req, "object_ids")
    if ids:
        # Looked up by key: one answer per (type, id) held.
        records = []
        for object_id in dict.fromkeys(ids):
            for object_type in (types or ["assets", "collections"]):
                found = state.get("collection_contents", f"{collection_id}:{object_type}:{object_id}")
                if found is not None:
                    records.append(out(found))
        return 200, page_by_number(req, records)
    records = [out(r) for r in state.select("collection_contents", collection_id=collection_id)
               if (not types or r.get("object_type") in types) and not _deleted_object(state, r)]
    return 200, page_by_number(req, records)


@api("DELETE", C + rf"contents/(?P<object_type>{ID})/(?P<object_id>{ID})/")
def delete_collection_content(state, req):
    p = req.params
    if state.delete("collection_contents", f"{p['collection_id']}:{p['object_type']}:{p['object_id']}") is None:
        raise not_found("Collection content not found.")
    return 204, None
