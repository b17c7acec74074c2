"""Mapping switched on over a tree the gateway scanned with mapping off: the
file worker restores the whole mirror (every row queued from the restore
toggle's last id, then mapped). The `file_worker` is SIGKILLed at delays
after its start while it restores; after the supervisor restarts it, every
folder has one collection, each asset is content of its folder's collection
once, every row is mapped and the restore toggle is off. Between the rows
mapping is switched off again, which deletes the mirror."""
import os
import signal
import sqlite3
import time

import pytest

from gateway_harness import Gateway, wait_for
from test_collection_map_requests import collections_of, contents_of, file_rows, hexid, storage_settings

FOLDERS = 6
FILES_PER_FOLDER = 8
DELAYS = [0.0, 0.3, 1.0, 3.0]
TABLES = ["collectionmodel", "deletecollectionmodel", "collectionunmaprequestmodel",
          "nonlocalcollectionunmaprequestmodel", "collectionmaprequestmodel"]


def restore_toggle_on(gw):
    conn = sqlite3.connect(str(gw.data_dir / gw.storage_id / "cache.db"), timeout=30)
    try:
        return conn.execute("SELECT COUNT(*) FROM cache WHERE key = ?",
                            ("restore_storage_collection_map",)).fetchone()[0] > 0
    except sqlite3.OperationalError:
        return True
    finally:
        conn.close()


def restart(gw, mapping):
    assert gw.stop() == 0
    storage_settings(gw, enable_collection_directory_mapping=mapping)
    gw.procs.clear()
    gw.start()


@pytest.fixture(scope="module")
def gateway(tmp_path_factory, brennick):
    tmp = tmp_path_factory.mktemp("collection_restore")
    with Gateway(tmp, brennick, settings={"enable_collection_directory_mapping": False,
                                          "growing_files_threshold": 1, "scan_interval_seconds": "3"}) as gw:
        for d in range(FOLDERS):
            folder = gw.mount / "media" / f"d{d:02d}"
            folder.mkdir(parents=True)
            for i in range(FILES_PER_FOLDER):
                (folder / f"f{i:03d}.txt").write_text(f"file {d}/{i}")
        gw.start_cloud(["enable-checksum-calculation = false"])
        gw.start()
        gw.wait_agents()

        def ingested():
            files = [r for r in file_rows(gw) if r[2] == "FILE"]
            tree = [r for r in files if r[0].startswith("media/d")]
            return len(tree) == FOLDERS * FILES_PER_FOLDER and all(r[3] for r in files)

        wait_for(ingested, timeout=600, step=1, what="every file ingested")
        yield gw


def mirror_restored(gw):
    """folder path -> its live collections, once every row is mapped, the
    queue is empty and the restore is over."""
    rows = file_rows(gw)
    if not rows or not all(r[4] for r in rows):
        return None
    if restore_toggle_on(gw) or gw.main_db_rows("SELECT COUNT(*) FROM collectionmaprequestmodel")[0][0]:
        return None
    return rows


@pytest.mark.parametrize("delay", DELAYS)
def test_killed_during_the_restore_leaves_one_collection_per_folder(gateway, delay):
    gw = gateway
    restart(gw, mapping=True)
    pid = wait_for(lambda: gw.agents().get("file_worker"), timeout=120, what="the file_worker started")
    time.sleep(delay)
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("file_worker") not in (None, pid), timeout=120, what="file_worker restart")

    rows = wait_for(lambda: mirror_restored(gw), timeout=300, step=0.5, what="the mirror restored")
    root = [c for c in collections_of(gw) if c.get("external_id") == gw.storage_id + "/" and c.get("status") == "ACTIVE"]
    assert len(root) == 1, root
    # The mirror under this row's root (the mirrors of earlier rows lie under their deleted roots).
    prefix = "/".join([gw.storage_id, root[0]["id"], ""])
    live = [c for c in collections_of(gw) if c.get("status") == "ACTIVE"
            and str(c.get("external_id") or "").startswith(prefix)]
    by_external_id = {}
    for c in live:
        by_external_id.setdefault(c.get("external_id"), []).append(c)
    # One collection per folder, each the one its row names.
    folders = {(r[0] + "/" + r[1]).lstrip("/"): r for r in rows if r[2] == "DIRECTORY"}
    for path, row in folders.items():
        external_id = prefix + path
        assert len(by_external_id.get(external_id, [])) == 1, (path, by_external_id.get(external_id))
        assert hexid(by_external_id[external_id][0]["id"]) == row[4], path
    assert all(len(v) == 1 for v in by_external_id.values()), by_external_id
    # Each asset once, in its folder's collection.
    held = [(hexid(c["collection_id"]), hexid(c["object_id"])) for c in contents_of(gw)
            if c.get("object_type") == "assets"]
    assert len(held) == len(set(held)), "an asset is content twice"
    live_ids = {hexid(c["id"]) for c in live}
    held_live = {(col, asset) for col, asset in held if col in live_ids}
    wanted = {(folders[r[0]][4], r[3]) for r in rows if r[2] == "FILE"}
    assert held_live == wanted

    # Mapping off again for the next row: the mirror goes.
    restart(gw, mapping=False)

    def emptied():
        counts = [gw.main_db_rows(f"SELECT COUNT(*) FROM {t}")[0][0] for t in TABLES]
        return not any(counts) and not [r for r in file_rows(gw) if r[4]]

    wait_for(emptied, timeout=180, step=0.5, what="the mirror deleted")
