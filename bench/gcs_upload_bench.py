#!/usr/bin/python3
"""Composite-upload throughput of the running gateway to a GCS bucket against
rclone's S3 multipart upload of the same file to the same bucket, one run.

The bucket is the GCS stand-in (tests/fakes/gcs/server.py, run by GcsBucket of
tests/e2e/peers.py), which serves the
gateway's signed GCS requests and rclone's S3 requests into one object store.

- gateway: one scanned 1 GiB file goes as an UPLOAD (TRANSFER) job to a
  storage of method "GCS" whose records the cloud fake points at the stand-in
  (its `gcs_peers` seed row); 50 MiB components (upload-chunk-size), 5 in
  flight (file-upload-parallel-upload-threads-num), then the XML compose.
- rclone (Debian's): `rclone copyto` of the same file through the stand-in's
  S3 side, --s3-chunk-size 50M --s3-upload-concurrency 5.

Each half is timed on the stand-in, from its first request's arrival to the
end of the answer that made the whole object (the compose for the gateway,
CompleteMultipartUpload for rclone); the end-to-end times (UPLOAD event to
job FINISHED, rclone's wall time) are printed too. Both objects must have the
file's MD5 (the stand-in's record and a streamed read). Prints both
throughputs, how long the parts took and how long the final assembly, and
their ratio (gateway / rclone). Both halves pay the same stand-in costs: the
parts and the whole object written to disk (2 GiB for a 1 GiB file), the MD5
and CRC-32C of every part, the MD5 of the concatenation.

    TSG_BINARY_DIR=build/release bench/gcs_upload_bench.py [--mib 1024] [--runs 1] [--root /var/tmp]

With several runs the halves take turns at going first. Build the binary
with -DCMAKE_BUILD_TYPE=Release -DTSG_BUILD_BENCH=ON
-DTSG_BUILD_TESTS=OFF. Everything runs in a temporary folder under --root
(a real disk: tmpfs is refused), removed afterwards. Exit status: 0 when both
halves ran and verified; 2 when only the gateway half could not run or
failed (the rclone figure is printed all the same); 1 when the rclone half
failed.
"""
import argparse
import base64
import hashlib
import http.client
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
from urllib.parse import urlsplit

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from gateway_harness import Gateway, wait_for  # noqa: E402
from peers import GcsBucket  # noqa: E402

MIB = 1024 * 1024
PART_MIB = 50          # the gateway's upload-chunk-size and rclone's --s3-chunk-size
THREADS = 5            # components / parts in flight
FOLDER = "media/bench"
NAME = "gcs_bench.bin"
BUCKET = "bench-bucket"
SIGNING_KEY = "bench-gcs-signing-key"
SLEEP_TIME = 5         # the shipped default
NO_REQUEST_SECONDS = 180   # a job that sends nothing to the bucket for this long has no GCS upload


class HalfFailed(Exception):
    """One half of the benchmark could not run or did not verify."""


# ---- the bucket ---------------------------------------------------------------
def objects_by_key(bucket):
    return {o["key"]: o for o in bucket.objects()}


def read_md5(bucket, key):
    """The hex MD5 of the object's bytes, streamed through a signed GET."""
    url = urlsplit(bucket.sign(key, "GET"))
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=120)
    try:
        conn.request("GET", f"{url.path}?{url.query}")
        answer = conn.getresponse()
        if answer.status != 200:
            raise HalfFailed(f"reading {key!r} back answered {answer.status}")
        md5 = hashlib.md5()
        for data in iter(lambda: answer.read(4 * MIB), b""):
            md5.update(data)
        return md5.hexdigest()
    finally:
        conn.close()


def verify_object(bucket, key, size, md5_hex):
    meta = objects_by_key(bucket).get(key)
    if meta is None:
        raise HalfFailed(f"no object {key!r} in the bucket")
    if meta["size"] != size:
        raise HalfFailed(f"object {key!r} has {meta['size']} bytes, the file {size}")
    recorded = base64.b64decode(meta["md5"]).hex()
    if recorded != md5_hex:
        raise HalfFailed(f"object {key!r} has MD5 {recorded}, the file {md5_hex}")
    read = read_md5(bucket, key)
    if read != md5_hex:
        raise HalfFailed(f"object {key!r} reads back with MD5 {read}, the file {md5_hex}")
    return recorded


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


