"""Runs the edge transcoder (brennick-edge) against the cloud fake.

An EdgeWorker is a Gateway without a storage of its own: its configuration
has no storage id, its databases live in the data folder under the app id.
`seed_edge` links a worker transcoder to storages of the fake; `add_edge_job`
puts one original into s3rver and queues its edge job on a storage."""
import os
import pathlib
import sqlite3
import uuid

from gateway_harness import MAGICK_CONFIG_DIR, Gateway


class EdgeWorker(Gateway):
    def __init__(self, tmp_path, binary, transcoder_id=None, extra_config=(), **kwargs):
        super().__init__(tmp_path, binary, **kwargs)
        self.transcoder_id = transcoder_id
        self.extra_config = list(extra_config)

    def write_config(self, url=None):
        lines = [
            "[main]",
            f"tarnel-url = {url or self.cloud.url}",
            f"app-id = {self.cloud.app_id}",
            f"auth-token = {self.cloud.auth_token}",
            f"data-location = {self.data_dir}",
            f"sleep-time = {self.sleep_time}",
            f"image-magick-config = {MAGICK_CONFIG_DIR}",
            "fast-extract-mediainfo-timeout = 60",
            "extract-mediainfo-timeout = 60",
        ]
        if self.transcoder_id:
            lines.append(f"transcoder-id = {self.transcoder_id}")
        self.config_path.write_text("\n".join([*lines, *self.extra_config, ""]))

    def start(self, name="main", args=()):
        """Starts brennick-edge with its configuration and `args`."""
        import subprocess
        out = open(self.tmp / f"brennick-{name}.log", "wb")
        argv = [str(self.binary), "--config", str(self.config_path), *args]
        if self.debug:
            argv.append("--debug")
        proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=self.env(),
                                start_new_session=True, cwd=str(self.tmp))
        proc.log_path = self.tmp / f"brennick-{name}.log"
        self.procs.append(proc)
        self.proc = proc
        return proc

    @property
    def db_dir(self):
        return pathlib.Path(self.data_dir) / self.cloud.app_id

    def main_db_rows(self, sql, args=()):
        conn = sqlite3.connect(str(self.db_dir / "main.db"), timeout=30)
        try:
            return conn.execute(sql, args).fetchall()
        finally:
            conn.close()

    def job_rows(self):
        """(tarnel_job_id, job_status, retry_count) of every local job row."""
        try:
            return self.main_db_rows('SELECT "tarnel_job_id", "job_status", "retry_count" FROM "transcodingjobmodel"')
        except sqlite3.OperationalError:
            return []


def records(cloud, table):
    rows = cloud.state().get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def record(cloud, table, record_id):
    for r in records(cloud, table):
        if r.get("id") == record_id:
            return r
    return None


def seed_edge(cloud, s3, storages=2, max_jobs=2):
    """A worker transcoder linked to `storages` new storages, the keyframe and
    proxy storages on s3rver. Returns (transcoder id, [storage ids])."""
    transcoder_id = str(uuid.uuid1())
    ids = [str(uuid.uuid1()) for _ in range(storages)]
    cloud.seed({
        "s3_peers": [s3.peer_row()],
        "transcoders": [{"id": transcoder_id, "name": "Edge transcoder #test", "type": "TARNEL_EDGE_TRANSCODER",
                         "settings": {"max_transcoding_jobs": max_jobs, "local": False}}],
        "storages": [{"id": sid, "name": f"Storage {n}", "method": "S3", "settings": {}} for n, sid in enumerate(ids)]
        + [{"id": str(uuid.uuid1()), "name": "keyframes", "method": "S3", "purpose": "KEYFRAMES", "settings": {}},
           {"id": str(uuid.uuid1()), "name": "proxies", "method": "S3", "purpose": "PROXIES", "settings": {}}],
        "storage_transcoders": {sid: [transcoder_id] for sid in ids},
    })
    return transcoder_id, ids


