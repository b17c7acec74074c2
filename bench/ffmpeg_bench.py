#!/usr/bin/python3
"""One run of the ffmpeg transcoder on a 60 s 1080p clip made with lavfi: the
time from the file closing (the cloud job the metadata stage creates) to the
proxy upload answered (the proxy record closed), against the same ffmpeg
command run by hand. Prints both and their ratio.

    TSG_BINARY_DIR=build/release bench/ffmpeg_bench.py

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

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from gateway_harness import Gateway, wait_for  # noqa: E402
from peers import S3rver  # noqa: E402
import test_ffmpeg_transcoder as flow  # noqa: E402


def main():
    binary = pathlib.Path(os.environ.get("TSG_BINARY_DIR", HERE.parent / "build" / "release")) / "brennick"
    if not binary.exists():
        sys.exit(f"no gateway binary at {binary} (set TSG_BINARY_DIR)")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="ffmpeg_bench_"))
    s3 = S3rver(tmp / "s3rver")
    gw = None
    try:
        s3.start()
        gw = Gateway(tmp / "gw", binary, settings=flow.SETTINGS)
        gw.start_cloud()
        gw.cloud.seed({"s3_peers": [s3.peer_row()],
                       "storages": [{"id": "6f0c7e7a-0000-4000-8000-000000000001", "name": "keyframes",
                                     "method": "S3", "purpose": "KEYFRAMES", "settings": {}},
                                    {"id": "6f0c7e7a-0000-4000-8000-000000000002", "name": "proxies",
                                     "method": "S3", "purpose": "PROXIES", "settings": {}}]})
        gw.start()
        gw.wait_agents()
        original = flow.make_clip

        def make_1080p(path, seconds=60):
            path.parent.mkdir(parents=True, exist_ok=True)
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            f"testsrc2=duration={seconds}:size=1920x1080:rate=25", "-f", "lavfi", "-i",
                            f"sine=frequency=440:duration={seconds}", "-c:v", "libx264", "-preset", "ultrafast",
                            "-c:a", "aac", "-shortest", str(path)], check=True)

        flow.make_clip = make_1080p
        try:
            ids = flow.register_closing_clip(gw, "bench.mp4")
        finally:
            flow.make_clip = original
        wait_for(lambda: (flow.clip_job(gw, ids["asset"]) or {}).get("status") == "FINISHED", timeout=1800,
                 step=0.5, what="cloud job FINISHED")
        requests = gw.cloud.requests()
        closed = next(r["time"] for r in requests
                      if r["method"] == "POST" and re.search(r"jobs/$", r["path"]) and
                      ids["asset"] in str(r.get("body")))
        answered = max(r["time"] for r in requests
                       if r["method"] == "PATCH" and re.search(r"/proxies/[^/]+/$", r["path"]) and
                       "CLOSED" in str(r.get("body")))
        gateway_seconds = answered - closed

        # The same command by hand, writing into a folder of its own.
        log = "\n".join(p.read_text(errors="replace") for p in gw.log_dir.rglob("*.log"))
        m = re.search(r"Running ffmpeg with command: (.*)", log)
        if not m:
            sys.exit("the gateway did not log its ffmpeg command")
        cmd = m.group(1).split(" ")
        hand = tmp / "hand"
        hand.mkdir()
        work = re.search(r"(\S*/ffmpeg_[A-Za-z0-9]{6})/", m.group(1)).group(1)
        cmd = [a.replace(work, str(hand)) for a in cmd]
        for i in range(3):
            (hand / "keyframes" / f"tn{i}").mkdir(parents=True, exist_ok=True)
        (hand / "proxies").mkdir()
        started = time.monotonic()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        hand_seconds = time.monotonic() - started
        print(f"gateway: file closed to proxy upload answered: {gateway_seconds:.2f} s")
        print(f"by hand: the same ffmpeg command:               {hand_seconds:.2f} s")
        print(f"ratio: {gateway_seconds / hand_seconds:.3f}")
        print("command:", " ".join(shlex.quote(a) for a in cmd))
    finally:
        if gw is not None:
            gw.kill_everything()
        s3.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
