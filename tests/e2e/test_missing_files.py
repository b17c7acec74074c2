"""The missing-files worker in the running gateway: files gone past the
threshold become MISSING in the cloud fake, files put back in time stay
CLOSED, a closed file that grows gets its new size and checksum, the user's
mark-missing request gives its job, and a SIGKILL while the fake holds the
MISSING update still marks that file (and no other) after the restart."""
import hashlib
import os
import signal
import sqlite3
import time

import pytest

from gateway_harness import Gateway, wait_for

THRESHOLD = 2


def query(gw, db_name, sql, args=()):
    path = gw.data_dir / gw.storage_id / db_name
    if not path.exists():
        return []
    conn = sqlite3.connect(str(path), timeout=30)
    try:
        return conn.execute(sql, args).fetchall()
    except sqlite3.OperationalError:
        return []
    finally:
        conn.close()


def file_row(gw, directory_path, filename):
    rows = query(gw, "files.db", "SELECT size, checksum FROM filemodel WHERE directory_path = ? AND filename = ? "
                 "AND file_type = 'FILE'", (directory_path, filename))
    return rows[0] if rows else None


def missing_queue(gw):
    return query(gw, "main.db", "SELECT directory_path, filename, file_type FROM handlemissingfilequeuemodel")


def cached_missing(gw, directory_path, filename):
    return query(gw, "files_cache.db", "SELECT asset_id FROM missingfilecachemodel WHERE directory_path = ? "
                 "AND filename = ?", (directory_path, filename))


def cloud_files(gw):
    files = gw.cloud.state().get("files", [])
    return list(files.values()) if isinstance(files, dict) else list(files)


def cloud_file(gw, directory_path, name):
    """The storage's cloud record of a file (None when there is none)."""
    for f in cloud_files(gw):
        if f.get("storage_id") == gw.storage_id and f.get("directory_path") == directory_path and \
                (f.get("name") == name or f.get("original_name") == name):
            return f
    return None


def closed_with_checksum(gw, directory_path, name):
    f = cloud_file(gw, directory_path, name)
    return f if f and f.get("status") == "CLOSED" and f.get("checksum") else None


NAMES = ["clip.mov", "keep.mov", "grow.mov", "stay.mov"]


@pytest.fixture
def gateway(tmp_path, brennick):
    gw = Gateway(tmp_path / "gw", brennick, settings={"scan_interval_seconds": 1}).start_cloud()
    with open(gw.config_path, "a") as f:
        f.write(f"missing-files-time-threshold = {THRESHOLD}\n")
    for i, name in enumerate(NAMES):
        (gw.mount / "media" / name).write_bytes(bytes([65 + i]) * (100 + i))
    yield gw
    gw.kill_everything()


def start_and_ingest(gw):
    gw.start()
    gw.wait_output(r"Initialization successful")
    for name in NAMES:
        wait_for(lambda: closed_with_checksum(gw, "media", name), timeout=120, what=f"{name} CLOSED with a checksum")


def test_missing_files_and_closed_file_validation(gateway):
    gw = gateway
    start_and_ingest(gw)

    # Deleted: MISSING in the cloud, the row gone, its facts cached.
    (gw.mount / "media" / "clip.mov").unlink()
    wait_for(lambda: (cloud_file(gw, "media", "clip.mov") or {}).get("status") == "MISSING", timeout=90,
             what="clip.mov MISSING in the cloud")
    wait_for(lambda: file_row(gw, "media", "clip.mov") is None, timeout=30, what="clip.mov's row deleted")
    assert cached_missing(gw, "media", "clip.mov")

    # Seen gone by the scanner and put back before the entry is acted on: stays CLOSED.
    keep = gw.mount / "media" / "keep.mov"
    content = keep.read_bytes()
    keep.unlink()
    wait_for(lambda: ("media", "keep.mov", "FILE") in missing_queue(gw), timeout=60, step=0.02,
             what="keep.mov queued as missing")
    keep.write_bytes(content)
    wait_for(lambda: ("media", "keep.mov", "FILE") not in missing_queue(gw), timeout=60,
             what="keep.mov's queue entry dropped")
    time.sleep(THRESHOLD + 3)
    assert cloud_file(gw, "media", "keep.mov")["status"] == "CLOSED"
    assert file_row(gw, "media", "keep.mov") is not None

    # A closed file that grows: the new size, then the new MD5, in the cloud.
    grow = gw.mount / "media" / "grow.mov"
    with open(grow, "ab") as f:
        f.write(b"more bytes")
    new_size = grow.stat().st_size
    new_md5 = hashlib.md5(grow.read_bytes()).hexdigest()
    wait_for(lambda: (cloud_file(gw, "media", "grow.mov") or {}).get("size") == new_size, timeout=120,
             what="grow.mov's new size in the cloud")
    wait_for(lambda: (cloud_file(gw, "media", "grow.mov") or {}).get("checksum") == new_md5, timeout=120,
             what="grow.mov's new checksum in the cloud")
    assert file_row(gw, "media", "grow.mov") == (new_size, new_md5)

    # Nothing else went missing.
    for name in ("keep.mov", "grow.mov", "stay.mov"):
        assert cloud_file(gw, "media", name)["status"] == "CLOSED", name


