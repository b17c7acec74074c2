"""Retry rows of failed cloud calls and bulk job aborts in the running gateway.

A closing call the cloud refuses leaves a CloseOpenFileTask row that the file
worker's task thread runs again after the crashed-requests interval, until the
call goes through or the row is purged past its retry limit.

An ABORT_JOBS_BULK event makes the file worker delete the selected rows of the
transfer queues (downloads, user uploads, auto-uploads) or of the transcoding
queue, aborting (or deleting) their cloud jobs and reporting on a cloud job of
type DELETE. The agents that take those queues are paused (SIGSTOP) while the
rows wait, so the rows stay exactly as inserted until the abort.

A SIGKILL of the file worker while the cloud holds one of these calls leaves,
after the supervisor's restart, every job handled once and one reporting job.
"""
import contextlib
import dataclasses
import json
import os
import re
import signal
import time
import uuid

import pytest

from gateway_harness import Gateway, hexid, insert_row, register_closing_video, wait_for

INTERVAL = 10  # crashed-requests-interval, seconds (its minimum)
CONFIG = [f"crashed-requests-interval = {INTERVAL}"]
SETTINGS = {"growing_files_threshold": 1}
PROCESSED = "Processed bulk request"
JOB_ROUTE = r"/jobs/v1/jobs/[0-9a-f-]{36}/$"
BULK_JOBS_ROUTE = r"/jobs/v1/jobs/$"
# The agents that take rows of the four queues.
QUEUE_AGENTS = ("file_set_downloader", "file_set_uploader", "transcode_worker", "transcode_status_updater")
FINAL = ("FINISHED", "FINISHED_WITH_WARNING", "SKIPPED", "FAILED")


# -- cloud and database views ------------------------------------------------------

def records(gw, table):
    rows = gw.cloud.state().get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def jobs_by_id(gw):
    return {j["id"]: j for j in records(gw, "jobs")}


def reporting_jobs(gw):
    return [j for j in records(gw, "jobs") if j.get("type") == "DELETE"]


def task_rows(gw):
    rows = gw.main_db_rows('SELECT "task_id", "worker_name", "name", "retries_number", "immediate", "key", "payload" '
                           'FROM "taskmodel" ORDER BY "id"')
    return [{"task_id": r[0], "worker": r[1], "name": r[2], "retries": r[3], "immediate": r[4], "key": r[5],
             "payload": json.loads(r[6])} for r in rows]


def body_text(request):
    body = request.get("body")
    return body if isinstance(body, str) else json.dumps(body)


def task_lines(gw, pid, task_id, what):
    """The "tasks" lines of process `pid` (any of its threads) about one row: "<task id>:<what>"."""
    return re.findall(rf":file_worker:{pid}:\d+:tasks:{uuid.UUID(task_id)}:{what}", gw.output())


def wait_restarted(gw, old):
    return wait_for(lambda: gw.agents().get("file_worker") not in (None, old), timeout=120,
                    what="the file worker restarted by the supervisor")


def kill_file_worker(gw):
    old = gw.agents()["file_worker"]
    os.kill(old, signal.SIGKILL)
    return old, wait_restarted(gw, old)


# -- a file the file monitor closes ------------------------------------------------

def start_closing(gw, name="clip.mov"):
    ids = register_closing_video(gw, name, lambda path: (path.parent.mkdir(parents=True, exist_ok=True),
                                                         path.write_bytes(b"frame " * 4096)))
    ids["route"] = f"/files/v1/assets/{ids['asset']}/files/{ids['file']}/$"
    ids["key"] = "media/" + name
    ids["name"] = name
    return ids


def closing_calls(gw, ids):
    return [r for r in gw.cloud.requests(ids["route"])
            if r["method"] == "PATCH" and isinstance(r.get("body"), dict) and r["body"].get("status") == "CLOSED"]


def cloud_file_status(gw, ids):
    return next(f for f in records(gw, "files") if f["id"] == ids["file"]).get("status")


def check_close_task_row(row, ids, retries):
    assert (row["worker"], row["name"], row["retries"], row["key"]) == \
        ("crashed_requests", "CloseOpenFileTask", retries, ids["key"]), row
    assert row["payload"] == {"filename": ids["name"], "asset_id": ids["asset"], "file_id": ids["file"]}, row


def wait_task_row(gw, retries, timeout=90):
    return wait_for(lambda: next((r for r in task_rows(gw) if r["retries"] == retries), None), timeout=timeout,
                    step=0.05, what=f"a task row with retries_number {retries}")


