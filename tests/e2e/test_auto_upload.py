"""Automatic upload of originals in the running gateway, against the cloud
fake and a real s3rver: with ``upload_files`` on and local transcoding off, a
small file and one above the 5 MiB chunk size written into the sample folder
end as one object each in the bucket with the file's bytes, in a remote file
set of the ORIGINAL format with CLOSED files, their TRANSFER jobs FINISHED and
cloud keyframes and proxy asked for at priority 3, and no queue row left.

Crash table: the file monitor is SIGKILLed while the fake holds a per-part URL
request, the complete-URL request, or the PATCH that closes the remote file.
After the supervisor restarts it the upload resumes: only missing parts go,
the file ends as one whole object in one remote file set, CLOSED only then,
its job FINISHED.

A stop while a part's URL request is held: the upload sees the stop between
parts, the file monitor waits for it no longer than its stop wait and ends by
itself (the supervisor terminates nothing), the remote file stays OPEN over
the parts sent and the row waits; the next start completes the same file."""
import hashlib
import os
import re
import signal
import sqlite3
import uuid

import pytest

from gateway_harness import Gateway, wait_for
from peers import S3rver

MIB = 1024 * 1024
PART_ROUTE = r"/files/v1/assets/[^/]+/files/[^/]+/multipart_url/s3/part/$"
URLS_ROUTE = r"/multipart_url/$"
FILE_ROUTE = r"/files/v1/assets/[^/]+/files/[^/]+/$"


