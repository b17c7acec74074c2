"""Uploads to Google Cloud Storage in the real gateway, against the cloud fake
and the GCS bucket stand-in (tests/fakes/gcs/server.py), with 5 MiB chunks and
one component at a time.

- An UPLOAD job (file set uploader) sends a 3 MiB file as one resumable
  upload and a 13 MiB one as a composite upload of three components; the large
  file's record carries an object key with "&", "<" and a space, which the
  compose request must escape. Both end CLOSED and whole under their keys,
  the job FINISHED, no component row and no temporary object left.
- A requeued UPLOAD job whose uploader was killed during the final compose
  reuses the stored components: no component is sent again.
- A proxy and keyframes made by the ffmpeg transcoder go to GCS storages.
- Auto-uploads (file monitor) of the same sizes to a GCS remote storage; a
  component answered with a wrong CRC-32C and one refused once are sent
  again. Crash table: the file monitor is SIGKILLed while the stand-in holds
  the PUT of the last component, or the final compose. The restarted file monitor
  resumes by itself: stored components are checked and reused, never sent
  again (in the compose case not one component PUT follows: the upload
  composes at once), one final object equal to the file, no row left, the
  job FINISHED."""
import contextlib
import hashlib
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import uuid

import pytest

from gateway_harness import Gateway, register_closing_video, job_ended, wait_for
from peers import GCS_STAND_IN, GcsBucket

pytestmark = pytest.mark.skipif(not GCS_STAND_IN.exists(), reason="the GCS bucket stand-in is missing")

MIB = 1024 * 1024
COMPONENTS = ".components/"
SMALL, LARGE = 3 * MIB + 17, 13 * MIB + 4321  # one resumable upload; three components (5, 5 and 3 MiB)
PARTS = 3
FOLDER = "media/up"
AMP_KEY = "media/up/a&b <c> 'd'.bin"