# -- queue rows ------------------------------------------------------------------------

@dataclasses.dataclass
class Row:
    queue: str          # downloads, uploads, auto_uploads, transcodes
    status: str
    name: str
    job: str = ""       # cloud job id, "" for a row without a job
    transfer: str = ""  # transfer id of the download and upload rows

    @property
    def waiting(self):
        return self.status in ("QUEUED", "Queued")

    @property
    def key(self):
        return (self.queue, self.transfer or self.name)


TABLES = {"downloads": "downloadrequestmodel", "uploads": "uploadrequestmodel",
          "auto_uploads": "fileuploadmodel", "transcodes": "transcodingjobmodel"}


def present_rows(gw):
    """(queue, transfer id or file name) of every row of the four queues."""
    found = set()
    for queue in ("downloads", "uploads"):
        for (transfer,) in gw.main_db_rows(f'SELECT "transfer_id" FROM "{TABLES[queue]}"'):
            found.add((queue, str(uuid.UUID(transfer))))
    for queue in ("auto_uploads", "transcodes"):
        for (name,) in gw.main_db_rows(f'SELECT "filename" FROM "{TABLES[queue]}"'):
            found.add((queue, name))
    return found


def seed_jobs(gw, wanted):
    """One cloud job per (type, status, title); returns their ids in order."""
    gw.cloud.seed({"jobs": [{"type": t, "status": s, "title": title} for t, s, title in wanted]})
    by_title = {j.get("title"): j["id"] for j in records(gw, "jobs")}
    return [by_title[title] for _t, _s, title in wanted]


def insert_rows(gw, rows):
    main_db = gw.data_dir / gw.storage_id / "main.db"
    ffmpeg = next(t["id"] for t in records(gw, "transcoders") if t["type"] == "FFMPEG")
    for row in rows:
        if row.queue in ("downloads", "uploads"):
            data = {"id": row.transfer, "file_set_id": str(uuid.uuid4()), "destination_file_set_name": row.name,
                    "destination_directory_path": "media"}
            if row.job:
                data["job_id"] = row.job
            insert_row(main_db, TABLES[row.queue], {"status": row.status, "priority": 5,
                                                    "transfer_id": hexid(row.transfer),
                                                    "transfer_data": json.dumps(data)})
        elif row.queue == "auto_uploads":
            insert_row(main_db, TABLES[row.queue], {"directory_path": "media", "filename": row.name,
                                                    "status": row.status, "tarnel_job_id": hexid(row.job),
                                                    "priority": 5, "delay_time": "2020-01-01 00:00:00"})
        else:
            insert_row(main_db, TABLES[row.queue], {
                "storage_id": hexid(gw.storage_id), "file_id": hexid(str(uuid.uuid4())),
                "asset_id": hexid(str(uuid.uuid4())), "transcoder_id": hexid(ffmpeg), "tarnel_job_id": hexid(row.job),
                "directory_path": "media", "filename": row.name, "job_status": row.status, "priority": 5})
    assert present_rows(gw) >= {r.key for r in rows}


def make_rows(gw, layout):
    """Rows of a list of (queue, status, with a job), with their cloud jobs
    (WAITING for a queued row, STARTED otherwise)."""
    rows = []
    for n, (queue, status, with_job) in enumerate(layout):
        row = Row(queue, status, f"{queue}-{n:03d}.mov")
        if queue in ("downloads", "uploads"):
            row.transfer = str(uuid.uuid1())
        rows.append((row, with_job))
    wanted = [("TRANSCODE" if r.queue == "transcodes" else "TRANSFER", "WAITING" if r.waiting else "STARTED", r.name)
              for r, with_job in rows if with_job]
    ids = iter(seed_jobs(gw, wanted))
    for row, with_job in rows:
        if with_job:
            row.job = next(ids)
    rows = [r for r, _ in rows]
    insert_rows(gw, rows)
    return rows


MIXED = [
    ("auto_uploads", "QUEUED", True), ("auto_uploads", "QUEUED", True), ("auto_uploads", "AWAITING_START", True),
    ("uploads", "QUEUED", True), ("uploads", "QUEUED", True), ("uploads", "STARTED", True),
    ("downloads", "QUEUED", True), ("downloads", "QUEUED", True), ("downloads", "AWAITING_START", True),
    ("downloads", "QUEUED", False),
    ("transcodes", "Queued", True), ("transcodes", "Queued", True), ("transcodes", "Started", True),
]


