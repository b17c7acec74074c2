"""Runs the real brennick binary against the cloud fake for end-to-end tests.

Every folder of the run (data, log, run, temporary) is inside the test's
tmp_path; the supervisor runs in its own session, so cleanup can find and end
every process it started (also after a failure)."""
import datetime
import os
import pathlib
import re
import signal
import sqlite3
import subprocess
import sys
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes" / "cloud"))

from harness import CloudFake, default_seed  # noqa: E402

AGENTS = [
    "scanner", "scanner_ingest_worker", "scanner_missing_files_worker", "file_monitor",
    "file_worker", "transcode_worker", "transcode_status_updater", "file_set_deleter",
    "file_set_downloader", "file_set_uploader", "file_server", "checkpointer", "priority_scanner",
]
# Without storage_addr, prio_dirs and a WAL journal: the first ten.
DEFAULT_AGENTS = AGENTS[:10]

# Scale of the supervisor's long pauses (init retries, stop waits, report period).
TIME_SCALE = "0.02"


MAGICK_CONFIG_DIR = pathlib.Path(__file__).resolve().parents[2] / "config" / "imagemagick"


def wait_for(predicate, timeout=60.0, step=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")


def job_ended(job, statuses=("FINISHED", "FAILED")):
    """A cloud job record has ended, its steps too: an upload job is reported
    finished before its step is."""
    return (job or {}).get("status") in statuses and \
        all(s.get("status") != "IN_PROGRESS" for s in job.get("steps") or [])


def insert_row(db_path, table, values):
    """Inserts one row, filling the other NOT NULL columns with plain values."""
    conn = sqlite3.connect(str(db_path), timeout=30)
    try:
        cols = conn.execute(f'PRAGMA table_info("{table}")').fetchall()
        now = datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M:%S")
        row = dict(values)
        for _cid, name, ctype, notnull, _default, pk in cols:
            if pk or name in row or not notnull:
                continue
            row[name] = now if ctype.upper() == "DATETIME" else (0 if ctype.upper() == "INTEGER" else "")
        names = ", ".join(f'"{n}"' for n in row)
        marks = ", ".join("?" for _ in row)
        conn.execute(f'INSERT INTO "{table}" ({names}) VALUES ({marks})', list(row.values()))
        conn.commit()
    finally:
        conn.close()


def hexid(text):
    """A cloud id as the gateway's databases keep it (32 hex digits)."""
    return uuid.UUID(text).hex


def register_closing_video(gw, name, make_video):
    """A video of the scan folder known to the cloud (asset, version, ORIGINAL
    format without component metadata, OPEN file) and locally as a growing
    file that the file monitor closes; `make_video(path)` writes it. Returns
    the cloud ids."""
    # Made outside the scan folder and moved in only once its row is there:
    # the scanner must never find it first and add a row of its own.
    staged = gw.tmp / "staged" / name
    make_video(staged)
    state = gw.cloud.seed({"assets": [{"status": "ACTIVE", "title": name}]})
    asset = state["assets"][-1]
    state = gw.cloud.seed({"versions": [{"asset_id": asset["id"], "version_number": 1, "status": "PROCESSING"}]})
    version = state["versions"][-1]
    state = gw.cloud.seed({"formats": [{"asset_id": asset["id"], "name": "ORIGINAL", "version_id": version["id"],
                                        "components": [{"id": str(uuid.uuid4()), "name": "VIDEO", "type": "VIDEO"}]}]})
    fmt = state["formats"][-1]
    state = gw.cloud.seed({"files": [{"asset_id": asset["id"], "storage_id": gw.storage_id, "type": "FILE",
                                      "version_id": version["id"], "directory_path": "media", "name": name,
                                      "status": "OPEN"}]})
    file_id = state["files"][-1]["id"]
    size = staged.stat().st_size
    insert_row(gw.data_dir / gw.storage_id / "files.db", "filemodel", {
        "directory_path": "media", "filename": name, "file_type": "FILE", "file_extension": name.rsplit(".", 1)[1],
        "size": size, "growing": 1, "transferring": 0, "asset_id": hexid(asset["id"]),
        "version_id": hexid(version["id"]), "format_id": hexid(fmt["id"]), "local_file_id": hexid(file_id),
        "ingest_priority": 5, "modification_date": "2020-01-01 00:00:00"})
    (gw.mount / "media").mkdir(parents=True, exist_ok=True)
    os.replace(staged, gw.mount / "media" / name)
    return {"asset": asset["id"], "version": version["id"], "format": fmt["id"], "file": file_id}


def session_processes(sid):
    """pid -> (ppid, process name given by --tsg-name or the program) of every live process of session `sid`."""
    found = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            fields = stat[stat.rindex(")") + 2:].split()
            state, ppid, session = fields[0], int(fields[1]), int(fields[3])
            if session != sid or state == "Z":
                continue
            argv = (entry / "cmdline").read_bytes().split(b"\0")
        except (OSError, ValueError):
            continue
        argv = [a.decode(errors="replace") for a in argv if a]
        name = argv[0] if argv else "?"
        if "--tsg-name" in argv:
            name = argv[argv.index("--tsg-name") + 1]
        found[int(entry.name)] = (ppid, name)
    return found


class Gateway:
    """One brennick run in `tmp_path`. It makes and owns a cloud fake of its
    own, seeded with its storage; with `cloud=other.cloud` it joins that fake
    instead (a second gateway of the same account: same credentials and user,
    a storage of its own, added when the fake runs) and never starts or stops
    it. The joining gateway needs its own `tmp_path` (e.g. tmp_path / "b")."""

    def __init__(self, tmp_path, binary, settings=None, journal_mode="delete", sleep_time=1, debug=False,
                 cloud=None):
        self.tmp = pathlib.Path(tmp_path)
        self.binary = pathlib.Path(binary).resolve()
        self.storage_id = str(uuid.uuid1())
        self.mount = self.tmp / "storage"
        (self.mount / "media").mkdir(parents=True, exist_ok=True)
        for name in ("a.txt", "b.txt"):
            (self.mount / "media" / name).write_text("sample " + name)
        self.data_dir = self.tmp / "data"
        self.log_dir = self.tmp / "log"
        self.run_dir = self.tmp / "run"
        self.tmp_dir = self.tmp / "tmp"
        for d in (self.data_dir, self.log_dir, self.run_dir, self.tmp_dir):
            d.mkdir(parents=True, exist_ok=True)
        self.settings = dict(settings or {})
        self.owns_cloud = cloud is None
        self.joined = False
        if cloud is None:
            self.cloud = CloudFake(seed=default_seed(self.storage_id, mount_point=str(self.mount),
                                                     scan_directories=["media"], settings=self.settings),
                                   log_dir=str(self.tmp))
        else:
            self.cloud = cloud
            if cloud.alive():
                self.join_cloud()
        self.journal_mode = journal_mode
        self.sleep_time = sleep_time
        self.debug = debug
        self.procs = []
        self.config_path = self.tmp / "config.ini"

    # A fixture's `with Gateway(...) as gw: yield gw` ends every process the
    # test started, however the test ends.
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill_everything()

    # -- set-up ------------------------------------------------------------
    def join_cloud(self):
        """Adds this gateway's storage to the shared fake (which must run); again
        after a `reset()` of the fake, which removes it."""
        if not self.cloud.alive():
            raise RuntimeError("a joining gateway needs the first gateway's cloud fake running "
                               "(start_cloud() on that one first)")
        self.cloud.add_storage(self.storage_id, mount_point=str(self.mount), scan_directories=["media"],
                               settings=self.settings)
        self.joined = True
        return self

    def start_cloud(self, config_lines=()):
        """Starts the cloud fake (a joined one only gets this gateway's storage,
        if it has not yet) and writes the gateway's config, with `config_lines`
        added at its end."""
        if self.owns_cloud:
            self.cloud.start()
        elif not self.joined:
            self.join_cloud()
        self.write_config()
        if config_lines:
            with open(self.config_path, "a") as handle:
                handle.write("\n".join([*config_lines, ""]))
        return self

    def write_config(self, url=None):
        self.config_path.write_text("\n".join([
            "[main]",
            f"tarnel-url = {url or self.cloud.url}",
            f"app-id = {self.cloud.app_id}",
            f"auth-token = {self.cloud.auth_token}",
            f"storage-id = {self.storage_id}",
            f"data-location = {self.data_dir}",
            f"sleep-time = {self.sleep_time}",
            f"sqlite-journal-mode = {self.journal_mode}",
            # Wider ImageMagick limits: keyframe maps are tall single columns.
            f"image-magick-config = {MAGICK_CONFIG_DIR}",
            # The sanitized binary starts a MediaInfo child in about 0.4 s on a
            # quiet machine and in several seconds on a loaded 2-core one: the
            # 5 s default of the ingest's reading would fail files there.
            "fast-extract-mediainfo-timeout = 60",
            "",
        ]))

    def env(self):
        env = dict(os.environ)
        env.update({"TSG_LOG_DIR": str(self.log_dir), "TSG_RUN_DIR": str(self.run_dir),
                    "TMPDIR": str(self.tmp_dir), "TSG_TEST_TIME_SCALE": TIME_SCALE,
                    "ASAN_OPTIONS": "detect_leaks=0"})
        return env

    def start(self, name="main"):
        out = open(self.tmp / f"brennick-{name}.log", "wb")
        args = [str(self.binary), "--config", str(self.config_path)]
        if self.debug:
            args.append("--debug")
        proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=self.env(),
                                start_new_session=True, cwd=str(self.tmp))
        proc.log_path = self.tmp / f"brennick-{name}.log"
        self.procs.append(proc)
        if len(self.procs) == 1:
            self.proc = proc
        return proc

    def start_and_wait(self):
        """Starts the gateway on the running cloud fake and waits until its
        default agents run."""
        self.start()
        self.wait_agents()
        return self

    # -- observation ---------------------------------------------------------
    def output(self, proc=None):
        proc = proc or self.proc
        return proc.log_path.read_text(errors="replace")

    def wait_output(self, pattern, timeout=60.0, proc=None, count=1):
        regex = re.compile(pattern)
        return wait_for(lambda: len(regex.findall(self.output(proc))) >= count, timeout,
                        what=f"output {pattern!r}")

    def agents(self):
        """name -> pid of the live agents (children of the supervisor)."""
        procs = session_processes(self.proc.pid)
        return {name: pid for pid, (ppid, name) in procs.items()
                if ppid == self.proc.pid and name in AGENTS}

    def wait_agents(self, names=DEFAULT_AGENTS, timeout=90.0):
        return wait_for(lambda: (lambda a: a if set(a) == set(names) else None)(self.agents()),
                        timeout, what=f"agents {names}")

    def main_db_rows(self, sql, args=()):
        path = self.data_dir / self.storage_id / "main.db"
        conn = sqlite3.connect(str(path), timeout=30)
        try:
            return conn.execute(sql, args).fetchall()
        finally:
            conn.close()

    def events(self):
        events = self.cloud.state().get("events", [])
        return list(events.values()) if isinstance(events, dict) else list(events)

    # -- tear-down -------------------------------------------------------------
    def stop(self, proc=None, timeout=130.0):
        proc = proc or self.proc
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        return proc.poll()

    def kill_everything(self):
        for proc in self.procs:
            if proc.poll() is None:
                try:
                    proc.send_signal(signal.SIGTERM)
                    proc.wait(20)
                except (subprocess.TimeoutExpired, ProcessLookupError):
                    pass
            for pid in session_processes(proc.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
        if self.owns_cloud:
            self.cloud.stop()