def payload(size, seed):
    block = hashlib.sha256(seed.encode()).digest() * 4096  # 128 KiB
    return (block * (size // len(block) + 1))[:size]


def md5(data):
    return hashlib.md5(data).hexdigest()


def records(state, table):
    rows = state.get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def component_rows(gw):
    """(key, number, composed) of the component rows in main.db."""
    try:
        return gw.main_db_rows('SELECT "key", "number", "composed" FROM "googlestorageparalleluploadchunk" '
                               'ORDER BY "number"')
    except sqlite3.OperationalError:
        return []


def temporary_keys(gcs):
    return [k for k in gcs.keys() if COMPONENTS in k]


def component_puts(gcs, key):
    """The bytes PUTs of component `key` (compose requests aside)."""
    return [r for r in gcs.requests() if r["method"] == "PUT" and not r["compose"] and r["key"] == key]


def composes(gcs, key):
    return [r for r in gcs.requests() if r["method"] == "PUT" and r["compose"] and r["key"] == key]


def part_key(key, n):
    return f"{key}{COMPONENTS}part-{n}"


def record_key(record):
    return record.get("object_key") or f"files/{record['id']}"


def check_no_leftovers(gw, gcs, keys):
    """No component row, no temporary object: only `keys` in the bucket."""
    assert component_rows(gw) == []
    assert temporary_keys(gcs) == []
    assert sorted(gcs.keys()) == sorted(keys)


def check_composite(gcs, key, cleanups, puts=None):
    """Every component sent once (or as often as `puts` says), one compose of
    the final key, the cloud's clean-up asked for that key."""
    for n in range(1, PARTS + 1):
        assert len(component_puts(gcs, part_key(key, n))) == (puts or {}).get(n, 1), n
    assert not component_puts(gcs, part_key(key, PARTS + 1))
    assert len(composes(gcs, key)) == 1
    assert not component_puts(gcs, key)  # never a one-shot upload of the large file
    assert [c["parts_number"] for c in cleanups if c.get("key") == key] == [PARTS], cleanups


@pytest.fixture
def gcs(tmp_path):
    with GcsBucket(tmp_path / "gcs", bucket="tsg") as bucket:
        try:
            yield bucket
        finally:
            bucket.release()


def chunk_config(gw):
    with open(gw.config_path, "a") as config:
        # 5 MiB chunks (the smallest), one component at a time.
        config.write(f"upload-chunk-size = {5 * MIB}\nfile-upload-parallel-upload-threads-num = 1\n")


# ---- UPLOAD jobs -------------------------------------------------------------

def scanned(gw, names):
    found = {f["name"]: f for f in records(gw.cloud.state(), "files")
             if f.get("storage_id") == gw.storage_id and f.get("directory_path") == FOLDER
             and f.get("type") == "FILE" and f.get("name") in names}
    if set(found) == set(names) and all(f.get("checksum") and f.get("file_set_id") and f.get("status") == "CLOSED"
                                         for f in found.values()):
        return found
    return None


def queue_upload(gw, sources):
    """One WAITING job with its transfer step and one transfer per source file."""
    sets = {s["id"]: s for s in records(gw.cloud.state(), "file_sets")}
    transfers = []
    for name, source in sorted(sources.items()):
        job_id, step_id = str(uuid.uuid4()), str(uuid.uuid4())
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


def job_of(gw, job_id):
    return next(j for j in records(gw.cloud.state(), "jobs") if j["id"] == job_id)


# The files of both UPLOAD-job cases, scanned at the start of their run.
JOB_DATA = {"small.bin": payload(SMALL, "small"), "large.bin": payload(LARGE, "large"),
            "requeued.bin": payload(LARGE, "requeued")}


class UploadJobRun:
    """One gateway run for the UPLOAD-job cases: each sends its files to a
    GCS storage of its own (one bucket). A case that fails ends the run, and
    the next case gets a new one (a failed case may leave requests held)."""

    def __init__(self, tmp_path_factory, brennick):
        self.tmp_path_factory, self.brennick = tmp_path_factory, brennick
        self.gw = None

    def _start(self, stack):
        tmp = self.tmp_path_factory.mktemp("upload_jobs")
        gcs = stack.enter_context(GcsBucket(tmp / "gcs", bucket="tsg"))
        stack.callback(gcs.release)
        gw = stack.enter_context(Gateway(tmp / "gw", self.brennick, settings={"growing_files_threshold": 1}))
        gw.start_cloud()
        gw.gcs, gw.keys = gcs, []  # every object stored by the run's cases so far
        gw.destinations = {case: str(uuid.uuid4()) for case in ("upload", "requeued")}
        gw.cloud.seed({"gcs_peers": [gcs.peer_row()],
                       "storages": [{"id": destination, "name": f"bucket-{case}", "method": "GCS",
                                     "purpose": "FILES", "settings": {"bucket": gcs.bucket}}
                                    for case, destination in gw.destinations.items()]})
        chunk_config(gw)
        (gw.mount / FOLDER).mkdir(parents=True)
        for name, body in JOB_DATA.items():
            (gw.mount / FOLDER / name).write_bytes(body)
        gw.start_and_wait()
        gw.stack = stack
        return gw

    @contextlib.contextmanager
    def case(self, name):
        if self.gw is None:
            stack = contextlib.ExitStack()
            try:
                self.gw = self._start(stack)
            except BaseException:
                stack.close()
                raise
        self.gw.destination = self.gw.destinations[name]
        try:
            yield self.gw
        except BaseException:
            self.close()
            raise
        finally:
            if self.gw is not None:
                self.gw.gcs.release()

    def close(self):
        gw, self.gw = self.gw, None
        if gw is not None:
            gw.stack.close()


@pytest.fixture(scope="module")
def upload_jobs(tmp_path_factory, brennick):
    run = UploadJobRun(tmp_path_factory, brennick)
    try:
        yield run
    finally:
        run.close()


def test_an_upload_job_sends_a_resumable_and_a_composite_upload_to_gcs(upload_jobs):
    with upload_jobs.case("upload") as gw:
        check_an_upload_job(gw, gw.gcs)


def check_an_upload_job(gw, gcs):
    data = {name: JOB_DATA[name] for name in ("small.bin", "large.bin")}
    sources = wait_for(lambda: scanned(gw, data), timeout=120, what="scanned files with checksums")

    # The component page of the large file waits a little: meanwhile its
    # new record gets an object key the compose request has to escape.
    gw.cloud.add_fault(r"/multipart_url/part/$", method="GET", delay=3, times=1)
    transfers = queue_upload(gw, sources)

    def large_record():
        return next((f for f in records(gw.cloud.state(), "files") if f.get("storage_id") == gw.destination
                     and f.get("original_name") == "large.bin"), None)
    large = wait_for(large_record, timeout=120, what="the large file's record")
    gw.cloud.seed({"files": [{"id": large["id"], "object_key": AMP_KEY}]})

    for t in transfers:
        wait_for(lambda: job_ended(job_of(gw, t["job_id"])), timeout=180, what="job end")
    for t in transfers:
        done = job_of(gw, t["job_id"])
        assert done["status"] == "FINISHED", done
        assert done["steps"][0]["status"] == "DONE"
        assert [r for r in gw.cloud.requests(rf"/transfers_from/{t['id']}/$")
                if r["method"] == "DELETE" and r["query"].get("completed") == "True"]

    state = gw.cloud.state()
    files = [f for f in records(state, "files") if f.get("storage_id") == gw.destination
             and f.get("status") != "DELETED"]
    assert sorted(f["original_name"] for f in files) == sorted(data)
    keys = []
    for record in files:
        name = record["original_name"]
        assert record["status"] == "CLOSED", record
        assert record["size"] == len(data[name])
        key = record_key(record)
        keys.append(key)
        assert gcs.object_md5(key) == md5(data[name]), name
    assert record_key(next(f for f in files if f["original_name"] == "large.bin")) == AMP_KEY
    check_composite(gcs, AMP_KEY, records(state, "gcs_cleanups"))
    small_key = next(record_key(f) for f in files if f["original_name"] == "small.bin")
    assert len(component_puts(gcs, small_key)) == 1 and not composes(gcs, small_key)
    gw.keys = sorted(set(gw.keys) | set(keys))
    # Only the objects of the run's cases so far.
    check_no_leftovers(gw, gcs, gw.keys)


# ---- auto-uploads --------------------------------------------------------------

class AutoUpload:
    def __init__(self, gw, gcs):
        self.gw, self.gcs = gw, gcs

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

    def queue_rows(self, name=None):
        try:
            rows = self.gw.main_db_rows("SELECT filename FROM fileuploadmodel")
        except sqlite3.OperationalError:
            return []
        return [r for r in rows if name is None or r[0] == name]

    def finished(self, name, timeout=180):
        return wait_for(lambda: (lambda j: j if j and j.get("status") == "FINISHED" else None)(self.job(name)),
                        timeout=timeout, what=f"the TRANSFER job of {name} FINISHED")

    def check_uploaded(self, name, data):
        """One CLOSED record whose object is the file; returns (record, key)."""
        self.finished(name)
        wait_for(lambda: not self.queue_rows(name), timeout=60, what=f"the queue row of {name} gone")
        files = self.remote_files(name)
        assert len(files) == 1, files
        assert files[0]["status"] == "CLOSED" and files[0]["size"] == len(data), files[0]
        key = record_key(files[0])
        assert self.gcs.object_md5(key) == md5(data), name
        return files[0], key


class AutoUploadRun:
    """One gateway run for the crash rows, auto-uploading to a GCS remote
    storage; the rows share it, each with files of its own. A row that fails
    ends the run, and the next row gets a new one (a failed row may leave
    requests held)."""

    def __init__(self, tmp_path_factory, brennick):
        self.tmp_path_factory, self.brennick = tmp_path_factory, brennick
        self.auto = None
        self.keys = []  # every object stored by the run's rows so far

    def _start(self, stack):
        tmp = self.tmp_path_factory.mktemp("auto")
        gcs = stack.enter_context(GcsBucket(tmp / "gcs", bucket="tsg"))
        stack.callback(gcs.release)
        remote_id = str(uuid.uuid1())
        gw = stack.enter_context(Gateway(tmp / "gw", self.brennick, settings={
            "growing_files_threshold": 1, "scan_interval_seconds": "1", "upload_files": True,
            "remote_storage_id": remote_id}))
        gw.start_cloud()
        gw.remote = {"id": remote_id, "name": "bucket", "method": "GCS", "purpose": "FILES",
                     "settings": {"bucket": gcs.bucket}}
        gw.cloud.seed({"storages": [gw.remote], "gcs_peers": [gcs.peer_row()]})
        chunk_config(gw)
        gw.start_and_wait()
        return AutoUpload(gw, gcs)

    @contextlib.contextmanager
    def row(self):
        if self.auto is None:
            stack = contextlib.ExitStack()
            try:
                self.auto = self._start(stack)
            except BaseException:
                stack.close()
                raise
            self.auto.stack, self.auto.keys = stack, []
        try:
            yield self.auto
        except BaseException:
            self.close()
            raise
        finally:
            if self.auto is not None:
                self.auto.gcs.release()

    def close(self):
        auto, self.auto = self.auto, None
        if auto is not None:
            auto.stack.close()


@pytest.fixture(scope="module")
def auto_run(tmp_path_factory, brennick):
    run = AutoUploadRun(tmp_path_factory, brennick)
    try:
        yield run
    finally:
        run.close()


# Where the stand-in holds the upload when the file monitor is killed: the
# bytes PUT of the last component (two are stored), or the final compose
# (all three stored). A fault with `refuse_compose` matches composes only
# (not the sample files' one-shot PUTs to "files/<id>"); its refusal after
# the release goes to the killed connection.
CRASHES = {
    "component put": dict(fault=dict(method="PUT", key=r"\.components/part-3$"), rows_before=2),
    "final compose": dict(fault=dict(method="PUT", key=r"^files/[0-9a-f-]+$", refuse_compose=409),
                          rows_before=PARTS),
}


@pytest.mark.parametrize("point", sorted(CRASHES))
def test_an_upload_resumes_after_the_file_monitor_is_killed(auto_run, point):
    with auto_run.row() as auto:
        check_a_crash(auto, point, CRASHES[point])


def check_a_crash(auto, point, crash):
    slug = point.replace(" ", "-")
    # A component answered with a wrong CRC-32C, and one refused once: both
    # are sent again before the hold.
    auto.gcs.add_fault(method="PUT", key=r"\.components/part-1$", wrong_crc32c=True, times=1)
    auto.gcs.add_fault(method="PUT", key=r"\.components/part-2$", status=503, times=1)
    auto.gcs.add_fault(hold=300, times=1, **crash["fault"])
    # One resumable upload, beside the composite one.
    small_name, small = f"small-{slug}.bin", payload(SMALL, f"small {point}")
    (auto.gw.mount / "media" / small_name).write_bytes(small)
    name, data = f"crash-{slug}.bin", payload(LARGE, f"crash {point}")
    (auto.gw.mount / "media" / name).write_bytes(data)
    held = wait_for(lambda: [h for h in auto.gcs.held() if re.search(crash["fault"]["key"], h["key"])], timeout=120,
                    what="the held request")
    assert len(held) == 1, held
    remote = auto.remote_files(name)
    assert len(remote) == 1 and remote[0]["status"] == "OPEN", remote
    key = record_key(remote[0])
    if point == "final compose":
        assert held[0]["key"] == key
    assert len(component_rows(auto.gw)) == crash["rows_before"]
    before = {n: len(component_puts(auto.gcs, part_key(key, n))) for n in range(1, PARTS + 1)}
    requests_before = len(auto.gcs.requests())

    # Auto-uploads run in the file monitor.
    old = auto.gw.agents()["file_monitor"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: auto.gw.agents().get("file_monitor") not in (None, old), timeout=120,
             what="file_monitor restart")
    auto.gcs.release()

    final, final_key = auto.check_uploaded(name, data)
    assert final["id"] == remote[0]["id"] and final_key == key
    after = {n: len(component_puts(auto.gcs, part_key(key, n))) - before[n] for n in range(1, PARTS + 1)}
    if point == "component put":
        assert before == {1: 2, 2: 2, 3: 1}, before
        assert after == {1: 0, 2: 0, 3: 1}, after
    else:
        assert before == {1: 2, 2: 2, 3: 1}, before
        assert after == {n: 0 for n in range(1, PARTS + 1)}, after
        # Not one component start either: the upload checked its stored
        # components and composed at once.
        later = auto.gcs.requests()[requests_before:]
        assert not [r for r in later if r["method"] == "POST" and COMPONENTS in r["key"]], later
        assert {r["key"] for r in later if r["method"] in ("GET", "HEAD")} >= \
            {part_key(key, n) for n in range(1, PARTS + 1)}
    assert composes(auto.gcs, key)
    assert [c for c in records(auto.state(), "gcs_cleanups") if c.get("key") == key]
    _, small_key = auto.check_uploaded(small_name, small)
    # The kill can land during the small file's own upload (or before its
    # record is closed): it is then sent once more under the same key.
    assert 1 <= len(component_puts(auto.gcs, small_key)) <= 2 and not composes(auto.gcs, small_key)
    keys = [key, small_key] + [auto.check_uploaded(s, (auto.gw.mount / "media" / s).read_bytes())[1]
                               for s in ("a.txt", "b.txt")]
    auto.keys = sorted(set(auto.keys) | set(keys))
    # Only the objects of the run's rows so far (and the samples').
    check_no_leftovers(auto.gw, auto.gcs, auto.keys)


# ---- proxies and keyframes -------------------------------------------------------

def make_clip(path, seconds=4):
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc=duration={seconds}:size=320x240:rate=25",
                    "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}", "-c:v", "libx264",
                    "-preset", "ultrafast", "-c:a", "aac", "-shortest", str(path)], check=True)


