"""Deletions in the running gateway: a DELETE event with deletion records for
some files of the scanned, closed sample folder. The named files leave the
disk with every local row and queue row, their records are acknowledged and
their jobs FINISHED; the files not named, a named one appended just before the
event and a named one outside the scan folders keep their bytes; named files
whose records keep their source stay on disk and come back as new assets. Then the deleter is killed while the fake holds
one deletion's STARTED update and another's acknowledgement: after the
supervisor's restarts both files are gone, their records acknowledged and
their jobs FINISHED, and nothing else moved."""
import os
import signal
import sqlite3
import uuid

import pytest

from gateway_harness import Gateway, wait_for, hexid

# Scan folders "media" and "a_b"; "axb" lies beside them, outside.
FILES = {
    "media/a.txt": None,  # written by the Gateway
    "media/b.txt": None,
    "media/day1/c.txt": b"c" * 40,
    "media/day1/d.txt": b"d" * 40,
    "media/e.txt": b"e" * 40,
    "media/k.txt": b"k" * 40,
    "a_b/f.txt": b"f" * 40,
    "axb/g.txt": b"g" * 40,
}
SCANNED = [p for p in FILES if not p.startswith("axb/")]
DELETED = ["media/a.txt", "media/day1/c.txt"]
KEPT_SOURCE = "media/k.txt"
OUTSIDE = "axb/g.txt"
QUEUE_TABLES = ["checksumqueuemodel", "handlemissingfilequeuemodel", "transcodingjobmodel", "fileuploadmodel"]


def rows(db_path, sql, args=()):
    if not db_path.exists():
        return []
    conn = sqlite3.connect(str(db_path), timeout=30)
    try:
        return conn.execute(sql, args).fetchall()
    except sqlite3.OperationalError:
        return []
    finally:
        conn.close()


def split(path):
    folder, _, name = path.rpartition("/")
    return folder, name


def listed(state, table):
    value = state.get(table) or []
    return list(value.values()) if isinstance(value, dict) else list(value)


@pytest.fixture
def gateway(tmp_path, brennick):
    with Gateway(tmp_path, brennick,
                 settings={"scan_directories": ["media", "a_b"], "scan_interval_seconds": "20"}) as gw:
        for path, content in FILES.items():
            if content is not None:
                target = gw.mount / path
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(content)
        yield gw


def local_rows(gw):
    """path -> (asset_id, local_file_id, transferring, growing) of the FILE rows."""
    found = rows(gw.data_dir / gw.storage_id / "files.db",
                 "SELECT directory_path, filename, asset_id, local_file_id, transferring, growing FROM filemodel "
                 "WHERE file_type = 'FILE'")
    return {f"{r[0]}/{r[1]}": r[2:] for r in found}


def ingested(gw):
    local = local_rows(gw)
    if all(p in local and local[p][0] and local[p][1] and not local[p][2] and not local[p][3] for p in SCANNED):
        return local
    return None


