#!/usr/bin/python3
"""Block-blob upload throughput of the running gateway to Azure Blob (azurite)
against rclone's azureblob backend sending the same file to the same azurite,
and beside them the gateway's B2 large-file upload to the B2 bucket stand-in.

- gateway, Azure: one scanned 1 GiB file goes as an UPLOAD (TRANSFER) job to
  a storage of method "AZURE" whose records the cloud fake signs for azurite
  (its `azure_peers` seed row: write SAS URLs of the container "bench");
  Put Block of 50 MiB blocks (upload-chunk-size) with their Content-MD5, 5 in
  flight (file-upload-parallel-upload-threads-num), then Put Block List.
- rclone (Debian's), Azure: `rclone copyto` of the same file to the same
  container (an account SAS URL of azurite's endpoint), --azureblob-chunk-size
  50M --azureblob-upload-concurrency 5 (and --azureblob-disable-checksum:
  no whole-file MD5 pass before the upload; the blocks keep theirs).
- gateway, B2: the same file as an UPLOAD job to a storage of method "B2"
  whose records the cloud fake points at the B2 stand-in (`b2_peers`); a large
  file in 50 MiB parts on 5 threads, each with a part URL of its own. No
  reference client speaks to the stand-in, so this figure stands alone.

Each Azure half is timed on azurite (from its debug log, which gives every
request's arrival, operation and answer end to the millisecond), from the
half's first request to the end of the Put Block List that made the blob;
the B2 half on the stand-in, from the first request to the end of
b2_finish_large_file. The end-to-end times (UPLOAD event to job FINISHED,
rclone's wall time) are printed too. Every resulting object must have the
file's MD5: the blob read back whole from azurite, the stand-in's version
record (and a streamed read). Prints the throughputs, how long the blocks
took and how long the commit, the ratio gateway / rclone on Azure, and the
B2 figure.

    TSG_BINARY_DIR=build/release bench/azure_upload_bench.py [--mib 1024] [--runs 1] [--root /var/tmp]

With several runs the Azure halves take turns at going first: run 1 goes
B2, gateway Azure, rclone; run 2 rclone, gateway Azure, B2; and so on (the
two Azure halves always next to each other). The disk is synced before each
half, and azurite gets a small unmeasured block upload before the first
(a fresh azurite is slower at its first large upload). Build the binary with -DCMAKE_BUILD_TYPE=Release -DTSG_BUILD_BENCH=ON
-DTSG_BUILD_TESTS=OFF. Everything runs in a temporary folder under --root (a
real disk: tmpfs is refused), removed afterwards; azurite, the stand-in, the
cloud fake and the gateway are stopped at the end of each run. Exit status:
0 when every half ran and verified; 2 when only gateway halves could not run
or failed (the rclone figure is printed all the same); 1 when the rclone
half failed.
"""
import argparse
import datetime
import hashlib
import http.client
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
from urllib.parse import quote, urlsplit

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from gateway_harness import Gateway, wait_for  # noqa: E402
from peers import Azurite, B2Bucket, azurepeer  # noqa: E402

MIB = 1024 * 1024
PART_MIB = 50          # the gateway's upload-chunk-size, rclone's --azureblob-chunk-size
THREADS = 5            # blocks / parts in flight
FOLDER = "media/bench"
NAME = "azure_bench.bin"
CONTAINER = "bench"
B2_BUCKET = "bench-bucket"
B2_KEY = "bench-b2-token-key"
SLEEP_TIME = 5         # the shipped default
NO_REQUEST_SECONDS = 180   # a job that sends nothing to its store for this long has no upload


class HalfFailed(Exception):
    """One half of the benchmark could not run or did not verify."""


