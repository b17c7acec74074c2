#!/usr/bin/python3
"""One run of the automatic upload of originals: sixteen closed 128 MiB files
uploaded by the running gateway (4 at once, 5 parts of each in flight, the
default 50 MiB parts) to s3rver, timed from the first multipart request to
the last TRANSFER job FINISHED, against rclone copying the same
files to the same s3rver with --transfers 4 --s3-upload-concurrency 5.
Prints both throughputs and their ratio, and with --runs N the min, median
and max of the ratios. The gateway runs at the shipped sleep-time (5 s).

    TSG_BINARY_DIR=build/release bench/auto_upload_bench.py [--files 16] [--mib 128] [--runs 3]

Uses the end-to-end harness (cloud fake, s3rver on a free loopback port) in a
temporary folder that is removed afterwards. The files are written and closed
(their checksums computed) before uploads are switched on, so that only the
upload is measured.
"""
import argparse
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from gateway_harness import Gateway, wait_for  # noqa: E402
from peers import S3rver  # noqa: E402

MIB = 1024 * 1024
SLEEP_TIME = 5  # the shipped default


def records(state, table):
    rows = state.get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def write_files(folder, count, size):
    names = []
    block = os.urandom(MIB)
    for i in range(count):
        name = f"orig-{i:02d}.bin"
        with open(folder / name, "wb") as handle:
            for j in range(size // MIB):
                handle.write(hashlib.sha256(bytes([i, j % 256])).digest() + block[32:])
        names.append(name)
    return names


def gateway_run(tmp, binary, names_count, size):
    s3 = S3rver(tmp / "s3rver-gw")
    s3.start()
    remote_id = "5e0d1c2a-0000-4000-8000-00000000be01"
    gw = Gateway(tmp / "gw", binary, settings={"growing_files_threshold": 2, "scan_interval_seconds": "1",
                                               "upload_files": True, "remote_storage_id": remote_id},
                 sleep_time=SLEEP_TIME)
    try:
        for name in ("a.txt", "b.txt"):
            (gw.mount / "media" / name).unlink()
        names = write_files(gw.mount / "media", names_count, size)
        gw.start_cloud()
        gw.remote = {"id": remote_id, "name": "bench", "method": "S3", "purpose": "FILES", "settings": {}}
        gw.cloud.seed({"storages": [gw.remote], "s3_peers": [s3.peer_row()]})
        with open(gw.config_path, "a") as handle:
            handle.write("file-upload-parallel-uploads-num = 4\nfile-upload-parallel-upload-threads-num = 5\n")
        gw.start()
        gw.wait_agents()

        def finished():
            jobs = [j for j in records(gw.cloud.state(), "jobs") if j.get("type") == "TRANSFER"]
            done = [j for j in jobs if j.get("status") == "FINISHED"]
            return len(done) == len(names) or None
        # The clock starts when the first part request reaches the cloud.
        wait_for(lambda: gw.cloud.requests(r"multipart_url") or None, timeout=900, step=0.05,
                 what="the first upload")
        began = min(r["time"] for r in gw.cloud.requests(r"multipart_url"))
        wait_for(finished, timeout=1800, step=0.2, what="every TRANSFER job FINISHED")
        ended = time.time()
        total = sum(1 for _ in s3.keys())
        assert total == len(names), (total, len(names))
        return ended - began
    finally:
        gw.kill_everything()
        s3.stop()


def rclone_run(tmp, source, names_count):
    s3 = S3rver(tmp / "s3rver-rclone")
    s3.start()
    try:
        # rclone's S3 client refuses a CA bundle forced on it by AWS_CA_BUNDLE.
        env = {k: v for k, v in os.environ.items() if k != "AWS_CA_BUNDLE"}
        env.update(RCLONE_CONFIG_BENCH_TYPE="s3", RCLONE_CONFIG_BENCH_PROVIDER="Other",
                   RCLONE_CONFIG_BENCH_ENDPOINT=s3.endpoint, RCLONE_CONFIG_BENCH_ACCESS_KEY_ID="S3RVER",
                   RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY="S3RVER", RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE="true")
        began = time.time()
        subprocess.run(["rclone", "copy", str(source), f"bench:{s3.bucket}/rclone", "--transfers", "4",
                        "--s3-upload-concurrency", "5", "--s3-chunk-size", "50M", "--s3-upload-cutoff", "50M",
                        "--no-check-dest", "--exclude", ".kdn/**", "--config", "/dev/null"], check=True, env=env)
        elapsed = time.time() - began
        assert len(s3.keys()) == names_count, s3.keys()
        return elapsed
    finally:
        s3.stop()


def one_run(binary, files, mib):
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="auto_upload_bench_"))
    try:
        size = mib * MIB
        total_mib = files * mib
        gw_seconds = gateway_run(tmp, binary, files, size)
        shutil.rmtree(tmp / "s3rver-gw", ignore_errors=True)  # room for the second bucket
        rc_seconds = rclone_run(tmp, tmp / "gw" / "storage" / "media", files)
        gw_rate, rc_rate = total_mib / gw_seconds, total_mib / rc_seconds
        print(f"{files} originals of {mib} MiB, 4 at once, 5 parts each in flight, sleep-time {SLEEP_TIME}")
        print(f"gateway: {gw_seconds:.1f} s, {gw_rate:.1f} MiB/s")
        print(f"rclone:  {rc_seconds:.1f} s, {rc_rate:.1f} MiB/s")
        print(f"ratio (gateway / rclone): {gw_rate / rc_rate:.2f}", flush=True)
        return gw_rate / rc_rate
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=16)
    parser.add_argument("--mib", type=int, default=128)
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    binary = pathlib.Path(os.environ.get("TSG_BINARY_DIR", HERE.parent / "build" / "release")) / "brennick"
    if not binary.exists():
        sys.exit(f"no gateway binary at {binary} (set TSG_BINARY_DIR)")
    ratios = sorted(one_run(binary, args.files, args.mib) for _ in range(args.runs))
    if len(ratios) > 1:
        print(f"ratio over {len(ratios)} runs: min {ratios[0]:.2f}, median {ratios[len(ratios) // 2]:.2f}, "
              f"max {ratios[-1]:.2f}")


if __name__ == "__main__":
    main()