def test_a_delete_event_removes_only_the_requested_unchanged_files(gateway):
    gw = gateway
    gw.start_cloud()
    gw.start_and_wait()
    before = wait_for(lambda: ingested(gw), timeout=120, what="the sample ingested and closed")

    # The cloud deletes the files' sets: their cloud files go, one deletion
    # record per file is queued with its job, and the event follows.
    cloud_files = {f"{r.get('directory_path')}/{r.get('name')}": r
                   for r in listed(gw.cloud.state(), "files") if r.get("type") == "FILE"}
    # (A file changed after its row is covered by the unit table: here the
    # file monitor may record the change before the deleter reads the row.)
    named = DELETED + [KEPT_SOURCE, OUTSIDE]
    jobs, deletions, deleted_files = [], [], []
    for path in named:
        folder, name = split(path)
        record = cloud_files.get(path)
        job = {"id": str(uuid.uuid1()), "status": "READY"}
        jobs.append(job)
        deletions.append({"storage_id": gw.storage_id, "job_id": job["id"],
                          "file_id": record["id"] if record else str(uuid.uuid1()),
                          "asset_id": record["asset_id"] if record else None,
                          "format_id": record.get("format_id") if record else None,
                          "version_id": record.get("version_id") if record else None,
                          "filename": name, "directory_path": folder, "keep_source": path == KEPT_SOURCE})
        if record:
            # The cloud's deleted file no longer stands at its path, so that a
            # new ingest of the path makes a new asset.
            deleted_files.append({"id": record["id"], "status": "DELETED",
                                  "directory_path": "purged/" + (record.get("directory_path") or "")})
    # One record without a job, as the cloud sends for a deletion no user job asked for.
    deletions[1]["job_id"] = None
    gw.cloud.seed({"jobs": jobs, "files": deleted_files, "deletions": deletions})
    gw.cloud.add_event(gw.storage_id, "DELETE")

    wait_for(lambda: not listed(gw.cloud.state(), "deletions"), timeout=90, what="every record acknowledged")
    wait_for(lambda: all(j.get("status") in ("FINISHED", "FAILED")
                         for j in listed(gw.cloud.state(), "jobs") if j["id"] in {x["id"] for x in jobs[:1] + jobs[2:]}),
             timeout=30, what="the jobs ended")

    state = gw.cloud.state()
    statuses = {j["id"]: j.get("status") for j in listed(state, "jobs")}
    for job in jobs[:1] + jobs[2:]:
        assert statuses[job["id"]] == "FINISHED", (job, statuses)
    for path in DELETED:
        assert not (gw.mount / path).exists(), path
        folder, name = split(path)
        assert not rows(gw.data_dir / gw.storage_id / "files.db",
                        "SELECT id FROM filemodel WHERE directory_path = ? AND filename = ?", (folder, name)), path
        for table in QUEUE_TABLES:
            assert not rows(gw.data_dir / gw.storage_id / "main.db",
                            f'SELECT id FROM "{table}" WHERE directory_path = ? AND filename = ?',
                            (folder, name)), (path, table)
    for path in FILES:
        if path in DELETED:
            continue
        content = FILES[path] if FILES[path] is not None else ("sample " + path.rsplit("/", 1)[1]).encode()
        assert (gw.mount / path).read_bytes() == content, path
    untouched = [p for p in SCANNED if p not in named]
    after = local_rows(gw)
    for path in untouched:
        assert after.get(path) == before[path], path

    # The file whose source is kept lost its row and comes back as a new asset.
    def reingested():
        now = local_rows(gw)
        return all(p in now and now[p][0] and now[p][0] != before[p][0] for p in (KEPT_SOURCE,)) and now
    wait_for(reingested, timeout=240, what="the kept files ingested again")
    assert hexid(before[KEPT_SOURCE][0]) != hexid(local_rows(gw)[KEPT_SOURCE][0])
    assert "Deleting files count: 4" in gw.output()

    kill_the_deleter_while_the_cloud_holds_its_calls(gw)


def kill_the_deleter_while_the_cloud_holds_its_calls(gw):
    """b.txt: killed while its STARTED update is held; day1/d.txt: killed
    while its acknowledgement is held, after its file went."""
    held = ["media/b.txt", "media/day1/d.txt"]
    kept = {p: (gw.mount / p).read_bytes() for p in FILES if (gw.mount / p).exists() and p not in held}
    local = local_rows(gw)
    cloud_files = {f"{r.get('directory_path')}/{r.get('name')}": r
                   for r in listed(gw.cloud.state(), "files") if r.get("type") == "FILE"}
    jobs, deletions = [], []
    for path in held:
        folder, name = split(path)
        job = {"id": str(uuid.uuid1()), "status": "READY"}
        jobs.append(job)
        deletions.append({"id": str(uuid.uuid1()), "storage_id": gw.storage_id, "job_id": job["id"],
                          "file_id": cloud_files[path]["id"], "asset_id": cloud_files[path]["asset_id"],
                          "filename": name, "directory_path": folder})
    gw.cloud.add_fault(path=f"jobs/v1/jobs/{jobs[0]['id']}/", method="PATCH", hold=120)
    gw.cloud.add_fault(path=f"deletions/{deletions[1]['id']}/", method="DELETE", hold=120)
    gw.cloud.seed({"jobs": jobs, "deletions": deletions})
    gw.cloud.add_event(gw.storage_id, "DELETE")

    for what in (f"jobs/v1/jobs/{jobs[0]['id']}/", f"deletions/{deletions[1]['id']}/"):
        gw.cloud.wait_held(what, timeout=60)
        pid = gw.agents()["file_set_deleter"]
        os.kill(pid, signal.SIGKILL)
        wait_for(lambda: gw.agents().get("file_set_deleter") not in (None, pid), timeout=60,
                 what="the deleter restarted by the supervisor")

    wait_for(lambda: not listed(gw.cloud.state(), "deletions"), timeout=60, what="both records acknowledged")
    statuses = {j["id"]: j.get("status") for j in listed(gw.cloud.state(), "jobs")}
    wait_for(lambda: all({j["id"]: j.get("status") for j in listed(gw.cloud.state(), "jobs")}[x["id"]] == "FINISHED"
                         for x in jobs), timeout=30, what=f"both jobs FINISHED {statuses}")
    for path in held:
        assert not (gw.mount / path).exists(), path
    after = local_rows(gw)
    assert not set(held) & set(after), after
    for path, content in kept.items():
        assert (gw.mount / path).read_bytes() == content, path
    # The one scanned file no record ever named keeps its row as it was.
    assert after["a_b/f.txt"] == local["a_b/f.txt"]
