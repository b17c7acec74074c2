"""The scanner killed at points of a pass over thousands of files: after the
supervisor restarts it, only the file deleted before is queued as missing and
every present file keeps its one row."""
import os
import re
import signal
import sqlite3
import time

import pytest

from gateway_harness import Gateway, wait_for

FOLDERS = 40
FILES_PER_FOLDER = 100
GONE = ("media/d07", "f0042.mov")


def query(gw, db_name, sql):
    path = gw.data_dir / gw.storage_id / db_name
    if not path.exists():
        return None
    conn = sqlite3.connect(str(path), timeout=30)
    try:
        return conn.execute(sql).fetchall()
    except sqlite3.OperationalError:
        return None
    finally:
        conn.close()


def file_rows(gw):
    return query(gw, "files.db", "SELECT directory_path, filename, file_type, ingest_revoked FROM filemodel") or []


def file_assets(gw):
    rows = query(gw, "files.db", "SELECT directory_path, filename, asset_id FROM filemodel WHERE file_type = 'FILE'")
    return {(r[0], r[1]): r[2] for r in rows or []}


def cloud_statuses(gw):
    files = gw.cloud.state().get("files", [])
    files = files.values() if isinstance(files, dict) else files
    return {(f.get("directory_path"), f.get("name") or f.get("original_name")): f.get("status")
            for f in files if f.get("storage_id") == gw.storage_id and f.get("directory_path") is not None}


def missing_queue(gw):
    return query(gw, "main.db", "SELECT directory_path, filename, file_type FROM handlemissingfilequeuemodel") or []


@pytest.fixture
def tree_gateway(tmp_path, brennick):
    gw = Gateway(tmp_path / "gw", brennick, settings={"scan_interval_seconds": 1}).start_cloud()
    # Missing files stay queued where the test can see them.
    with open(gw.config_path, "a") as f:
        f.write("missing-files-time-threshold = 100000\n")
    for d in range(FOLDERS):
        folder = gw.mount / "media" / f"d{d:02d}"
        folder.mkdir()
        for i in range(FILES_PER_FOLDER):
            (folder / f"f{i:04d}.mov").write_bytes(b"x" * (i + 1))
    yield gw
    gw.kill_everything()


@pytest.fixture
def tree_gateway(tmp_path, brennick):
    gw = Gateway(tmp_path / "gw", brennick, settings={"scan_interval_seconds": 1}).start_cloud()
    # Missing files stay queued where the test can see them.
    with open(gw.config_path, "a") as f:
        f.write("missing-files-time-threshold = 100000\n")
    for d in range(FOLDERS):
        folder = gw.mount / "media" / f"d{d:02d}"
        folder.mkdir()
        for i in range(FILES_PER_FOLDER):
            (folder / f"f{i:04d}.mov").write_bytes(b"x" * (i + 1))
    yield gw
    gw.kill_everything()


# Seconds after the start of a pass at which the scanner is killed, one kill each.
KILL_DELAYS = [0.0, 0.05, 0.2, 0.5, 1.0]
FIRST_PASS_KILL_DELAY = 2.0


def kill_scanner_in_a_pass(gw, delay, first=False):
    scanner = wait_for(lambda: gw.agents().get("scanner"), timeout=90, what="a running scanner")
    seen = 0 if first else pass_starts(gw)
    wait_for(lambda: pass_starts(gw) > seen, timeout=60, what="the start of a scanner pass")
    time.sleep(delay)
    os.kill(scanner, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("scanner") not in (None, scanner), timeout=90,
             what="the scanner restarted by the supervisor")


# Seconds after a scanner process's first line ("Scanning every ...") at which
# it is killed, one kill per process: during the first pass, which inserts the
# rows, and during rescans after one file was deleted.
FIRST_PASS_KILL_DELAYS = [0.5, 3.0, 6.0]
RESCAN_KILL_DELAYS = [0.0, 0.2, 0.5, 1.0, 2.0]


def kill_scanner_after_its_start(gw, delay):
    scanner = wait_for(lambda: gw.agents().get("scanner"), timeout=90, what="a running scanner")
    gw.wait_output(rf":scanner:{scanner}:{scanner}:agent\.scanner:Scanning every", timeout=60)
    time.sleep(delay)
    os.kill(scanner, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("scanner") not in (None, scanner), timeout=90,
             what="the scanner restarted by the supervisor")
    return scanner


def test_scanner_killed_during_passes_keeps_present_rows(tree_gateway):
    gw = tree_gateway
    expected_files = {(f"media/d{d:02d}", f"f{i:04d}.mov") for d in range(FOLDERS) for i in range(FILES_PER_FOLDER)}
    expected_files |= {("media", "a.txt"), ("media", "b.txt")}

    gw.start()
    gw.wait_output(r"Initialization successful")
    for delay in FIRST_PASS_KILL_DELAYS:
        kill_scanner_after_its_start(gw, delay)

    def first_pass_done():
        rows = file_rows(gw)
        return {(r[0], r[1]) for r in rows if r[2] == "FILE"} >= expected_files

    wait_for(first_pass_done, timeout=180, what="rows of every file after the first pass")
    (gw.mount / GONE[0] / GONE[1]).unlink()
    for delay in RESCAN_KILL_DELAYS:
        kill_scanner_after_its_start(gw, delay)

    # The last scanner runs on: the deleted file is queued, and two more passes change nothing.
    wait_for(lambda: missing_queue(gw), timeout=120, what="the deleted file in the missing queue")
    scanner = gw.agents()["scanner"]
    done = rf"(?m):scanner:{scanner}:{scanner}:scanner:Scanned \d+ folders and files$"
    passes = len(re.findall(done, gw.output()))
    gw.wait_output(done, timeout=60, count=passes + 2)

    assert missing_queue(gw) == [(GONE[0], GONE[1], "FILE")]
    rows = file_rows(gw)
    identities = [(r[0], r[1], r[2]) for r in rows]
    assert len(identities) == len(set(identities)), "one row per path"
    present = {(r[0], r[1]) for r in rows if r[2] == "FILE" and not r[3]}
    assert present == expected_files - {GONE}
    folders = {(r[0], r[1]) for r in rows if r[2] == "DIRECTORY"}
    assert folders == {("", "media")} | {("media", f"d{d:02d}") for d in range(FOLDERS)}

    # Restarted with a short threshold: the missing-files worker marks the
    # deleted file, and only that one, MISSING; every present file keeps its
    # row and asset.
    gw.stop()
    assets = file_assets(gw)
    gone_ingested = bool(assets.get(GONE))
    text = gw.config_path.read_text().replace("missing-files-time-threshold = 100000",
                                              "missing-files-time-threshold = 2")
    gw.config_path.write_text(text)
    gw.proc = gw.start("restart")
    gw.wait_output(r"Initialization successful", proc=gw.proc)
    wait_for(lambda: GONE not in file_assets(gw), timeout=120, what="the deleted file's row handled")
    wait_for(lambda: not missing_queue(gw), timeout=60, what="an empty missing queue")
    missing = {k for k, v in cloud_statuses(gw).items() if v == "MISSING"}
    # The ingest may not have reached the deleted file before it went: then it has no record to mark.
    assert missing == ({GONE} if gone_ingested else set())
    after = file_assets(gw)
    assert set(after) == expected_files - {GONE}
    # Ingest goes on after the restart: a present file keeps the asset it had and may gain one.
    assert all(after[k] == a for k, a in assets.items() if a and k != GONE)