@pytest.mark.skipif(not all(shutil.which(p) for p in ("ffmpeg", "ffprobe", "montage", "exiftool")),
                    reason="ffmpeg, ImageMagick or ExifTool is missing")
def test_a_proxy_and_keyframes_go_to_gcs_storages(tmp_path, brennick, gcs):
    settings = {"growing_files_threshold": 1, "local_keyframe_creation": True, "local_proxy_creation": True}
    with Gateway(tmp_path, brennick, settings=settings) as gw:
        gw.start_cloud()
        gw.cloud.seed({"gcs_peers": [gcs.peer_row()],
                       "storages": [{"id": str(uuid.uuid1()), "name": "keyframes", "method": "GCS",
                                     "purpose": "KEYFRAMES", "settings": {"bucket": gcs.bucket}},
                                    {"id": str(uuid.uuid1()), "name": "proxies", "method": "GCS",
                                     "purpose": "PROXIES", "settings": {"bucket": gcs.bucket}}]})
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
        assert keyframes and all(k["status"] == "CLOSED" and k["method"] == "GCS" for k in keyframes), keyframes
        assert [(p["name"], p["status"], p["method"]) for p in proxies] == [("clip-lowres.mp4", "CLOSED", "GCS")]
        expected = {f"keyframes/{k['id']}/{k['name']}" for k in keyframes} | \
            {f"proxies/{p['id']}/{p['name']}" for p in proxies}
        assert set(gcs.keys()) == expected
        for k in keyframes:
            assert gcs.object_bytes(f"keyframes/{k['id']}/{k['name']}")[:3] == b"\xff\xd8\xff"  # JPEG
        local = tmp_path / "proxy.mp4"
        local.write_bytes(gcs.object_bytes(f"proxies/{proxies[0]['id']}/{proxies[0]['name']}"))
        duration = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                   str(local)], check=True, capture_output=True, text=True).stdout
        assert abs(float(duration) - 4) < 1
        # Single objects: no composite upload for them.
        assert not [r for r in gcs.requests() if r["compose"] or COMPONENTS in r["key"]]
        assert component_rows(gw) == []


