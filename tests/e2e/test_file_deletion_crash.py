"""The deleter killed (SIGKILL) again and again during one long run of
deletions: at a table of delays after the first "Deleting files count" line of
each new deleter, and while the fake holds a record's STARTED update, the read
of a row's own cloud file and an acknowledgement. After the supervisor's
restarts the tree is the tree before minus exactly the requested files whose
rows name the deleted cloud file, every record is acknowledged with its job
FINISHED, and no requested file is back with a row. Then, with the storage's
`delete` setting off, named files stay on disk and come back as new assets.

The tree is made as a gateway that ingested it earlier leaves it: the first
gateway run ingests two files, stops, and the tree's files, rows and cloud
records are laid beside them (a real ingest of hundreds of files takes
minutes); the second run starts on that."""
import hashlib
import os
import signal
import sqlite3
import time
import uuid

import pytest

from gateway_harness import Gateway, hexid, wait_for
from test_file_deletions import listed, rows as query, split

FILES = 240
# Every tenth file is named by no record; every tenth named one by a record of
# another cloud file while the cloud still has the row's own file (refused).
NOT_NAMED = {i for i in range(FILES) if i % 10 == 9}
OTHER_ID = {i for i in range(FILES) if i % 10 == 4}
DELETE_OFF = [9, 19]  # named only once `delete` is off

# (kind, value): seconds after the new deleter's first "Deleting files count"
# line, or the call held until the deleter is killed.
KILLS = [("delay", 0.0), ("delay", 0.4), ("delay", 1.5), ("held", "started"), ("held", "own file"),
         ("held", "acknowledgement")]


def path_of(i):
    return f"media/d{i // 50}/f{i:04d}.txt"





def local_rows(gw):
    """path -> (asset_id, local_file_id, transferring) of the FILE rows."""
    found = query(gw.data_dir / gw.storage_id / "files.db",
                  "SELECT directory_path, filename, asset_id, local_file_id, transferring FROM filemodel "
                  "WHERE file_type = 'FILE'")
    return {f"{r[0]}/{r[1]}": r[2:] for r in found}


def tree(gw):
    return {str(p.relative_to(gw.mount)): p.read_bytes() for p in gw.mount.rglob("*") if p.is_file()}


def lay_out_the_tree(gw):
    """Files, closed rows and the cloud records of each (asset, version,
    format, file set and CLOSED file, copies of those of the ingested
    media/a.txt under new ids); returns path -> cloud file record."""
    files_db = gw.data_dir / gw.storage_id / "files.db"
    conn = sqlite3.connect(str(files_db), timeout=30)
    conn.row_factory = sqlite3.Row
    template = dict(conn.execute("SELECT * FROM filemodel WHERE directory_path = 'media' AND filename = 'a.txt'")
                    .fetchone())
    state = gw.cloud.state()
    by_id = {t: {r["id"]: r for r in listed(state, t)} for t in ("assets", "versions", "formats", "file_sets")}
    sample = next(f for f in listed(state, "files") if f.get("name") == "a.txt" and f.get("type") == "FILE")
    family = {"assets": by_id["assets"][sample["asset_id"]], "versions": by_id["versions"][sample["version_id"]],
              "formats": by_id["formats"][sample["format_id"]], "file_sets": by_id["file_sets"][sample["file_set_id"]]}
    link = {"assets": "asset_id", "versions": "version_id", "formats": "format_id", "file_sets": "file_set_id"}
    seed, cloud_files, rows = {t: [] for t in [*family, "files"]}, {}, []
    now = time.strftime("%Y-%m-%d %H:%M:%S.000000", time.gmtime(time.time() + 1))
    for i in range(FILES):
        path = path_of(i)
        folder, name = split(path)
        target = gw.mount / path
        target.parent.mkdir(parents=True, exist_ok=True)
        data = f"file {i}\n".encode()
        target.write_bytes(data)
        ids = {field: str(uuid.uuid1()) for field in link.values()}
        for table, record in family.items():
            copy = {k: ids.get(k, v) for k, v in record.items()}
            copy["id"] = ids[link[table]]
            seed[table].append(copy)
        checksum = hashlib.md5(data).hexdigest()
        record = dict(sample, id=str(uuid.uuid1()), name=name, directory_path=folder, size=len(data),
                      checksum=checksum, status="CLOSED", **ids)
        seed["files"].append(record)
        cloud_files[path] = record
        row = dict(template, directory_path=folder, filename=name, name_root=name.rsplit(".", 1)[0],
                   size=len(data), checksum=checksum, asset_id=hexid(ids["asset_id"]),
                   version_id=hexid(ids["version_id"]), format_id=hexid(ids["format_id"]),
                   local_file_set_id=hexid(ids["file_set_id"]), local_file_id=hexid(record["id"]),
                   modification_date=now, modification_date_update_time=now, status_checked_at=now)
        row.pop("id")
        rows.append(row)
    names = list(rows[0])
    conn.executemany(f'INSERT INTO filemodel ({", ".join(names)}) VALUES ({", ".join("?" for _ in names)})',
                     [[r[n] for n in names] for r in rows])
    conn.commit()
    conn.close()
    gw.cloud.seed(seed)
    return cloud_files


