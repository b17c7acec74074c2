"""Cloud jobs and their steps (jobs/v1/jobs/).

A job record keeps its steps in ``steps`` (a list of maps with ``id``).
"""
from routing import HttpError, api, not_found, page_by_number, require

from .common import ID, create, get_or_404, matches_query, out, update

J = rf"jobs/v1/jobs/(?P<job_id>{ID})/"


@api("GET", r"jobs/v1/jobs/")
def list_jobs(state, req):
    """A page of jobs; ``ids`` (comma list) and any other field given in the query filter it.
    With ``ids`` only those jobs are looked at (a page of a deletion queue of
    100,000 jobs asks for 50 at a time)."""
    ids = {i for value in req.args("ids") for i in value.split(",")}
    if ids:
        found = [(state.seq_of.get(("jobs", i), 0), state.get("jobs", i)) for i in ids]
        candidates = [r for _, r in sorted((f for f in found if f[1] is not None), key=lambda f: f[0])]
    else:
        candidates = state.table("jobs").values()
    records = [out(r) for r in candidates if matches_query(r, req)]
    page = page_by_number(req, records)
    if req.flag("facets"):
        page["facets"] = {}
    return 200, page


@api("POST", r"jobs/v1/jobs/")
def create_job(state, req):
    body = req.body()
    record = create(state, "jobs", body, status="READY", progress_processed=0,
                    progress_total=0, steps=[])
    for number, step in enumerate(record.get("steps") or [], start=1):
        if isinstance(step, dict) and not step.get("id"):
            step["id"] = state.new_id()
            step.setdefault("step", number)
    return 201, out(record)


@api("GET", J)
def get_job(state, req):
    return 200, out(get_or_404(state, "jobs", req.params["job_id"], "Job"))


@api("PATCH", J)
def update_job(state, req):
    record = get_or_404(state, "jobs", req.params["job_id"], "Job")
    return 200, out(update(record, req.body(), "job"))


@api("PATCH", J + rf"steps/(?P<step_id>{ID})/")
def update_job_step(state, req):
    record = get_or_404(state, "jobs", req.params["job_id"], "Job")
    for step in record.get("steps") or []:
        if str(step.get("id")) == req.params["step_id"] or str(step.get("step")) == req.params["step_id"]:
            update(step, req.body(), "job step")
            return 200, out(step)
    raise not_found("Job step not found.")


@api("DELETE", r"jobs/v1/jobs/")
def delete_jobs_bulk(state, req):
    body = req.body()
    require(body, "job_ids")
    if not isinstance(body["job_ids"], list) or not body["job_ids"]:
        raise HttpError(400, {"errors": {"job_ids": ["A non-empty list is required."]}})
    for job_id in body["job_ids"]:
        state.delete("jobs", job_id)
    return 204, None