# ---- azurite ------------------------------------------------------------------
class LoggedAzurite(Azurite):
    """azurite's blob service with a debug log: one line per request step,
    each with its time and the request's id."""

    def __init__(self, directory):
        super().__init__(directory)
        self.debug_log = self.directory / "debug.log"

    def start(self):
        self._start([self.program, "--blobHost", "127.0.0.1", "--blobPort", str(self.port),
                     "--location", str(self.directory), "--silent", "--skipApiVersionCheck",
                     "--disableTelemetry", "--loose", "--debug", str(self.debug_log)],
                    f"{self.endpoint}?comp=list")

    def requests(self):
        """Every request azurite has answered or is serving, in arrival order:
        {"id", "method", "container", "blob", "operation", "started", "ended",
        "status", "md5_header"} (times as Unix seconds, `ended` None while it runs)."""
        found = {}
        stamp = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z) ([0-9a-f-]{36}) \w+: (.*)$")
        with open(self.debug_log, errors="replace") as log:
            for line in log:
                m = stamp.match(line)
                if not m:
                    continue
                at = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                    tzinfo=datetime.timezone.utc).timestamp()
                rid, text = m.group(2), m.group(3)
                if text.startswith("BlobStorageContextMiddleware: RequestMethod="):
                    method = text.split("=", 1)[1].split(" ", 1)[0]
                    headers = text.split(" RequestHeaders:", 1)[1] if " RequestHeaders:" in text else ""
                    found[rid] = {"id": rid, "method": method, "container": None, "blob": None,
                                  "operation": None, "started": at, "ended": None, "status": None,
                                  "md5_header": '"content-md5"' in headers.lower()}
                elif rid not in found:
                    continue
                elif text.startswith("BlobStorageContextMiddleware: Account="):
                    fields = dict(re.findall(r"(\w+)=(\S*)", text.split(": ", 1)[1]))
                    found[rid]["container"] = fields.get("Container")
                    found[rid]["blob"] = fields.get("Blob")
                elif text.startswith("DispatchMiddleware: Operation="):
                    found[rid]["operation"] = text.split("=", 1)[1].strip()
                elif text.startswith("EndMiddleware: End response."):
                    code = re.search(r"StatusCode=(\d+)", text)
                    found[rid]["ended"] = at
                    found[rid]["status"] = int(code.group(1)) if code else None
        return sorted(found.values(), key=lambda r: r["started"])

    def blob_md5(self, container, blob):
        """(hex MD5 of the blob's bytes streamed back, their count, the blob's
        Content-MD5 property or None)."""
        sas = azurepeer.account_query(self.ACCOUNT, self.KEY)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            conn.request("GET", f"/{self.ACCOUNT}/{container}/{quote(blob)}?{sas}",
                         headers={"x-ms-version": "2021-08-06"})
            answer = conn.getresponse()
            if answer.status != 200:
                raise HalfFailed(f"reading blob {blob!r} back answered {answer.status}")
            md5, count = hashlib.md5(), 0
            for data in iter(lambda: answer.read(4 * MIB), b""):
                md5.update(data)
                count += len(data)
            return md5.hexdigest(), count, answer.getheader("Content-MD5")
        finally:
            conn.close()


def warm_up(azurite, blocks=5, block_size=16 * MIB):
    """A small block upload nobody measures: the first large upload into a
    fresh azurite runs slower than the next ones, whoever sends it."""
    import base64
    import threading
    sas = azurepeer.account_query(azurite.ACCOUNT, azurite.KEY)
    body = os.urandom(block_size)
    ids = [base64.b64encode(f"warm-{i:06d}".encode()).decode() for i in range(blocks)]

    def put(path, data, extra=""):
        conn = http.client.HTTPConnection("127.0.0.1", azurite.port, timeout=120)
        try:
            conn.request("PUT", f"/{azurite.ACCOUNT}/{CONTAINER}/warm-up?{extra}&{sas}", body=data,
                         headers={"x-ms-version": "2021-08-06"})
            answer = conn.getresponse()
            answer.read()
            return answer.status
        finally:
            conn.close()

    threads = [threading.Thread(target=put, args=("", body, f"comp=block&blockid={quote(i, safe='')}"))
               for i in ids]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    listing = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>" + "".join(
        f"<Latest>{i}</Latest>" for i in ids) + "</BlockList>"
    if put("", listing.encode(), "comp=blocklist") != 201:
        raise RuntimeError("azurite refused the warm-up block list")