def deletion(gw, path, cloud_file, file_id=None):
    folder, name = split(path)
    job = {"id": str(uuid.uuid1()), "status": "READY"}
    return job, {"id": str(uuid.uuid1()), "storage_id": gw.storage_id, "job_id": job["id"],
                 "file_id": file_id or cloud_file["id"], "asset_id": cloud_file["asset_id"],
                 "format_id": None, "version_id": None, "filename": name, "directory_path": folder}


def deleter_lines(gw):
    return gw.output().count("Deleting files count:")


def kill_deleter(gw, kill_times):
    pid = gw.agents()["file_set_deleter"]
    kill_times.append(time.time())
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("file_set_deleter") not in (None, pid), timeout=60,
             what="the deleter restarted by the supervisor")
    return pid


def queued(gw):
    return listed(gw.cloud.state(), "deletions")


def held_target(gw, kind, records_by_id, paths_by_id):
    """A fault holding `kind` for a record some way down the queue; returns
    (path regex, method, record id)."""
    waiting = [r for r in queued(gw)]
    other = [r for r in waiting[8:] if split_index(paths_by_id[r["id"]]) in OTHER_ID]
    same = [r for r in waiting[8:] if split_index(paths_by_id[r["id"]]) not in OTHER_ID]
    if kind == "own file":
        record = other[0]
        row_file = records_by_id[record["id"]]
        return f"files/v1/assets/{row_file['asset_id']}/files/{row_file['id']}/$", "GET", record["id"]
    record = same[0]
    if kind == "started":
        return f"jobs/v1/jobs/{record['job_id']}/$", "PATCH", record["id"]
    return f"deletions/{record['id']}/$", "DELETE", record["id"]


def split_index(path):
    return int(path.rsplit("/f", 1)[1].split(".")[0])


@pytest.fixture(scope="module")
def run(tmp_path_factory, brennick):
    tmp = tmp_path_factory.mktemp("deletion_crash")
    with Gateway(tmp, brennick, settings={"scan_directories": ["media"], "scan_interval_seconds": "8"}) as gw:
        gw.start_cloud()
        gw.start_and_wait()
        wait_for(lambda: all(r[0] and r[1] and not r[2] for p, r in local_rows(gw).items()) and
                 len(local_rows(gw)) == 2, timeout=120, what="the two sample files ingested")
        gw.stop()
        cloud_files = lay_out_the_tree(gw)
        gw.proc = gw.start("second")
        gw.wait_agents()

        before_tree, before_rows = tree(gw), local_rows(gw)
        assets_before = len(listed(gw.cloud.state(), "assets"))
        jobs, records, cloud_file_of, path_of_record = [], [], {}, {}
        for i in range(FILES):
            if i in NOT_NAMED:
                continue
            path = path_of(i)
            # A record of another cloud file: the row's own file is still there.
            job, record = deletion(gw, path, cloud_files[path], str(uuid.uuid1()) if i in OTHER_ID else None)
            jobs.append(job)
            records.append(record)
            cloud_file_of[record["id"]] = cloud_files[path]
            path_of_record[record["id"]] = path
        gw.cloud.seed({"jobs": jobs, "deletions": records})
        lines = deleter_lines(gw)
        gw.cloud.add_event(gw.storage_id, "DELETE")

        kills, kill_times = {}, []
        for kind, value in KILLS:
            if kind == "delay":
                wait_for(lambda: deleter_lines(gw) > lines, timeout=60, step=0.02,
                         what="the new deleter's first 'Deleting files count' line")
                time.sleep(value)
                kills[(kind, value)] = {"pid": kill_deleter(gw, kill_times)}
            else:
                path, method, record_id = held_target(gw, value, cloud_file_of, path_of_record)
                # The acknowledgement is carried out and only its answer is
                # lost: the job's FINISHED update comes from the next deleter.
                gw.cloud.add_fault(path=path, method=method, hold=120, act=(value == "acknowledgement"))
                held = gw.cloud.wait_held(path, timeout=120)
                kills[(kind, value)] = {"pid": kill_deleter(gw, kill_times), "held": held["method"],
                                        "path": path_of_record[record_id]}
            lines = deleter_lines(gw)

        wait_for(lambda: not queued(gw), timeout=180, what="every record acknowledged")
        job_ids = {j["id"] for j in jobs}
        wait_for(lambda: all(j.get("status") == "FINISHED"
                             for j in listed(gw.cloud.state(), "jobs") if j["id"] in job_ids),
                 timeout=60, what="every job FINISHED")
        deleted = {path_of(i) for i in range(FILES) if i not in NOT_NAMED | OTHER_ID}
        # A scan pass that listed a file just before its deletion adds a new
        # row for it (no asset); the next pass finds the file gone and the
        # ingest worker drops that row. Only a row that stays is a fault.
        try:
            wait_for(lambda: not (set(local_rows(gw)) & deleted), timeout=120,
                     what="no row left for a deleted file")
        except AssertionError:
            pass  # the comparison below names the row
        outcome = {"kills": kills, "before_tree": before_tree, "before_rows": before_rows,
                   "after_tree": tree(gw), "after_rows": local_rows(gw),
                   "assets_before": assets_before, "assets_after": len(listed(gw.cloud.state(), "assets")),
                   "deleted": deleted}

        outcome["delete_off"] = with_delete_off(gw, cloud_files)
        yield outcome


