#!/usr/bin/python3
"""The download job of the running gateway against `curl -o`: one object of
1024 MiB in s3rver (an S3 storage whose URLs the cloud fake signs) comes into
the storage as a GENERAL download, at the shipped settings (sleep-time 5,
chunks of the default size on the default threads). Timed from the job's
"Downloading files" step update to its FINISHED update (what the download job itself takes;
the event's wait for the supervisor's next round is shown apart), against
`curl -s -o` of the same object into the same disk folder. Each run checks
the landed file's MD5. Prints the ratio curl time / gateway time per run
(1.0 or more: as fast as curl) and, with several runs, its min, median, max.

    TSG_BINARY_DIR=build/release bench/download_job_bench.py [MiB] [runs]

Everything runs in a temporary folder (under TMPDIR: put it on a real disk)
that is removed afterwards.
"""
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from gateway_harness import Gateway, wait_for  # noqa: E402
from peers import S3rver  # noqa: E402

MIB = 1024 * 1024
SLEEP_TIME = 5  # the shipped default
FOLDER = "media/from_s3"


def make_file(path, size):
    block = os.urandom(MIB)
    md5 = hashlib.md5()
    with open(path, "wb") as out:
        for i in range(size // MIB):
            chunk = hashlib.sha256(i.to_bytes(8, "little")).digest() + block[32:]
            out.write(chunk)
            md5.update(chunk)
    return md5.hexdigest()


def md5_of(path):
    md5 = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(8 * MIB), b""):
            md5.update(chunk)
    return md5.hexdigest()


def updates(gw, job_id, status):
    """Times of the job's (or its steps') updates that set `status`."""
    return [r["time"] for r in gw.cloud.requests(rf"jobs/v1/jobs/{job_id}/")
            if r["method"] == "PATCH" and isinstance(r.get("body"), dict) and r["body"].get("status") == status]


def one_run(binary, mib):
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="download_job_bench_"))
    s3 = S3rver(tmp / "s3")
    gw = None
    try:
        s3.start()
        source_path = tmp / "source.bin"
        md5 = make_file(source_path, mib * MIB)
        source, asset, fmt, file_set = (str(uuid.uuid4()) for _ in range(4))
        key = f"src/{file_set}/clip.mov"
        subprocess.run(["curl", "-sf", "-T", str(source_path), s3.object_url(key)], check=True,
                       stdout=subprocess.DEVNULL)
        source_path.unlink()

        # The reference: curl into the same disk.
        out = tmp / "curl.out"
        began = time.monotonic()
        subprocess.run(["curl", "-sf", "-o", str(out), s3.object_url(key)], check=True)
        curl_seconds = time.monotonic() - began
        assert md5_of(out) == md5
        out.unlink()

        gw = Gateway(tmp / "gw", binary, sleep_time=SLEEP_TIME)
        gw.start_cloud()
        gw.cloud.seed({
            "s3_peers": [s3.peer_row()],
            "storages": [{"id": source, "name": "s3-bucket", "method": "S3", "purpose": "FILES", "settings": {}}],
            "assets": [{"id": asset, "status": "ACTIVE", "title": "clip"}],
            "formats": [{"id": fmt, "asset_id": asset, "name": "ORIGINAL", "status": "ACTIVE"}],
            "file_sets": [{"id": file_set, "asset_id": asset, "format_id": fmt, "storage_id": source,
                           "status": "ACTIVE", "name": "clip", "base_dir": "src"}],
            "files": [{"id": str(uuid.uuid4()), "asset_id": asset, "file_set_id": file_set, "format_id": fmt,
                       "storage_id": source, "name": "clip.mov", "original_name": "clip.mov",
                       "directory_path": "src", "type": "FILE", "size": mib * MIB, "status": "CLOSED",
                       "object_key": key}],
        })
        gw.start()
        gw.wait_agents()
        wait_for(lambda: gw.cloud.requests(r"/transfers_to/$"), timeout=120, what="first queue read")
        job_id, step_id = str(uuid.uuid4()), str(uuid.uuid4())
        gw.cloud.seed({"jobs": [{"id": job_id, "status": "WAITING", "type": "TRANSFER",
                                 "steps": [{"id": step_id, "status": "WAITING"}]}]})
        gw.cloud.seed({"transfers_to": [{
            "id": str(uuid.uuid4()), "job_id": job_id, "priority": 5, "transfer_type": "GENERAL",
            "destination_storage_id": gw.storage_id, "original_storage_id": source, "asset_id": asset,
            "format_id": fmt, "file_set_id": file_set, "component_ids": [],
            "destination_directory_path": FOLDER, "destination_filename": "clip.mov",
            "destination_file_set_name": "clip", "job_steps": {"transfer_file": step_id}}]})
        event_time = time.time()
        gw.cloud.add_event(gw.storage_id, "DOWNLOAD")

        def ended():
            jobs = [j for j in gw.cloud.state()["jobs"] if j["id"] == job_id]
            return jobs and jobs[0].get("status") in ("FINISHED", "FAILED") and jobs[0]
        done = wait_for(ended, timeout=1800, step=0.2, what="download job end")
        if done["status"] != "FINISHED":
            sys.exit(f"download job failed: {done}")
        started, finished = min(updates(gw, job_id, "IN_PROGRESS")), max(updates(gw, job_id, "FINISHED"))
        landed = gw.mount.joinpath(*FOLDER.split("/")) / "clip_001.mov"
        if not landed.exists():
            landed = next(p for p in gw.mount.joinpath(*FOLDER.split("/")).iterdir() if p.is_file())
        assert md5_of(landed) == md5, landed
        gw_seconds = finished - started
        print(f"object of {mib} MiB, sleep-time {SLEEP_TIME}")
        print(f"curl -o: {curl_seconds:.2f} s, {mib / curl_seconds:.1f} MiB/s")
        print(f"gateway (step IN_PROGRESS to job FINISHED): {gw_seconds:.2f} s, {mib / gw_seconds:.1f} MiB/s "
              f"(event to IN_PROGRESS: {started - event_time:.2f} s)")
        print(f"ratio curl / gateway: {curl_seconds / gw_seconds:.2f}", flush=True)
        return curl_seconds / gw_seconds
    finally:
        if gw is not None:
            gw.kill_everything()
        s3.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    binary = pathlib.Path(os.environ.get("TSG_BINARY_DIR", HERE.parent / "build" / "release")) / "brennick"
    if not binary.exists():
        sys.exit(f"no gateway binary at {binary} (set TSG_BINARY_DIR)")
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    ratios = sorted(one_run(binary, mib) for _ in range(runs))
    if len(ratios) > 1:
        print(f"ratio over {len(ratios)} runs: min {ratios[0]:.2f}, median {ratios[len(ratios) // 2]:.2f}, "
              f"max {ratios[-1]:.2f}")


if __name__ == "__main__":
    main()
