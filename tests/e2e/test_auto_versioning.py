"""Auto-versioning in the running gateway, against the cloud fake and a real
s3rver, with uploads, checksums and auto-versioning on (one gateway run for
every case).

A file ingested, closed and uploaded is then appended to: after the
missing-files validation saw the change it is one asset with two versions, the
new version's ORIGINAL with the new size and checksum, and s3rver holds the old
object with the old MD5 and a new one with the new MD5. The same for a change
that keeps the size (seen by its modification time). A file under
`auto_version_ignore` is updated in place: one version, its cloud file with the
new size.

Crash rows: the file monitor killed (SIGKILL) while the fake holds one creating
step of a change, the step acted on and only its answer lost: the format POST,
the file-set PATCH, the version POST and the cloud file's PATCH. Each row has its
own file, ingested and uploaded with the others at the start. After the
supervisor's restart the change is made once: one new version, one new ORIGINAL
on it, one new remote file with the new object in s3rver, the old version and
its object intact, no extra ORIGINAL format or OPEN remote file."""
import hashlib
import os
import signal
import time
import uuid

import pytest

from gateway_harness import Gateway, wait_for
from peers import S3rver


def records(state, table):
    rows = state.get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


class Run:
    def __init__(self, gw, s3):
        self.gw, self.s3 = gw, s3

    def state(self):
        return self.gw.cloud.state()

    def local_file(self, name, state=None):
        found = [f for f in records(state or self.state(), "files")
                 if f.get("storage_id") == self.gw.storage_id and f.get("name") == name
                 and f.get("status") != "DELETED"]
        return found[0] if found else None

    def remote_files(self, state, asset_id):
        return [f for f in records(state, "files")
                if f.get("storage_id") == self.gw.remote["id"] and f.get("asset_id") == asset_id
                and f.get("status") != "DELETED"]

    def uploaded(self, name, data):
        """The file's cloud record once its copy is CLOSED in the bucket with its MD5."""
        md5 = hashlib.md5(data).hexdigest()

        def done():
            state = self.state()
            local = self.local_file(name, state)
            if not local or local.get("checksum") != md5:
                return None
            for remote in self.remote_files(state, local["asset_id"]):
                if remote.get("status") == "CLOSED" and remote.get("version_id") == local.get("version_id") \
                        and self.s3.object_md5(f"files/{remote['id']}") == md5:
                    return local, remote
            return None
        return wait_for(done, timeout=240, what=f"{name} uploaded with MD5 {md5}")


# Crash row -> the held request of that step: (path regex, method, body regex)
# from the asset's cloud records before the change and the new MD5.
CRASH_STEPS = {
    "format POST": lambda f, md5: (rf"/files/v1/assets/{f['asset_id']}/formats/$", "POST",
                                   r'"name":\s*"ORIGINAL"'),
    "file-set PATCH": lambda f, md5: (rf"/files/v1/assets/{f['asset_id']}/file_sets/{f['file_set_id']}/$",
                                      "PATCH", r'"format_id"'),
    "version POST": lambda f, md5: (rf"/assets/v1/assets/{f['asset_id']}/versions/from/versions/{f['version_id']}/$",
                                    "POST", None),
    # Not the growing file's PATCHes nor the checksum sent alone: the close
    # of the new version's ORIGINAL with the new checksum.
    "file PATCH": lambda f, md5: (rf"/files/v1/assets/{f['asset_id']}/files/{f['id']}/$", "PATCH",
                                  rf'(?=.*"checksum":\s*"{md5}")(?=.*"status":\s*"CLOSED")'),
}
CRASH_FILES = {f"media/crash{i}.mov": bytes([ord("E") + i]) * 3000 for i in range(len(CRASH_STEPS))}
CRASH_ROWS = dict(zip(CRASH_STEPS, CRASH_FILES))


@pytest.fixture(scope="module")
def run(tmp_path_factory, brennick):
    tmp_path = tmp_path_factory.mktemp("autoversion")
    s3 = S3rver(tmp_path / "s3rver")
    if not s3.available():
        pytest.skip("s3rver is not installed (scripts/install-deps)")
    s3.start()
    remote_id = str(uuid.uuid1())
    gw = Gateway(tmp_path, brennick, settings={
        "growing_files_threshold": 2, "scan_interval_seconds": "1", "upload_files": True,
        "remote_storage_id": remote_id, "enable_auto_versioning": True, "auto_version_ignore": ["ignored"]})
    gw.start_cloud()
    gw.remote = {"id": remote_id, "name": "bucket", "method": "S3", "purpose": "FILES", "settings": {}}
    gw.cloud.seed({"storages": [gw.remote], "s3_peers": [s3.peer_row()]})
    with open(gw.config_path, "a") as handle:
        handle.write("checksum-on-modification-time-change = true\n")
    (gw.mount / "media" / "ignored").mkdir(parents=True, exist_ok=True)
    cases = {"media/grow.mov": b"A" * 3000, "media/same.mov": b"B" * 3000, "media/ignored/keep.mov": b"C" * 3000}
    for rel, data in {**cases, **CRASH_FILES}.items():
        (gw.mount / rel).write_bytes(data)
    try:
        gw.start()
        gw.wait_agents()
        yield Run(gw, s3), cases
    finally:
        gw.kill_everything()
        s3.stop()