def abort_event(gw, job_type, **fields):
    data = {"job_type": job_type, "include_auto_uploads": True, "include_user_uploads": True,
            "include_downloads": True, "job_status": "", "path": "", "job_ids": "[]", "transfer_ids": "[]",
            "transcoder_id": None, "destination_storage_id": None, "delete_jobs": False}
    data.update(fields)
    return gw.cloud.add_event(gw.storage_id, "ABORT_JOBS_BULK", data)


def wait_reports(gw, count, timeout=90):
    def done():
        jobs = reporting_jobs(gw)
        return jobs if len(jobs) >= count and all(j.get("status") in FINAL for j in jobs) else None
    return wait_for(done, timeout=timeout, what=f"{count} reporting jobs ended")


def abort_calls(gw, job_id=None):
    """The PATCH calls that abort a job with the bulk request's message."""
    return [r for r in gw.cloud.requests(JOB_ROUTE) if r["method"] == "PATCH" and PROCESSED in body_text(r)
            and (job_id is None or f"/jobs/{job_id}/" in r["path"])]


def bulk_deletes(gw):
    return [r for r in gw.cloud.requests(BULK_JOBS_ROUTE) if r["method"] == "DELETE"]


def held_locks(pids):
    """Whether any of `pids` holds a database lock (a paused process must not keep the databases locked).
    SQLite takes POSIX record locks; the FLOCK of each agent's pid file is held for its whole life."""
    with open("/proc/locks") as handle:
        for line in handle:
            fields = line.split()
            if len(fields) > 1 and fields[1] == "->":
                fields = fields[:1] + fields[2:]
            if len(fields) > 4 and fields[1] == "POSIX" and fields[4].isdigit() and int(fields[4]) in pids:
                return True
    return False


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as handle:
            stat = handle.read()
        return stat[stat.rindex(")") + 2:].split()[0]
    except (OSError, ValueError):
        return None


@contextlib.contextmanager
def paused(gw, names=QUEUE_AGENTS):
    """Stops the agents `names` between two of their database transactions and
    lets them go on at the end."""
    pids = {gw.agents()[name] for name in names}
    try:
        # A loaded machine (other tests streaming beside this one) can keep
        # them inside a transaction at many stops in a row.
        deadline = time.monotonic() + 120
        while True:
            for pid in pids:
                os.kill(pid, signal.SIGSTOP)
            wait_for(lambda: all(process_state(p) in ("T", "t") for p in pids), timeout=10, step=0.01,
                     what="the queue agents stopped")
            if not held_locks(pids):
                break
            for pid in pids:
                os.kill(pid, signal.SIGCONT)
            assert time.monotonic() < deadline, "the queue agents keep holding database locks"
            time.sleep(0.05)
        yield pids
    finally:
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGCONT)


@pytest.fixture
def gateway(tmp_path, brennick):
    with Gateway(tmp_path, brennick, settings=SETTINGS) as gw:
        # No sample files: the only file the monitor closes is the test's own.
        for sample in (gw.mount / "media").iterdir():
            sample.unlink()
        gw.start_cloud(CONFIG).start_and_wait()
        yield gw


# -- retry rows --------------------------------------------------------------------------