def azure_upload(azurite, since, size, md5_hex):
    """The block upload azurite saw since `since`: its window from the first
    request to the end of the last Put Block List, checked against the file."""
    def settled():
        sent = [r for r in azurite.requests() if r["started"] >= since - 0.002]
        commits = [r for r in sent if r["operation"] == "BlockBlob_CommitBlockList" and r["status"] == 201]
        return (sent, commits) if commits and all(r["ended"] for r in sent) else None

    try:   # the debug log is written a little after the answers
        sent, commits = wait_for(settled, timeout=20, step=0.1, what="the block list in azurite's log")
    except (TimeoutError, AssertionError, RuntimeError):
        sent = [r for r in azurite.requests() if r["started"] >= since - 0.002]
        raise HalfFailed(f"no Put Block List reached azurite ({len(sent)} requests: "
                         f"{sorted({str(r['operation']) for r in sent})})")
    last = max(commits, key=lambda r: r["ended"])
    blocks = [r for r in sent if r["operation"] == "BlockBlob_StageBlock"]
    if not blocks or any(r["status"] != 201 for r in blocks):
        raise HalfFailed(f"{len(blocks)} Put Block requests, answered {sorted({r['status'] for r in blocks})}")
    read, count, recorded = azurite.blob_md5(last["container"], last["blob"])
    if count != size:
        raise HalfFailed(f"blob {last['blob']!r} has {count} bytes, the file {size}")
    if read != md5_hex:
        raise HalfFailed(f"blob {last['blob']!r} reads back with MD5 {read}, the file {md5_hex}")
    first = min(r["started"] for r in sent)
    return {"window": last["ended"] - first, "blob": last["blob"], "requests": len(sent),
            "blocks": len(blocks), "block_md5": sum(r["md5_header"] for r in blocks),
            "sending": max(r["ended"] for r in blocks) - first,
            "committing": last["ended"] - last["started"], "in_flight": most_in_flight(blocks),
            "pause": mean_pause(blocks, most_in_flight(blocks)),
            "property_md5": recorded}


def mean_pause(requests, slots):
    """The mean pause of a sender between the end of one of its requests and
    the start of its next (`slots` senders, each taking the next request as
    soon as it is free): what it spends making a block ready."""
    free, pauses = [], []
    for r in sorted(requests, key=lambda r: r["started"]):
        ready = [t for t in free if t <= r["started"]]
        if ready and len(free) >= slots:
            latest = max(ready)
            free.remove(latest)
            pauses.append(r["started"] - latest)
        free.append(r["ended"] or r["started"])
    return sum(pauses) / len(pauses) if pauses else 0.0


def most_in_flight(requests):
    edges = sorted([(r["started"], 1) for r in requests] + [(r["ended"] or r["started"], -1) for r in requests])
    most = now = 0
    for _, step in edges:
        now += step
        most = max(most, now)
    return most


# ---- the file -------------------------------------------------------------------
def real_disk(path):
    """Refuses a folder on a memory file system (the figures would not be a disk's)."""
    path = os.path.realpath(path)
    best, kind = "", ""
    with open("/proc/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            point = fields[1].replace("\\040", " ")
            if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) >= len(best):
                best, kind = point, fields[2]
    if kind in ("tmpfs", "ramfs", "devtmpfs"):
        sys.exit(f"{path} is on {kind} ({best}); give --root a folder on a disk")
    return kind