@pytest.fixture(scope="module")
def changed(run):
    """Every case uploaded once, then changed: (run, {name: (old record, old remote, new bytes)})."""
    r, cases = run
    before = {}
    for rel, data in cases.items():
        before[rel] = r.uploaded(os.path.basename(rel), data)
    time.sleep(1.1)  # a later modification time for the change that keeps the size
    new = {"media/grow.mov": b"A" * 3000 + b"appended", "media/same.mov": b"D" * 3000,
           "media/ignored/keep.mov": b"C" * 3000 + b"more"}
    for rel, data in new.items():
        (r.gw.mount / rel).write_bytes(data)
    return r, {rel: (before[rel][0], before[rel][1], new[rel]) for rel in cases}


@pytest.mark.parametrize("rel", ["media/grow.mov", "media/same.mov"])
def test_changed_file_becomes_a_second_version_with_both_objects(changed, rel):
    r, cases = changed
    old_local, old_remote, data = cases[rel]
    name = os.path.basename(rel)
    local, remote = r.uploaded(name, data)
    state = r.state()
    asset = [a for a in records(state, "assets") if a["id"] == old_local["asset_id"]][0]
    versions = [v for v in records(state, "versions") if v["asset_id"] == asset["id"]]
    assert len(versions) == 2, versions
    assert local["asset_id"] == old_local["asset_id"]
    assert local["version_id"] != old_local["version_id"]
    assert local["size"] == len(data)
    fmt = [f for f in records(state, "formats") if f["id"] == local["format_id"]][0]
    assert fmt["name"] == "ORIGINAL" and fmt["version_id"] == local["version_id"], fmt
    # The old version keeps the old object, the new one has its own.
    assert remote["id"] != old_remote["id"]
    assert r.s3.object_md5(f"files/{old_remote['id']}") == old_local["checksum"]
    assert r.s3.object_md5(f"files/{remote['id']}") == hashlib.md5(data).hexdigest()
    old = [f for f in records(state, "files") if f["id"] == old_remote["id"]][0]
    assert old["version_id"] == old_local["version_id"] and old["status"] == "CLOSED", old


def test_ignored_file_is_updated_in_place(changed):
    r, cases = changed
    old_local, _, data = cases["media/ignored/keep.mov"]
    wait_for(lambda: (r.local_file("keep.mov") or {}).get("checksum") == hashlib.md5(data).hexdigest(),
             timeout=240, what="keep.mov's new checksum in the cloud")
    state = r.state()
    local = r.local_file("keep.mov", state)
    assert local["id"] == old_local["id"] and local["size"] == len(data)
    versions = [v for v in records(state, "versions") if v["asset_id"] == old_local["asset_id"]]
    assert len(versions) == 1, versions


@pytest.mark.parametrize("step", list(CRASH_STEPS))
def test_file_monitor_killed_at_a_creating_step_makes_the_new_version_once(run, step):
    r, _ = run
    gw = r.gw
    rel = CRASH_ROWS[step]
    name = os.path.basename(rel)
    old_local, old_remote = r.uploaded(name, CRASH_FILES[rel])
    data = CRASH_FILES[rel] + b"changed"
    md5 = hashlib.md5(data).hexdigest()
    path, method, body = CRASH_STEPS[step](old_local, md5)
    gw.cloud.add_fault(path, method=method, hold=300, act=True, match_body=body)
    try:
        (gw.mount / rel).write_bytes(data)
        gw.cloud.wait_held(path, timeout=240)
        pid = gw.agents()["file_monitor"]
        os.kill(pid, signal.SIGKILL)
        wait_for(lambda: gw.agents().get("file_monitor") not in (None, pid), timeout=60,
                 what="the file monitor restarted by the supervisor")
    finally:
        gw.cloud.clear_faults()

    local, remote = r.uploaded(name, data)
    state = r.state()
    asset_id = old_local["asset_id"]
    old_version, new_version = old_local["version_id"], local["version_id"]
    versions = [v for v in records(state, "versions") if v["asset_id"] == asset_id]
    assert sorted(v["id"] for v in versions) == sorted([old_version, new_version]), versions
    assert local["asset_id"] == asset_id and local["size"] == len(data)
    # One ORIGINAL on each version, the new file's on the new one.
    originals = [f for f in records(state, "formats") if f.get("asset_id") == asset_id
                 and f.get("name") == "ORIGINAL" and f.get("status") != "DELETED"]
    assert sorted(f["version_id"] for f in originals) == sorted([old_version, new_version]), originals
    assert local["format_id"] in [f["id"] for f in originals if f["version_id"] == new_version]
    # One local file; two remote files, both CLOSED: the old one with its
    # object, the new one with the new object.
    locals_ = [f for f in records(state, "files") if f.get("storage_id") == gw.storage_id
               and f.get("asset_id") == asset_id and f.get("status") != "DELETED"]
    assert [f["id"] for f in locals_] == [local["id"]], locals_
    remotes = r.remote_files(state, asset_id)
    assert sorted(f["id"] for f in remotes) == sorted([old_remote["id"], remote["id"]]), remotes
    assert all(f["status"] == "CLOSED" for f in remotes), remotes
    old = [f for f in remotes if f["id"] == old_remote["id"]][0]
    assert old["version_id"] == old_version and old["checksum"] == old_local["checksum"], old
    assert r.s3.object_md5(f"files/{old_remote['id']}") == old_local["checksum"]
    assert r.s3.object_md5(f"files/{remote['id']}") == md5
    remote_sets = [s for s in records(state, "file_sets") if s.get("asset_id") == asset_id
                   and s.get("storage_id") == gw.remote["id"] and s.get("status") != "DELETED"]
    assert len(remote_sets) == 2, remote_sets