# A refusal is a 501: the closing call's client repeats 500, 502, 503 and 504
# itself, a minute apart, before the task gives up; every status from 500 on
# leaves the same retry row. `failed_runs`: task runs refused before the fault
# is cleared (None: never cleared).
@pytest.mark.parametrize("fault, failed_runs", [
    pytest.param({"status": 501}, 1, id="refused_then_closed_by_the_second_run"),
    pytest.param({"drop": True}, 0, id="connection_lost_then_closed_by_the_first_run"),
    pytest.param({"status": 501}, None, id="refused_until_purged"),
])
def test_refused_closing_call_is_run_again_by_the_task_thread(gateway, fault, failed_runs):
    gw = gateway
    ids = start_closing_with_fault(gw, fault)
    first = wait_task_row(gw, 1)
    check_close_task_row(first, ids, 1)
    assert len(task_rows(gw)) == 1
    # The monitor closed its local row: only the task calls again.
    refused = closing_calls(gw, ids)
    assert refused and all(c.get("status") != 200 for c in refused), refused

    if failed_runs is None:
        # Past the limit (2) the row goes without another call.
        third = wait_task_row(gw, 3, timeout=90)
        check_close_task_row(third, ids, 3)
        wait_for(lambda: not task_rows(gw), timeout=30, what="the purge of the last row")
        worker = gw.agents()["file_worker"]
        assert task_lines(gw, worker, third["task_id"], "max_retries:purge task CloseOpenFileTask")
        assert not task_lines(gw, worker, third["task_id"], "start task")
        calls = closing_calls(gw, ids)
        assert all(c.get("status") != 200 for c in calls), calls
        assert cloud_file_status(gw, ids) == "OPEN"
        # The monitor's call, and one call of each row that ran (retries 1 and 2).
        assert len([c for c in calls if c.get("status") == 501]) == 3, calls
        return

    last = first
    for retries in range(2, 2 + failed_runs):
        last = wait_task_row(gw, retries)
        check_close_task_row(last, ids, retries)
        # Its retry replaced the row that ran.
        assert [r["task_id"] for r in task_rows(gw)] == [last["task_id"]]
    gw.cloud.clear_faults()
    wait_for(lambda: cloud_file_status(gw, ids) == "CLOSED", timeout=90, what="the cloud file CLOSED")
    wait_for(lambda: not task_rows(gw), timeout=30, what="the task row gone")

    calls = closing_calls(gw, ids)
    assert [c.get("status") for c in calls].count(200) == 1, calls
    assert calls[-1]["status"] == 200
    worker = gw.agents()["file_worker"]
    assert task_lines(gw, worker, last["task_id"], "start task CloseOpenFileTask")
    assert task_lines(gw, worker, last["task_id"], "finished task CloseOpenFileTask")
    # A row runs only once its interval has passed since its failure.
    failures = [c for c in calls if c.get("status") != 200]
    runs = [c for c in calls if c["time"] - failures[0]["time"] > 2]
    assert runs and runs[0]["time"] - failures[0]["time"] >= INTERVAL - 1, calls
    time.sleep(2)
    assert len(closing_calls(gw, ids)) == len(calls)


def start_closing_with_fault(gw, fault):
    # The closing call is told apart from the file's other updates by its body.
    gw.cloud.add_fault(r"/files/v1/assets/[0-9a-f-]+/files/[0-9a-f-]+/$", method="PATCH", times=-1,
                       match_body="CLOSED", **fault)
    return start_closing(gw)


# -- bulk aborts ---------------------------------------------------------------------------

def select_rows(rows, how):
    """Event fields and the selected rows of each job type for one way of choosing."""
    transfer = [r for r in rows if r.queue != "transcodes"]
    transcode = [r for r in rows if r.queue == "transcodes"]
    if how == "every_row":
        return {}, {}, transfer, transcode
    if how == "waiting_rows":
        return ({"job_status": "WAITING"}, {"job_status": "WAITING"},
                [r for r in transfer if r.waiting], [r for r in transcode if r.waiting])
    if how == "listed_jobs":
        listed = [next(r for r in transfer if r.queue == q) for q in ("auto_uploads", "uploads", "downloads")]
        listed_transcode = transcode[1:2]
        return ({"job_ids": json.dumps([r.job for r in listed])},
                {"job_ids": json.dumps([r.job for r in listed_transcode])}, listed, listed_transcode)
    assert how == "no_row"
    nobody = json.dumps([str(uuid.uuid4())])
    return {"job_ids": nobody}, {"job_ids": nobody}, [], []


