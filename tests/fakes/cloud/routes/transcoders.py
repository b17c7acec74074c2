"""Transcoder records and their link to storages (files/v1/)."""
from routing import api, page_after_id, page_by_number

from .common import ID, create, get_or_404, out
from .storages import log_upload_record

T = rf"files/v1/transcoders/(?P<transcoder_id>{ID})/"


@api("POST", r"files/v1/transcoders/")
def create_transcoder(state, req):
    return 201, out(create(state, "transcoders", req.body(), settings={}))


@api("GET", T)
def get_transcoder(state, req):
    return 200, out(get_or_404(state, "transcoders", req.params["transcoder_id"], "Transcoder"))


@api("PUT", rf"files/v1/storages/(?P<storage_id>{ID})/transcoders/(?P<transcoder_id>{ID})/")
def connect_transcoder_to_storage(state, req):
    get_or_404(state, "storages", req.params["storage_id"], "Storage")
    record = get_or_404(state, "transcoders", req.params["transcoder_id"], "Transcoder")
    linked = state.storage_transcoders.setdefault(req.params["storage_id"], [])
    if record["id"] not in linked:
        linked.append(record["id"])
    return 200, out(record)


@api("GET", rf"files/v1/storages/(?P<storage_id>{ID})/transcoders/")
def get_storage_transcoders(state, req):
    get_or_404(state, "storages", req.params["storage_id"], "Storage")
    ids = state.storage_transcoders.get(req.params["storage_id"], [])
    records = [out(state.get("transcoders", i)) for i in ids if state.get("transcoders", i)]
    records.sort(key=lambda r: state.seq_of.get(("transcoders", r["id"]), 0))
    return 200, page_after_id(req, state, "transcoders", records)


@api("GET", T + r"storages/")
def get_transcoder_storages(state, req):
    get_or_404(state, "transcoders", req.params["transcoder_id"], "Transcoder")
    tid = req.params["transcoder_id"]
    records = [out(state.get("storages", sid)) for sid, ids in state.storage_transcoders.items()
               if tid in ids and state.get("storages", sid)]
    return 200, page_by_number(req, records)


@api("POST", T + r"logs/")
def post_transcoder_log_file(state, req):
    get_or_404(state, "transcoders", req.params["transcoder_id"], "Transcoder")
    return log_upload_record(state, req, "transcoder_id", req.params["transcoder_id"])