def make_file(path, size):
    """`size` bytes of little-repeating data; answers their hex MD5."""
    block = os.urandom(MIB)
    md5 = hashlib.md5()
    with open(path, "wb") as out:
        for i in range(size // MIB):
            data = hashlib.sha256(i.to_bytes(8, "big")).digest() + block[32:]
            out.write(data)
            md5.update(data)
        out.flush()
        os.fsync(out.fileno())
    return md5.hexdigest()


def records(state, table):
    rows = state.get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


# ---- the gateway halves -------------------------------------------------------------
class GatewayRun:
    """The gateway with its two destination storages, started once the
    first gateway half of a run needs it and stopped by `stop()`."""

    def __init__(self, tmp, binary, azurite, b2):
        self.gw = Gateway(tmp / "gw", binary, sleep_time=SLEEP_TIME)
        self.azurite, self.b2 = azurite, b2
        self.azure_storage, self.b2_storage = str(uuid.uuid4()), str(uuid.uuid4())
        self.source = None
        self.running = False

    def start_cloud(self):
        self.gw.start_cloud([f"upload-chunk-size = {PART_MIB * MIB}",
                             f"file-upload-parallel-upload-threads-num = {THREADS}"])
        self.gw.cloud.seed({
            "azure_peers": [self.azurite.peer_row(CONTAINER)],
            "b2_peers": [self.b2.peer_row()],
            "storages": [{"id": self.azure_storage, "name": "azure-container", "method": "AZURE",
                          "purpose": "FILES", "settings": {}},
                         {"id": self.b2_storage, "name": "b2-bucket", "method": "B2", "purpose": "FILES",
                          "settings": {}}]})

    def ensure_started(self):
        if self.running:
            return
        self.running = True
        gw = self.gw
        gw.start()
        gw.wait_agents()

        def scanned():
            for f in records(gw.cloud.state(), "files"):
                if (f.get("storage_id") == gw.storage_id and f.get("directory_path") == FOLDER
                        and f.get("name") == NAME and f.get("checksum") and f.get("status") == "CLOSED"):
                    return f
            return None

        self.source = wait_for(scanned, timeout=1800, step=0.5, what="the scanned file with its checksum")

    def upload(self, destination, no_request):
        """Runs one UPLOAD job to `destination`; answers (UPLOAD event time,
        seconds from it to the job's FINISHED)."""
        self.ensure_started()
        gw, source = self.gw, self.source
        source_set = {s["id"]: s for s in records(gw.cloud.state(), "file_sets")}[source["file_set_id"]]
        job_id, step_id = str(uuid.uuid4()), str(uuid.uuid4())
        gw.cloud.seed({"jobs": [{"id": job_id, "status": "WAITING", "type": "TRANSFER",
                                 "steps": [{"id": step_id, "status": "WAITING"}]}]})
        gw.cloud.seed({"transfers_from": [{
            "id": str(uuid.uuid4()), "job_id": job_id, "priority": 5, "transfer_type": "GENERAL",
            "original_storage_id": gw.storage_id, "destination_storage_id": destination,
            "asset_id": source["asset_id"], "format_id": source_set["format_id"],
            "original_file_set_id": source["file_set_id"],
            "component_ids": source_set.get("component_ids") or [],
            "destination_file_set_name": NAME, "job_steps": {"transfer_file": step_id}}]})
        os.sync()  # each half starts with no dirty pages of the others
        started = time.time()
        gw.cloud.add_event(gw.storage_id, "UPLOAD")

        def ended():
            job = next((j for j in records(gw.cloud.state(), "jobs") if j["id"] == job_id), None)
            if job and job.get("status") in ("FINISHED", "FAILED"):
                return job
            if time.time() - started > NO_REQUEST_SECONDS and not no_request(started):
                raise HalfFailed(f"no request reached the store {NO_REQUEST_SECONDS} s after the UPLOAD "
                                 f"event (job {job.get('status') if job else 'unknown'})" + self.hint())
            return None

        job = wait_for(ended, timeout=3600, step=0.2, what="the upload job ended")
        patches = [r for r in gw.cloud.requests(rf"jobs/v1/jobs/{job_id}/")
                   if r["method"] == "PATCH" and isinstance(r.get("body"), dict)]
        if job["status"] != "FINISHED":
            raise HalfFailed(f"the upload job {job['status']}: "
                             f"{json.dumps([p['body'] for p in patches][-3:])[:600]}" + self.hint())
        finished = max(p["time"] for p in patches if p["body"].get("status") == "FINISHED")
        return started, finished - started

    def azure_half(self, size, md5_hex):
        started, end_to_end = self.upload(self.azure_storage, lambda since: [
            r for r in self.azurite.requests() if r["started"] >= since])
        measured = azure_upload(self.azurite, started, size, md5_hex)
        measured["end_to_end"] = end_to_end
        return measured

    def b2_half(self, size, md5_hex):
        started, end_to_end = self.upload(self.b2_storage, lambda since: [
            r for r in self.b2.requests() if r["started"] >= since])
        sent = [r for r in self.b2.requests() if r["started"] >= started]
        finishes = [r for r in sent if r["path"].endswith("/b2_finish_large_file") and r["status"] == 200]
        if not finishes:
            raise HalfFailed(f"the job FINISHED without b2_finish_large_file ({len(sent)} B2 requests, "
                             f"{len([r for r in sent if r['path'].startswith('/b2api/upload/')])} small-file "
                             "uploads)")
        last = max(finishes, key=lambda r: r["ended"])
        parts = [r for r in sent if r["path"].startswith("/b2api/upload_part/")]
        if not parts or any(r["status"] != 200 for r in parts):
            raise HalfFailed(f"{len(parts)} parts, answered {sorted({r['status'] for r in parts})}")
        file_id = (last.get("body") or {}).get("fileId")
        version = next((v for v in self.b2.files() if v["file_id"] == file_id), None)
        if version is None:
            raise HalfFailed(f"no version of the finished large file {file_id!r} in the stand-in")
        if version["size"] != size or version["md5"] != md5_hex:
            raise HalfFailed(f"version {version['name']!r} has {version['size']} bytes, MD5 {version['md5']}; "
                             f"the file {size}, {md5_hex}")
        read = self.b2_read_md5(file_id)
        if read != md5_hex:
            raise HalfFailed(f"version {version['name']!r} reads back with MD5 {read}, the file {md5_hex}")
        first = min(r["started"] for r in sent)
        return {"window": last["ended"] - first, "name": version["name"], "parts": len(parts),
                "part_urls": len({r["path"] for r in parts}), "in_flight": most_in_flight(parts),
                "sending": max(r["ended"] for r in parts) - first,
                "finishing": last["ended"] - last["started"], "end_to_end": end_to_end}

    def b2_read_md5(self, file_id):
        url = urlsplit(self.b2.url)
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=120)
        try:
            conn.request("GET", f"/_fake/content?file_id={quote(file_id)}")
            answer = conn.getresponse()
            if answer.status != 200:
                raise HalfFailed(f"reading version {file_id!r} back answered {answer.status}")
            md5 = hashlib.md5()
            for data in iter(lambda: answer.read(4 * MIB), b""):
                md5.update(data)
            return md5.hexdigest()
        finally:
            conn.close()

    def hint(self):
        """The gateway's log lines that tell why an upload did not run."""
        lines = []
        for log in sorted(self.gw.tmp.glob("brennick-*.log")) + sorted(self.gw.log_dir.rglob("*.log")):
            for line in log.read_text(errors="replace").splitlines():
                low = line.lower()
                if ("azure" in low or "b2" in low) and (
                        "not implemented" in low or "not available" in low or "error" in low or "failed" in low):
                    lines.append(line.strip())
        return ("; gateway log: " + " | ".join(lines[-3:])[:600]) if lines else ""

    def stop(self):
        self.gw.kill_everything()


