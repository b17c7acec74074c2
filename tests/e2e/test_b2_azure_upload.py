"""Uploads to Backblaze B2 and Azure Blob in the real gateway, against the
cloud fake, the B2 bucket stand-in (tests/fakes/b2/server.py) and azurite,
with 5 MiB chunks and one sender at a time.

- An UPLOAD job (file set uploader) per method sends a 3 MiB file (one B2
  POST; one Azure Put Blob) and a 13 MiB one (a B2 large file of three
  parts; three Azure blocks and one block list).
  Every object equals its file, B2 keeps exactly one version per name and no
  unfinished large file, the records end CLOSED and the jobs FINISHED.
- A proxy and keyframes made by the ffmpeg transcoder go to AZURE storages.
- Auto-uploads (file monitor) of the same sizes; crash table: the file monitor
  is SIGKILLed while the B2 stand-in holds a part POST of the large file,
  while a relay in front of azurite holds the Put Block List (all blocks
  staged, nothing committed), or while the cloud fake holds the PATCH that
  closes the remote file (the bytes are up). The restarted file monitor
  goes on by itself: a B2 large file left over unfinished is cancelled before
  a new one starts; one finished before the kill stands (no cancel, no second
  version); Azure stages the blocks again and commits once. One version (one
  committed blob) equal to the file, no unfinished large file, the record
  CLOSED, the job FINISHED."""
import contextlib
import hashlib
import http.client
import http.server
import os
import re
import shutil
import signal
import subprocess
import threading
import urllib.error
import urllib.request
import uuid
import xml.etree.ElementTree as ET
from urllib.parse import urlsplit

import pytest

from gateway_harness import Gateway, register_closing_video, job_ended, wait_for
from peers import B2_STAND_IN, Azurite, B2Bucket

