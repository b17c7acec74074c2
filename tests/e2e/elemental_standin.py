"""The Elemental Server stand-in (tests/fakes/elemental/server.py) for
end-to-end tests, run by /usr/bin/python3 on a loopback port of its choosing
and stopped at the end (SIGTERM, then SIGKILL).

    with ElementalStandIn(tmp_path / "elemental", share=gw.mount) as server:
        server.profile("p1", ["/data/mnt/share/.elemental/o1", ...])
        cloud.seed({"transcoders": [elemental_transcoder(server.url, "p1")], ...})
        server.jobs(); server.requests(); server.mode("garbage")
"""
import json
import os
import pathlib
import select
import signal
import subprocess
import time
import urllib.request

from peers import PYTHON

STAND_IN = pathlib.Path(__file__).resolve().parents[1] / "fakes" / "elemental" / "server.py"
_NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class ElementalStandIn:
    def __init__(self, directory, share, mount_point="/data/mnt/share", username="", api_key=""):
        self.directory = pathlib.Path(directory)
        self.share = pathlib.Path(share)
        self.mount_point = mount_point
        self.username = username
        self.api_key = api_key
        self.proc = None
        self.log = None
        self.url = None
        self.log_path = self.directory / "elemental.log"

    def start(self):
        self.directory.mkdir(parents=True, exist_ok=True)
        self.log = open(self.log_path, "wb")
        args = [PYTHON, str(STAND_IN), "--share", str(self.share), "--mount-point", self.mount_point,
                "--host", "127.0.0.1", "--port", "0", "--exit-with-parent"]
        if self.username or self.api_key:
            args += ["--username", self.username, "--api-key", self.api_key]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
        try:
            deadline = time.monotonic() + 20
            buf = b""
            while b"\n" not in buf:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the Elemental stand-in did not start: "
                                       + self.log_path.read_text(errors="replace"))
                if select.select([self.proc.stdout], [], [], 0.2)[0]:
                    buf += os.read(self.proc.stdout.fileno(), 4096)
            line = buf.split(b"\n", 1)[0].decode()
            if not line.startswith("LISTENING "):
                raise RuntimeError(f"the Elemental stand-in said {line!r}")
            self.url = line.split(" ", 1)[1].strip()
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=10)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait(timeout=10)
        if self.proc is not None and self.proc.stdout is not None:
            self.proc.stdout.close()
        if self.log is not None:
            self.log.close()
            self.log = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def _control(self, method, name, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"{self.url}/_fake/{name}", data=data, method=method,
                                         headers={"Content-Type": "application/json"} if data else {})
        with _NO_PROXY.open(request, timeout=30) as r:
            return json.loads(r.read() or b"null")

    def profile(self, profile_id, destinations):
        self._control("POST", "profiles", {profile_id: list(destinations)})

    def script(self, states):
        self._control("POST", "script", {"states": list(states)})

    def mode(self, mode, path=None):
        self._control("POST", "mode", {"mode": mode, "path": path})

    def jobs(self):
        return self._control("GET", "jobs")

    def requests(self):
        return self._control("GET", "requests")
