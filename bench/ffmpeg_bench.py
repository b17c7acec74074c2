#!/usr/bin/python3
"""One run of the ffmpeg transcoder on a 60 s 1080p clip made with lavfi: the
time from the file closing (the cloud job the metadata stage creates) to the
proxy upload answered (the proxy record closed), against the same ffmpeg
command run by hand. Prints both and their ratio.

The hand run is the gateway's ffmpeg as it ran: its argument list read from
/proc while it runs (no text split at blanks), with the same standard input
the gateway gives every outside program (a pipe already at its end), so that
both runs do the same work under the same conditions.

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
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from gateway_harness import Gateway, session_processes, wait_for  # noqa: E402
from peers import S3rver  # noqa: E402
import test_ffmpeg_transcoder as flow  # noqa: E402


def watch_ffmpeg_argv(sid, found, stop):
    """Stores in found["argv"] the argument list of the first transcoding
    ffmpeg (one with a filter graph) of session `sid`."""
    while not stop.is_set() and "argv" not in found:
        for pid, (_ppid, name) in session_processes(sid).items():
            if not name.endswith("ffmpeg"):
                continue
            try:
                argv = [a.decode() for a in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]]
            except OSError:
                continue
            if "-filter_complex" in argv:
                found["argv"] = argv
                return
        time.sleep(0.05)


def empty_input():
    """A pipe whose write end is closed: what the gateway hands its programs."""
    read_end, write_end = os.pipe()
    os.close(write_end)
    return read_end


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
        found, stop = {}, threading.Event()
        watcher = threading.Thread(target=watch_ffmpeg_argv, args=(os.getsid(gw.proc.pid), found, stop), daemon=True)
        watcher.start()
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
        stop.set()
        watcher.join()
        requests = gw.cloud.requests()
        closed = next(r["time"] for r in requests
                      if r["method"] == "POST" and re.search(r"jobs/$", r["path"]) and
                      ids["asset"] in str(r.get("body")))
        answered = max(r["time"] for r in requests
                       if r["method"] == "PATCH" and re.search(r"/proxies/[^/]+/$", r["path"]) and
                       "CLOSED" in str(r.get("body")))
        gateway_seconds = answered - closed

        # The same command by hand, writing into a folder of its own.
        if "argv" not in found:
            sys.exit("the gateway's ffmpeg was not seen running")
        cmd = found["argv"]
        hand = tmp / "hand"
        hand.mkdir()
        work = next(m.group(1) for m in (re.search(r"^(.*/ffmpeg_[A-Za-z0-9]{6})/", a) for a in cmd) if m)
        cmd = [a.replace(work, str(hand)) for a in cmd]
        for i in range(3):
            (hand / "keyframes" / f"tn{i}").mkdir(parents=True, exist_ok=True)
        (hand / "proxies").mkdir()
        started = time.monotonic()
        stdin = empty_input()
        try:
            subprocess.run(cmd, check=True, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            os.close(stdin)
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