# ---- the gateway half -------------------------------------------------------------
def gateway_half(gw, bucket, size, md5_hex):
    """Runs the UPLOAD job; answers (window seconds, end-to-end seconds, key)."""
    destination = str(uuid.uuid4())
    gw.cloud.seed({"gcs_peers": [bucket.peer_row()],
                   "storages": [{"id": destination, "name": "gcs-bucket", "method": "GCS", "purpose": "FILES",
                                 "settings": {}}]})
    gw.start()
    gw.wait_agents()

    def scanned():
        for f in records(gw.cloud.state(), "files"):
            if (f.get("storage_id") == gw.storage_id and f.get("directory_path") == FOLDER
                    and f.get("name") == NAME and f.get("checksum") and f.get("status") == "CLOSED"):
                return f
        return None

    source = wait_for(scanned, timeout=1800, step=0.5, what="the scanned file with its checksum")
    source_set = {s["id"]: s for s in records(gw.cloud.state(), "file_sets")}[source["file_set_id"]]
    job_id, step_id = str(uuid.uuid4()), str(uuid.uuid4())
    gw.cloud.seed({"jobs": [{"id": job_id, "status": "WAITING", "type": "TRANSFER",
                             "steps": [{"id": step_id, "status": "WAITING"}]}]})
    gw.cloud.seed({"transfers_from": [{
        "id": str(uuid.uuid4()), "job_id": job_id, "priority": 5, "transfer_type": "GENERAL",
        "original_storage_id": gw.storage_id, "destination_storage_id": destination,
        "asset_id": source["asset_id"], "format_id": source_set["format_id"],
        "original_file_set_id": source["file_set_id"], "component_ids": source_set.get("component_ids") or [],
        "destination_file_set_name": NAME, "job_steps": {"transfer_file": step_id}}]})
    os.sync()  # each half starts with no dirty pages of the other
    started = time.time()
    gw.cloud.add_event(gw.storage_id, "UPLOAD")

    def ended():
        job = next((j for j in records(gw.cloud.state(), "jobs") if j["id"] == job_id), None)
        if job and job.get("status") in ("FINISHED", "FAILED"):
            return job
        if time.time() - started > NO_REQUEST_SECONDS and not gcs_requests(bucket, started):
            raise HalfFailed(f"no request reached the GCS bucket {NO_REQUEST_SECONDS} s after the UPLOAD event "
                             f"(job {job.get('status') if job else 'unknown'})" + gateway_hint(gw))
        return None

    job = wait_for(ended, timeout=3600, step=0.2, what="the upload job ended")
    if job["status"] != "FINISHED":
        patches = [r.get("body") for r in gw.cloud.requests(rf"jobs/v1/jobs/{job_id}/")
                   if r["method"] == "PATCH" and isinstance(r.get("body"), dict)]
        raise HalfFailed(f"the upload job {job['status']}: {json.dumps(patches[-3:])[:600]}" + gateway_hint(gw))
    finished = max(r["time"] for r in gw.cloud.requests(rf"jobs/v1/jobs/{job_id}/")
                   if r["method"] == "PATCH" and isinstance(r.get("body"), dict)
                   and r["body"].get("status") == "FINISHED")
    measured = measure_composite(bucket, started, size, md5_hex)
    measured["end_to_end"] = finished - started
    return measured


def measure_composite(bucket, since, size, md5_hex):
    """The composite upload the bucket saw since `since`: its window from the
    first request to the end of the last compose, checked against the file."""
    sent = gcs_requests(bucket, since)
    composes = [r for r in sent if r["compose"] and r["status"] == 200]
    if not composes:
        raise HalfFailed("the job FINISHED without a compose reaching the bucket "
                         f"({len(sent)} GCS requests)")
    last = max(composes, key=lambda r: r["ended"])
    components = [r for r in sent if r["method"] == "PUT" and not r["compose"] and r["status"] == 200]
    verify_object(bucket, last["key"], size, md5_hex)
    first = min(r["started"] for r in sent)
    window = last["ended"] - first
    return {"window": window, "key": last["key"],
            "sending": max(r["ended"] for r in components) - first if components else 0.0,
            "assembling": sum(r["ended"] - r["started"] for r in composes),
            "components": len(components), "composes": len(composes),
            "in_flight": most_in_flight([r for r in sent if r["method"] == "PUT" and not r["compose"]])}


