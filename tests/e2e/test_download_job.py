"""Download jobs in the real gateway: a transfer queued in the cloud brings the
files of a file set held in an object storage (the fake's own object store,
as a GCS-like source) into this storage under their final names, registers
them and finishes the job; a downloader killed in the middle of a chunked
download leaves no half file under the final name, its job is failed once,
and the transfer queued again fetches only the chunks that were missing."""
import hashlib
import os
import signal
import sqlite3
import uuid

import pytest

from gateway_harness import Gateway, wait_for

MIB = 1024 * 1024
CHUNK = 5 * MIB  # the smallest download_chunk_size


@pytest.fixture
def gateway(tmp_path, brennick):
    gw = Gateway(tmp_path, brennick)
    yield gw
    gw.kill_everything()


def payload(size, seed):
    """`size` bytes that differ from chunk to chunk (so a misplaced chunk shows)."""
    block = hashlib.sha256(seed.encode()).digest() * 2048  # 64 KiB
    data = bytearray()
    n = 0
    while len(data) < size:
        data += bytes((b + n) % 256 for b in block[:256]) + block[256:]
        n += 1
    return bytes(data[:size])


class Catalogue:
    """One asset whose ORIGINAL file set lies on a GCS storage of the fake."""

    def __init__(self, gw):
        self.gw = gw
        self.source = str(uuid.uuid4())
        self.asset = str(uuid.uuid4())
        self.format = str(uuid.uuid4())
        self.file_set = str(uuid.uuid4())
        self.files = []
        gw.cloud.seed({
            "storages": [{"id": self.source, "name": "cloud-bucket", "method": "GCS", "purpose": "FILES",
                          "settings": {}}],
            "assets": [{"id": self.asset, "status": "ACTIVE", "title": "clip"}],
            "formats": [{"id": self.format, "asset_id": self.asset, "name": "ORIGINAL", "status": "ACTIVE"}],
            "file_sets": [{"id": self.file_set, "asset_id": self.asset, "format_id": self.format,
                           "storage_id": self.source, "status": "ACTIVE", "name": "clip", "base_dir": "src"}],
        })

    def add_file(self, name, data):
        status, _body, _headers = self.gw.cloud.call("PUT", f"/objects/{name}", body=data, auth=False,
                                                     headers={"x-fake-advertise": "crc32c",
                                                              "Content-Type": "application/octet-stream"})
        assert status == 200
        record = {"id": str(uuid.uuid4()), "asset_id": self.asset, "file_set_id": self.file_set,
                  "format_id": self.format, "storage_id": self.source, "name": name, "original_name": name,
                  "directory_path": "src", "type": "FILE", "size": len(data), "status": "CLOSED",
                  "url": f"{self.gw.cloud.url}/objects/{name}"}
        self.gw.cloud.seed({"files": [record]})
        self.files.append((record, hashlib.md5(data).hexdigest()))
        return record

    def queue_download(self, job_id=None, destination_filename="clip.mov", overwrite=False):
        """A waiting job with its transfer step and the transfer in this storage's queue."""
        job_id = job_id or str(uuid.uuid4())
        step_id = str(uuid.uuid4())
        self.gw.cloud.seed({"jobs": [{"id": job_id, "status": "WAITING", "type": "TRANSFER",
                                      "steps": [{"id": step_id, "status": "WAITING"}]}]})
        transfer = {"id": str(uuid.uuid4()), "job_id": job_id, "priority": 5, "transfer_type": "GENERAL",
                    "destination_storage_id": self.gw.storage_id, "original_storage_id": self.source,
                    "asset_id": self.asset, "format_id": self.format, "file_set_id": self.file_set,
                    "component_ids": [], "destination_directory_path": "media/in",
                    "destination_filename": destination_filename, "destination_file_set_name": "clip",
                    "job_steps": {"transfer_file": step_id}}
        if overwrite:
            transfer["overwrite"] = True
        self.gw.cloud.seed({"transfers_to": [transfer]})
        self.gw.cloud.add_event(self.gw.storage_id, "DOWNLOAD")
        return transfer


def job(gw, job_id):
    return next(j for j in gw.cloud.state()["jobs"] if j["id"] == job_id)


def local_records(gw, folder="media/in"):
    """The cloud's FILE records of this storage in the download folder (the
    sample files of the storage get records of their own as their ingest goes
    on, later when the machine is loaded)."""
    return [f for f in gw.cloud.state()["files"]
            if f.get("storage_id") == gw.storage_id and f.get("type") == "FILE"
            and f.get("directory_path") == folder]