def test_a_requeued_upload_job_reuses_the_components_of_a_killed_uploader(upload_jobs):
    with upload_jobs.case("requeued") as gw:
        check_a_requeued_upload_job(gw, gw.gcs)


def check_a_requeued_upload_job(gw, gcs):
    data = JOB_DATA["requeued.bin"]
    sources = wait_for(lambda: scanned(gw, {"requeued.bin"}), timeout=120, what="scanned file with checksum")
    gcs.add_fault(method="PUT", key=r"^files/", refuse_compose=409, hold=300, times=1)
    transfer = queue_upload(gw, sources)[0]
    held = wait_for(gcs.held, timeout=120, what="the held compose")
    key = held[0]["key"]
    assert len(component_rows(gw)) == PARTS

    # UPLOAD jobs run in the file set uploader.
    old = gw.agents()["file_set_uploader"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("file_set_uploader") not in (None, old), timeout=120,
             what="uploader restart")
    gcs.release()
    wait_for(lambda: job_of(gw, transfer["job_id"])["status"] == "FAILED", timeout=120,
             what="interrupted job failed")
    rows = component_rows(gw)
    requests_before = len(gcs.requests())

    gw.cloud.restart_job(transfer["job_id"])
    wait_for(lambda: job_of(gw, transfer["job_id"])["status"] in ("FINISHED", "FAILED"), timeout=180,
             what="requeued job end")
    assert job_of(gw, transfer["job_id"])["status"] == "FINISHED", job_of(gw, transfer["job_id"])
    files = [f for f in records(gw.cloud.state(), "files") if f.get("storage_id") == gw.destination
             and f.get("status") != "DELETED"]
    assert len(files) == 1 and files[0]["status"] == "CLOSED" and record_key(files[0]) == key, files
    assert gcs.object_md5(key) == md5(data)
    later = gcs.requests()[requests_before:]
    assert rows == [(part_key(key, n), n, 0) for n in range(1, PARTS + 1)], rows
    assert not [r for r in later if COMPONENTS in r["key"] and r["method"] in ("POST", "PUT")], later
    gw.keys = sorted(set(gw.keys) | {key})
    # Only the objects of the run's cases so far.
    check_no_leftovers(gw, gcs, gw.keys)