def gcs_requests(bucket, since):
    return [r for r in bucket.requests() if not r.get("s3") and r["started"] >= since]


def most_in_flight(requests):
    edges = sorted([(r["started"], 1) for r in requests] + [(r["ended"] or r["started"], -1) for r in requests])
    most = now = 0
    for _, step in edges:
        now += step
        most = max(most, now)
    return most


def gateway_hint(gw):
    """The gateway's log lines that tell why GCS uploads did not run."""
    lines = []
    for log in sorted(gw.tmp.glob("brennick-*.log")) + sorted(gw.log_dir.rglob("*.log")):
        for line in log.read_text(errors="replace").splitlines():
            low = line.lower()
            if "gcs" in low and ("not implemented" in low or "not available" in low or "error" in low):
                lines.append(line.strip())
    return ("; gateway log: " + " | ".join(lines[-3:])[:600]) if lines else ""


# ---- the rclone half ----------------------------------------------------------------
def rclone_half(bucket, tmp, path, size, md5_hex):
    if not shutil.which("rclone"):
        raise HalfFailed("rclone is not installed (apt-get install rclone)")
    config = tmp / "rclone.conf"
    config.write_text("[standin]\ntype = s3\nprovider = Other\naccess_key_id = bench\n"
                      f"secret_access_key = bench-secret\nendpoint = {bucket.url}\nforce_path_style = true\n")
    # A config of its own and none of the caller's AWS settings (AWS_CA_BUNDLE
    # stops rclone's S3 client at start).
    env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "RCLONE_"))}
    env.update(RCLONE_CONFIG=str(config), HOME=str(tmp), XDG_CACHE_HOME=str(tmp / "cache"),
               XDG_CONFIG_HOME=str(tmp / "config"))
    key = f"rclone/{NAME}"
    args = ["rclone", "copyto", str(path), f"standin:{BUCKET}/{key}", "--s3-no-check-bucket",
            "--s3-chunk-size", f"{PART_MIB}M", "--s3-upload-cutoff", f"{PART_MIB}M",
            "--s3-upload-concurrency", str(THREADS), "--s3-disable-checksum",
            "--retries", "1", "--low-level-retries", "1"]
    os.sync()
    since = time.time()
    began = time.monotonic()
    done = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=3600)
    wall = time.monotonic() - began
    if done.returncode != 0:
        raise HalfFailed(f"rclone exited {done.returncode}: {done.stderr.strip()[-600:]}")
    sent = [r for r in bucket.requests() if r.get("s3") and r["started"] >= since]
    completes = [r for r in sent if r["method"] == "POST" and "uploadId" in r["query"] and r["status"] == 200]
    if not completes:
        raise HalfFailed(f"rclone sent no CompleteMultipartUpload ({len(sent)} S3 requests)")
    verify_object(bucket, key, size, md5_hex)
    parts = [r for r in sent if r["method"] == "PUT" and "partNumber" in r["query"]]
    first = min(r["started"] for r in sent)
    window = completes[-1]["ended"] - first
    return {"window": window, "end_to_end": wall, "key": key, "parts": len(parts),
            "sending": max(r["ended"] for r in parts) - first if parts else 0.0,
            "assembling": completes[-1]["ended"] - completes[-1]["started"],
            "in_flight": most_in_flight(parts), "args": " ".join(args[3:])}