@pytest.mark.parametrize("how, refused", [
    pytest.param("every_row", False, id="every_row"),
    pytest.param("waiting_rows", False, id="waiting_rows"),
    pytest.param("listed_jobs", False, id="listed_jobs"),
    pytest.param("no_row", False, id="no_row"),
    pytest.param("every_row", True, id="one_abort_refused"),
])
def test_bulk_abort_of_the_four_queues(gateway, how, refused):
    gw = gateway
    with paused(gw):
        rows = make_rows(gw, MIXED)
        transfer_fields, transcode_fields, chosen_transfer, chosen_transcode = select_rows(rows, how)
        chosen = chosen_transfer + chosen_transcode
        refused_job = ""
        if refused:
            refused_job = next(r.job for r in chosen if r.queue == "downloads" and r.job)
            gw.cloud.add_fault(rf"/jobs/v1/jobs/{refused_job}/$", method="PATCH", status=500, times=1,
                               match_body=PROCESSED)
        before = jobs_by_id(gw)
        abort_event(gw, "TRANSFER", **transfer_fields)
        abort_event(gw, "TRANSCODE", **transcode_fields)
        reports = {j["job_context"]["job_type"]: j for j in wait_reports(gw, 2)}

        assert sorted(reports) == ["TRANSCODE", "TRANSFER"]
        assert len(reporting_jobs(gw)) == 2
        for job_type, selected in (("TRANSFER", chosen_transfer), ("TRANSCODE", chosen_transcode)):
            report = reports[job_type]
            assert report["title"] == f"Bulk {job_type.lower()} jobs delete"
            assert report["object_id"] == gw.storage_id
            expected = "SKIPPED" if not selected else \
                "FINISHED_WITH_WARNING" if job_type == "TRANSFER" and refused else "FINISHED"
            assert report["status"] == expected, report
            assert report["progress_total"] == report["progress_processed"] == len(selected), report
        if refused:
            assert "1 jobs" in reports["TRANSFER"]["error_message"]

        # Selected rows are gone, the others stay.
        assert present_rows(gw) == {r.key for r in rows} - {r.key for r in chosen}
        assert not gw.main_db_rows('SELECT "id" FROM "agentactionmodel" WHERE "type" = ?', ("abort_jobs_bulk",))

        if refused:
            # The refused abort went to an immediate retry row that the task thread ran.
            wait_for(lambda: jobs_by_id(gw)[refused_job]["status"] == "ABORTED", timeout=60,
                     what="the refused abort retried")
            wait_for(lambda: not task_rows(gw), timeout=30, what="the retry row gone")
            scheduled = re.findall(r":file_worker:\d+:\d+:tasks:([0-9a-f-]{36}):task UpdateJobStatusTask scheduled "
                                   r"with payload (.*)", gw.output())
            assert len(scheduled) == 1, scheduled
            task_id, payload = scheduled[0][0], json.loads(scheduled[0][1])
            assert (payload["job_id"], payload["status"], payload["error_message"]) == \
                (refused_job, "ABORTED", PROCESSED), payload
            worker = gw.agents()["file_worker"]
            assert task_lines(gw, worker, task_id, "finished task UpdateJobStatusTask")
            # Immediate: it ran at the next pass, without waiting for an interval.
            assert not task_lines(gw, worker, task_id, "UpdateJobStatusTask:.*waiting for retry")
        jobs = jobs_by_id(gw)
        for row in rows:
            if not row.job:
                continue
            calls = abort_calls(gw, row.job)
            if row in chosen:
                assert (jobs[row.job]["status"], jobs[row.job]["error_message"]) == ("ABORTED", PROCESSED), row
                assert [c["status"] for c in calls] == ([500, 200] if row.job == refused_job else [200]), calls
            else:
                assert jobs[row.job] == before[row.job], row
                assert not calls, calls
        assert not bulk_deletes(gw)
        # The row without a job went without any call on its behalf.
        assert len(abort_calls(gw)) == len([r for r in chosen if r.job]) + bool(refused)


# -- kills while the cloud holds a call ----------------------------------------------------

class HeldAbortCall:
    """The third abort of a request is held."""
    held_route = JOB_ROUTE

    def arm(self, gw):
        self.rows = make_rows(gw, [kind for kind in MIXED if kind[0] != "transcodes"])
        gw.cloud.add_fault(JOB_ROUTE, method="PATCH", hold=120, times=1, after=2, match_body=PROCESSED)
        abort_event(gw, "TRANSFER")

    def while_held(self, gw, held):
        assert PROCESSED in body_text(held)
        # The request names its reporting job before it touches a row.
        report = one_report(gw)
        payloads = [json.loads(p) for (p,) in gw.main_db_rows(
            'SELECT "payload" FROM "agentactionmodel" WHERE "type" = ?', ("abort_jobs_bulk",))]
        assert [p.get("job_id") for p in payloads] == [report["id"]]
        done = [r for r in self.rows if r.job and len(abort_calls(gw, r.job)) == 1 and
                abort_calls(gw, r.job)[0]["status"] == 200]
        assert len(done) == 2
        assert present_rows(gw).isdisjoint({r.key for r in done})

    def verify(self, gw):
        report = wait_reports(gw, 1)[0]
        assert report["status"] == "FINISHED", report
        assert report["progress_total"] == report["progress_processed"]
        assert not present_rows(gw)
        jobs = jobs_by_id(gw)
        for row in self.rows:
            if row.job:
                assert (jobs[row.job]["status"], jobs[row.job]["error_message"]) == ("ABORTED", PROCESSED), row
                assert [c["status"] for c in abort_calls(gw, row.job) if not c.get("held")] == [200], row


