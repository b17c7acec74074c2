"""Download jobs from real object-storage peers: a file set held in s3rver (an
S3 storage) and one held in azurite (an AZURE storage) are brought into this
storage through the URLs the cloud signs for their objects, land under their
final names with the source's bytes, are registered CLOSED and finish the job."""
import hashlib
import uuid

import pytest

from gateway_harness import Gateway, wait_for
from peers import Azurite, S3rver
from test_download_job import CHUNK, job, local_records, md5_of, payload, start, status_updates


@pytest.fixture
def gateway(tmp_path, brennick):
    gw = Gateway(tmp_path, brennick)
    yield gw
    gw.kill_everything()


class PeerCatalogue:
    """One asset whose ORIGINAL file set lies on a storage of `method`; each
    file's bytes are stored by `put(key, data)` in the peer."""

    def __init__(self, gw, method, put):
        self.gw = gw
        self.put = put
        self.source = str(uuid.uuid4())
        self.asset = str(uuid.uuid4())
        self.format = str(uuid.uuid4())
        self.file_set = str(uuid.uuid4())
        self.files = []
        gw.cloud.seed({
            "storages": [{"id": self.source, "name": f"{method.lower()}-bucket", "method": method,
                          "purpose": "FILES", "settings": {}}],
            "assets": [{"id": self.asset, "status": "ACTIVE", "title": "clip"}],
            "formats": [{"id": self.format, "asset_id": self.asset, "name": "ORIGINAL", "status": "ACTIVE"}],
            "file_sets": [{"id": self.file_set, "asset_id": self.asset, "format_id": self.format,
                           "storage_id": self.source, "status": "ACTIVE", "name": "clip", "base_dir": "src"}],
        })

    def add_file(self, name, data):
        key = f"src/{self.file_set}/{name}"
        self.put(key, data)
        record = {"id": str(uuid.uuid4()), "asset_id": self.asset, "file_set_id": self.file_set,
                  "format_id": self.format, "storage_id": self.source, "name": name, "original_name": name,
                  "directory_path": "src", "type": "FILE", "size": len(data), "status": "CLOSED",
                  "object_key": key}
        self.gw.cloud.seed({"files": [record]})
        self.files.append((record, hashlib.md5(data).hexdigest()))

    def queue_download(self, folder):
        job_id, step_id = str(uuid.uuid4()), str(uuid.uuid4())
        self.gw.cloud.seed({"jobs": [{"id": job_id, "status": "WAITING", "type": "TRANSFER",
                                      "steps": [{"id": step_id, "status": "WAITING"}]}]})
        transfer = {"id": str(uuid.uuid4()), "job_id": job_id, "priority": 5, "transfer_type": "GENERAL",
                    "destination_storage_id": self.gw.storage_id, "original_storage_id": self.source,
                    "asset_id": self.asset, "format_id": self.format, "file_set_id": self.file_set,
                    "component_ids": [], "destination_directory_path": folder,
                    "destination_filename": "clip.mov", "destination_file_set_name": "clip",
                    "job_steps": {"transfer_file": step_id}}
        self.gw.cloud.seed({"transfers_to": [transfer]})
        self.gw.cloud.add_event(self.gw.storage_id, "DOWNLOAD")
        return transfer


def check_landed(gw, cat, transfer, folder, names):
    wait_for(lambda: job(gw, transfer["job_id"])["status"] in ("FINISHED", "FAILED"), timeout=180,
             what="job end")
    done = job(gw, transfer["job_id"])
    assert done["status"] == "FINISHED", done
    assert done["steps"][0]["status"] == "DONE"
    assert len(status_updates(gw, transfer["job_id"], "FINISHED")) == 1

    target = gw.mount.joinpath(*folder.split("/"))
    assert sorted(p.name for p in target.iterdir()) == names  # no side file left
    for name, (_record, md5) in zip(names, cat.files):
        assert md5_of(target / name) == md5
    records = {r["name"]: r for r in local_records(gw, folder)}
    assert set(records) == set(names)
    for name, (source, _md5) in zip(names, cat.files):
        assert records[name]["status"] == "CLOSED"
        assert records[name]["size"] == source["size"]
        assert records[name]["file_date_modified"]
    dirs = {f["name"] for f in gw.cloud.state()["files"]
            if f.get("storage_id") == gw.storage_id and f.get("type") == "DIRECTORY"}
    assert folder.split("/")[-1] in dirs
    history = [r for r in gw.cloud.requests(r"history") if r["method"] == "POST"]
    assert history


def test_a_general_download_from_s3rver(gateway, tmp_path):
    s3 = S3rver(tmp_path / "s3", bucket="tsg")
    if not s3.available():
        pytest.skip("s3rver is not installed (scripts/install-deps)")
    with s3:
        gw = start(gateway)
        gw.cloud.seed({"s3_peers": [s3.peer_row()]})
        cat = PeerCatalogue(gw, "S3", s3.put_object)
        cat.add_file("a_small.mov", payload(4000, "s3-small"))
        cat.add_file("b_large.mov", payload(CHUNK + 654321, "s3-large"))  # two ranges
        transfer = cat.queue_download("media/from_s3")
        check_landed(gw, cat, transfer, "media/from_s3", ["clip_001.mov", "clip_002.mov"])


def test_a_general_download_from_azurite(gateway, tmp_path):
    az = Azurite(tmp_path / "az")
    if not az.available():
        pytest.skip("azurite is not installed (scripts/install-deps)")
    with az:
        az.create_container("tsg")
        gw = start(gateway)
        gw.cloud.seed({"azure_peers": [az.peer_row("tsg")]})
        cat = PeerCatalogue(gw, "AZURE", lambda key, data: az.put_blob("tsg", key, data))
        cat.add_file("a_small.mov", payload(5000, "az-small"))
        cat.add_file("b_large.mov", payload(2 * CHUNK + 99, "az-large"))  # three ranges
        transfer = cat.queue_download("media/from_azure")
        check_landed(gw, cat, transfer, "media/from_azure", ["clip_001.mov", "clip_002.mov"])
