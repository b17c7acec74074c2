"""The file worker in the real gateway: checksums of queued files reach the
cloud, a SCHEDULE_CHECKSUM_CALCULATION event queues files without checksum,
and a SIGKILL of the file worker at each step leaves its row queued."""
import os
import re
import hashlib
import json
import pathlib
import signal
import sqlite3
import subprocess
import sys
import time
import urllib.request

import pytest

from gateway_harness import Gateway, insert_row, wait_for

ROOT = pathlib.Path(__file__).resolve().parents[2]


def md5sum(path):
    out = subprocess.run(["md5sum", str(path)], check=True, capture_output=True, text=True).stdout
    return out.split()[0]


def rows(db_path, sql, args=()):
    conn = sqlite3.connect(str(db_path), timeout=30)
    try:
        return conn.execute(sql, args).fetchall()
    finally:
        conn.close()


class StorNext:
    """The StorNext stand-in (tests/fakes/stornext/server.py) on a free port."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, str(ROOT / "tests" / "fakes" / "stornext" / "server.py"),
                                      "--port", "0", "--exit-with-parent"], stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("LISTENING "), line
        self.url = line.split()[1]

    def call(self, method, path, body=None):
        data = json.dumps(body if body is not None else {}).encode() if method == "POST" else None
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read() or b"null")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def gateway(tmp_path, brennick):
    with Gateway(tmp_path, brennick, settings={"growing_files_threshold": 1}) as gw:
        yield gw


def start(gw, extra_lines=()):
    return gw.start_cloud(["checksum-max-workers = 1", *extra_lines]).start_and_wait()


def staged(gw, relative):
    """Where a test writes a file that `register` then moves into the storage:
    outside the scan folder, so that the running scanner never finds it before
    its row is there."""
    path = gw.tmp / "staged" / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    return path


def register(gw, relative, queue=True):
    """A closed file of the storage known locally and in the cloud; returns the cloud
    file id. (An OPEN cloud record beside a closed local row would be ingested
    again by the closed-file validation.) A file written at `staged(gw, relative)`
    is moved into the storage once its row is there."""
    directory, name = relative.rsplit("/", 1)
    source = gw.tmp / "staged" / relative
    state = gw.cloud.seed({"assets": [{"status": "ACTIVE", "title": name}]})
    asset = state["assets"][-1]
    state = gw.cloud.seed({"files": [{"asset_id": asset["id"], "storage_id": gw.storage_id, "type": "FILE",
                                       "directory_path": directory, "name": name, "status": "CLOSED"}]})
    file_id = state["files"][-1]["id"]
    size = (source if source.exists() else gw.mount / relative).stat().st_size
    data = gw.data_dir / gw.storage_id
    insert_row(data / "files.db", "filemodel", {
        "directory_path": directory, "filename": name, "file_type": "FILE", "size": size, "growing": 0,
        "transferring": 1, "transferring_agent_name": "scanner", "asset_id": asset["id"].replace("-", ""),
        "local_file_id": file_id.replace("-", ""), "ingest_priority": 5})
    if source.exists():
        (gw.mount / relative).parent.mkdir(parents=True, exist_ok=True)
        os.replace(source, gw.mount / relative)
    if queue:
        queue_checksum(gw, relative)
    return file_id


def queue_checksum(gw, relative):
    directory, name = relative.rsplit("/", 1)
    size = (gw.mount / relative).stat().st_size
    try:
        insert_row(gw.data_dir / gw.storage_id / "main.db", "checksumqueuemodel", {
            "directory_path": directory, "filename": name, "priority": 5, "size": size,
            "modification_date": "2020-01-01 00:00:00", "modification_date_update_time": "2020-01-01 00:00:00"})
    except sqlite3.IntegrityError:
        pass  # the gateway queued the file itself in the meantime: one row either way


def checksum_patches(gw, file_id):
    return [r for r in gw.cloud.requests("files/" + file_id) if r["method"] == "PATCH"
            and r.get("status") == 200 and (r.get("body") or {}).get("checksum")]


def cloud_checksum(gw, file_id):
    files = gw.cloud.state()["files"]
    records = files.values() if isinstance(files, dict) else files
    return next(f for f in records if f["id"] == file_id).get("checksum")


def queued(gw, relative):
    directory, name = relative.rsplit("/", 1)
    return rows(gw.data_dir / gw.storage_id / "main.db",
                'SELECT COUNT(*) FROM "checksumqueuemodel" WHERE "directory_path" = ? AND "filename" = ?',
                (directory, name))[0][0]


def test_queued_file_reaches_the_cloud_with_md5sums_checksum(gateway):
    gw = start(gateway)
    staged(gw, "media/clip.mov").write_bytes(b"frame " * 100000)
    file_id = register(gw, "media/clip.mov")
    wait_for(lambda: cloud_checksum(gw, file_id), timeout=60, what="checksum in the cloud")
    assert cloud_checksum(gw, file_id) == md5sum(gw.mount / "media" / "clip.mov")
    assert len(checksum_patches(gw, file_id)) == 1
    wait_for(lambda: queued(gw, "media/clip.mov") == 0, timeout=30, what="queue row gone")


def test_schedule_checksum_event_queues_files_without_checksum(gateway):
    gw = start(gateway)
    ids = {}
    for name in ("one.mov", "two.mov"):
        staged(gw, "media/" + name).write_bytes(name.encode() * 5000)
        ids[name] = register(gw, "media/" + name, queue=False)
    gw.cloud.add_event(gw.storage_id, "SCHEDULE_CHECKSUM_CALCULATION", {"path": "media"})
    for name, file_id in ids.items():
        wait_for(lambda: cloud_checksum(gw, file_id), timeout=90, what=f"checksum of {name}")
        assert cloud_checksum(gw, file_id) == md5sum(gw.mount / "media" / name)


def kill_file_worker(gw):
    pid = gw.agents()["file_worker"]
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("file_worker") not in (None, pid), timeout=120, what="file_worker restart")


def test_killed_while_stornext_holds_its_answer(gateway):
    stornext = StorNext()
    try:
        gw = start(gateway, [f"stornext-url = {stornext.url}"])
        path = gw.mount / "media" / "held.mov"
        staged(gw, "media/held.mov").write_bytes(b"held " * 1000)
        stornext.call("POST", "/_fake/paths", {str(path): {"hold": True, "fileInfos": []}})
        file_id = register(gw, "media/held.mov")
        wait_for(lambda: any(q.get("file") == str(path) for q in stornext.call("GET", "/_fake/queries")),
                 timeout=60, what="StorNext query")
        old = gw.agents()["file_worker"]
        os.kill(old, signal.SIGKILL)
        assert queued(gw, "media/held.mov") == 1
        assert not cloud_checksum(gw, file_id)
        stornext.call("POST", "/_fake/paths", {str(path): {"fileInfos": []}})
        stornext.call("POST", "/_fake/release")
        wait_for(lambda: gw.agents().get("file_worker") not in (None, old), timeout=120, what="restart")
        wait_for(lambda: cloud_checksum(gw, file_id), timeout=90, what="checksum in the cloud")
        assert cloud_checksum(gw, file_id) == md5sum(path)
        assert len(checksum_patches(gw, file_id)) == 1
    finally:
        stornext.stop()


def test_killed_during_the_md5_of_a_large_file(gateway):
    gw = start(gateway)
    path = gw.mount / "media" / "big.bin"
    with open(staged(gw, "media/big.bin"), "wb") as handle:
        handle.truncate(4 << 30)  # sparse; its MD5 takes seconds even on a fast machine
    file_id = register(gw, "media/big.bin")
    gw.wait_output(r"Calculate checksum for .*big\.bin", timeout=60)
    old = gw.agents()["file_worker"]
    os.kill(old, signal.SIGKILL)
    assert not re.search(r"Set checksum \S+ for \S*big\.bin", gw.output()), "the MD5 ended before the kill"
    assert queued(gw, "media/big.bin") == 1
    wait_for(lambda: gw.agents().get("file_worker") not in (None, old), timeout=120, what="restart")
    wait_for(lambda: cloud_checksum(gw, file_id), timeout=180, what="checksum in the cloud")
    assert cloud_checksum(gw, file_id) == md5sum(path)
    assert len(checksum_patches(gw, file_id)) == 1


def test_killed_while_the_cloud_holds_the_patch(gateway):
    gw = start(gateway)
    path = gw.mount / "media" / "patch.mov"
    staged(gw, "media/patch.mov").write_bytes(b"patch " * 1000)
    file_id = register(gw, "media/patch.mov", queue=False)
    route = f"/files/{file_id}/$"
    gw.cloud.add_fault(route, method="PATCH", hold=300, times=1)
    queue_checksum(gw, "media/patch.mov")
    held = gw.cloud.wait_held(route, timeout=90)
    assert held["body"].get("checksum") == md5sum(path), held
    old = gw.agents()["file_worker"]
    os.kill(old, signal.SIGKILL)
    assert queued(gw, "media/patch.mov") == 1
    wait_for(lambda: gw.agents().get("file_worker") not in (None, old), timeout=120, what="restart")
    wait_for(lambda: cloud_checksum(gw, file_id), timeout=90, what="checksum in the cloud")
    assert cloud_checksum(gw, file_id) == md5sum(path)
    assert len(checksum_patches(gw, file_id)) == 1
    wait_for(lambda: queued(gw, "media/patch.mov") == 0, timeout=30, what="queue row gone")