# ---- the rclone half ----------------------------------------------------------------
def rclone_half(azurite, tmp, path, size, md5_hex):
    if not shutil.which("rclone"):
        raise HalfFailed("rclone is not installed (apt-get install rclone)")
    config = tmp / "rclone.conf"
    # This rclone makes "https://<account>.<endpoint>" of an account and an
    # endpoint, so azurite's loopback port is reached through an account SAS
    # URL (signed with the account's key), which it takes as it is.
    sas = azurepeer.account_query(azurite.ACCOUNT, azurite.KEY, seconds=24 * 3600)
    config.write_text(f"[azurite]\ntype = azureblob\nsas_url = {azurite.endpoint}?{sas}\n")
    # A config of its own and none of the caller's cloud settings.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "AZURE_", "RCLONE_"))}
    env.update(RCLONE_CONFIG=str(config), HOME=str(tmp), XDG_CACHE_HOME=str(tmp / "cache"),
               XDG_CONFIG_HOME=str(tmp / "config"))
    key = f"rclone/{NAME}"
    args = ["rclone", "copyto", str(path), f"azurite:{CONTAINER}/{key}",
            "--azureblob-chunk-size", f"{PART_MIB}M", "--azureblob-upload-concurrency", str(THREADS),
            "--azureblob-disable-checksum", "--retries", "1", "--low-level-retries", "1"]
    os.sync()
    since = time.time()
    began = time.monotonic()
    done = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=3600)
    wall = time.monotonic() - began
    if done.returncode != 0:
        raise HalfFailed(f"rclone exited {done.returncode}: {done.stderr.strip()[-600:]}")
    measured = azure_upload(azurite, since, size, md5_hex)
    if measured["blob"] != key:
        raise HalfFailed(f"rclone committed {measured['blob']!r}, not {key!r}")
    measured.update(end_to_end=wall, args=" ".join(args[3:]))
    return measured