MIB = 1024 * 1024
SMALL, LARGE = 3 * MIB + 17, 13 * MIB + 4321  # B2: one POST / three parts; Azure: one blob / three blocks
PARTS = 3
FOLDER = "media/up"
FILE_ROUTE = r"/files/v1/assets/[^/]+/files/{}/$"
B2_ROUTES = r"/multipart/b2/(start|finish|cancel)/$"
_NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def payload(size, seed):
    block = hashlib.sha256(seed.encode()).digest() * 4096  # 128 KiB
    return (block * (size // len(block) + 1))[:size]


def md5(data):
    return None if data is None else hashlib.md5(data).hexdigest()


def records(state, table):
    rows = state.get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def record_key(record):
    return record.get("object_key") or f"files/{record['id']}"


def chunk_config(gw):
    with open(gw.config_path, "a") as config:
        config.write(f"upload-chunk-size = {5 * MIB}\nfile-upload-parallel-upload-threads-num = 1\n")


# ---- azurite behind a relay ----------------------------------------------------

class AzureRelay:
    """A loopback HTTP relay in front of azurite that records every request
    and can hold one (by method and a regex of its query) until released; a
    held request is then dropped, never passed on."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.lock = threading.Lock()
        self.faults, self.log, self.holding = [], [], []
        self.released = threading.Event()
        relay = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _body(self):
                if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
                    out = b""
                    while True:
                        size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass
                            return out
                        out += self.rfile.read(size)
                        self.rfile.readline()
                return self.rfile.read(int(self.headers.get("Content-Length") or 0))

            def _relay(self):
                parts = urlsplit(self.path)
                entry = {"method": self.command, "path": parts.path, "query": parts.query, "held": False}
                fault = relay._take(self.command, parts.query)
                if fault:
                    entry["held"] = True
                    with relay.lock:
                        relay.log.append(entry)
                        relay.holding.append(entry)
                    relay.released.wait(300)
                    with relay.lock:
                        relay.holding.remove(entry)
                    self.close_connection = True
                    return
                body = self._body() if self.command in ("PUT", "POST") else None
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ("host", "connection", "expect", "transfer-encoding",
                                                "content-length")}
                if body is not None:
                    headers["Content-Length"] = str(len(body))
                conn = http.client.HTTPConnection("127.0.0.1", relay.target_port, timeout=120)
                try:
                    conn.request(self.command, self.path, body=body, headers=headers)
                    answer = conn.getresponse()
                    data = answer.read()
                    entry["status"] = answer.status
                    with relay.lock:
                        relay.log.append(entry)
                    self.send_response(answer.status, answer.reason)
                    for k, v in answer.getheaders():
                        if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                            self.send_header(k, v)
                    self.send_header("Content-Length", answer.getheader("Content-Length", "0")
                                     if self.command == "HEAD" else str(len(data)))
                    self.end_headers()
                    if self.command != "HEAD":
                        self.wfile.write(data)
                finally:
                    conn.close()

            do_GET = do_PUT = do_POST = do_HEAD = do_DELETE = _relay

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _take(self, method, query):
        with self.lock:
            for fault in self.faults:
                if fault["times"] and fault["method"] == method and re.search(fault["query"], query):
                    fault["times"] -= 1
                    return fault
        return None

    def hold(self, method, query, times=1):
        self.released.clear()
        with self.lock:
            self.faults.append({"method": method, "query": query, "times": times})

    def held(self):
        with self.lock:
            return list(self.holding)

    def requests(self, path_regex=""):
        with self.lock:
            return [e for e in self.log if re.search(path_regex, e["path"])]

    def release(self):
        with self.lock:
            self.faults = []
        self.released.set()

    def stop(self):
        self.release()
        self.server.shutdown()
        self.server.server_close()


class AzureBlobs:
    """azurite's container `tsg`, read directly, and the relay the gateway goes through."""

    def __init__(self, az, relay):
        self.az, self.relay, self.container = az, relay, "tsg"

    def peer_row(self):
        row = self.az.peer_row(self.container)
        row["endpoint"] = f"http://127.0.0.1:{self.relay.port}/{Azurite.ACCOUNT}"
        return row

    def blob_bytes(self, key):
        return self.az.blob_bytes(self.container, key)

    def blob_md5(self, key):
        return md5(self.blob_bytes(key))

    def names(self):
        url = self.az._account_url(self.container, "restype=container&comp=list")
        with _NO_PROXY.open(url, timeout=30) as r:
            tree = ET.fromstring(r.read())
        return sorted(n.text for n in tree.iter("Name"))

    def block_list(self, key):
        """(committed sizes, uncommitted sizes) of the blob's blocks."""
        url = self.az._account_url(f"{self.container}/{key}", "comp=blocklist&blocklisttype=all")
        try:
            with _NO_PROXY.open(url, timeout=30) as r:
                tree = ET.fromstring(r.read())
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return [], []
            raise

        def sizes(tag):
            node = tree.find(tag)
            return [] if node is None else [int(b.findtext("Size")) for b in node.iter("Block")]
        return sizes("CommittedBlocks"), sizes("UncommittedBlocks")

    def puts(self, key, comp=None):
        """The relayed PUTs of blob `key`: Put Blob (comp None), or of `comp`."""
        found = []
        for e in self.relay.requests(re.escape(f"/{self.container}/{key}") + "$"):
            if e["method"] != "PUT":
                continue
            m = re.search(r"(?:^|&)comp=([a-z]+)", e["query"])
            if (m.group(1) if m else None) == comp:
                found.append(e)
        return found


@contextlib.contextmanager
def b2_bucket(folder):
    """The B2 stand-in with bucket `tsg`, every hold released at the end."""
    if not B2_STAND_IN.exists():
        pytest.skip("the B2 bucket stand-in is missing")
    with B2Bucket(folder, bucket="tsg") as bucket:
        try:
            yield bucket
        finally:
            bucket.release()


@contextlib.contextmanager
def azure_blobs(folder):
    """azurite with container `tsg` behind a relay of its own."""
    az = Azurite(folder)
    if not az.available():
        pytest.skip("azurite is not installed (scripts/install-deps)")
    with az:
        az.create_container("tsg")
        relay = AzureRelay(az.port)
        try:
            yield AzureBlobs(az, relay)
        finally:
            relay.stop()


def remote_peer(method, folder):
    return b2_bucket(folder / "b2") if method == "B2" else azure_blobs(folder / "az")


@pytest.fixture
def azure(tmp_path):
    with azure_blobs(tmp_path / "az") as blobs:
        yield blobs


class Target:
    """The remote side of one method: B2 (stand-in) or AZURE (azurite)."""

    def __init__(self, method, peer):
        self.method, self.peer = method, peer

    def storage(self, storage_id, name="bucket", purpose="FILES"):
        settings = {"bucket": "tsg"} if self.method == "B2" else {"container": "tsg"}
        return {"id": storage_id, "name": name, "method": self.method, "purpose": purpose, "settings": settings}

    def seed_rows(self):
        return {"b2_peers" if self.method == "B2" else "azure_peers": [self.peer.peer_row()]}

    def object_md5(self, key):
        return self.peer.object_md5(key) if self.method == "B2" else self.peer.blob_md5(key)

    def check_object(self, key, data, large, gw):
        """The object of `key` is `data`; B2: one version, made as a large file
        or a small POST as the size says; Azure: blocks or one Put Blob."""
        assert self.object_md5(key) == md5(data), key
        if self.method == "B2":
            versions = self.peer.versions(key)
            assert len(versions) == 1, versions
            assert versions[0]["large"] == large and versions[0]["md5"] == md5(data), versions
            calls = [c for c in records(gw.cloud.state(), "b2_calls") if c.get("key") == key
                     and c["call"] != "part_url"]
            if large:
                # The version is the large file last started and finished.
                assert [(c["call"], c["status"]) for c in calls[-2:]] == [("start", 200), ("finish", 200)], calls
                assert versions[0]["file_id"] == calls[-1]["upload_file_id"] == calls[-2]["upload_file_id"]
            else:
                assert calls == []
        else:
            committed, uncommitted = self.peer.block_list(key)
            if large:
                assert committed == [5 * MIB, 5 * MIB, len(data) - 10 * MIB] and uncommitted == [], committed
                commits = [e for e in self.peer.puts(key, "blocklist") if not e["held"]]
                assert not self.peer.puts(key) and [e["status"] for e in commits] == [201], commits
            else:
                assert len(self.peer.puts(key)) == 1 and not self.peer.puts(key, "block")

    def check_clean(self, keys):
        if self.method == "B2":
            assert self.peer.large_files() == []
            assert self.peer.names() == sorted(keys)
        else:
            assert self.peer.names() == sorted(keys)


# ---- UPLOAD jobs -------------------------------------------------------------

def scanned(gw, names):
    found = {f["name"]: f for f in records(gw.cloud.state(), "files")
             if f.get("storage_id") == gw.storage_id and f.get("directory_path") == FOLDER
             and f.get("type") == "FILE" and f.get("name") in names}
    if set(found) == set(names) and all(f.get("checksum") and f.get("file_set_id") and f.get("status") == "CLOSED"
                                         for f in found.values()):
        return found
    return None


def queue_upload(gw, sources, destinations):
    """One WAITING job with its transfer step and one transfer per source
    file and destination storage; one UPLOAD event for all of them."""
    sets = {s["id"]: s for s in records(gw.cloud.state(), "file_sets")}
    transfers = {}
    for destination in destinations:
        for name, source in sorted(sources.items()):
            job_id, step_id = str(uuid.uuid4()), str(uuid.uuid4())
            gw.cloud.seed({"jobs": [{"id": job_id, "status": "WAITING", "type": "TRANSFER",
                                     "steps": [{"id": step_id, "status": "WAITING"}]}]})
            source_set = sets[source["file_set_id"]]
            transfers.setdefault(destination, []).append({
                "id": str(uuid.uuid4()), "job_id": job_id, "priority": 5, "transfer_type": "GENERAL",
                "original_storage_id": gw.storage_id, "destination_storage_id": destination,
                "asset_id": source["asset_id"], "format_id": source_set["format_id"],
                "original_file_set_id": source["file_set_id"],
                "component_ids": source_set.get("component_ids") or [],
                "destination_file_set_name": name, "job_steps": {"transfer_file": step_id}})
    gw.cloud.seed({"transfers_from": [t for d in destinations for t in transfers[d]]})
    gw.cloud.add_event(gw.storage_id, "UPLOAD")
    return transfers


def job_of(gw, job_id):
    return next(j for j in records(gw.cloud.state(), "jobs") if j["id"] == job_id)


@pytest.fixture(scope="module")
def upload_jobs(tmp_path_factory, brennick):
    """One gateway run for both methods: the scanned small and large file go
    by UPLOAD jobs to a B2 storage and to an AZURE storage at once. Yields
    (gw, data, {method: (target, destination id, transfers)}) once every
    job has ended; a method whose peer is missing is left out."""
    tmp = tmp_path_factory.mktemp("upload_jobs")
    with contextlib.ExitStack() as stack:
        targets, missing = {}, {}
        for method in ("B2", "AZURE"):
            try:
                targets[method] = Target(method, stack.enter_context(remote_peer(method, tmp)))
            except pytest.skip.Exception as skipped:
                missing[method] = str(skipped)
        if not targets:
            pytest.skip("; ".join(missing.values()))
        gw = stack.enter_context(Gateway(tmp / "gw", brennick, settings={"growing_files_threshold": 1}))
        gw.start_cloud()
        destinations = {method: str(uuid.uuid4()) for method in targets}
        seed = {"storages": [t.storage(destinations[m], name=f"bucket-{m.lower()}") for m, t in targets.items()]}
        for t in targets.values():
            seed.update(t.seed_rows())
        gw.cloud.seed(seed)
        chunk_config(gw)
        data = {"small.bin": payload(SMALL, "small"), "large.bin": payload(LARGE, "large")}
        (gw.mount / FOLDER).mkdir(parents=True)
        for name, body in data.items():
            (gw.mount / FOLDER / name).write_bytes(body)
        gw.start_and_wait()
        sources = wait_for(lambda: scanned(gw, data), timeout=120, what="scanned files with checksums")
        transfers = queue_upload(gw, sources, list(destinations.values()))
        for t in (t for ts in transfers.values() for t in ts):
            wait_for(lambda: job_ended(job_of(gw, t["job_id"])), timeout=180, what="job end")
        yield gw, data, {m: (targets[m], destinations[m], transfers[destinations[m]]) for m in targets}, missing


@pytest.mark.parametrize("method", ["B2", "AZURE"])
def test_an_upload_job_sends_a_small_and_a_large_file(upload_jobs, method):
    gw, data, runs, missing = upload_jobs
    if method in missing:
        pytest.skip(missing[method])
    target, destination, transfers = runs[method]
    for t in transfers:
        done = job_of(gw, t["job_id"])
        assert done["status"] == "FINISHED", done
        assert done["steps"][0]["status"] == "DONE"

    files = [f for f in records(gw.cloud.state(), "files") if f.get("storage_id") == destination
             and f.get("status") != "DELETED"]
    assert sorted(f["original_name"] for f in files) == sorted(data)
    keys = []
    for record in files:
        name = record["original_name"]
        assert record["status"] == "CLOSED" and record["size"] == len(data[name]), record
        keys.append(record_key(record))
        # Azure: above one chunk is blocks already; B2: above two chunks is a large file.
        target.check_object(record_key(record), data[name], name == "large.bin", gw)
    if target.method == "B2":
        large_key = next(record_key(f) for f in files if f["original_name"] == "large.bin")
        calls = [c["call"] for c in records(gw.cloud.state(), "b2_calls") if c.get("key") == large_key]
        assert calls == ["start", "part_url", "finish"], calls  # one thread: one part URL
    target.check_clean(keys)


# ---- auto-uploads and crashes ----------------------------------------------------

class AutoUpload:
    def __init__(self, gw, target):
        self.gw, self.target = gw, target

    def state(self):
        return self.gw.cloud.state()

    def remote_files(self, name):
        return [f for f in records(self.state(), "files") if f.get("storage_id") == self.gw.remote["id"]
                and f.get("original_name") == name and f.get("status") != "DELETED"]

    def job(self, name):
        jobs = [j for j in records(self.state(), "jobs")
                if j.get("type") == "TRANSFER" and (j.get("job_context") or {}).get("filename") == name]
        assert len(jobs) <= 1, jobs
        return jobs[0] if jobs else None

    def queue_rows(self, name):
        try:
            rows = self.gw.main_db_rows("SELECT filename FROM fileuploadmodel")
        except Exception:
            return []
        return [r for r in rows if r[0] == name]

    def check_uploaded(self, name, data, large):
        """One CLOSED record whose object is the file, its job FINISHED; returns (record, key)."""
        wait_for(lambda: (self.job(name) or {}).get("status") in ("FINISHED", "FAILED"), timeout=180,
                 what=f"the TRANSFER job of {name} ended")
        assert self.job(name)["status"] == "FINISHED", self.job(name)
        wait_for(lambda: not self.queue_rows(name), timeout=60, what=f"the queue row of {name} gone")
        files = self.remote_files(name)
        assert len(files) == 1, files
        assert files[0]["status"] == "CLOSED" and files[0]["size"] == len(data), files[0]
        key = record_key(files[0])
        self.target.check_object(key, data, large, self.gw)
        return files[0], key

    def kill_file_monitor(self):
        old = self.gw.agents()["file_monitor"]
        os.kill(old, signal.SIGKILL)
        wait_for(lambda: self.gw.agents().get("file_monitor") not in (None, old), timeout=120,
                 what="file_monitor restart")


def b2_calls(auto, key):
    return [c for c in records(auto.state(), "b2_calls") if c.get("key") == key and c["call"] != "part_url"]


def hold_part(auto):
    auto.target.peer.add_fault(path=r"^/b2api/upload_part/", part=2, hold=300, times=1)


def held_part(auto):
    return [h for h in auto.target.peer.held() if h.get("part") == 2]


def hold_block_list(auto):
    auto.target.peer.relay.hold("PUT", r"(^|&)comp=blocklist(&|$)")


def held_block_list(auto):
    return auto.target.peer.relay.held()


def hold_closing_patch(auto, remote_id):
    auto.gw.cloud.add_fault(path=FILE_ROUTE.format(remote_id), method="PATCH", match_text=r'"status": ?"CLOSED"',
                            hold=300)


# Where the upload of a row's crash file is held when the file monitor is killed:
# the method; `early` sets the hold up before the file is written, `hold`
# once its remote record is known; `held` shows the hold (None: the cloud
# fake's held PATCH).
CRASHES = {
    "b2 part post": dict(method="B2", early=hold_part, held=held_part),
    "azure block list": dict(method="AZURE", early=hold_block_list, held=held_block_list),
    "b2 closing patch": dict(method="B2", hold=hold_closing_patch),
}


class AutoUploadRuns:
    """One gateway run per method for the crash rows, auto-uploading to a
    remote storage of that method; the samples go first, so that every hold
    is a row's own file. The rows of one method share the run, each with
    files of its own; a row that fails ends the run, and the next row of its
    method gets a new one (a failed row may leave requests held)."""

    def __init__(self, tmp_path_factory, brennick):
        self.tmp_path_factory, self.brennick = tmp_path_factory, brennick
        self.runs = {}

    def _start(self, stack, method):
        tmp = self.tmp_path_factory.mktemp(f"auto_{method.lower()}")
        target = Target(method, stack.enter_context(remote_peer(method, tmp)))
        remote_id = str(uuid.uuid1())
        gw = stack.enter_context(Gateway(tmp / "gw", self.brennick, settings={
            "growing_files_threshold": 1, "scan_interval_seconds": "1", "upload_files": True,
            "remote_storage_id": remote_id}))
        gw.start_cloud()
        gw.remote = target.storage(remote_id)
        gw.cloud.seed({**target.seed_rows(), "storages": [gw.remote]})
        chunk_config(gw)
        gw.start_and_wait()
        auto = AutoUpload(gw, target)
        auto.keys = [auto.check_uploaded(sample, (gw.mount / "media" / sample).read_bytes(), large=False)[1]
                     for sample in ("a.txt", "b.txt")]
        return auto

    @contextlib.contextmanager
    def row(self, method):
        auto = self.runs.get(method)
        if auto is None:
            stack = contextlib.ExitStack()
            try:
                auto = self._start(stack, method)
            except BaseException:
                stack.close()
                raise
            auto.stack = stack
            self.runs[method] = auto
        try:
            yield auto
        except BaseException:
            self.runs.pop(method).stack.close()
            raise

    def close(self):
        while self.runs:
            self.runs.popitem()[1].stack.close()


@pytest.fixture(scope="module")
def auto_uploads(tmp_path_factory, brennick):
    runs = AutoUploadRuns(tmp_path_factory, brennick)
    try:
        yield runs
    finally:
        runs.close()


@pytest.mark.parametrize("point", sorted(CRASHES))
def test_an_auto_upload_runs_again_after_the_file_monitor_is_killed(auto_uploads, point):
    crash = CRASHES[point]
    with auto_uploads.row(crash["method"]) as auto:
        check_a_crash(auto, point, crash)


def check_a_crash(auto, point, crash):
    gw, target = auto.gw, auto.target
    slug = point.replace(" ", "-")
    if crash.get("early"):
        crash["early"](auto)
    else:
        # The closing PATCH is held by the record's id: the upload waits a
        # little at its start, until the hold is set up.
        gw.cloud.add_fault(path=r"/multipart/b2/start/$", method="POST", delay=2, times=1)
    name, data = f"crash-{slug}.bin", payload(LARGE, f"crash {point}")
    (gw.mount / "media" / name).write_bytes(data)
    remote = wait_for(lambda: auto.remote_files(name), timeout=120, what="the remote record")[0]
    key = record_key(remote)
    if crash.get("hold"):
        crash["hold"](auto, remote["id"])
    if crash.get("held"):
        held = wait_for(lambda: crash["held"](auto), timeout=120, what="the held request")
    else:
        held = [gw.cloud.wait_held(FILE_ROUTE.format(remote["id"]), timeout=120)]
    assert len(held) == 1, held
    remote = auto.remote_files(name)
    assert len(remote) == 1 and remote[0]["status"] == "OPEN", remote
    assert auto.job(name)["status"] != "FINISHED"
    if target.method == "AZURE":
        # Every block staged, nothing committed: the blob is not there yet.
        assert target.peer.block_list(key) == ([], [5 * MIB, 5 * MIB, LARGE - 10 * MIB])
        assert target.peer.blob_bytes(key) is None
    else:
        first = b2_calls(auto, key)
        assert [c["call"] for c in first] == (["start", "finish"] if point == "b2 closing patch" else ["start"])
        first_id = first[0]["upload_file_id"]
        if point == "b2 closing patch":
            assert target.peer.object_md5(key) == md5(data)
        else:
            assert [f["file_id"] for f in target.peer.large_files()] == [first_id]

    auto.kill_file_monitor()
    if target.method == "AZURE":
        target.peer.relay.release()
    elif point == "b2 part post":
        target.peer.release()
    # A held cloud request is dropped once its client is gone.

    small_name, small = f"small-{slug}.bin", payload(SMALL, f"small {point}")
    (gw.mount / "media" / small_name).write_bytes(small)
    final, final_key = auto.check_uploaded(name, data, large=True)
    assert final["id"] == remote[0]["id"] and final_key == key
    calls = b2_calls(auto, key) if target.method == "B2" else []
    if point == "b2 part post":
        # The large file left over is cancelled before the new one starts.
        assert [(c["call"], c["status"]) for c in calls] == \
            [("start", 200), ("cancel", 200), ("start", 200), ("finish", 200)], calls
        assert calls[1]["upload_file_id"] == first_id != calls[2]["upload_file_id"]
    elif point == "b2 closing patch":
        # Finished before the kill: that version stands, nothing is
        # cancelled or sent again.
        assert [c["call"] for c in calls] == ["start", "finish"], calls
        assert target.peer.versions(key)[0]["file_id"] == first_id
    else:
        # Never a blob but the whole one: the one committed list is the new upload's.
        assert len(target.peer.puts(key, "blocklist")) == 2  # the held one (dropped) and the new one
    _, small_key = auto.check_uploaded(small_name, small, large=False)
    auto.keys += [key, small_key]
    # Every object of the run (the samples' and the rows' so far), nothing unfinished.
    target.check_clean(auto.keys)


# ---- proxies and keyframes -------------------------------------------------------

def make_clip(path, seconds=4):
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc=duration={seconds}:size=320x240:rate=25",
                    "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}", "-c:v", "libx264",
                    "-preset", "ultrafast", "-c:a", "aac", "-shortest", str(path)], check=True)


