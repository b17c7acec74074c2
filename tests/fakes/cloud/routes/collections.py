"""Collections and their contents (assets/v1/collections/).

A deleted collection stays with ``status`` "DELETED" until restored; a record
removed from the table reads 404 (purged). Contents are kept in
``collection_contents`` under "<collection id>:<object type>:<object id>".
"""
from routing import api, not_found, page_by_number, require

from .common import ID, create, get_or_404, matches_query, out, update

C = rf"assets/v1/collections/(?P<collection_id>{ID})/"


@api("POST", r"assets/v1/collections/")
def create_collection(state, req):
    body = req.body()
    require(body, "title")
    return 201, out(create(state, "collections", body, status="ACTIVE", parent_id=None))


@api("GET", r"assets/v1/collections/")
def get_collections(state, req):
    records = [out(r) for r in state.table("collections").values() if matches_query(r, req)]
    return 200, page_by_number(req, records)


@api("GET", C)
def get_collection(state, req):
    return 200, out(get_or_404(state, "collections", req.params["collection_id"], "Collection"))


@api("PATCH", C)
def edit_collection(state, req):
    record = get_or_404(state, "collections", req.params["collection_id"], "Collection")
    return 200, out(update(record, req.body(), "collection"))


@api("DELETE", C)
def delete_collection(state, req):
    record = get_or_404(state, "collections", req.params["collection_id"], "Collection")
    record["status"] = "DELETED"
    return 204, None


@api("PUT", C + r"restore/")
def restore_collection(state, req):
    record = get_or_404(state, "collections", req.params["collection_id"], "Collection")
    record["status"] = "ACTIVE"
    return 200, out(record)


@api("POST", C + r"contents/")
def create_collection_content(state, req):
    get_or_404(state, "collections", req.params["collection_id"], "Collection")
    body = req.body()
    require(body, "object_type", "object_id")
    key = f"{req.params['collection_id']}:{body['object_type']}:{body['object_id']}"
    record = state.get("collection_contents", key) or state.insert(
        "collection_contents", {"id": key, "collection_id": req.params["collection_id"],
                                "object_type": body["object_type"], "object_id": body["object_id"]})
    return 201, out(record)


@api("GET", C + r"contents/")
def get_collection_contents(state, req):
    get_or_404(state, "collections", req.params["collection_id"], "Collection")
    if req.arg("object_type") == "collections":
        # The child collections (by ``parent_id``) matching the other query fields.
        records = [out(r) for r in state.table("collections").values()
                   if r.get("parent_id") == req.params["collection_id"]
                   and matches_query(r, req, skip=("page", "per_page", "object_type"))]
        return 200, page_by_number(req, records)
    records = [out(r) for r in state.select("collection_contents",
                                            collection_id=req.params["collection_id"])]
    return 200, page_by_number(req, records)


@api("DELETE", C + rf"contents/(?P<object_type>{ID})/(?P<object_id>{ID})/")
def delete_collection_content(state, req):
    p = req.params
    if state.delete("collection_contents", f"{p['collection_id']}:{p['object_type']}:{p['object_id']}") is None:
        raise not_found("Collection content not found.")
    return 204, None