# ---- one run --------------------------------------------------------------------------
def describe_azure(who, m, mib):
    md5s = f"Content-MD5 on {m['block_md5']} of {m['blocks']} blocks"
    return (f"{who}: {mib / m['window']:.1f} MiB/s ({m['window']:.2f} s, {m['requests']} requests, "
            f"{m['blocks']} blocks, at most {m['in_flight']} in flight, {md5s}, "
            f"{m['pause'] * 1000:.0f} ms between a sender's blocks; blocks sent in "
            f"{m['sending']:.2f} s, block list committed in {m['committing']:.2f} s; MD5 verified)")


def one_run(binary, mib, root, rclone_first):
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="azure_upload_bench_", dir=root))
    azurite = LoggedAzurite(tmp / "azurite")
    b2 = B2Bucket(tmp / "b2", bucket=B2_BUCKET, key=B2_KEY)
    run = None
    size = mib * MIB
    results, errors = {}, {}
    order = ("rclone", "azure", "b2") if rclone_first else ("b2", "azure", "rclone")
    try:
        azurite.start()
        azurite.create_container(CONTAINER)
        warm_up(azurite)
        b2.start()
        run = GatewayRun(tmp, binary, azurite, b2)
        run.start_cloud()
        folder = run.gw.mount / FOLDER
        folder.mkdir(parents=True)
        path = folder / NAME
        md5_hex = make_file(path, size)
        print(f"file: {mib} MiB (MD5 {md5_hex}) on {real_disk(path)} under {tmp}; blocks/parts of "
              f"{PART_MIB} MiB, {THREADS} in flight; azurite {azurite.endpoint}, B2 stand-in {b2.url}; "
              f"order {', '.join(order)}", flush=True)
        for half in order:
            if half == "rclone":
                if run.running:
                    run.stop()   # rclone runs alone
                try:
                    results[half] = rclone_half(azurite, tmp, path, size, md5_hex)
                except (HalfFailed, subprocess.TimeoutExpired) as exc:
                    errors[half] = str(exc)
            elif not binary.exists():
                errors[half] = f"no gateway binary at {binary} (set TSG_BINARY_DIR)"
            else:
                try:
                    results[half] = (run.azure_half if half == "azure" else run.b2_half)(size, md5_hex)
                except (HalfFailed, TimeoutError, AssertionError, RuntimeError) as exc:
                    errors[half] = str(exc)
    finally:
        if run is not None:
            run.stop()
        b2.stop()
        azurite.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    gateway, rclone, b2_result = results.get("azure"), results.get("rclone"), results.get("b2")
    if gateway:
        print(describe_azure("gateway Azure block upload", gateway, mib)
              + f"; UPLOAD event to job FINISHED {mib / gateway['end_to_end']:.1f} MiB/s "
              f"({gateway['end_to_end']:.2f} s)")
    else:
        print(f"gateway Azure block upload: NOT MEASURED: {errors.get('azure')}")
    if rclone:
        print(describe_azure("rclone azureblob upload", rclone, mib)
              + f"; wall time {mib / rclone['end_to_end']:.1f} MiB/s ({rclone['end_to_end']:.2f} s) "
              f"[{rclone['args']}]")
    else:
        print(f"rclone azureblob upload: NOT MEASURED: {errors.get('rclone')}")
    ratio = None
    if gateway and rclone:
        ratio = rclone["window"] / gateway["window"]
        print(f"ratio gateway/rclone (Azure): {ratio:.2f} (end to end: "
              f"{rclone['end_to_end'] / gateway['end_to_end']:.2f})")
    if b2_result:
        print(f"gateway B2 large-file upload: {mib / b2_result['window']:.1f} MiB/s "
              f"({b2_result['window']:.2f} s, {b2_result['parts']} parts on {b2_result['part_urls']} part URLs, "
              f"at most {b2_result['in_flight']} in flight; parts sent in {b2_result['sending']:.2f} s, "
              f"finished in {b2_result['finishing']:.2f} s; MD5 verified); UPLOAD event to job FINISHED "
              f"{mib / b2_result['end_to_end']:.1f} MiB/s ({b2_result['end_to_end']:.2f} s)")
    else:
        print(f"gateway B2 large-file upload: NOT MEASURED: {errors.get('b2')}")
    sys.stdout.flush()
    return ratio, b2_result, gateway is not None and b2_result is not None, rclone is not None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mib", type=int, default=1024, help="file size in MiB (default 1024)")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--root", default="/var/tmp", help="folder on a disk for the run's files")
    args = parser.parse_args()
    real_disk(args.root)
    binary = pathlib.Path(os.environ.get("TSG_BINARY_DIR", ROOT / "build" / "release")) / "brennick"
    ratios, b2_rates, gateway_ok, rclone_ok = [], [], True, True
    for run in range(args.runs):
        ratio, b2_result, gateway_ran, rclone_ran = one_run(binary, args.mib, args.root,
                                                            rclone_first=run % 2 == 1)
        gateway_ok &= gateway_ran
        rclone_ok &= rclone_ran
        if ratio is not None:
            ratios.append(ratio)
        if b2_result:
            b2_rates.append(args.mib / b2_result["window"])
    if len(ratios) > 1:
        ratios.sort()
        print(f"Azure ratio over {len(ratios)} runs: min {ratios[0]:.2f}, median {ratios[len(ratios) // 2]:.2f}, "
              f"max {ratios[-1]:.2f}")
    if len(b2_rates) > 1:
        b2_rates.sort()
        print(f"B2 over {len(b2_rates)} runs: min {b2_rates[0]:.1f}, median {b2_rates[len(b2_rates) // 2]:.1f}, "
              f"max {b2_rates[-1]:.1f} MiB/s")
    if not rclone_ok:
        return 1
    return 0 if gateway_ok else 2


if __name__ == "__main__":
    sys.exit(main())
