"""Auto-uploads in the running gateway with ``upload_files`` on: a closed
original gets one WAITING TRANSFER job and one QUEUED auto-upload row (the
gateway has one upload slot, and the GCS bucket stand-in holds every
resumable start, so the first granted upload keeps the slot and the later
rows wait in the queue without spending a retry); a re-upload request for an
unknown file leaves a SKIPPED job; a file matching ``upload_ignore`` is marked,
gets a SKIPPED job and no row, and its version is activated. A SIGKILL of the
file monitor while the fake holds the job's POST leaves, after the restart,
one job and one row."""
import os
import signal
import sqlite3

import pytest

from gateway_harness import Gateway, wait_for
from harness import remote_files_storage
from peers import GcsBucket

THRESHOLD = 2
JOBS_ROUTE = "/jobs/v1/jobs/$"


def records(state, table):
    rows = state.get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def cloud_file(gw, name):
    found = [r for r in records(gw.cloud.state(), "files")
             if r.get("type") == "FILE" and r.get("directory_path") == "media" and r.get("name") == name]
    assert len(found) <= 1, found
    return found[0] if found else None


def closed_file(gw, name, timeout=120):
    return wait_for(lambda: (lambda r: r if r and r.get("status") == "CLOSED" else None)(cloud_file(gw, name)),
                    timeout=timeout, what=f"{name} CLOSED")


def transfer_jobs(gw, name):
    return [j for j in records(gw.cloud.state(), "jobs")
            if j.get("type") == "TRANSFER" and (j.get("job_context") or {}).get("filename") == name]


def job_posts(gw, name):
    return [r for r in gw.cloud.requests(JOBS_ROUTE)
            if r["method"] == "POST" and ((r.get("body") or {}).get("job_context") or {}).get("filename") == name]


def upload_rows(gw, name):
    try:
        return gw.main_db_rows("SELECT status, retry_num, tarnel_job_id, remote_storage_id FROM fileuploadmodel "
                               "WHERE directory_path = ? AND filename = ?", ("media", name))
    except sqlite3.OperationalError:
        return []


def file_row(gw, name):
    conn = sqlite3.connect(str(gw.data_dir / gw.storage_id / "files.db"), timeout=30)
    try:
        return conn.execute("SELECT skip_upload, growing FROM filemodel WHERE directory_path = ? AND filename = ?",
                            ("media", name)).fetchone()
    finally:
        conn.close()


def version_status(gw, record):
    versions = [v for v in records(gw.cloud.state(), "versions") if v.get("asset_id") == record["asset_id"]]
    assert len(versions) == 1, versions
    return versions[0].get("status")


def hex_id(text):
    return text.replace("-", "").lower()


@pytest.fixture
def gateway(tmp_path, brennick):
    bucket = GcsBucket(tmp_path / "gcs")
    if not bucket.available():
        pytest.skip("the GCS bucket stand-in cannot run here")
    bucket.start()
    gw = Gateway(tmp_path, brennick, settings={"growing_files_threshold": THRESHOLD, "scan_interval_seconds": "1",
                                               "upload_files": True, "upload_ignore": ["*.skip"]})
    try:
        # Every upload waits at its start, unanswered: the one slot stays taken.
        bucket.add_fault(method="POST", hold=900, times=-1)
        gw.start_cloud()
        gw.remote = remote_files_storage(name="cloud-gcs", method="GCS")
        gw.cloud.seed({"storages": [gw.remote], "gcs_peers": [bucket.peer_row()]})
        with open(gw.config_path, "a") as handle:
            # A held start never times out while a test runs.
            handle.write("enable-checksum-calculation = false\nfile-upload-parallel-uploads-num = 1\ntimeout = 3600\n")
        gw.start()
        gw.wait_agents()
        # A file of the sample folder takes the slot first; a file a test
        # writes later must find it taken (on a loaded machine the samples
        # may close only with it, and any of them may get the grant).
        gw.wait_output(r'Start file upload "media/[ab]\.txt"', timeout=180)
        yield gw
    finally:
        gw.kill_everything()
        bucket.stop()


def check_queued_once(gw, name):
    """One WAITING TRANSFER job to the remote storage and one QUEUED row holding it."""
    rows = wait_for(lambda: (lambda r: r if r and r[0][0] == "QUEUED" else None)(upload_rows(gw, name)),
                    timeout=60, what=f"the QUEUED auto-upload row of {name}")
    jobs = transfer_jobs(gw, name)
    assert len(jobs) == 1, jobs
    job = jobs[0]
    assert job["status"] == "WAITING", job
    assert job["metadata"]["destination_storage_id"] == gw.remote["id"], job
    assert job["title"].startswith("Transferring " + name.rsplit(".", 1)[0] + " from local-storage to cloud-gcs"), job
    assert len(rows) == 1, rows
    status, retry_num, job_id, remote_id = rows[0]
    assert (status, retry_num) == ("QUEUED", 1), rows
    assert job_id == hex_id(job["id"]), (rows, job)
    assert remote_id == hex_id(gw.remote["id"]), rows
    return job


