"""Re-transcode requests and edge transcoding (transcode/v1/).

``transcode_requests`` and ``edge_transcode_jobs`` records belong to their
``storage_id``; an acknowledged edge job gets ``acknowledged`` true and leaves
the storage's job list, as does an entry handed out by a read of one entry.
An entry read without ``job_steps`` gets its cloud job's three steps.
"""
from routing import api, not_found, page_after_id

from .common import ID, create, get_or_404, out, update

T = rf"transcode/v1/storages/(?P<storage_id>{ID})/"


@api("GET", T + r"transcode/")
def get_re_transcode_records(state, req):
    records = [out(r) for r in state.select("transcode_requests", storage_id=req.params["storage_id"])]
    return 200, page_after_id(req, state, "transcode_requests", records)


def transcode_request(state, req):
    record = state.get("transcode_requests", req.params["record_id"])
    if record is None or record.get("storage_id") != req.params["storage_id"]:
        raise not_found("Transcode record not found.")
    return record


@api("GET", T + rf"transcode/(?P<record_id>{ID})/")
def get_re_transcode_record(state, req):
    return 200, out(transcode_request(state, req))


@api("DELETE", T + rf"transcode/(?P<record_id>{ID})/")
def delete_re_transcode_record_by_id(state, req):
    state.delete("transcode_requests", transcode_request(state, req)["id"])
    return 204, None


@api("DELETE", T + rf"files/(?P<file_id>{ID})/transcode/")
def delete_re_transcode_record(state, req):
    records = state.select("transcode_requests", storage_id=req.params["storage_id"],
                           file_id=req.params["file_id"])
    if not records:
        raise not_found("Transcode record not found.")
    for record in records:
        state.delete("transcode_requests", record["id"])
    return 204, None


@api("GET", T + r"edge_transcode/jobs/")
def get_edge_transcode_jobs(state, req):
    """Waiting entries of the storage. A read with ``limit`` 1 hands its entry
    out: it gets ``handed_out`` true and no later read gives it, until a test
    puts it back (a seed with ``handed_out`` false)."""
    limit = req.int_arg("limit", 100)
    waiting = [r for r in state.select("edge_transcode_jobs", storage_id=req.params["storage_id"])
               if not r.get("acknowledged") and not r.get("handed_out")]
    taken = waiting[:max(0, limit)]
    for record in taken:
        with_job_steps(state, record)
        if limit == 1:
            record["handed_out"] = True
    return 200, {"objects": [out(r) for r in taken], "total": len(waiting)}


EDGE_JOB_STEPS = ("Metadata", "Transcode", "Upload results")


def with_job_steps(state, record):
    """An edge job without ``job_steps`` gets the three steps of its cloud job
    (metadata, transcode, upload of results), made on the job when it has none."""
    if record.get("job_steps"):
        return
    job = state.get("jobs", record.get("job_id") or "")
    if job is None:
        return
    if not job.get("steps"):
        job["steps"] = [{"id": state.new_id(), "step": n, "name": name, "status": "READY"}
                        for n, name in enumerate(EDGE_JOB_STEPS, start=1)]
    record["job_steps"] = [{"id": step["id"], "name": step.get("name")} for step in job["steps"]]


W = rf"transcode/v1/edge_transcode/workers/(?P<worker_id>{ID})/"


@api("POST", r"transcode/v1/edge_transcode/workers/")
def create_edge_transcode_worker(state, req):
    return 201, out(create(state, "edge_transcode_workers", req.body()))


@api("GET", W)
def get_edge_transcode_worker(state, req):
    return 200, out(get_or_404(state, "edge_transcode_workers", req.params["worker_id"], "Worker"))


@api("PATCH", W)
def update_edge_transcode_worker(state, req):
    record = get_or_404(state, "edge_transcode_workers", req.params["worker_id"], "Worker")
    return 200, out(update(record, req.body(), "edge transcode worker"))


@api("POST", rf"transcode/v1/edge_transcode/jobs/(?P<job_id>{ID})/acknowledge/")
def acknowledge_edge_transcode_job(state, req):
    record = get_or_404(state, "edge_transcode_jobs", req.params["job_id"], "Edge transcode job")
    record["acknowledged"] = True
    record["acknowledgement"] = req.body()
    return 204, None
