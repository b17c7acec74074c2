#!/usr/bin/python3
"""One run of the ImageMagick transcoder on a 50 MP JPEG (8192 x 6144, made
with ffmpeg's lavfi): the time from the cloud job's STARTED (the row
started) to its FINISHED in the running gateway, against the logged convert
command run by hand with the same policy folder. Prints both and their ratio.

    TSG_BINARY_DIR=build/release bench/image_magick_bench.py

Uses the end-to-end harness (cloud fake, s3rver on a free loopback port) in a
temporary folder that is removed afterwards.
"""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from gateway_harness import MAGICK_CONFIG_DIR, Gateway, register_closing_video, wait_for  # noqa: E402
from peers import S3rver  # noqa: E402
import test_image_magick_transcoder as flow  # noqa: E402

PREFIX = "Running ImageMagick convert with command: "


def make_50mp(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=8192x6144:rate=1",
                    "-frames:v", "1", "-q:v", "3", str(path)], check=True)


def status_time(requests, job_id, status):
    for r in requests:
        if r["method"] == "PATCH" and f"jobs/{job_id}" in r["path"] and f'"{status}"' in str(r.get("body")).replace("'", '"'):
            return r["time"]
    raise SystemExit(f"no {status} PATCH of job {job_id}")


def main():
    binary = pathlib.Path(os.environ.get("TSG_BINARY_DIR", HERE.parent / "build" / "release")) / "brennick"
    if not binary.exists():
        sys.exit(f"no gateway binary at {binary} (set TSG_BINARY_DIR)")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="image_magick_bench_"))  # a real disk, not tmpfs
    s3 = S3rver(tmp / "s3rver")
    gw = None
    try:
        s3.start()
        gw = Gateway(tmp / "gw", binary, settings=flow.SETTINGS)
        gw.start_cloud()
        transcoder_id = str(uuid.uuid1())
        gw.cloud.seed({"s3_peers": [s3.peer_row()],
                       "transcoders": [{"id": transcoder_id, "name": "Local ImageMagick", "type": "IMAGEMAGICK",
                                        "settings": {"local": True}}],
                       "storage_transcoders": {gw.storage_id: [transcoder_id]},
                       "storages": [{"id": str(uuid.uuid1()), "name": "keyframes", "method": "S3",
                                     "purpose": "KEYFRAMES", "settings": {}},
                                    {"id": str(uuid.uuid1()), "name": "proxies", "method": "S3",
                                     "purpose": "PROXIES", "settings": {}}]})
        gw.start()
        gw.wait_agents()
        ids = register_closing_video(gw, "bench.jpg", make_50mp)
        wait_for(lambda: (flow.image_job(gw, ids["asset"]) or {}).get("status") == "FINISHED", timeout=1800,
                 step=0.5, what="cloud job FINISHED")
        job_id = flow.image_job(gw, ids["asset"])["id"]
        requests = gw.cloud.requests()
        gateway_seconds = status_time(requests, job_id, "FINISHED") - status_time(requests, job_id, "STARTED")

        line = next((ln for ln in gw.output().splitlines() if PREFIX in ln), None)
        if line is None:
            sys.exit("the gateway's convert command was not logged")
        # The logged list is joined by blanks; none of its items holds one here.
        cmd = line.split(PREFIX, 1)[1].split(" ")
        hand = tmp / "hand"
        work = next(m.group(1) for m in (re.search(r"^(.*/imagemagick_[A-Za-z0-9]{6})/", a) for a in cmd) if m)
        cmd = [a.replace(work, str(hand)) for a in cmd]
        for i in range(3):
            (hand / f"tn{i}").mkdir(parents=True, exist_ok=True)
        read_end, write_end = os.pipe()
        os.close(write_end)
        env = dict(os.environ, MAGICK_CONFIGURE_PATH=str(MAGICK_CONFIG_DIR))
        started = time.monotonic()
        try:
            subprocess.run(cmd, check=True, stdin=read_end, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=env)
        finally:
            os.close(read_end)
        hand_seconds = time.monotonic() - started
        print(f"gateway: job STARTED to FINISHED:   {gateway_seconds:.2f} s")
        print(f"by hand: the logged convert command: {hand_seconds:.2f} s")
        print(f"ratio: {gateway_seconds / hand_seconds:.3f}")
        print("command:", " ".join(shlex.quote(a) for a in cmd))
        if os.environ.get("TSG_BENCH_LOG"):
            for ln in gw.output().splitlines():
                if ":image:" in ln or "stats:" in ln or "keyframe" in ln.lower() or "proxy" in ln.lower():
                    print(ln[:220])
    finally:
        if gw is not None:
            gw.kill_everything()
        s3.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