def video_spec(ids, stem):
    """Keyframe, keyframe map and proxy outputs whose cloud records the
    service made beforehand (AWAITED); `ids` gets their ids and `records`."""
    for k in ("keyframe", "keyframe_map", "proxy"):
        ids[k] = str(uuid.uuid1())
    ids["records"] = {
        "keyframes": [{"id": ids["keyframe"], "asset_id": ids["asset"], "name": f"{stem}-keyframe.jpg",
                       "type": "KEYFRAME", "status": "AWAITED", "method": "S3", "version_id": ids["version"]},
                      {"id": ids["keyframe_map"], "asset_id": ids["asset"], "name": f"{stem}-keyframe_map.jpg",
                       "type": "KEYFRAME_MAP", "status": "AWAITED", "method": "S3", "version_id": ids["version"]}],
        "proxies": [{"id": ids["proxy"], "asset_id": ids["asset"], "name": f"{stem}-lowres.mp4", "status": "AWAITED",
                     "method": "S3", "version_id": ids["version"]}]}
    return {"thumbnail": [{"id": ids["keyframe"], "width": 320, "height": 180, "file_suffix": "keyframe"},
                          {"id": ids["keyframe_map"], "max_number": 20, "width": 320, "height": 180,
                           "min_interval": 200, "file_suffix": "keyframe_map"}],
            "transcode": [{"id": ids["proxy"], "width": 640, "height": 360}]}


def new_ids():
    return {k: str(uuid.uuid1()) for k in ("asset", "file", "format", "file_set", "job", "version")}


def add_edge_job(cloud, s3, storage_id, name, data, spec=None, ids=None):
    """The original `data` of a new asset on `storage_id` (in s3rver), its
    format and file set, a READY cloud job and its edge job. Returns the ids."""
    ids = ids or new_ids()
    s3.put_object(f"files/{ids['file']}", data)
    entry = {"id": ids["job"], "job_id": ids["job"], "storage_id": storage_id,
             "input": {"asset_id": ids["asset"], "file_id": ids["file"], "storage_id": storage_id,
                       "format_id": ids["format"], "file_set_id": ids["file_set"], "directory_path": "",
                       "original_name": name}}
    entry.update(spec or {})
    cloud.seed({
        "assets": [{"id": ids["asset"], "title": name, "version_id": ids["version"], "status": "ACTIVE"}],
        "formats": [{"id": ids["format"], "asset_id": ids["asset"], "name": "ORIGINAL",
                     "version_id": ids["version"]}],
        "file_sets": [{"id": ids["file_set"], "asset_id": ids["asset"], "format_id": ids["format"],
                       "storage_id": storage_id, "version_id": ids["version"]}],
        "files": [{"id": ids["file"], "asset_id": ids["asset"], "storage_id": storage_id, "name": name,
                   "file_set_id": ids["file_set"], "format_id": ids["format"], "version_id": ids["version"],
                   "size": len(data), "status": "CLOSED"}],
        "jobs": [{"id": ids["job"], "status": "READY", "type": "TRANSCODE", "title": name}],
        "edge_transcode_jobs": [entry],
        **ids.get("records", {}),
    })
    return ids


class FileCacheStandIn:
    """The file-cache proxy stand-in (tests/fakes/filecache/server.py) on a
    loopback port, stopped at the end (SIGTERM, then SIGKILL)."""
    SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "fakes" / "filecache" / "server.py"

    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        self.proc = None
        self.url = None

    def __enter__(self):
        import select
        import subprocess
        import time
        from peers import PYTHON
        self.directory.mkdir(parents=True, exist_ok=True)
        self.log = open(self.directory / "filecache.log", "wb")
        self.proc = subprocess.Popen([PYTHON, str(self.SCRIPT), "--port", "0", "--exit-with-parent"],
                                     stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
        deadline = time.monotonic() + 20
        buf = b""
        while b"\n" not in buf:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                raise RuntimeError("the file-cache stand-in did not start")
            if select.select([self.proc.stdout], [], [], 0.2)[0]:
                buf += os.read(self.proc.stdout.fileno(), 4096)
        self.url = buf.split(b"\n", 1)[0].decode().split(" ", 1)[1].strip()
        return self

    def __exit__(self, *exc):
        import signal
        import subprocess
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
        self.log.close()

    def requests(self):
        import json
        import urllib.request
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(f"{self.url}/_fake/requests", timeout=30) as r:
            return json.loads(r.read())
