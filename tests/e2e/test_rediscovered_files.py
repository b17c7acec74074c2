"""Rediscovered files in the running gateway: a file moved to another folder
keeps its one asset and file record, now at its new path and CLOSED; a file
the cloud holds as MISSING comes back unchanged (REDISCOVERED, then CLOSED)
or changed (its new size and checksum, one MODIFY_FILESET history entry),
with no new asset. A SIGKILL of the file monitor while the fake holds the
rediscovery PATCH still ends, after the restart, with one asset and one file
record, CLOSED."""
import hashlib
import os
import signal
import sqlite3
import uuid

import pytest

from gateway_harness import Gateway, wait_for

NAME = "back.bin"
CONTENT = b"r" * 4096


def listed(state, table):
    rows = state.get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def rows_named(gw, name):
    path = gw.data_dir / gw.storage_id / "files.db"
    if not path.exists():
        return []
    conn = sqlite3.connect(str(path), timeout=30)
    try:
        return conn.execute("SELECT directory_path, growing FROM filemodel WHERE filename = ? AND file_type = 'FILE'",
                            (name,)).fetchall()
    except sqlite3.OperationalError:
        return []
    finally:
        conn.close()


def records_named(gw, name):
    return [f for f in listed(gw.cloud.state(), "files")
            if f.get("storage_id") == gw.storage_id and f.get("type") == "FILE"
            and name in (f.get("name"), f.get("original_name"))]


def closed_record(gw, name, directory_path):
    found = records_named(gw, name)
    assert len(found) <= 1, found
    if found and found[0].get("status") == "CLOSED" and found[0].get("directory_path") == directory_path \
            and found[0].get("checksum"):
        return found[0]
    return None


def assets_besides_samples(gw):
    """Asset ids other than those of the sample files a.txt and b.txt, once both
    samples have their file records (an asset made before its file would count)."""
    def samples():
        state = gw.cloud.state()
        ids = {f.get("asset_id") for f in listed(state, "files") if f.get("name") in ("a.txt", "b.txt")}
        return (state, ids) if len(ids) == 2 else None
    state, ids = wait_for(samples, timeout=120, what="the sample files' records")
    return {a["id"] for a in listed(state, "assets")} - ids


def seed_missing(gw, size, checksum):
    """The asset of media/back.bin with its local file MISSING; answers (asset id, file id)."""
    asset, version, fmt, file_set, record = (str(uuid.uuid4()) for _ in range(5))
    gw.cloud.seed({
        "assets": [{"id": asset, "title": "back", "status": "ACTIVE", "version_id": version}],
        "versions": [{"id": version, "asset_id": asset, "version_number": 1, "status": "ACTIVE"}],
        "formats": [{"id": fmt, "asset_id": asset, "version_id": version, "name": "ORIGINAL", "status": "ACTIVE",
                     "components": [{"id": str(uuid.uuid4())}]}],
        "file_sets": [{"id": file_set, "asset_id": asset, "format_id": fmt, "storage_id": gw.storage_id,
                       "status": "ACTIVE", "name": "back", "base_dir": "media", "is_archive": False}],
        "files": [{"id": record, "asset_id": asset, "version_id": version, "format_id": fmt,
                   "file_set_id": file_set, "storage_id": gw.storage_id, "directory_path": "media",
                   "name": NAME, "original_name": NAME, "type": "FILE", "status": "MISSING",
                   "size": size, "checksum": checksum}],
    })
    return asset, record


def patch_statuses(gw, record_id):
    """Statuses the gateway sent for the file, by id or by its path, oldest first."""
    out = []
    for r in gw.cloud.requests(r"/files/v1/"):
        body = r.get("body") if isinstance(r.get("body"), dict) else {}
        if r["method"] != "PATCH" or "status" not in body:
            continue
        if record_id in r["path"] or (body.get("name") == NAME and body.get("directory_path") == "media"):
            out.append(body["status"])
    return out


@pytest.fixture
def gateway(tmp_path, brennick):
    gw = Gateway(tmp_path / "gw", brennick, settings={"scan_interval_seconds": 1, "growing_files_threshold": 2})
    gw.start_cloud()
    with open(gw.config_path, "a") as handle:
        handle.write("missing-files-time-threshold = 2\n")
    yield gw
    gw.kill_everything()


