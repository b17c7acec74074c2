"""The watch-folder program stand-in (tests/fakes/watchfolder/watcher.py) for
end-to-end tests: started with the watch folder and a mode, stopped at the
end (SIGTERM, then SIGKILL).

    with WatchFolderStandIn(tmp_path / "watch", tmp_path / "watcher", mode="shared") as w:
        ...; w.done()
"""
import json
import os
import pathlib
import select
import signal
import subprocess
import time

from peers import PYTHON

STAND_IN = pathlib.Path(__file__).resolve().parents[1] / "fakes" / "watchfolder" / "watcher.py"


class WatchFolderStandIn:
    def __init__(self, watch, work, mode="normal", keyframes=False):
        self.watch = pathlib.Path(watch)
        self.work = pathlib.Path(work)
        self.mode = mode
        self.keyframes = keyframes
        self.proc = None
        self.log = None
        self.log_path = self.work / "watcher.log"

    def start(self):
        self.work.mkdir(parents=True, exist_ok=True)
        self.log = open(self.log_path, "wb")
        args = [PYTHON, str(STAND_IN), "--watch", str(self.watch), "--work", str(self.work), "--mode", self.mode,
                "--exit-with-parent"]
        if self.keyframes:
            args.append("--keyframes")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
        try:
            deadline = time.monotonic() + 20
            buf = b""
            while b"\n" not in buf:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the watch-folder stand-in did not start: "
                                       + self.log_path.read_text(errors="replace"))
                if select.select([self.proc.stdout], [], [], 0.2)[0]:
                    buf += os.read(self.proc.stdout.fileno(), 4096)
            if not buf.startswith(b"WATCHING"):
                raise RuntimeError(f"the watch-folder stand-in said {buf!r}")
        except BaseException:
            self.stop()
            raise
        return self

    def done(self):
        try:
            return json.loads((self.work / "done.json").read_text())
        except (OSError, ValueError):
            return []

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except OSError:
                    pass
                self.proc.wait()
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()
        if self.log:
            self.log.close()
            self.log = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