class HeldBulkDelete:
    """With delete_jobs, the second bulk call (of 100 and 20 jobs) is held."""
    held_route = BULK_JOBS_ROUTE

    def arm(self, gw):
        self.rows = make_rows(gw, [("downloads", "QUEUED", True)] * 120)
        gw.cloud.add_fault(BULK_JOBS_ROUTE, method="DELETE", hold=120, times=1, after=1)
        abort_event(gw, "TRANSFER", include_auto_uploads=False, include_user_uploads=False, delete_jobs=True)

    def while_held(self, gw, held):
        first, second = self.rows[:100], self.rows[100:]
        assert held["body"]["job_ids"] == [r.job for r in second]
        jobs = jobs_by_id(gw)
        # The first batch's jobs are gone with its rows; no row is left whose job was deleted.
        assert not any(r.job in jobs for r in first)
        assert present_rows(gw) == {r.key for r in second}
        assert all(r.job in jobs for r in second)
        one_report(gw)

    def verify(self, gw):
        report = wait_reports(gw, 1)[0]
        assert report["status"] == "FINISHED", report
        assert not present_rows(gw)
        jobs = jobs_by_id(gw)
        assert not any(r.job in jobs for r in self.rows)
        deleted = [j for call in bulk_deletes(gw) if call["status"] == 204 for j in call["body"]["job_ids"]]
        assert sorted(deleted) == sorted(r.job for r in self.rows)
        assert all(len(call["body"]["job_ids"]) <= 100 for call in bulk_deletes(gw))
        assert not abort_calls(gw)


class HeldTaskCall:
    """The task thread's closing call is held."""
    held_route = r"/files/v1/assets/"

    def arm(self, gw):
        gw.cloud.add_fault(r"/files/v1/assets/[0-9a-f-]+/files/[0-9a-f-]+/$", method="PATCH", status=501,
                           times=1, match_body="CLOSED")
        self.ids = start_closing(gw)
        self.row = wait_task_row(gw, 1)
        gw.cloud.add_fault(self.ids["route"], method="PATCH", hold=120, times=1, match_body="CLOSED")

    def while_held(self, gw, held):
        assert held["body"] == {"status": "CLOSED"}
        for _ in range(5):
            rows = task_rows(gw)
            assert len(rows) <= 1, rows
            time.sleep(0.1)
        assert [r["task_id"] for r in task_rows(gw)] == [self.row["task_id"]]

    def verify(self, gw):
        wait_for(lambda: cloud_file_status(gw, self.ids) == "CLOSED", timeout=90, what="the cloud file CLOSED")
        wait_for(lambda: not task_rows(gw), timeout=30, what="the task row gone")
        calls = closing_calls(gw, self.ids)
        assert [c.get("status") for c in calls].count(200) == 1, calls
        assert [bool(c.get("held")) for c in calls] == [False, True, False], calls
        worker = gw.agents()["file_worker"]
        assert task_lines(gw, worker, self.row["task_id"], "finished task CloseOpenFileTask")
        time.sleep(2)
        assert len(closing_calls(gw, self.ids)) == len(calls)


def one_report(gw):
    reports = reporting_jobs(gw)
    assert len(reports) == 1, reports
    return reports[0]


@pytest.mark.parametrize("case", [
    pytest.param(HeldAbortCall(), id="third_abort_call"),
    pytest.param(HeldBulkDelete(), id="bulk_job_deletion"),
    pytest.param(HeldTaskCall(), id="task_call"),
])
def test_file_worker_killed_while_the_cloud_holds_a_call(gateway, case):
    gw = gateway
    stack = contextlib.ExitStack()
    with stack:
        if not isinstance(case, HeldTaskCall):
            stack.enter_context(paused(gw))
        case.arm(gw)
        held = gw.cloud.wait_held(case.held_route, timeout=90)
        case.while_held(gw, held)
        kill_file_worker(gw)
        case.verify(gw)
        # One reporting job, created once: the restarted worker took up the request's own.
        expected = 0 if isinstance(case, HeldTaskCall) else 1
        created = [r for r in gw.cloud.requests(BULK_JOBS_ROUTE)
                   if r["method"] == "POST" and isinstance(r.get("body"), dict) and r["body"].get("type") == "DELETE"]
        assert len(created) == len(reporting_jobs(gw)) == expected, created