def start(gw):
    gw.start()
    gw.wait_output(r"Initialization successful")


def moved(gw):
    for folder in ("a", "b"):
        (gw.mount / "media" / folder).mkdir()
    (gw.mount / "media" / "a" / NAME).write_bytes(CONTENT)
    start(gw)
    first = wait_for(lambda: closed_record(gw, NAME, "media/a"), timeout=120, what="the file CLOSED in media/a")
    assets = assets_besides_samples(gw)
    os.rename(gw.mount / "media" / "a" / NAME, gw.mount / "media" / "b" / NAME)
    after = wait_for(lambda: closed_record(gw, NAME, "media/b"), timeout=120, what="the file CLOSED in media/b")
    assert after["id"] == first["id"] and after["asset_id"] == first["asset_id"]
    wait_for(lambda: rows_named(gw, NAME) == [("media/b", 0)], timeout=60, what="one row, at the new path")
    assert assets_besides_samples(gw) == assets


def back_unchanged(gw):
    asset, record = seed_missing(gw, len(CONTENT), hashlib.md5(CONTENT).hexdigest())
    (gw.mount / "media" / NAME).write_bytes(CONTENT)
    start(gw)
    closed = wait_for(lambda: closed_record(gw, NAME, "media"), timeout=120, what="the file CLOSED")
    assert closed["id"] == record and closed["asset_id"] == asset
    assert patch_statuses(gw, record) == ["REDISCOVERED", "CLOSED"]
    assert not [h for h in listed(gw.cloud.state(), "asset_history") if h.get("asset_id") == asset]
    wait_for(lambda: rows_named(gw, NAME) == [("media", 0)], timeout=60, what="the row closed")
    assert assets_besides_samples(gw) == {asset}


def back_changed(gw):
    asset, record = seed_missing(gw, 3, "0" * 32)
    (gw.mount / "media" / NAME).write_bytes(CONTENT)
    start(gw)
    closed = wait_for(lambda: closed_record(gw, NAME, "media"), timeout=120, what="the file CLOSED")
    wait_for(lambda: closed_record(gw, NAME, "media").get("size") == len(CONTENT), timeout=60,
             what="the new size")
    closed = closed_record(gw, NAME, "media")
    assert closed["id"] == record and closed["checksum"] == hashlib.md5(CONTENT).hexdigest()
    # The history entry follows the record's update.
    entries = wait_for(lambda: [h for h in listed(gw.cloud.state(), "asset_history") if h.get("asset_id") == asset],
                       timeout=60, what="the asset history entry")
    assert [h.get("operation_type") for h in entries] == ["MODIFY_FILESET"], entries
    wait_for(lambda: rows_named(gw, NAME) == [("media", 0)], timeout=60, what="the row closed")
    assert assets_besides_samples(gw) == {asset}


@pytest.mark.parametrize("case", [moved, back_unchanged, back_changed], ids=lambda c: c.__name__)
def test_rediscovered_files(gateway, case):
    case(gateway)


def test_file_monitor_killed_while_the_rediscovery_patch_is_held(gateway):
    gw = gateway
    asset, record = seed_missing(gw, len(CONTENT), hashlib.md5(CONTENT).hexdigest())
    route = rf"/storages/{gw.storage_id}/files/$"
    gw.cloud.add_fault(route, method="PATCH", hold=300)
    (gw.mount / "media" / NAME).write_bytes(CONTENT)
    start(gw)
    held = gw.cloud.wait_held(route, timeout=120)
    assert held["body"]["status"] == "REDISCOVERED" and held["body"]["name"] == NAME, held
    old = gw.agents()["file_monitor"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("file_monitor") not in (None, old), timeout=120, what="file_monitor restart")
    closed = wait_for(lambda: closed_record(gw, NAME, "media"), timeout=120, what="the file CLOSED")
    assert closed["id"] == record and closed["asset_id"] == asset
    assert len(records_named(gw, NAME)) == 1
    wait_for(lambda: rows_named(gw, NAME) == [("media", 0)], timeout=60, what="the row closed")
    assert assets_besides_samples(gw) == {asset}
