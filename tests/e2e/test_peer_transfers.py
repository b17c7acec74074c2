"""File sets between two real gateways A and B of one cloud fake, and exports.

s3rver is A's remote files storage (S3, purpose FILES, deletes forbidden) and
an EXPORTS storage. A transfer of a two-file set of A to B's storage goes
through a copy on the FILES storage that B downloads (and, for a move,
deletes); an export to the EXPORTS storage leaves plain numbered objects; an
export to B goes through a temporary set on the EXPORTS storage (the FILES
storage forbids deletes), which is gone once B has it. One gateway pair serves
the whole module; each test uses its own jobs and folders."""
import hashlib
import os
import signal
import uuid

import pytest

from gateway_harness import Gateway, job_ended, wait_for
from peers import S3rver

MIB = 1024 * 1024
FOLDER = "media/pair"
NAMES = ("large.bin", "small.bin")


def payload(size, seed):
    block = hashlib.sha256(seed.encode()).digest() * 4096  # 128 KiB
    return (block * (size // len(block) + 1))[:size]


def records(state, table):
    rows = state.get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def md5(data):
    return hashlib.md5(data).hexdigest()


class Pair:
    """Gateways A and B, s3rver, and a two-file set of A."""

    def __init__(self, tmp, brennick, s3):
        self.s3 = s3
        self.files_storage = str(uuid.uuid4())
        self.exports_storage = str(uuid.uuid4())
        self.a = Gateway(tmp / "a", brennick)
        self.b = Gateway(tmp / "b", brennick, cloud=self.a.cloud)
        self.cloud = self.a.cloud
        self.data = {"small.bin": payload(3000, "small"), "large.bin": payload(5 * MIB + 4321, "large")}

    def start(self):
        a, b = self.a, self.b
        a.start_cloud()
        b.start_cloud()
        self.cloud.seed({"s3_peers": [self.s3.peer_row()], "storages": [
            {"id": self.files_storage, "name": "files-bucket", "method": "S3", "purpose": "FILES",
             "settings": {"read": True, "write": True, "delete": False}},
            {"id": self.exports_storage, "name": "exports-bucket", "method": "S3", "purpose": "EXPORTS",
             "settings": {"read": True, "write": True, "delete": True}}]})
        for gw in (a, b):
            with open(gw.config_path, "a") as config:
                # 5 MiB parts and chunks (the smallest), one at a time.
                config.write(f"upload-chunk-size = {5 * MIB}\nfile-upload-parallel-upload-threads-num = 1\n"
                             f"download-chunk-size = {5 * MIB}\nfile-download-parallel-downloads-threads-num = 1\n")
        folder = a.mount / FOLDER
        folder.mkdir(parents=True)
        for name, data in self.data.items():
            (folder / name).write_bytes(data)
        a.start()
        b.start()
        a.wait_agents()
        b.wait_agents()
        self.source = self.two_file_set(wait_for(self.scanned, timeout=120, what="scanned files with checksums"))

    def scanned(self):
        found = {f["name"]: f for f in records(self.cloud.state(), "files")
                 if f.get("storage_id") == self.a.storage_id and f.get("directory_path") == FOLDER
                 and f.get("type") == "FILE" and f.get("name") in NAMES}
        if set(found) == set(NAMES) and all(f.get("checksum") and f.get("file_set_id") and f.get("status") == "CLOSED"
                                             for f in found.values()):
            return found
        return None

    def two_file_set(self, scanned):
        """A file set of A holding both files (the scanner made one set per file)."""
        state = self.cloud.state()
        first = scanned["small.bin"]
        first_set = next(s for s in records(state, "file_sets") if s["id"] == first["file_set_id"])
        set_id = str(uuid.uuid4())
        self.cloud.seed({"file_sets": [{"id": set_id, "asset_id": first["asset_id"],
                                        "format_id": first_set["format_id"], "storage_id": self.a.storage_id,
                                        "status": "ACTIVE", "name": "pair", "base_dir": FOLDER,
                                        "component_ids": first_set.get("component_ids") or []}],
                         "files": [dict({k: v for k, v in f.items() if k != "id"}, id=str(uuid.uuid4()),
                                        file_set_id=set_id, asset_id=first["asset_id"])
                                   for f in scanned.values()]})
        return {"set": set_id, "asset": first["asset_id"], "format": first_set["format_id"],
                "components": first_set.get("component_ids") or []}

    def queue(self, destination, **extra):
        """A waiting job with its transfer step and A's transfers-from entry."""
        job_id, step_id = str(uuid.uuid4()), str(uuid.uuid4())
        self.cloud.seed({"jobs": [{"id": job_id, "status": "WAITING", "type": "TRANSFER",
                                   "steps": [{"id": step_id, "status": "WAITING"}]}]})
        transfer = {"id": str(uuid.uuid4()), "job_id": job_id, "priority": 5, "transfer_type": "GENERAL",
                    "original_storage_id": self.a.storage_id, "destination_storage_id": destination,
                    "asset_id": self.source["asset"], "format_id": self.source["format"],
                    "original_file_set_id": self.source["set"], "component_ids": self.source["components"],
                    "destination_file_set_name": "pair", "job_steps": {"transfer_file": step_id}}
        transfer.update(extra)
        self.cloud.seed({"transfers_from": [transfer]})
        self.cloud.add_event(self.a.storage_id, "UPLOAD")
        return transfer

    def job(self, job_id):
        return next(j for j in records(self.cloud.state(), "jobs") if j["id"] == job_id)

    def wait_end(self, job_id, timeout=180):
        wait_for(lambda: job_ended(self.job(job_id)), timeout=timeout, what="job end")
        return self.job(job_id)

    def landed(self, gw, folder):
        """name -> MD5 of the files in `folder` of the gateway's storage."""
        path = gw.mount / folder
        if not path.is_dir():
            return {}
        return {p.name: md5(p.read_bytes()) for p in path.iterdir() if p.is_file() and not p.name.startswith(".")}

    def expected(self):
        return {name: md5(data) for name, data in self.data.items()}

    def sets_on(self, storage_id):
        return [s for s in records(self.cloud.state(), "file_sets") if s.get("storage_id") == storage_id]

    def queued_for_b(self, job_id):
        state = self.cloud.state()
        return [t for table in ("transfers_to", "acknowledged_transfers") for t in records(state, table)
                if t.get("job_id") == job_id and t.get("destination_storage_id") == self.b.storage_id]

    def stop(self):
        self.b.kill_everything()
        self.a.kill_everything()


@pytest.fixture(scope="module")
def pair(tmp_path_factory, brennick):
    tmp = tmp_path_factory.mktemp("peers")
    s3 = S3rver(tmp / "s3")
    if not s3.available():
        pytest.skip("s3rver is not installed (scripts/install-deps)")
    with s3:
        p = Pair(tmp, brennick, s3)
        try:
            p.start()
            yield p
        finally:
            p.stop()


def test_a_transfer_to_another_gateway_goes_through_the_files_storage(pair):
    # A move first: its copy is new, so B deletes it after the download.
    move = pair.queue(pair.b.storage_id, destination_directory_path="elsewhere/moved",
                      delete_source_file_set_after_download=True)
    done = pair.wait_end(move["job_id"])
    assert done["status"] == "FINISHED", done
    # Outside B's scan directories: placed under its first one.
    assert pair.landed(pair.b, "media/elsewhere/moved") == pair.expected()
    queued = pair.queued_for_b(move["job_id"])
    assert len(queued) == 1 and queued[0]["delete_source_file_set_after_download"] is True
    moved = queued[0]["file_set_id"]
    assert queued[0]["original_storage_id"] == pair.files_storage
    # B deleted the copy after its verified download, objects included.
    wait_for(lambda: not [s for s in pair.sets_on(pair.files_storage)
                          if s["id"] == moved and s.get("status") != "DELETED"], timeout=60, what="copy deleted")
    moved_files = [f for f in records(pair.cloud.state(), "files") if f.get("file_set_id") == moved]
    assert len(moved_files) == 2
    assert all(pair.s3.object_bytes(f"files/{f['id']}") is None for f in moved_files)

    # A copy: a new intermediate set, kept after the download.
    copy = pair.queue(pair.b.storage_id, destination_directory_path="elsewhere/copied")
    done = pair.wait_end(copy["job_id"])
    assert done["status"] == "FINISHED", done
    assert pair.landed(pair.b, "media/elsewhere/copied") == pair.expected()
    kept = [s for s in pair.sets_on(pair.files_storage) if s.get("status") != "DELETED"]
    assert len(kept) == 1 and kept[0]["id"] != moved
    copies = [f for f in records(pair.cloud.state(), "files") if f.get("file_set_id") == kept[0]["id"]]
    assert sorted(f["original_name"] for f in copies) == sorted(NAMES)
    for f in copies:
        assert f["status"] == "CLOSED"
        assert pair.s3.object_md5(f"files/{f['id']}") == md5(pair.data[f["original_name"]])
    ack = [r for r in pair.cloud.requests(rf"/transfers_from/{copy['id']}/$") if r["method"] == "DELETE"]
    assert ack and ack[0]["query"].get("failed") == "False"


def test_an_export_to_a_cloud_storage_leaves_numbered_objects(pair):
    export = pair.queue(pair.exports_storage, add_file_set=False, destination_directory_path="exported",
                        destination_filename="take.bin")
    done = pair.wait_end(export["job_id"])
    assert done["status"] == "FINISHED", done
    assert done["steps"][0]["status"] == "DONE"
    keys = sorted(k for k in pair.s3.keys() if k.startswith("exported/"))
    assert keys == ["exported/take_001.bin", "exported/take_002.bin"]
    # Numbered in the order of the original names.
    assert pair.s3.object_md5("exported/take_001.bin") == md5(pair.data["large.bin"])
    assert pair.s3.object_md5("exported/take_002.bin") == md5(pair.data["small.bin"])
    state = pair.cloud.state()
    assert not [f for f in records(state, "temporary_files") if f.get("storage_id") == pair.exports_storage]
    assert not [f for f in records(state, "files") if f.get("storage_id") == pair.exports_storage]
    history = [r for r in pair.cloud.requests(r"history") if r["method"] == "POST"
               and (r.get("body") or {}).get("operation_type") == "EXPORT"
               and (r.get("body") or {}).get("job_id") == export["job_id"]]
    assert len(history) == 1


def test_an_export_to_another_gateway_goes_through_the_exports_storage(pair):
    keys_before = set(pair.s3.keys())
    export = pair.queue(pair.b.storage_id, add_file_set=False, destination_directory_path="media/exported")
    wait_for(lambda: pair.landed(pair.b, "media/exported") == pair.expected(), timeout=180,
             what="export downloaded by B")
    done = pair.wait_end(export["job_id"])
    assert done["status"] == "FINISHED", done
    queued = pair.queued_for_b(export["job_id"])
    assert len(queued) == 1
    assert queued[0]["temporary_file_set_source"] is True
    assert queued[0]["original_storage_id"] == pair.exports_storage  # the FILES storage forbids deletes
    set_id = queued[0]["file_set_id"]
    wait_for(lambda: not [s for s in records(pair.cloud.state(), "temporary_file_sets") if s["id"] == set_id],
             timeout=60, what="temporary set deleted")
    assert not [f for f in records(pair.cloud.state(), "temporary_files") if f.get("file_set_id") == set_id]
    # Its objects are gone too.
    wait_for(lambda: set(pair.s3.keys()) == keys_before, timeout=30, what="temporary objects deleted")
    ack = [r for r in pair.cloud.requests(rf"/transfers_from/{export['id']}/$") if r["method"] == "DELETE"]
    assert ack and ack[0]["query"].get("failed") == "False"


# Where A's uploader is killed during an export to B: the fake holds the call
# unanswered and unacted.
CRASH_POINTS = {
    "temporary_file_create": dict(path=r"/temporary_files/$", method="POST", after=1),
    "part_url": dict(path=r"/multipart_url/part/$", method="GET"),
    "queue_transfer": dict(path=r"/files/v1/file_sets/[^/]+/storages/[^/]+/$", method="POST"),
    "complete_export": dict(path=r"/exports/temporary_file_sets/", method="POST"),
}


@pytest.mark.parametrize("point", sorted(CRASH_POINTS))
def test_an_uploader_killed_mid_transfer_fails_the_job_once_and_leaves_nothing_behind(pair, point):
    a = pair.a
    to_gateway = point == "queue_transfer"
    folder = f"media/crash_{point}"
    extra = {"destination_directory_path": folder}
    if not to_gateway:
        extra["add_file_set"] = False
    pair.cloud.add_fault(hold=300, times=1, **CRASH_POINTS[point])
    transfer = pair.queue(pair.b.storage_id, **extra)
    pair.cloud.wait_held(CRASH_POINTS[point]["path"], timeout=120)
    held_state = pair.cloud.state()
    sets_of_attempt = {s["id"] for s in records(held_state, "temporary_file_sets")}
    objects_of_attempt = [f"{f['directory_path']}/{f['name']}".lstrip("/")
                          for f in records(held_state, "temporary_files") if f.get("file_set_id") in sets_of_attempt]
    old = a.agents()["file_set_uploader"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: a.agents().get("file_set_uploader") not in (None, old), timeout=120, what="uploader restart")
    wait_for(lambda: pair.job(transfer["job_id"])["status"] == "FAILED", timeout=120, what="interrupted job failed")
    assert pair.job(transfer["job_id"]).get("error_message") == "Transfer interrupted abruptly"
    pair.cloud.clear_faults()

    pair.cloud.restart_job(transfer["job_id"])
    wait_for(lambda: pair.landed(pair.b, folder) == pair.expected(), timeout=180, what="files at B")
    done = pair.wait_end(transfer["job_id"])
    assert done["status"] == "FINISHED", done
    assert len(pair.queued_for_b(transfer["job_id"])) == 1
    # The killed attempt's temporary set went with its objects.
    left = {s["id"] for s in records(pair.cloud.state(), "temporary_file_sets")}
    assert not (left & sets_of_attempt)
    assert all(pair.s3.object_bytes(key) is None for key in objects_of_attempt)
    if point == "complete_export":
        assert objects_of_attempt  # the held hand-over came after the uploads