def file_rows(gw):
    path = gw.data_dir / gw.storage_id / "files.db"
    conn = sqlite3.connect(str(path), timeout=30)
    try:
        return conn.execute('SELECT "directory_path", "filename", "transferring", "local_file_id" '
                            'FROM "filemodel" WHERE "file_type" = \'FILE\' AND "directory_path" = ?',
                            ("media/in",)).fetchall()
    finally:
        conn.close()


def md5_of(path):
    return hashlib.md5(path.read_bytes()).hexdigest()


def start(gw):
    gw.start_cloud()
    # Small chunks, fetched one at a time.
    with open(gw.config_path, "a") as config:
        config.write(f"download-chunk-size = {CHUNK}\nfile-download-parallel-downloads-threads-num = 1\n")
    gw.start()
    gw.wait_agents()
    wait_for(lambda: gw.cloud.requests(r"/transfers_to/$"), timeout=90, what="first queue read")
    return gw


def status_updates(gw, job_id, status):
    """The answered job updates that set `status`."""
    return [r for r in gw.cloud.requests(rf"jobs/v1/jobs/{job_id}/$")
            if r["method"] == "PATCH" and isinstance(r.get("body"), dict)
            and r["body"].get("status") == status and r.get("status") == 200]


def test_a_general_download_lands_the_files_and_finishes_the_job(gateway):
    gw = start(gateway)
    cat = Catalogue(gw)
    cat.add_file("a_small.mov", payload(3000, "small"))  # numbered by original name
    cat.add_file("b_large.mov", payload(CHUNK + 123457, "large"))  # two ranges
    transfer = cat.queue_download()

    wait_for(lambda: job(gw, transfer["job_id"])["status"] in ("FINISHED", "FAILED"), timeout=120,
             what="job end")
    done = job(gw, transfer["job_id"])
    assert done["status"] == "FINISHED", done
    assert done["steps"][0]["status"] == "DONE"

    folder = gw.mount / "media" / "in"
    assert sorted(p.name for p in folder.iterdir() if not p.name.startswith(".")) == ["clip_001.mov",
                                                                                      "clip_002.mov"]
    assert not [p.name for p in folder.iterdir() if p.name.startswith(".")]  # no side files left
    for name, (_record, md5) in zip(["clip_001.mov", "clip_002.mov"], cat.files):
        assert md5_of(folder / name) == md5

    records = {r["name"]: r for r in local_records(gw)}
    assert set(records) == {"clip_001.mov", "clip_002.mov"}
    for name, (source, _md5) in zip(["clip_001.mov", "clip_002.mov"], cat.files):
        assert records[name]["status"] == "CLOSED"
        assert records[name]["size"] == source["size"]
        assert records[name]["directory_path"] == "media/in"
        assert records[name]["file_date_modified"]
    folders = [f for f in gw.cloud.state()["files"]
               if f.get("storage_id") == gw.storage_id and f.get("type") == "DIRECTORY"]
    assert {f["name"] for f in folders} >= {"in"}

    rows = file_rows(gw)
    assert sorted(r[1] for r in rows) == ["clip_001.mov", "clip_002.mov"]
    assert all(not transferring and local_id for _d, _n, transferring, local_id in rows)

    history = [r for r in gw.cloud.requests(r"history") if r["method"] == "POST"]
    assert history
    assert len(status_updates(gw, transfer["job_id"], "FINISHED")) == 1


def test_a_download_over_answers_with_null_fields_lands_the_files(gateway):
    # The cloud sends unset optional fields as null (the folder of a source
    # file at the root of its bucket): the fake answers every "" as null.
    gw = start(gateway)
    gw.cloud.seed({"fake_settings": [{"id": "answers", "empty_text_as_null": True}]})
    cat = Catalogue(gw)
    for name in ("a_small.mov", "b_large.mov"):
        record = cat.add_file(name, payload(3000 if name == "a_small.mov" else CHUNK + 99, name))
        record["directory_path"] = ""
        gw.cloud.seed({"files": [record]})
    gw.cloud.seed({"file_sets": [{"id": cat.file_set, "base_dir": ""}]})
    transfer = cat.queue_download()

    wait_for(lambda: job(gw, transfer["job_id"])["status"] in ("FINISHED", "FAILED"), timeout=120,
             what="job end")
    done = job(gw, transfer["job_id"])
    assert done["status"] == "FINISHED", done
    folder = gw.mount / "media" / "in"
    names = sorted(p.name for p in folder.iterdir() if not p.name.startswith("."))
    assert names == ["clip_001.mov", "clip_002.mov"]
    for name, (_record, md5) in zip(names, cat.files):
        assert md5_of(folder / name) == md5
    records = {r["name"]: r for r in local_records(gw)}
    assert set(records) == set(names)
    assert all(r["status"] == "CLOSED" for r in records.values())
    assert "type_error" not in gw.output()


