"""With collection mapping on, the running gateway queues one collection-map
request per scanned folder and per file with an asset in main.db, with the
priorities of the mapper's queue, none for a file whose asset could not be
made, and none again when the tree is scanned again. (The requests are
consumed by the file worker's collection sync thread, which comes later.)"""
import re

from gateway_harness import Gateway, wait_for

TREE = ["a/one.txt", "a/b/two.txt", "a/b/c/three.txt", "a/b/c/no_asset.txt"]
FOLDERS = {("", "media"): 0, ("media", "a"): 1, ("media/a", "b"): 2, ("media/a/b", "c"): 3}


def requests_of(gw):
    try:
        rows = gw.main_db_rows("SELECT directory_path, filename, file_type, priority, system_priority, job_id "
                               "FROM collectionmaprequestmodel ORDER BY id")
    except Exception:  # the table is made by the initialisation
        return []
    return rows


def expected_files(gw):
    out = {("media", "a.txt"), ("media", "b.txt")}
    for path in TREE:
        if "no_asset" in path:
            continue
        folder, name = ("media/" + path).rsplit("/", 1)
        out.add((folder, name))
    return out


def all_queued(gw):
    rows = requests_of(gw)
    keys = {(r[0], r[1]) for r in rows}
    if set(FOLDERS) | expected_files(gw) <= keys:
        return rows
    return None


def test_scanned_tree_leaves_one_map_request_per_folder_and_file(tmp_path, brennick):
    gw = Gateway(tmp_path, brennick, settings={"enable_collection_directory_mapping": True,
                                               "growing_files_threshold": 1, "scan_interval_seconds": "3"})
    try:
        for path in TREE:
            target = gw.mount / "media" / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text("content of " + path)
        gw.start_cloud(["enable-checksum-calculation = false"])
        # The asset of one file cannot be made: it never gets an asset id.
        gw.cloud.add_fault(method="POST", path=r"/assets/v1/assets/$", status=400, times=-1,
                           match_body="no_asset")
        gw.start()
        gw.wait_agents()
        rows = wait_for(lambda: all_queued(gw), timeout=120, what="a map request per folder and file")

        # The root collection of the mirror was set up by the initialisation.
        collections = gw.cloud.state().get("collections") or []
        if isinstance(collections, dict):
            collections = list(collections.values())
        assert [c for c in collections if c.get("storage_id") == gw.storage_id], collections

        def check(rows):
            by_key = {}
            for directory, name, file_type, priority, system_priority, job_id in rows:
                assert (directory, name) not in by_key, ("queued twice", directory, name)
                by_key[(directory, name)] = (file_type, priority, system_priority, job_id)
            for key, depth in FOLDERS.items():
                assert by_key[key] == ("DIRECTORY", 5, depth, None), (key, by_key[key])
            for key in expected_files(gw):
                assert by_key[key] == ("FILE", 5, 10000, None), (key, by_key[key])
            assert ("media/a/b/c", "no_asset.txt") not in by_key
            assert set(by_key) == set(FOLDERS) | expected_files(gw), sorted(by_key)

        check(rows)
        # A later scan of the same tree (and ingest pass) queues nothing again.
        scans = len(re.findall(r"Scanned \d+ folders and files", gw.output()))
        gw.wait_output(r"Scanned \d+ folders and files", count=scans + 2, timeout=90)
        check(requests_of(gw))
    finally:
        gw.kill_everything()