# ---- one run --------------------------------------------------------------------------
def one_run(binary, mib, root, rclone_first):
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="gcs_upload_bench_", dir=root))
    bucket = GcsBucket(tmp / "gcs", bucket=BUCKET, signing_key=SIGNING_KEY)
    gw = None
    size = mib * MIB
    gateway, gateway_error, rclone, rclone_error = None, None, None, None
    try:
        bucket.start()
        gw = Gateway(tmp / "gw", binary, sleep_time=SLEEP_TIME)
        gw.start_cloud([f"upload-chunk-size = {PART_MIB * MIB}",
                        f"file-upload-parallel-upload-threads-num = {THREADS}"])
        folder = gw.mount / FOLDER
        folder.mkdir(parents=True)
        path = folder / NAME
        md5_hex = make_file(path, size)
        print(f"file: {mib} MiB (MD5 {md5_hex}) on {real_disk(path)} under {tmp}; "
              f"parts of {PART_MIB} MiB, {THREADS} in flight; bucket {bucket.url}; "
              f"{'rclone' if rclone_first else 'gateway'} first", flush=True)
        for half in (("rclone", "gateway") if rclone_first else ("gateway", "rclone")):
            if half == "rclone":
                try:
                    rclone = rclone_half(bucket, tmp, path, size, md5_hex)
                except (HalfFailed, subprocess.TimeoutExpired) as exc:
                    rclone_error = str(exc)
            elif not binary.exists():
                gateway_error = f"no gateway binary at {binary} (set TSG_BINARY_DIR)"
            else:
                try:
                    gateway = gateway_half(gw, bucket, size, md5_hex)
                except (HalfFailed, TimeoutError, AssertionError, RuntimeError) as exc:
                    gateway_error = str(exc)
                gw.kill_everything()   # rclone runs alone
                gw = None
    finally:
        if gw is not None:
            gw.kill_everything()
        bucket.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    if gateway:
        print(f"gateway GCS composite upload: {mib / gateway['window']:.1f} MiB/s ({gateway['window']:.2f} s, "
              f"{gateway['components']} components, at most {gateway['in_flight']} in flight, "
              f"{gateway['composes']} compose(s); components sent in {gateway['sending']:.2f} s, composed in "
              f"{gateway['assembling']:.2f} s; MD5 verified); UPLOAD event to job FINISHED "
              f"{mib / gateway['end_to_end']:.1f} MiB/s ({gateway['end_to_end']:.2f} s)")
    else:
        print(f"gateway GCS composite upload: NOT MEASURED: {gateway_error}")
    if rclone:
        print(f"rclone S3 multipart upload: {mib / rclone['window']:.1f} MiB/s ({rclone['window']:.2f} s, "
              f"{rclone['parts']} parts, at most {rclone['in_flight']} in flight; parts sent in "
              f"{rclone['sending']:.2f} s, completed in {rclone['assembling']:.2f} s; MD5 verified); "
              f"wall time {mib / rclone['end_to_end']:.1f} MiB/s ({rclone['end_to_end']:.2f} s) "
              f"[{rclone['args']}]")
    else:
        print(f"rclone S3 multipart upload: NOT MEASURED: {rclone_error}")
    ratio = None
    if gateway and rclone:
        ratio = rclone["window"] / gateway["window"]
        print(f"ratio gateway/rclone: {ratio:.2f} (end to end: "
              f"{rclone['end_to_end'] / gateway['end_to_end']:.2f})")
    sys.stdout.flush()
    return ratio, gateway is not None, rclone is not None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mib", type=int, default=1024, help="file size in MiB (default 1024)")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--root", default="/var/tmp", help="folder on a disk for the run's files")
    args = parser.parse_args()
    real_disk(args.root)
    binary = pathlib.Path(os.environ.get("TSG_BINARY_DIR", ROOT / "build" / "release")) / "brennick"
    ratios, gateway_ok, rclone_ok = [], True, True
    for run in range(args.runs):
        ratio, gateway_ran, rclone_ran = one_run(binary, args.mib, args.root, rclone_first=run % 2 == 1)
        gateway_ok &= gateway_ran
        rclone_ok &= rclone_ran
        if ratio is not None:
            ratios.append(ratio)
    if len(ratios) > 1:
        ratios.sort()
        print(f"ratio over {len(ratios)} runs: min {ratios[0]:.2f}, median {ratios[len(ratios) // 2]:.2f}, "
              f"max {ratios[-1]:.2f}")
    if not rclone_ok:
        return 1
    return 0 if gateway_ok else 2


if __name__ == "__main__":
    sys.exit(main())