@pytest.mark.parametrize("requeue", ["restart", "new_transfer"])
def test_a_downloader_killed_during_a_chunk_leaves_no_half_file_and_the_requeued_download_resumes(gateway, requeue):
    """`restart`: the cloud restarts the job and queues the same transfer (same
    id) again, which meets the path lock its killed run left; `new_transfer`:
    the job is queued again with a new transfer."""
    gw = start(gateway)
    cat = Catalogue(gw)
    data = payload(3 * CHUNK + 777, "big")  # four chunks, one chunk thread
    source = cat.add_file("big.mov", data)
    third = f"^bytes={2 * CHUNK}-"
    gw.cloud.add_fault(r"/objects/big\.mov$", method="GET", hold=300, times=1, match_headers={"Range": third})
    transfer = cat.queue_download()
    final = gw.mount / "media" / "in" / "clip.mov"

    gw.cloud.wait_held(r"/objects/big\.mov$", timeout=120)
    assert not final.exists() or final.stat().st_size == 0
    old = gw.agents()["file_set_downloader"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("file_set_downloader") not in (None, old), timeout=120,
             what="downloader restart")

    wait_for(lambda: job(gw, transfer["job_id"])["status"] == "FAILED", timeout=120, what="interrupted job failed")
    failed = job(gw, transfer["job_id"])
    assert failed.get("error_message") == "Transfer interrupted abruptly"
    wait_for(lambda: [r["status"] for r in local_records(gw)] == ["FAILED"], timeout=60,
             what="interrupted file record FAILED")
    assert not final.exists() or final.stat().st_size == 0
    assert len(status_updates(gw, transfer["job_id"], "FAILED")) == 1

    gw.cloud.clear_requests()
    if requeue == "restart":
        (again,) = gw.cloud.restart_job(transfer["job_id"])
        assert again["id"] == transfer["id"]
    else:
        again = cat.queue_download(job_id=transfer["job_id"])
    wait_for(lambda: job(gw, again["job_id"])["status"] == "FINISHED", timeout=180, what="resumed job finished")

    assert md5_of(final) == hashlib.md5(data).hexdigest()
    gets = [r["headers"].get("Range") for r in gw.cloud.requests(r"/objects/big\.mov$") if r["method"] == "GET"]
    # One plain GET is the presence check; of the chunks only the held one and
    # the one after it are fetched again, each once.
    assert gets.count(None) == 1, gets
    ranges = sorted(r for r in gets if r)
    assert ranges == [f"bytes={2 * CHUNK}-{3 * CHUNK - 1}", f"bytes={3 * CHUNK}-{4 * CHUNK - 1}"], gets
    records = local_records(gw)
    assert len(records) == 1 and records[0]["name"] == "clip.mov", [(r["name"], r["directory_path"], r["status"], r["asset_id"]) for r in records]
    assert records[0]["status"] == "CLOSED" and records[0]["size"] == source["size"]
    assert len(status_updates(gw, again["job_id"], "FINISHED")) == 1
    assert not [p.name for p in final.parent.iterdir() if p.name.startswith(".")]


def test_an_overwrite_never_replaces_a_link_out_of_the_mount_point(tmp_path, gateway):
    outside = tmp_path / "outside"
    outside.mkdir()
    secret = outside / "secret.mov"
    secret.write_bytes(b"S" * 300)
    folder = gateway.mount / "media" / "in"
    folder.mkdir(parents=True)
    link = folder / "clip.mov"
    link.symlink_to(secret)
    gw = start(gateway)
    cat = Catalogue(gw)
    cat.add_file("a_small.mov", payload(3000, "small"))
    transfer = cat.queue_download(overwrite=True)

    wait_for(lambda: job(gw, transfer["job_id"])["status"] in ("FINISHED", "FAILED"), timeout=120,
             what="job end")
    done = job(gw, transfer["job_id"])
    assert done["status"] == "FAILED", done
    assert done["steps"][0]["status"] == "FAILED"
    assert done["steps"][0]["error_message"] == f"Path '{link}' leads out of the mount point", done
    assert os.readlink(link) == str(secret)
    assert secret.read_bytes() == b"S" * 300
    assert sorted(p.name for p in outside.iterdir()) == ["secret.mov"]
    assert not [p.name for p in folder.iterdir() if p.name.startswith(".")]  # no side files
