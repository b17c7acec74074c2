"""Metadata views (metadata/v1/) and search (search/v1/).

An asset's values of a view are kept in ``asset_metadata_views`` under the id
"<asset id>:<view id>" (or "<asset id>:<version id>:<view id>").
"""
from routing import HttpError, api, page_by_number

from . import collections
from .common import ID, now_iso, out

V = rf"metadata/v1/assets/(?P<asset_id>{ID})/"


def view_key(params):
    parts = [params["asset_id"], params.get("version_id"), params["view_id"]]
    return ":".join(p for p in parts if p)


def read_view(state, req):
    record = state.get("asset_metadata_views", view_key(req.params))
    if record is None and req.params.get("version_id"):
        record = state.get("asset_metadata_views", f"{req.params['asset_id']}:{req.params['view_id']}")
    if record is None:
        return {"id": req.params["view_id"], "metadata_values": {}}
    body = out(record)
    body["id"] = req.params["view_id"]
    return body


@api("GET", V + rf"views/(?P<view_id>{ID})/")
def get_metadata_view(state, req):
    return 200, read_view(state, req)


@api("GET", V + rf"versions/(?P<version_id>{ID})/views/(?P<view_id>{ID})/")
def get_metadata_view_of_version(state, req):
    return 200, read_view(state, req)


@api("GET", r"metadata/v1/views/")
def get_metadata_views(state, req):
    return 200, page_by_number(req, [out(r) for r in state.table("metadata_views").values()])


def view_field_names(state, view_id):
    """The field names of a view seeded in ``metadata_views`` with ``fields``
    (names or maps with ``name``); None when the view names no fields."""
    view = state.get("metadata_views", view_id)
    if view is None or not isinstance(view.get("fields"), list):
        return None
    return {f.get("name") if isinstance(f, dict) else f for f in view["fields"]}


@api("PUT", V + rf"views/(?P<view_id>{ID})/")
def edit_metadata_view(state, req):
    """Stores the given values (``metadata_values`` merged field by field).

    A view seeded with its ``fields`` keeps only the values of those fields;
    when none of the given fields is one of them, nothing is stored and the
    answer's ``metadata_values`` is {} (the service extracted no values)."""
    body = req.body()
    values = body.get("metadata_values", {})
    if not isinstance(values, dict):
        raise HttpError(400, {"errors": {"metadata_values": ["Must be an object."]}})
    known = view_field_names(state, req.params["view_id"])
    if known is not None:
        values = {name: value for name, value in values.items() if name in known}
        if not values:
            return 200, {"id": req.params["view_id"], "metadata_values": {}}
    key = view_key(req.params)
    record = state.get("asset_metadata_views", key)
    if record is None:
        record = state.insert("asset_metadata_views", {"id": key, "asset_id": req.params["asset_id"],
                                                       "view_id": req.params["view_id"],
                                                       "metadata_values": {}})
    record["metadata_values"].update(values)
    for name, value in body.items():
        if name != "metadata_values":
            record[name] = value
    record["date_modified"] = now_iso()
    answer = out(record)
    answer["id"] = req.params["view_id"]
    return 200, answer


# -- search ------------------------------------------------------------------
DOC_TABLES = {"collection": "collections", "asset": "assets"}


def term_matches(record, term):
    name = term.get("name") or ""
    have = record.get(name)
    if have is None and name.endswith(".lower"):
        # "<field>.lower": the field in lower case.
        field = record.get(name[:-len(".lower")])
        have = field.lower() if isinstance(field, str) else None
    if "value_in" in term:
        ok = any(str(have) == str(v) for v in term["value_in"]) if have is not None else False
    elif "value" in term:
        ok = have is not None and str(have) == str(term["value"])
    elif "exists" in term:
        ok = (have is not None) == bool(term["exists"])
    else:
        ok = True
    return not ok if term.get("exclude") else ok


def filter_matches(record, spec):
    if not spec:
        return True
    results = [term_matches(record, t) for t in spec.get("terms", [])]
    results += [filter_matches(record, f) for f in spec.get("filters", [])]
    if not results:
        return True
    return any(results) if str(spec.get("operator", "AND")).upper() == "OR" else all(results)


@api("POST", r"search/v1/search/")
def search(state, req):
    """Searches the tables named by ``doc_types`` with the ``filter`` of the query."""
    body = req.body()
    doc_types = body.get("doc_types") or list(DOC_TABLES)
    records = []
    for doc_type in doc_types:
        table = DOC_TABLES.get(doc_type, doc_type)
        if table == "collections":
            for record in collections.indexed_search(state, body.get("filter"), filter_matches):
                hit = out(record)
                hit.setdefault("type", doc_type)
                records.append(hit)
            continue
        for record in state.table(table).values():
            if filter_matches(record, body.get("filter")):
                hit = out(record)
                hit.setdefault("type", doc_type)
                records.append(hit)
    return 200, page_by_number(req, records)