def records(state, table):
    rows = state.get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def data_of(size, seed):
    block = hashlib.sha256(seed.encode()).digest() * 2048
    return (block * (size // len(block) + 1))[:size]


class Setup:
    def __init__(self, gw, s3):
        self.gw, self.s3 = gw, s3

    def state(self):
        return self.gw.cloud.state()

    def remote_files(self, name):
        return [f for f in records(self.state(), "files")
                if f.get("storage_id") == self.gw.remote["id"] and f.get("original_name") == name]

    def local_file(self, name):
        found = [f for f in records(self.state(), "files")
                 if f.get("storage_id") == self.gw.storage_id and f.get("name") == name]
        return found[0] if found else None

    def job(self, name):
        jobs = [j for j in records(self.state(), "jobs")
                if j.get("type") == "TRANSFER" and (j.get("job_context") or {}).get("filename") == name]
        assert len(jobs) <= 1, jobs
        return jobs[0] if jobs else None

    def rows(self, name=None):
        try:
            rows = self.gw.main_db_rows("SELECT filename, status FROM fileuploadmodel")
        except sqlite3.OperationalError:
            return []
        return [r for r in rows if name is None or r[0] == name]

    def finished(self, name, timeout=180):
        return wait_for(lambda: (lambda j: j if j and j.get("status") == "FINISHED" else None)(self.job(name)),
                        timeout=timeout, what=f"the TRANSFER job of {name} FINISHED")

    def check_uploaded(self, name, data):
        """One whole object in one remote file set of the ORIGINAL format, CLOSED."""
        self.finished(name)
        wait_for(lambda: not self.rows(name), timeout=30, what=f"the queue row of {name} gone")
        files = self.remote_files(name)
        live = [f for f in files if f.get("status") != "DELETED"]
        assert len(live) == 1, files
        remote = live[0]
        assert remote["status"] == "CLOSED", remote
        assert remote["size"] == len(data), remote
        body = self.s3.object_bytes(f"files/{remote['id']}")
        assert body is not None and len(body) == len(data), (remote, None if body is None else len(body))
        assert body == data
        md5 = hashlib.md5(data).hexdigest()
        local = wait_for(lambda: (lambda f: f if f and f.get("checksum") else None)(self.local_file(name)),
                         timeout=60, what=f"the checksum of {name}")
        assert local["checksum"] == md5, local
        if remote.get("checksum"):
            assert remote["checksum"] == md5, remote
        sets = [s for s in records(self.state(), "file_sets") if s["id"] == remote["file_set_id"]]
        assert len(sets) == 1 and sets[0]["storage_id"] == self.gw.remote["id"], sets
        formats = [f for f in records(self.state(), "formats") if f["id"] == sets[0]["format_id"]]
        assert formats and formats[0]["name"] == "ORIGINAL", formats
        return remote

    def restart_file_monitor(self):
        old = self.gw.agents()["file_monitor"]
        os.kill(old, signal.SIGKILL)
        wait_for(lambda: self.gw.agents().get("file_monitor") not in (None, old), timeout=120,
                 what="file_monitor restart")


@pytest.fixture
def setup(tmp_path, brennick):
    s3 = S3rver(tmp_path / "s3rver")
    if not s3.available():
        pytest.skip("s3rver is not installed (scripts/install-deps)")
    s3.start()
    remote_id = str(uuid.uuid1())
    gw = Gateway(tmp_path, brennick, settings={"growing_files_threshold": 2, "scan_interval_seconds": "1",
                                               "upload_files": True, "remote_storage_id": remote_id})
    gw.start_cloud()
    gw.remote = {"id": remote_id, "name": "bucket", "method": "S3", "purpose": "FILES",
                 "settings": {"presign_md5_checksum": True}}
    gw.cloud.seed({"storages": [gw.remote], "s3_peers": [s3.peer_row()]})
    with open(gw.config_path, "a") as handle:
        # One part at a time, so that a held part request stops the upload there.
        handle.write("file-upload-parallel-upload-threads-num = 1\n")
        # Parts of 5 MiB (the smallest S3 allows), so that small files show multipart uploads.
        handle.write(f"upload-chunk-size = {5 * MIB}\n")
    try:
        yield Setup(gw, s3)
    finally:
        gw.kill_everything()
        s3.stop()


def start(setup):
    setup.gw.start()
    setup.gw.wait_agents()


def test_small_and_multipart_originals_end_as_closed_objects(setup):
    start(setup)
    small, large = data_of(3000, "small"), data_of(5 * MIB + 4097, "large")
    (setup.gw.mount / "media" / "small.bin").write_bytes(small)
    (setup.gw.mount / "media" / "large.bin").write_bytes(large)
    remotes = [setup.check_uploaded("small.bin", small), setup.check_uploaded("large.bin", large)]
    # The sample files went up too, as the run command promises.
    for name in ("a.txt", "b.txt"):
        setup.check_uploaded(name, (setup.gw.mount / "media" / name).read_bytes())
    requests = records(setup.state(), "cloud_transcode_requests")
    for remote in remotes:
        asked = [r for r in requests if r["file_id"] == remote["id"]]
        assert len(asked) == 1 and asked[0]["priority"] == 3, requests
    wait_for(lambda: not setup.rows(), timeout=30, what="no queue row left")


def part_requests(setup, number):
    out = []
    for r in setup.gw.cloud.requests(PART_ROUTE):
        body = r.get("body") or {}
        parts = (body.get("parts_data") or body).get("parts") or []
        if any(p.get("part_number") == number for p in parts) and not r.get("held"):
            out.append(r)
    return out


CRASHES = {
    "part url": dict(path=PART_ROUTE, method="POST", match_text=r'"part_number": ?2\b'),
    "complete url": dict(path=URLS_ROUTE, method="GET", match_text=r"type=complete_url"),
    "closing patch": dict(path=FILE_ROUTE, method="PATCH", match_text=r'"status": ?"CLOSED"'),
}


@pytest.mark.parametrize("step", sorted(CRASHES))
def test_upload_resumes_after_the_file_monitor_is_killed(setup, step):
    start(setup)
    # The sample files go first, so that every held request is the new file's.
    for sample in ("a.txt", "b.txt"):
        setup.finished(sample)
    name, data = "crash.bin", data_of(10 * MIB + 333, "crash")  # three parts
    if step == "closing patch":
        # The local file's own closing PATCH looks alike: hold only after it,
        # and let the upload wait for its complete URL long enough for that.
        setup.gw.cloud.add_fault(path=URLS_ROUTE, method="GET", match_text=r"type=complete_url", delay=4)
    else:
        setup.gw.cloud.add_fault(hold=300, **CRASHES[step])
    (setup.gw.mount / "media" / name).write_bytes(data)
    if step == "closing patch":
        wait_for(lambda: (lambda f: f if f and f.get("status") == "CLOSED" else None)(setup.local_file(name)),
                 timeout=120, what="the local file CLOSED")
        setup.gw.cloud.add_fault(hold=300, **CRASHES[step])
    held = setup.gw.cloud.wait_held(CRASHES[step]["path"], timeout=120)
    remote = [f for f in setup.remote_files(name) if f.get("status") != "DELETED"]
    assert len(remote) == 1 and remote[0]["status"] == "OPEN", remote
    assert setup.job(name)["status"] != "FINISHED"
    sent_before = {n: len(part_requests(setup, n)) for n in (1, 2, 3)}
    setup.restart_file_monitor()
    final = setup.check_uploaded(name, data)
    assert final["id"] == remote[0]["id"]
    sent_after = {n: len(part_requests(setup, n)) - sent_before[n] for n in (1, 2, 3)}
    if step == "part url":
        assert sent_before == {1: 1, 2: 0, 3: 0}, (held, sent_before)
        assert sent_after == {1: 0, 2: 1, 3: 1}, sent_after
    elif step == "complete url":
        assert sent_before == {1: 1, 2: 1, 3: 1}, sent_before
        assert sent_after == {1: 0, 2: 0, 3: 0}, sent_after
    else:
        assert sent_before == {1: 1, 2: 1, 3: 1}, sent_before
        assert sent_after == {1: 1, 2: 1, 3: 1}, sent_after
    assert len(records(setup.state(), "cloud_transcode_requests")) >= 1


def gateway_logs(gw):
    text = gw.output()
    for path in gw.log_dir.rglob("*.log*"):
        text += path.read_text(errors="replace")
    return text


def test_a_stop_during_a_held_multipart_upload_ends_by_itself_and_the_next_start_completes_it(setup):
    start(setup)
    for sample in ("a.txt", "b.txt"):
        setup.finished(sample)
    name, data = "stop.bin", data_of(10 * MIB + 333, "stop")  # three parts
    setup.gw.cloud.add_fault(hold=300, **CRASHES["part url"])
    (setup.gw.mount / "media" / name).write_bytes(data)
    setup.gw.cloud.wait_held(PART_ROUTE, timeout=120)
    # Generous: the stop itself waits for the upload at most its stop wait.
    assert setup.gw.stop(timeout=150) is not None, "the gateway did not stop"
    logs = gateway_logs(setup.gw)
    # The file monitor ended by itself after its stop wait, not by the
    # supervisor's kill at the end of its own waits.
    assert re.search(r'Upload "[^"]*stop\.bin" still runs at the stop', logs)
    assert "Uploads left running at the stop" in logs
    assert not re.search(r"(Terminate|Kill) process file_monitor", logs)
    remote = [f for f in setup.remote_files(name) if f.get("status") != "DELETED"]
    assert len(remote) == 1 and remote[0]["status"] == "OPEN", remote
    assert setup.s3.object_bytes(f"files/{remote[0]['id']}") is None
    assert setup.job(name)["status"] not in ("FINISHED", "FAILED"), setup.job(name)
    assert setup.rows(name), "the queue row waits for the next start"

    setup.gw.cloud.clear_faults()
    setup.gw.proc = setup.gw.start("second")
    setup.gw.wait_agents()
    final = setup.check_uploaded(name, data)
    assert final["id"] == remote[0]["id"]