def test_mark_missing_request_gives_its_job(gateway):
    gw = gateway
    start_and_ingest(gw)
    gw.cloud.add_event(gw.storage_id, "MARK_MISSING_OUTSIDE_SCAN_DIRS")

    def job():
        jobs = gw.cloud.state().get("jobs", [])
        jobs = list(jobs.values()) if isinstance(jobs, dict) else list(jobs)
        return next((j for j in jobs if j.get("type") == "MARK_MISSING"), None)

    created = wait_for(job, timeout=60, what="the MARK_MISSING job")
    assert created["status"] == "SKIPPED"
    assert created["error_message"] == "No files found outside scan directories."
    assert created["title"].startswith("Scheduled to mark files outside scan directories as missing on ")
    assert created["metadata"] == {"storage_id": gw.storage_id}
    wait_for(lambda: not gw.main_db_rows("SELECT id FROM agentactionmodel WHERE type = ?",
                                         ("mark_missing_outside_scan_dirs",)),
             timeout=30, what="the request's action deleted")


def test_worker_killed_while_the_missing_update_is_held(gateway):
    gw = gateway
    start_and_ingest(gw)
    # The MISSING update goes by path to the storage's files.
    path = rf"/storages/{gw.storage_id}/files/$"
    gw.cloud.add_fault(path, method="PATCH", hold=120)
    (gw.mount / "media" / "clip.mov").unlink()

    held = gw.cloud.wait_held(path, timeout=90)
    assert held["body"]["status"] == "MISSING"
    assert held["body"]["name"] == "clip.mov"
    worker = gw.agents()["scanner_missing_files_worker"]
    os.kill(worker, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("scanner_missing_files_worker") not in (None, worker), timeout=90,
             what="the missing-files worker restarted")

    wait_for(lambda: (cloud_file(gw, "media", "clip.mov") or {}).get("status") == "MISSING", timeout=90,
             what="clip.mov MISSING after the restart")
    wait_for(lambda: file_row(gw, "media", "clip.mov") is None, timeout=30, what="clip.mov's row deleted")
    wait_for(lambda: not missing_queue(gw), timeout=30, what="an empty missing queue")
    time.sleep(THRESHOLD + 2)
    statuses = {f["name"] if f.get("name") else f["original_name"]: f["status"] for f in cloud_files(gw)
                if f.get("storage_id") == gw.storage_id and f.get("directory_path") == "media"}
    assert statuses["clip.mov"] == "MISSING"
    assert {n: s for n, s in statuses.items() if n != "clip.mov"} == \
        {n: "CLOSED" for n in statuses if n != "clip.mov"}
    for name in ("keep.mov", "grow.mov", "stay.mov", "a.txt", "b.txt"):
        assert file_row(gw, "media", name) is not None, name


def test_a_link_to_an_outside_file_is_read_but_never_written(tmp_path, gateway):
    """The scanner follows a link out of the mount point and registers what it
    reads; the steps that follow (a size change, re-checked; the link gone,
    marked missing) leave the outside file as the user left it."""
    gw = gateway
    outside = tmp_path / "outside"
    outside.mkdir()
    secret = outside / "secret.mov"
    secret.write_bytes(b"S" * 300)
    os.chmod(secret, 0o640)
    (gw.mount / "media" / "linked.mov").symlink_to(secret)
    start_and_ingest(gw)
    wait_for(lambda: closed_with_checksum(gw, "media", "linked.mov"), timeout=120, what="linked.mov registered")

    def facts():
        st = os.lstat(secret)
        return secret.read_bytes(), st.st_mode, st.st_mtime_ns, st.st_ino

    with open(secret, "ab") as f:
        f.write(b"more")
    before = facts()
    new_md5 = hashlib.md5(before[0]).hexdigest()
    wait_for(lambda: (cloud_file(gw, "media", "linked.mov") or {}).get("checksum") == new_md5, timeout=120,
             what="linked.mov's new checksum in the cloud")
    assert facts() == before

    (gw.mount / "media" / "linked.mov").unlink()
    wait_for(lambda: (cloud_file(gw, "media", "linked.mov") or {}).get("status") == "MISSING", timeout=90,
             what="linked.mov MISSING in the cloud")
    wait_for(lambda: file_row(gw, "media", "linked.mov") is None, timeout=30, what="linked.mov's row deleted")
    assert facts() == before
    assert sorted(p.name for p in outside.iterdir()) == ["secret.mov"]
