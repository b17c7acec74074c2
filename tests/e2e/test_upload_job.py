"""Upload jobs in the real gateway: scanned files of this storage go, as a
GENERAL transfer queued in the cloud, to an S3 storage (a real s3rver bucket
whose URLs the fake signs); the job reports its step and ends FINISHED. An
uploader killed while the fake holds one of its cloud calls leaves no record
CLOSED whose object is not whole; the job fails once ("Transfer interrupted
abruptly") and, queued again, reuses the remote set and its records."""
import hashlib
import os
import signal
import uuid

import pytest

from gateway_harness import Gateway, job_ended, wait_for
from peers import S3rver

MIB = 1024 * 1024
FOLDER = "media/up"
NAMES = ("small.bin", "large.bin")


def payload(size, seed):
    block = hashlib.sha256(seed.encode()).digest() * 4096  # 128 KiB
    return (block * (size // len(block) + 1))[:size]


@pytest.fixture
def gateway(tmp_path, brennick):
    gw = Gateway(tmp_path, brennick)
    yield gw
    gw.kill_everything()


@pytest.fixture
def s3(tmp_path):
    peer = S3rver(tmp_path / "s3")
    if not peer.available():
        pytest.skip("s3rver is not installed (scripts/install-deps)")
    with peer:
        yield peer


def records(state, table):
    rows = state.get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def start(gw, s3):
    gw.start_cloud()
    gw.destination = str(uuid.uuid4())
    gw.cloud.seed({"s3_peers": [s3.peer_row()],
                   "storages": [{"id": gw.destination, "name": "bucket", "method": "S3", "purpose": "FILES",
                                 "settings": {"presign_md5_checksum": True}}]})
    with open(gw.config_path, "a") as config:
        # 5 MiB parts (the smallest), sent one at a time.
        config.write(f"upload-chunk-size = {5 * MIB}\nfile-upload-parallel-upload-threads-num = 1\n")
    folder = gw.mount / FOLDER
    folder.mkdir(parents=True)
    gw.data = {"small.bin": payload(3000, "small"), "large.bin": payload(5 * MIB + 4321, "large")}
    for name, data in gw.data.items():
        (folder / name).write_bytes(data)
    gw.start()
    gw.wait_agents()
    return gw


def scanned(gw):
    """The cloud FILE records of the scanned files once each has its checksum."""
    found = {f["name"]: f for f in records(gw.cloud.state(), "files")
             if f.get("storage_id") == gw.storage_id and f.get("directory_path") == FOLDER
             and f.get("type") == "FILE" and f.get("name") in NAMES}
    if set(found) == set(NAMES) and all(f.get("checksum") and f.get("file_set_id") and f.get("status") == "CLOSED"
                                         for f in found.values()):
        return found
    return None


def queue_uploads(gw, sources, job_ids=None):
    """One waiting job with its transfer step and one transfers-from entry per source file."""
    state = gw.cloud.state()
    sets = {s["id"]: s for s in records(state, "file_sets")}
    transfers = []
    for name, source in sorted(sources.items()):
        job_id = (job_ids or {}).get(name) or str(uuid.uuid4())
        step_id = str(uuid.uuid4())
        gw.cloud.seed({"jobs": [{"id": job_id, "status": "WAITING", "type": "TRANSFER",
                                 "steps": [{"id": step_id, "status": "WAITING"}]}]})
        source_set = sets[source["file_set_id"]]
        transfers.append({"id": str(uuid.uuid4()), "job_id": job_id, "priority": 5, "transfer_type": "GENERAL",
                          "original_storage_id": gw.storage_id, "destination_storage_id": gw.destination,
                          "asset_id": source["asset_id"], "format_id": source_set["format_id"],
                          "original_file_set_id": source["file_set_id"],
                          "component_ids": source_set.get("component_ids") or [],
                          "destination_file_set_name": name, "job_steps": {"transfer_file": step_id}})
    gw.cloud.seed({"transfers_from": transfers})
    gw.cloud.add_event(gw.storage_id, "UPLOAD")
    return transfers


def job(gw, job_id):
    return next(j for j in records(gw.cloud.state(), "jobs") if j["id"] == job_id)


def remote_files(gw):
    return [f for f in records(gw.cloud.state(), "files") if f.get("storage_id") == gw.destination]


def remote_sets(gw):
    return [s for s in records(gw.cloud.state(), "file_sets") if s.get("storage_id") == gw.destination
            and s.get("status") != "DELETED"]


def cleanup_rows(gw):
    return gw.main_db_rows('SELECT COUNT(*) FROM "filesetdeleteontransferfailuremodel"')[0][0]


def check_uploaded(gw, s3, sources, transfers):
    """Each source is on the bucket once, whole, under a CLOSED record of a remote set of its format."""
    files = [f for f in remote_files(gw) if f.get("status") != "DELETED"]
    assert len(files) == len(sources)
    sets = {s["id"]: s for s in remote_sets(gw)}
    assert len(sets) == len(sources)
    for name, source in sources.items():
        mine = [f for f in files if f.get("original_name") == name]
        assert len(mine) == 1, files
        record = mine[0]
        assert record["status"] == "CLOSED"
        assert record["size"] == source["size"] == len(gw.data[name])
        assert record["checksum"] == source["checksum"]
        assert sets[record["file_set_id"]]["format_id"] == job_transfer(transfers, name)["format_id"]
        assert s3.object_md5(f"files/{record['id']}") == hashlib.md5(gw.data[name]).hexdigest()
    assert len(s3.keys()) == len(sources)  # no stray object and no duplicate


def job_transfer(transfers, name):
    return next(t for t in transfers if t["destination_file_set_name"] == name)


def completed_acks(gw, transfer_id):
    return [r for r in gw.cloud.requests(rf"/transfers_from/{transfer_id}/$")
            if r["method"] == "DELETE" and r["query"].get("completed") == "True"
            and r["query"].get("failed") == "False"]


def test_scanned_files_go_to_an_s3_storage_and_their_jobs_finish(gateway, s3):
    gw = start(gateway, s3)
    sources = wait_for(lambda: scanned(gw), timeout=120, what="scanned files with checksums")
    transfers = queue_uploads(gw, sources)

    for t in transfers:
        wait_for(lambda: job_ended(job(gw, t["job_id"])), timeout=120, what="job end")
    for t in transfers:
        done = job(gw, t["job_id"])
        assert done["status"] == "FINISHED", done
        assert done["steps"][0]["status"] == "DONE"
        assert completed_acks(gw, t["id"])
    check_uploaded(gw, s3, sources, transfers)
    assert cleanup_rows(gw) == 0


# Where the uploader is killed: the part URL request of the large file's
# second part (its first part is on the bucket), or the PATCH that closes its
# remote record (all its bytes are on the bucket).
CRASH_POINTS = {
    "part_url": dict(path=r"/multipart_url/s3/part/$", method="POST", after=1),
    "closing_patch": dict(path=r"/files/v1/assets/[^/]+/files/[^/]+/$", method="PATCH",
                          match_body=r'"status":\s*"CLOSED"'),
}


@pytest.mark.parametrize("point", sorted(CRASH_POINTS))
def test_an_uploader_killed_mid_job_fails_it_once_and_the_requeued_job_reuses_its_records(gateway, s3, point):
    gw = start(gateway, s3)
    sources = wait_for(lambda: scanned(gw), timeout=120, what="scanned files with checksums")
    gw.cloud.add_fault(hold=300, times=1, **CRASH_POINTS[point])
    transfer = queue_uploads(gw, {"large.bin": sources["large.bin"]})[0]

    gw.cloud.wait_held(CRASH_POINTS[point]["path"], timeout=120)
    old = gw.agents()["file_set_uploader"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("file_set_uploader") not in (None, old), timeout=120, what="uploader restart")
    wait_for(lambda: job(gw, transfer["job_id"])["status"] == "FAILED", timeout=120, what="interrupted job failed")
    assert job(gw, transfer["job_id"]).get("error_message") == "Transfer interrupted abruptly"
    # No record is CLOSED whose object is not whole.
    for record in remote_files(gw):
        if record.get("status") == "CLOSED":
            name = record["original_name"]
            assert s3.object_md5(f"files/{record['id']}") == hashlib.md5(gw.data[name]).hexdigest()
    records_before = {f["id"] for f in remote_files(gw)}
    sets_before = {s["id"] for s in remote_sets(gw)}
    assert len(sets_before) == 1

    gw.cloud.restart_job(transfer["job_id"])
    wait_for(lambda: job(gw, transfer["job_id"])["status"] in ("FINISHED", "FAILED"), timeout=120,
             what="requeued job end")
    done = job(gw, transfer["job_id"])
    assert done["status"] == "FINISHED", done
    assert {f["id"] for f in remote_files(gw)} == records_before  # the same set and records
    assert {s["id"] for s in remote_sets(gw)} == sets_before
    files = remote_files(gw)
    assert len(files) == 1 and files[0]["status"] == "CLOSED"
    assert s3.object_md5(f"files/{files[0]['id']}") == hashlib.md5(gw.data["large.bin"]).hexdigest()
    assert len(s3.keys()) == 1
