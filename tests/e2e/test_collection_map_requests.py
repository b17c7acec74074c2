"""With collection mapping on, the running gateway mirrors its scanned folders
as collections under the storage's root collection: one collection per
folder, under its parent folder's collection, with the folder's external id,
and every file's asset as content of its folder's collection. A user's re-map
request of a folder runs as a cloud job to FINISHED. One gateway run serves
every case of the module."""
import os
import signal
import uuid

import pytest

from gateway_harness import Gateway, wait_for

TREE = ["a/one.txt", "a/b/two.txt", "a/b/c/three.txt", "a/b/c/four.txt"]
FOLDERS = ["media", "media/a", "media/a/b", "media/a/b/c"]


def hexid(value):
    return uuid.UUID(str(value)).hex if value else None


def collections_of(gw):
    collections = gw.cloud.state().get("collections") or []
    return list(collections.values()) if isinstance(collections, dict) else list(collections)


def contents_of(gw):
    contents = gw.cloud.state().get("collection_contents") or []
    return list(contents.values()) if isinstance(contents, dict) else list(contents)


def file_rows(gw):
    import sqlite3
    conn = sqlite3.connect(str(gw.data_dir / gw.storage_id / "files.db"), timeout=30)
    try:
        return conn.execute("SELECT directory_path, filename, file_type, asset_id, collection_id "
                            "FROM filemodel").fetchall()
    finally:
        conn.close()


def mirror(gw, folders=FOLDERS):
    """folder path -> cloud collection, when every folder and file is mapped."""
    rows = file_rows(gw)
    by_path = {(r[0] + "/" + r[1]).lstrip("/"): r for r in rows}
    if not all(p in by_path and by_path[p][4] for p in folders):
        return None
    files = [r for r in rows if r[2] == "FILE"]
    if not files or not all(r[3] and r[4] for r in files):
        return None
    cloud = {hexid(c["id"]): c for c in collections_of(gw)}
    return {p: cloud.get(by_path[p][4]) for p in folders}


@pytest.fixture(scope="module")
def gateway(tmp_path_factory, brennick):
    tmp = tmp_path_factory.mktemp("collection_map")
    with Gateway(tmp, brennick, settings={"enable_collection_directory_mapping": True,
                                          "growing_files_threshold": 1, "scan_interval_seconds": "3"}) as gw:
        for path in TREE:
            target = gw.mount / "media" / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text("content of " + path)
        gw.start_cloud(["enable-checksum-calculation = false", "missing-files-time-threshold = 2"])
        gw.start()
        gw.wait_agents()
        yield gw


def test_scanned_tree_becomes_collections_under_the_root(gateway):
    gw = gateway
    folders = wait_for(lambda: mirror(gw), timeout=180, what="every folder and file mapped")
    root = [c for c in collections_of(gw) if c.get("external_id") == gw.storage_id + "/"]
    assert len(root) == 1, root
    root_id = root[0]["id"]
    parent = root_id
    for path in FOLDERS:
        collection = folders[path]
        assert collection is not None, path
        assert collection["status"] == "ACTIVE"
        assert collection["parent_id"] == parent, (path, collection)
        assert collection["external_id"] == "/".join([gw.storage_id, root_id, path]), collection
        assert collection["title"] == path.rsplit("/", 1)[-1]
        parent = collection["id"]
    # One collection per folder.
    external_ids = [c.get("external_id") for c in collections_of(gw) if c.get("status") == "ACTIVE"]
    assert len(external_ids) == len(set(external_ids)), external_ids

    # Each file's asset is content of its folder's collection, once.
    wanted = set()
    for directory, name, file_type, asset_id, collection_id in file_rows(gw):
        if file_type == "FILE":
            folder = folders[directory]
            assert hexid(folder["id"]) == collection_id, (directory, name)
            wanted.add((hexid(folder["id"]), hexid(asset_id)))
    held = [(hexid(c["collection_id"]), hexid(c["object_id"])) for c in contents_of(gw)
            if c.get("object_type") == "assets"]
    assert len(held) == len(set(held)), held
    assert wanted <= set(held), (wanted, held)
    # Every request was consumed.
    wait_for(lambda: gw.main_db_rows("SELECT COUNT(*) FROM collectionmaprequestmodel")[0][0] == 0,
             timeout=60, what="an empty map-request queue")


