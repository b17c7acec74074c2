"""The LucidLink upload state in the running gateway.

The storage mount is the mount point of one LucidLink instance (the stand-in
of its local REST service, tests/fakes/lucidlink/server.py). The growing pass
asks the instance about every growing file under the mount point: while the
instance still uploads a file, the file stays growing (also past the growing
threshold); once it answers "no", the file closes without waiting for the
threshold; without a usable answer the usual threshold applies. The file is
asked about by its path relative to the mount point, unchanged, whatever
characters its name holds."""
import json
import os
import pathlib
import select
import sqlite3
import subprocess
import time
import urllib.request

import pytest

from gateway_harness import Gateway, wait_for

ROOT = pathlib.Path(__file__).resolve().parents[2]
STAND_IN = ROOT / "tests" / "fakes" / "lucidlink" / "server.py"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"

# A threshold no test waits for: only the instance's "no" can close a file.
NEVER = 3600
# A threshold that runs out early in a test.
SHORT = 2
# Growing passes a file must live through without being closed.
PASSES = 4
DATA = b"x" * 4096

_NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))

UPLOADING = {"remoteUpload": "yes"}
UPLOADED = {"remoteUpload": "no"}


class LucidLinkInstance:
    """The stand-in of one instance, run as a child process on loopback."""

    def __init__(self, log_path):
        self.log_path = log_path
        self.proc = None
        self.url = None

    def start(self):
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([PYTHON, str(STAND_IN), "--host", "127.0.0.1", "--port", "0"],
                                         stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL,
                                         env={**os.environ, "TSG_FAKE_STDERR": "1"})
        line = self._first_line(timeout=30)
        assert line.startswith("LISTENING http://"), line
        self.url = line.split(" ", 1)[1].strip()
        return self

    def _first_line(self, timeout):
        deadline = time.monotonic() + timeout
        buf = b""
        fd = self.proc.stdout.fileno()
        while b"\n" not in buf:
            assert self.proc.poll() is None, f"the LucidLink stand-in exited: {self.log_path.read_text()}"
            remaining = deadline - time.monotonic()
            assert remaining > 0, "the LucidLink stand-in did not start"
            ready, _, _ = select.select([fd], [], [], min(remaining, 0.2))
            if ready:
                buf += os.read(fd, 4096)
        return buf.split(b"\n", 1)[0].decode()

    def stop(self):
        proc, self.proc = self.proc, None
        if proc is None:
            return
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(10)
        proc.stdout.close()

    @property
    def port(self):
        return int(self.url.rsplit(":", 1)[1])

    def _call(self, method, route, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + route, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with _NO_PROXY.open(request, timeout=10) as answer:
            return json.loads(answer.read().decode() or "null")

    def choose(self, paths):
        """{relative path: choice}: see the stand-in's /_fake/paths."""
        self._call("POST", "/_fake/paths", paths)

    def choose_mount(self, choice):
        self._call("POST", "/_fake/mount", choice)

    def queries(self):
        """The relative paths asked about, oldest first."""
        return self._call("GET", "/_fake/queries")


@pytest.fixture
def lucidlink(tmp_path):
    instance = LucidLinkInstance(tmp_path / "lucidlink.log")
    try:
        yield instance.start()
    finally:
        instance.stop()


def start_gateway(gw, instance, mount_from="config"):
    """Starts the gateway with the upload-state check on and its storage
    mount as the instance's mount point: written in the config, or told by
    the instance's status call."""
    lines = ["enable-checksum-calculation = false",
             "enable-lucidlink-upload-api = true",
             "lucidlink-host = 127.0.0.1",
             f"lucidlink-port = {instance.port}",
             "lucidlink-instances = 0"]
    if mount_from == "config":
        lines.append(f"lucidlink-mount-points = {gw.mount}")
    else:
        instance.choose_mount({"mountPoint": str(gw.mount)})
    gw.start_cloud(config_lines=lines)
    gw.start()
    gw.wait_agents()
    return gw


def gateway(tmp_path, brennick, threshold):
    return Gateway(tmp_path, brennick, settings={"growing_files_threshold": threshold, "scan_interval_seconds": "1"})


def rel(name):
    return "media/" + name


def put_file(gw, name):
    (gw.mount / "media" / name).write_bytes(DATA)


def local_growing(gw, name):
    """The `growing` flag of the file's row, None while there is no row."""
    path = gw.data_dir / gw.storage_id / "files.db"
    if not path.exists():
        return None
    conn = sqlite3.connect(str(path), timeout=30)
    try:
        row = conn.execute("SELECT growing FROM filemodel WHERE directory_path = ? AND filename = ?",
                           ("media", name)).fetchone()
    except sqlite3.OperationalError:
        return None
    finally:
        conn.close()
    return None if row is None else row[0]


def cloud_status(gw, name):
    files = gw.cloud.state().get("files") or []
    files = list(files.values()) if isinstance(files, dict) else list(files)
    found = [f for f in files if f.get("type") == "FILE" and f.get("directory_path") == "media"
             and f.get("name") == name]
    assert len(found) <= 1, found
    return found[0].get("status") if found else None


def is_closed(gw, name):
    return local_growing(gw, name) == 0 and cloud_status(gw, name) == "CLOSED"


# Waits are generous: on a loaded machine a gateway start and the ingest of
# the folder take far longer than on a quiet one.
WAIT = 150


def wait_closed(gw, names, timeout=WAIT):
    wait_for(lambda: all(is_closed(gw, n) for n in names), timeout=timeout,
             what=f"closed: {', '.join(names)}")


def asked(instance, name):
    return instance.queries().count(rel(name))


def wait_asked(instance, names, passes=PASSES, since=None):
    """Waits until each file was asked about `passes` more times than in `since`."""
    since = since or {}
    try:
        wait_for(lambda: all(asked(instance, n) >= since.get(n, 0) + passes for n in names), timeout=WAIT,
                 what=f"{passes} growing passes asking about {', '.join(names)}")
    except AssertionError as e:
        raise AssertionError(f"{e}; the instance was asked about {sorted(set(instance.queries()))}") from None


def assert_still_growing(gw, names):
    states = {n: (local_growing(gw, n), cloud_status(gw, n)) for n in names}
    assert all(growing == 1 and status not in (None, "CLOSED") for growing, status in states.values()), states


# The first answer of the instance about a file, and what it means:
# "uploaded" closes the file at once, "uploading" keeps it growing past the
# threshold, "none" (no usable answer) leaves it to the threshold.
ANSWERS = [
    ("uploaded.bin", UPLOADED, "uploaded"),
    ("uploaded-entry.bin", {"entries": [UPLOADED]}, "uploaded"),
    ("uploading.bin", UPLOADING, "uploading"),
    ("uploading-other-word.bin", {"remoteUpload": "partial"}, "uploading"),
    ("one-entry-uploading.bin", {"entries": [UPLOADED, UPLOADING]}, "uploading"),
    ("unknown.bin", None, "none"),
    ("refused.bin", {"status": 403}, "none"),
    ("not-json.bin", {"raw": "remoteUpload: no"}, "none"),
    ("empty-state.bin", {"remoteUpload": ""}, "none"),
    ("no-state.bin", {"name": "no-state.bin"}, "none"),
]


def names_of(*kinds):
    return [name for name, _, kind in ANSWERS if kind in kinds]


def start_with_answers(gw, instance, mount_from="config"):
    instance.choose({rel(name): answer for name, answer, _ in ANSWERS if answer is not None})
    for name, _, _ in ANSWERS:
        put_file(gw, name)
    return start_gateway(gw, instance, mount_from)


def test_uploaded_answer_closes_without_waiting_for_the_threshold(tmp_path, brennick, lucidlink):
    with gateway(tmp_path, brennick, NEVER) as gw:
        start_with_answers(gw, lucidlink)
        held = names_of("uploading", "none")

        wait_closed(gw, names_of("uploaded"))
        wait_asked(lucidlink, held)
        assert_still_growing(gw, held)

        # Once the instance has uploaded them, the others close too.
        lucidlink.choose({rel(name): UPLOADED for name in held})
        wait_closed(gw, held)
        # A closed file is no longer asked about (a.txt of the sample folder
        # stays growing: its passes go on).
        counts = {name: asked(lucidlink, name) for name, _, _ in ANSWERS}
        assert all(counts.values()), counts
        wait_asked(lucidlink, ["a.txt"], passes=2, since={"a.txt": asked(lucidlink, "a.txt")})
        assert {name: asked(lucidlink, name) for name, _, _ in ANSWERS} == counts


@pytest.mark.parametrize("mount_from", ["config", "status call"])
def test_uploading_file_stays_growing_past_the_threshold(tmp_path, brennick, lucidlink, mount_from):
    with gateway(tmp_path, brennick, SHORT) as gw:
        start_with_answers(gw, lucidlink, mount_from)
        uploading = names_of("uploading")

        # Without a usable answer the threshold closes the file ...
        wait_closed(gw, names_of("uploaded", "none"))
        # ... while the ones still uploading live through more passes.
        wait_asked(lucidlink, uploading, since={name: asked(lucidlink, name) for name in uploading})
        assert_still_growing(gw, uploading)

        lucidlink.choose({rel(name): UPLOADED for name in uploading})
        wait_closed(gw, uploading)


# Names whose relative path, sent unencoded or half encoded, would reach the
# instance as another path (the one answered "no" here).
AWKWARD = [
    ("cut&take=2.bin", "media/cut"),
    ("reel#7.bin", "media/reel"),
    ("a+b.bin", "media/a b.bin"),
    ("50%25 off.bin", "media/50% off.bin"),
    ("x=1&y=2.bin", "media/x=1"),
]


def test_file_is_asked_about_by_its_exact_relative_path(tmp_path, brennick, lucidlink):
    names = [name for name, _ in AWKWARD]
    with gateway(tmp_path, brennick, NEVER) as gw:
        lucidlink.choose({rel(name): UPLOADING for name in names})
        lucidlink.choose({wrong: UPLOADED for _, wrong in AWKWARD})
        for name in names:
            put_file(gw, name)
        start_gateway(gw, lucidlink)

        wait_asked(lucidlink, names)
        assert_still_growing(gw, names)
        queries = lucidlink.queries()
        assert not [q for q in queries if q in {wrong for _, wrong in AWKWARD}], queries
        # Each file of the folder is asked about under its own name, nothing else.
        assert {q for q in queries} <= {rel(n) for n in names + ["a.txt", "b.txt"]}, queries

        # The answer for the exact path decides.
        lucidlink.choose({rel(name): UPLOADED for name in names})
        wait_closed(gw, names)
