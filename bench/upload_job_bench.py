#!/usr/bin/python3
"""Upload-job throughput of the running gateway against rclone, one run: four
scanned files of 256 MiB each go as four GENERAL transfers to an S3 storage
(a real s3rver bucket whose URLs the cloud fake signs), four jobs at once with
five parts each in flight; timed from the UPLOAD event to the last job
FINISHED. rclone (Debian) then copies the same four files into the same
s3rver with 4 transfers of 5 streams each, at the same part size. Prints both
throughputs and their ratio (gateway / rclone); with a run count, the min,
median and max of the ratios. The gateway runs at the shipped sleep-time (5 s).

    TSG_BINARY_DIR=build/release bench/upload_job_bench.py [MiB per file] [runs]

Build the binary with -DCMAKE_BUILD_TYPE=Release -DTSG_BUILD_BENCH=ON
-DTSG_BUILD_TESTS=OFF. Everything runs in a temporary folder that is removed
afterwards.
"""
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
FILES = 4
PART_MIB = 50        # the gateway's default upload part size
IN_FLIGHT = 5        # parts of one file in flight
FOLDER = "media/bench"
SLEEP_TIME = 5       # the shipped default


def records(state, table):
    rows = state.get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def make_file(path, size, seed):
    block = (seed.encode() * (MIB // len(seed) + 1))[:MIB]
    with open(path, "wb") as out:
        for i in range(size // MIB):
            out.write(block[i % 251:] + block[:i % 251])


def main():
    binary = pathlib.Path(os.environ.get("TSG_BINARY_DIR", HERE.parent / "build" / "release")) / "brennick"
    if not binary.exists():
        sys.exit(f"no gateway binary at {binary} (set TSG_BINARY_DIR)")
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    ratios = sorted(one_run(binary, mib) for _ in range(runs))
    if len(ratios) > 1:
        print(f"ratio over {len(ratios)} runs: min {ratios[0]:.2f}, median {ratios[len(ratios) // 2]:.2f}, "
              f"max {ratios[-1]:.2f}")


def one_run(binary, mib):
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="upload_job_bench_"))
    s3 = S3rver(tmp / "s3rver")
    gw = None
    try:
        s3.start()
        gw = Gateway(tmp / "gw", binary, sleep_time=SLEEP_TIME)
        gw.start_cloud()
        destination = str(uuid.uuid4())
        gw.cloud.seed({"s3_peers": [s3.peer_row()],
                       "storages": [{"id": destination, "name": "bucket", "method": "S3", "purpose": "FILES",
                                     "settings": {}}]})
        with open(gw.config_path, "a") as config:
            config.write(f"file-upload-parallel-uploads-num = {FILES}\n"
                         f"file-upload-parallel-upload-threads-num = {IN_FLIGHT}\n"
                         f"upload-chunk-size = {PART_MIB * MIB}\n")
        folder = gw.mount / FOLDER
        folder.mkdir(parents=True)
        names = [f"bench_{i}.bin" for i in range(FILES)]
        for i, name in enumerate(names):
            make_file(folder / name, mib * MIB, f"bench file {i} ")
        gw.start()
        gw.wait_agents()

        def scanned():
            found = {f["name"]: f for f in records(gw.cloud.state(), "files")
                     if f.get("storage_id") == gw.storage_id and f.get("directory_path") == FOLDER
                     and f.get("name") in names}
            if set(found) == set(names) and all(f.get("checksum") and f.get("status") == "CLOSED"
                                                 for f in found.values()):
                return found
            return None

        sources = wait_for(scanned, timeout=1800, step=0.5, what="scanned files with checksums")
        sets = {s["id"]: s for s in records(gw.cloud.state(), "file_sets")}
        transfers = []
        for name in names:
            source = sources[name]
            job_id = str(uuid.uuid4())
            step_id = str(uuid.uuid4())
            gw.cloud.seed({"jobs": [{"id": job_id, "status": "WAITING", "type": "TRANSFER",
                                     "steps": [{"id": step_id, "status": "WAITING"}]}]})
            source_set = sets[source["file_set_id"]]
            transfers.append({"id": str(uuid.uuid4()), "job_id": job_id, "priority": 5,
                              "transfer_type": "GENERAL", "original_storage_id": gw.storage_id,
                              "destination_storage_id": destination, "asset_id": source["asset_id"],
                              "format_id": source_set["format_id"], "original_file_set_id": source["file_set_id"],
                              "component_ids": source_set.get("component_ids") or [],
                              "destination_file_set_name": name, "job_steps": {"transfer_file": step_id}})
        gw.cloud.seed({"transfers_from": transfers})
        started = time.time()
        gw.cloud.add_event(gw.storage_id, "UPLOAD")
        job_ids = {t["job_id"] for t in transfers}

        def ended():
            jobs = [j for j in records(gw.cloud.state(), "jobs") if j["id"] in job_ids]
            return all(j.get("status") in ("FINISHED", "FAILED") for j in jobs) and jobs

        jobs = wait_for(ended, timeout=3600, step=0.2, what="upload jobs ended")
        failed = [j for j in jobs if j["status"] != "FINISHED"]
        if failed:
            sys.exit(f"upload jobs failed: {failed}")
        finished = max(r["time"] for r in gw.cloud.requests(r"jobs/v1/jobs/[^/]+/$")
                       if r["method"] == "PATCH" and isinstance(r.get("body"), dict)
                       and r["body"].get("status") == "FINISHED")
        gateway_seconds = finished - started
        gw.kill_everything()
        gw = None

        conf = tmp / "rclone.conf"
        conf.write_text("[s3rver]\ntype = s3\nprovider = Other\naccess_key_id = S3RVER\n"
                        f"secret_access_key = S3RVER\nregion = us-east-1\nendpoint = {s3.endpoint}\n")
        env = {k: v for k, v in os.environ.items() if k != "AWS_CA_BUNDLE"}
        began = time.monotonic()
        subprocess.run(["rclone", "--config", str(conf), "copy", str(folder), "s3rver:tsg/rclone",
                        "--transfers", str(FILES), "--s3-upload-concurrency", str(IN_FLIGHT),
                        "--s3-chunk-size", f"{PART_MIB}M", "--s3-upload-cutoff", f"{PART_MIB}M"],
                       check=True, env=env, stdout=subprocess.DEVNULL)
        rclone_seconds = time.monotonic() - began

        total = FILES * mib
        print(f"files: {FILES} x {mib} MiB, parts of {PART_MIB} MiB, {IN_FLIGHT} in flight per file")
        print(f"gateway (UPLOAD event to last job FINISHED): {total / gateway_seconds:.1f} MiB/s "
              f"({gateway_seconds:.2f} s)")
        print(f"rclone copy (--transfers {FILES} --s3-upload-concurrency {IN_FLIGHT}): "
              f"{total / rclone_seconds:.1f} MiB/s ({rclone_seconds:.2f} s)")
        print(f"ratio gateway/rclone: {rclone_seconds / gateway_seconds:.2f}", flush=True)
        return rclone_seconds / gateway_seconds
    finally:
        if gw is not None:
            gw.kill_everything()
        s3.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