def test_remap_request_of_a_folder_finishes_its_job(gateway):
    gw = gateway
    wait_for(lambda: mirror(gw), timeout=180, what="every folder and file mapped")
    job_id = str(uuid.uuid4())
    gw.cloud.seed({"jobs": [{"id": job_id, "status": "READY"}]})
    gw.cloud.add_event(gw.storage_id, "REQUEST_COLLECTION_MAP",
                       {"job_id": job_id, "directory_path": "media/a", "filename": "b", "file_type": "DIRECTORY"})

    def job():
        for j in gw.cloud.state().get("jobs") or []:
            if j.get("id") == job_id and j.get("status") in ("FINISHED", "FAILED"):
                return j
        return None

    finished = wait_for(job, timeout=120, what="the re-map job done")
    assert finished["status"] == "FINISHED", finished
    folders = mirror(gw)
    assert finished.get("object_type") == "collections"
    assert finished.get("progress_processed") == finished.get("progress_total") >= 3, finished
    # The re-map made nothing twice.
    external_ids = [c.get("external_id") for c in collections_of(gw) if c.get("status") == "ACTIVE"]
    assert len(external_ids) == len(set(external_ids)), external_ids
    assert folders["media/a/b"]["status"] == "ACTIVE"


def test_abort_request_aborts_its_job(gateway):
    gw = gateway
    job_id = str(uuid.uuid4())
    gw.cloud.seed({"jobs": [{"id": job_id, "status": "STARTED"}]})
    gw.cloud.add_event(gw.storage_id, "ABORT_COLLECTION_MAP", {"job_id": job_id})

    def aborted():
        for j in gw.cloud.state().get("jobs") or []:
            if j.get("id") == job_id and j.get("status") == "ABORTED":
                return j
        return None

    job = wait_for(aborted, timeout=120, what="the job ABORTED")
    assert "Aborted by user" in str(job), job


def test_removed_folder_loses_its_collection_and_its_event_makes_nothing_again(gateway):
    gw = gateway
    folders = wait_for(lambda: mirror(gw), timeout=180, what="every folder and file mapped")
    gone = folders["media/a/b/c"]
    external_id = gone["external_id"]
    for name in ("three.txt", "four.txt"):
        (gw.mount / "media/a/b/c" / name).unlink()
    (gw.mount / "media/a/b/c").rmdir()

    def deleted():
        record = next((c for c in collections_of(gw) if c["id"] == gone["id"]), None)
        return record if record and record.get("status") == "DELETED" else None

    wait_for(deleted, timeout=180, what="the removed folder's collection deleted")
    # The COLLECTION_DELETED event that the deletion queued is consumed ...
    wait_for(lambda: not [e for e in gw.events() if e.get("type") == "COLLECTION_DELETED"], timeout=90,
             what="the COLLECTION_DELETED event consumed")
    wait_for(lambda: gw.main_db_rows("SELECT COUNT(*) FROM agentactionmodel")[0][0] == 0
             and gw.main_db_rows("SELECT COUNT(*) FROM collectionmaprequestmodel")[0][0] == 0
             and gw.main_db_rows("SELECT COUNT(*) FROM deletecollectionmodel")[0][0] == 0,
             timeout=90, what="the collection queues empty")
    # ... and makes nothing again: no live collection for the folder, the rest intact.
    assert not [c for c in collections_of(gw) if c.get("external_id") == external_id
                and c.get("status") != "DELETED"]
    live = {c["external_id"] for c in collections_of(gw) if c.get("status") == "ACTIVE"}
    for path in FOLDERS[:-1]:
        assert "/".join([gw.storage_id, gone["external_id"].split("/")[1], path]) in live, path


def restart_file_worker(gw):
    old = gw.agents()["file_worker"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("file_worker") not in (None, old), timeout=120, what="file_worker restart")


def live_of(gw, external_id):
    return [c for c in collections_of(gw) if c.get("external_id") == external_id and c.get("status") != "DELETED"]