@pytest.mark.skipif(not all(shutil.which(p) for p in ("ffmpeg", "ffprobe", "montage", "exiftool")),
                    reason="ffmpeg, ImageMagick or ExifTool is missing")
def test_a_proxy_and_keyframes_go_to_azure_storages(tmp_path, brennick, azure):
    target = Target("AZURE", azure)
    settings = {"growing_files_threshold": 1, "local_keyframe_creation": True, "local_proxy_creation": True}
    with Gateway(tmp_path, brennick, settings=settings) as gw:
        gw.start_cloud()
        gw.cloud.seed({**target.seed_rows(),
                       "storages": [target.storage(str(uuid.uuid1()), "keyframes", "KEYFRAMES"),
                                    target.storage(str(uuid.uuid1()), "proxies", "PROXIES")]})
        gw.start_and_wait()
        ids = register_closing_video(gw, "clip.mp4", make_clip)

        def job():
            jobs = [j for j in records(gw.cloud.state(), "jobs")
                    if j.get("type") == "TRANSCODE" and j.get("object_id") == ids["asset"]]
            return jobs[0] if jobs else {}
        wait_for(lambda: job().get("status") in ("FINISHED", "FAILED"), timeout=300, what="transcode job end")
        assert job()["status"] == "FINISHED", job()

        state = gw.cloud.state()
        keyframes = [k for k in records(state, "keyframes") if k.get("asset_id") == ids["asset"]]
        proxies = [p for p in records(state, "proxies") if p.get("asset_id") == ids["asset"]]
        assert keyframes and all(k["status"] == "CLOSED" and k["method"] == "AZURE" for k in keyframes), keyframes
        assert [(p["name"], p["status"], p["method"]) for p in proxies] == [("clip-lowres.mp4", "CLOSED", "AZURE")]
        expected = {f"keyframes/{k['id']}/{k['name']}" for k in keyframes} | \
            {f"proxies/{p['id']}/{p['name']}" for p in proxies}
        assert set(azure.names()) == expected
        for k in keyframes:
            assert azure.blob_bytes(f"keyframes/{k['id']}/{k['name']}")[:3] == b"\xff\xd8\xff"  # JPEG
        local = tmp_path / "proxy.mp4"
        local.write_bytes(azure.blob_bytes(f"proxies/{proxies[0]['id']}/{proxies[0]['name']}"))
        duration = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                   str(local)], check=True, capture_output=True, text=True).stdout
        assert abs(float(duration) - 4) < 1