def with_delete_off(gw, cloud_files):
    """Records for two files no record named, once `delete` is off: what they
    hold on disk, and their rows before and after they came back."""
    storage = next(s for s in listed(gw.cloud.state(), "storages") if s["id"] == gw.storage_id)
    gw.cloud.seed({"storages": [{"id": gw.storage_id, "settings": dict(storage["settings"], delete=False)}]})
    started = gw.output().count("Initialization successful")
    gw.cloud.add_event(gw.storage_id, "RESTART")
    gw.wait_output("Initialization successful", timeout=120, count=started + 1)
    gw.wait_agents()
    paths = [path_of(i) for i in DELETE_OFF]
    before = local_rows(gw)
    jobs, records = [], []
    for path in paths:
        job, record = deletion(gw, path, cloud_files[path])
        jobs.append(job)
        records.append(record)
    # The cloud's deleted files no longer stand at their paths, so that a new
    # ingest of a path makes a new asset.
    gone = [{"id": cloud_files[p]["id"], "status": "DELETED", "directory_path": "purged/" + split(p)[0]}
            for p in paths]
    gw.cloud.seed({"jobs": jobs, "deletions": records, "files": gone})
    gw.cloud.add_event(gw.storage_id, "DELETE")
    wait_for(lambda: not queued(gw), timeout=90, what="the delete-off records acknowledged")

    def back():
        now = local_rows(gw)
        return all(p in now and now[p][0] and now[p][0] != before[p][0] and not now[p][2] for p in paths) and now
    after = wait_for(back, timeout=120, what="the named files ingested again")
    statuses = {j["id"]: j.get("status") for j in listed(gw.cloud.state(), "jobs")}
    return {"paths": paths, "before": before, "after": after, "disk": {p: (gw.mount / p).read_bytes() for p in paths},
            "jobs": [statuses[j["id"]] for j in jobs]}


@pytest.mark.parametrize("kill", KILLS, ids=[f"{k}-{v}" for k, v in KILLS])
def test_each_kill_hit_a_running_deleter_that_the_supervisor_restarted(run, kill):
    seen = run["kills"][kill]
    assert seen["pid"] > 0
    if kill[0] == "held":
        assert seen["held"] == {"started": "PATCH", "own file": "GET", "acknowledgement": "DELETE"}[kill[1]]
        # The held record was handled again by the next deleter.
        should_go = seen["path"] in run["deleted"]
        assert (seen["path"] in run["after_tree"]) != should_go, seen
        assert (seen["path"] in run["after_rows"]) != should_go, seen


def test_after_the_kills_exactly_the_requested_unchanged_files_are_gone(run):
    expected = {p: data for p, data in run["before_tree"].items() if p not in run["deleted"]}
    assert run["after_tree"] == expected
    # Every file left keeps its row as it was; no requested file has a row.
    assert run["after_rows"] == {p: r for p, r in run["before_rows"].items() if p not in run["deleted"]}
    assert run["assets_after"] == run["assets_before"]


def test_with_delete_off_the_named_files_stay_and_come_back_as_new_assets(run):
    off = run["delete_off"]
    assert off["jobs"] == ["FINISHED", "FINISHED"]
    for path in off["paths"]:
        assert off["disk"][path] == f"file {split_index(path)}\n".encode()
        assert off["after"][path][0] != off["before"][path][0]