def test_closed_file_gets_one_waiting_job_and_one_queued_row(gateway):
    gw = gateway
    (gw.mount / "media" / "clip.bin").write_bytes(b"c" * 4096)
    record = closed_file(gw, "clip.bin")
    check_queued_once(gw, "clip.bin")
    # Later passes neither close it again nor spend a retry of the row.
    cycles = gw.output().count("Complete files ingest cycle")
    gw.wait_output(r"Complete files ingest cycle", count=cycles + 3, timeout=60)
    check_queued_once(gw, "clip.bin")
    closings = [r for r in gw.cloud.requests(f"/files/v1/assets/{record['asset_id']}/files/{record['id']}/$")
                if r["method"] == "PATCH" and (r.get("body") or {}).get("status") == "CLOSED"]
    assert len(closings) == 1, closings


def test_ingest_upload_event_for_an_unknown_file_leaves_a_skipped_job(gateway):
    gw = gateway
    closed_file(gw, "a.txt")
    payload = {"filename": "ghost.mov", "directory_path": "media",
               "asset_id": "3c6a3c2e-0000-4000-8000-000000000001",
               "original_file_id": "3c6a3c2e-0000-4000-8000-000000000002",
               "original_file_set_id": "3c6a3c2e-0000-4000-8000-000000000003",
               "destination_storage_id": gw.remote["id"], "destination_storage_name": gw.remote["name"],
               "destination_storage_method": gw.remote["method"]}
    gw.cloud.add_event(gw.storage_id, "INGEST_UPLOAD", payload)
    jobs = wait_for(lambda: transfer_jobs(gw, "ghost.mov"), timeout=60, what="the SKIPPED job of ghost.mov")
    assert len(jobs) == 1, jobs
    assert jobs[0]["status"] == "SKIPPED", jobs
    assert jobs[0]["error_message"] == "Original file is missing", jobs
    assert jobs[0]["job_context"]["original_file_id"] == payload["original_file_id"], jobs
    wait_for(lambda: not gw.main_db_rows("SELECT id FROM agentactionmodel WHERE type = 'ingest_upload'"),
             timeout=30, what="the action deleted")
    assert upload_rows(gw, "ghost.mov") == []


def test_file_matching_upload_ignore_is_marked_skipped_and_its_version_activated(gateway):
    gw = gateway
    (gw.mount / "media" / "render.skip").write_bytes(b"r" * 2048)
    record = closed_file(gw, "render.skip")
    jobs = wait_for(lambda: transfer_jobs(gw, "render.skip"), timeout=30, what="the SKIPPED job")
    assert len(jobs) == 1, jobs
    assert jobs[0]["status"] == "SKIPPED", jobs
    # Ingest may mark the file already; then the closing names the mark.
    assert jobs[0]["error_message"] in ("Not uploaded due to matching upload ignore pattern",
                                        "File marked as skipped for upload"), jobs
    assert file_row(gw, "render.skip") == (1, 0)
    assert upload_rows(gw, "render.skip") == []
    assert version_status(gw, record) == "ACTIVE"


def test_killed_while_the_cloud_holds_the_transfer_job_post(gateway):
    gw = gateway
    # The sample files are queued first, so the next job POST is the new file's.
    for name in ("a.txt", "b.txt"):
        wait_for(lambda: upload_rows(gw, name), timeout=90, what=f"the row of {name}")
    gw.cloud.add_fault(path=JOBS_ROUTE, method="POST", hold=300)
    (gw.mount / "media" / "held.bin").write_bytes(b"h" * 4096)
    held = gw.cloud.wait_held(JOBS_ROUTE, timeout=90)
    assert held["body"]["job_context"]["filename"] == "held.bin", held
    assert upload_rows(gw, "held.bin") == []
    old = gw.agents()["file_monitor"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("file_monitor") not in (None, old), timeout=120, what="file_monitor restart")
    # The restarted monitor takes the interrupted closing up again.
    closed_file(gw, "held.bin")
    check_queued_once(gw, "held.bin")
    posts = job_posts(gw, "held.bin")
    assert [p.get("held", False) for p in posts] == [True, False], posts
    assert file_row(gw, "held.bin") == (0, 0)