# The file worker is killed while the fake holds (after acting on it) one request.
CRASHES = {
    "collection post": dict(method="POST", path=r"/assets/v1/collections/$", match_body=r'"title": ?"crash1"'),
    "content post": dict(method="POST", path=r"/assets/v1/collections/[^/]+/contents/$"),
    "deletion": dict(method="DELETE", path=r"/assets/v1/collections/[^/]+/$"),
}


@pytest.mark.parametrize("row", sorted(CRASHES))
def test_killed_file_worker_leaves_one_collection_per_folder(gateway, row):
    gw = gateway
    wait_for(lambda: mirror(gw, FOLDERS[:-1]), timeout=180, what="every folder and file mapped")
    root_id = next(c for c in collections_of(gw) if c.get("external_id") == gw.storage_id + "/")["id"]
    folder = gw.mount / "media" / "crash1" if row == "collection post" else gw.mount / "media" / f"crash_{row[:7]}"
    external_id = "/".join([gw.storage_id, root_id, "media", folder.name])
    if row != "deletion":
        gw.cloud.add_fault(hold=300, act=True, **CRASHES[row])
    folder.mkdir()
    (folder / "x.txt").write_text("crash " + row)
    if row == "deletion":
        wait_for(lambda: live_of(gw, external_id), timeout=120, what="the folder mapped")
        gw.cloud.add_fault(hold=300, act=True, **CRASHES[row])
        (folder / "x.txt").unlink()
        folder.rmdir()
    gw.cloud.wait_held(CRASHES[row]["path"], timeout=120)
    restart_file_worker(gw)
    if row == "deletion":
        wait_for(lambda: not live_of(gw, external_id), timeout=120, what="the folder's collection deleted")
        wait_for(lambda: gw.main_db_rows("SELECT COUNT(*) FROM deletecollectionmodel")[0][0] == 0,
                 timeout=120, what="no deletion left")
        return

    def mapped():
        rows = [r for r in file_rows(gw) if r[0] == "media/" + folder.name and r[2] == "FILE"]
        return rows if rows and all(r[3] and r[4] for r in rows) else None

    rows = wait_for(mapped, timeout=180, what="the new folder's file mapped")
    live = live_of(gw, external_id)
    assert len(live) == 1, live
    held = [(c["collection_id"], c["object_id"]) for c in contents_of(gw)
            if hexid(c["collection_id"]) == hexid(live[0]["id"])]
    assert [hexid(o) for _, o in held] == [rows[0][3]], held


def storage_settings(gw, **changes):
    storage = next(s for s in gw.cloud.state()["storages"] if s["id"] == gw.storage_id)
    settings = dict(storage.get("settings") or {})
    settings.update(changes)
    gw.cloud.seed({"storages": [{"id": gw.storage_id, "settings": settings}]})


def test_mapping_off_between_starts_deletes_the_mirror_and_on_again_restores_it(gateway):
    gw = gateway
    root = next(c for c in collections_of(gw) if c.get("external_id") == gw.storage_id + "/")
    assert gw.stop() == 0
    storage_settings(gw, enable_collection_directory_mapping=False)
    gw.procs.clear()
    gw.start()
    gw.wait_agents()
    tables = ["collectionmodel", "deletecollectionmodel", "collectionunmaprequestmodel",
              "nonlocalcollectionunmaprequestmodel", "collectionmaprequestmodel"]

    def emptied():
        record = next(c for c in collections_of(gw) if c["id"] == root["id"])
        counts = [gw.main_db_rows(f"SELECT COUNT(*) FROM {t}")[0][0] for t in tables]
        mapped = [r for r in file_rows(gw) if r[4]]
        return record.get("status") == "DELETED" and not any(counts) and not mapped

    wait_for(emptied, timeout=120, what="the root collection deleted and the collection tables empty")
    assert gw.stop() == 0

    # On again: every folder and file is mapped anew.
    storage_settings(gw, enable_collection_directory_mapping=True)
    gw.procs.clear()
    gw.start()
    gw.wait_agents()
    folders = wait_for(lambda: (lambda m: m if m and all(c and c.get("status") == "ACTIVE" for c in m.values())
                                else None)(mirror(gw, FOLDERS[:-1])),
                       timeout=180, what="every remaining folder and file mapped again")
    assert folders
