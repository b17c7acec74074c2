"""Test-side handle of the cloud fake: starts server.py as a child process and
talks to its control routes.

    from harness import CloudFake, default_seed

    with CloudFake(seed=default_seed(storage_id, mount_point=str(tmp))) as cloud:
        cloud.url                      # http://127.0.0.1:<port>
        cloud.add_fault(method="GET", path=r"/gateway/events/$", status=503)
        ...
        cloud.requests(r"/gateway/status/")

The process is always killed by ``stop()`` (and on leaving the ``with``). Its
stderr (one line per request, and tracebacks of fake bugs) goes to
``log_path``.
"""
import json
import os
import pathlib
import select
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import uuid

HERE = pathlib.Path(__file__).resolve().parent
SERVER = HERE / "server.py"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"

DEFAULT_APP_ID = "fake-app-id"
DEFAULT_AUTH_TOKEN = "fake-auth-token"

# The same list as state.MINIMUM_ROLES_REQUIRED (kept importable without it).
import sys as _sys
_sys.path.insert(0, str(HERE))
from state import MINIMUM_ROLES_REQUIRED  # noqa: E402

_NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class CloudFakeError(RuntimeError):
    pass


class Headers(dict):
    """Recorded request headers: the names as sent, looked up without regard to case."""

    def _key(self, name):
        lower = name.lower()
        return next((k for k in self.keys() if k.lower() == lower), name)

    def __getitem__(self, name):
        return super().__getitem__(self._key(name))

    def __contains__(self, name):
        return super().__contains__(self._key(name))

    def get(self, name, default=None):
        return super().get(self._key(name), default)


class CloudFake:
    """One running cloud fake. ``seed`` is a state map (see state.py); its
    ``credentials`` (``app_id``, ``auth_token``) are used unless given here."""

    def __init__(self, seed=None, app_id=None, auth_token=None, log_dir=None,
                 start_timeout=15.0, extra_args=()):
        seed = dict(seed or {})
        creds = seed.get("credentials") or {}
        self.app_id = app_id or creds.get("app_id") or DEFAULT_APP_ID
        self.auth_token = auth_token or creds.get("auth_token") or DEFAULT_AUTH_TOKEN
        self._seed = seed
        self._log_dir = log_dir
        self._start_timeout = start_timeout
        self._extra_args = list(extra_args)   # more server.py options, e.g. --tls-cert
        self.proc = None
        self.url = None
        self.log_path = None
        self._tmp = None

    # -- life cycle ----------------------------------------------------------
    def start(self):
        if self.proc is not None:
            return self
        self._tmp = tempfile.TemporaryDirectory(prefix="cloud_fake_")
        log_dir = pathlib.Path(self._log_dir or self._tmp.name)
        log_dir.mkdir(parents=True, exist_ok=True)
        seed_path = pathlib.Path(self._tmp.name) / "seed.json"
        seed_path.write_text(json.dumps(self._seed))
        self.log_path = log_dir / f"cloud_fake_{os.getpid()}_{uuid.uuid4().hex[:8]}.log"
        log = open(self.log_path, "wb")
        try:
            self.proc = subprocess.Popen(
                [PYTHON, str(SERVER), "--host", "127.0.0.1", "--port", "0",
                 "--seed", str(seed_path), "--app-id", self.app_id,
                 "--auth-token", self.auth_token] + self._extra_args,
                stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
        finally:
            log.close()
        try:
            line = self._read_first_line()
        except BaseException:
            self.stop()
            raise
        if not line.startswith("LISTENING "):
            self.stop()
            raise CloudFakeError(f"unexpected first line from the cloud fake: {line!r}")
        self.url = line.split(" ", 1)[1].strip()
        return self

    def _read_first_line(self):
        deadline = time.monotonic() + self._start_timeout
        buf = b""
        fd = self.proc.stdout.fileno()
        while b"\n" not in buf:
            if self.proc.poll() is not None:
                raise CloudFakeError(
                    f"cloud fake exited with {self.proc.returncode} during start:\n{self.log_text()}")
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise CloudFakeError(f"cloud fake did not start in time:\n{self.log_text()}")
            ready, _, _ = select.select([fd], [], [], min(remaining, 0.2))
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk and self.proc.poll() is None:
                    self.proc.wait(timeout=5)
                buf += chunk
        return buf.split(b"\n", 1)[0].decode()

    def stop(self):
        """Stops the server (SIGTERM, then SIGKILL); safe to call twice."""
        proc, self.proc = self.proc, None
        if proc is not None:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            if proc.stdout:
                proc.stdout.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def __del__(self):
        try:
            self.stop()
        except Exception:
            pass

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def log_text(self):
        try:
            return pathlib.Path(self.log_path).read_text(errors="replace")
        except (OSError, TypeError):
            return ""

    # -- plain HTTP ------------------------------------------------------------
    @property
    def api_url(self):
        return self.url + "/API/"

    def call(self, method, path, body=None, headers=None, auth=True, timeout=30):
        """One request to the fake: returns (status, parsed JSON or bytes or None, headers)."""
        data = None
        hdrs = dict(headers or {})
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        if auth:
            hdrs.setdefault("App-ID", self.app_id)
            hdrs.setdefault("Auth-Token", self.auth_token)
        req = urllib.request.Request(self.url + path, data=data, method=method, headers=hdrs)
        try:
            resp = _NO_PROXY.open(req, timeout=timeout)
        except urllib.error.HTTPError as err:
            resp = err
        with resp:
            raw = resp.read()
            ctype = resp.headers.get("Content-Type", "")
            payload = json.loads(raw) if raw and "json" in ctype else (raw or None)
            return resp.status, payload, dict(resp.headers.items())

    def _control(self, method, name, body=None):
        status, payload, _ = self.call(method, "/_fake/" + name, body, auth=False)
        if status >= 400:
            raise CloudFakeError(f"{method} /_fake/{name} answered {status}: {payload}")
        return payload

    # -- control routes --------------------------------------------------------
    def requests(self, path_regex=None):
        """Recorded cloud requests (oldest first), optionally those whose path matches."""
        entries = self._control("GET", "requests")
        for entry in entries:
            entry["headers"] = Headers(entry["headers"])
        if path_regex:
            import re
            entries = [e for e in entries if re.search(path_regex, e["path"])]
        return entries

    def clear_requests(self):
        self._control("DELETE", "requests")

    def add_fault(self, path, method="*", status=None, times=1, headers=None, body=None,
                  delay=0, drop=False, trickle=0, hold=0, match_headers=None, after=0, match_body=None,
                  match_text=None, raw=None, act=False):
        spec = {"path": path, "method": method, "times": times, "delay": delay, "drop": drop,
                "trickle": trickle, "hold": hold, "after": after, "match_body": match_body, "act": act}
        if match_headers:
            spec["match_headers"] = match_headers
        if match_text:
            spec["match_text"] = match_text
        if status is not None:
            spec["status"] = status
        if headers:
            spec["headers"] = headers
        if body is not None:
            spec["body"] = body
        if raw is not None:
            spec["raw"] = raw
        return self._control("POST", "faults", spec)[0]

    def held(self):
        """The requests held unanswered right now (method, path, body)."""
        return self._control("GET", "held")

    def wait_held(self, path_regex, timeout=30.0):
        """Waits until a request whose path matches is being held; returns it."""
        import re
        deadline = time.time() + timeout
        while time.time() < deadline:
            for entry in self.held():
                if re.search(path_regex, entry["path"]):
                    return entry
            time.sleep(0.05)
        raise AssertionError(f"no request matching {path_regex!r} was held within {timeout} s")

    def faults(self):
        return self._control("GET", "faults")

    def clear_faults(self):
        self._control("DELETE", "faults")

    def seed(self, data):
        """Merges ``data`` into the state; returns the whole state."""
        return self._control("POST", "state", data)

    def bulk(self, table, count, template):
        """Inserts ``count`` records made from ``template`` (``{n}`` or
        ``{n:FORMAT}`` in a text value is the record's number, from 0) without
        answering the whole state; returns ``{"count", "first_id", "last_id"}``.
        For seeds of many thousand records (``seed`` copies and dumps them all)."""
        return self._control("POST", "bulk", {"table": table, "count": count, "template": template})

    def request_count(self):
        """Cloud requests answered since the last reset (``clear_requests`` keeps it)."""
        return self._control("GET", "requests/count")["count"]

    def state(self):
        return self._control("GET", "state")

    def reset(self):
        """Empty state, requests and faults; the start seed is applied again."""
        self._control("POST", "reset")

    def restart_job(self, job_id):
        """Restarts the job as the cloud does: it waits again and its
        acknowledged transfers are queued again under their own ids."""
        return self._control("POST", "restart/" + job_id)

    def add_event(self, storage_id, event_type, data=None):
        """Queues a storage-gateway event; returns its record."""
        before = {e["id"] for e in self.state()["events"]}
        state = self.seed({"events": [{"storage_id": storage_id, "type": event_type,
                                       "data": data or {}}]})
        return next(e for e in state["events"] if e["id"] not in before)

    def request_re_transcode(self, storage_id, file_id, priority=None, event=True, **fields):
        """A user's re-transcode request of the file record ``file_id``: a
        WAITING TRANSCODE job and a record of the storage's re-transcode queue
        with every field the gateway reads (``id``, ``job_id``, ``file_id``,
        ``directory_path``, ``filename``, ``priority`` when given, and for a
        missing local row ``checksum``, ``size``, ``component_ids``,
        ``asset_id``, ``version_id``, ``format_id``, ``file_set_id``,
        ``collection_id``, ``metadata``); ``fields`` override them. With
        ``event`` a TRANSCODE event follows. Returns the record."""
        files = self.state()["files"]
        f = next((r for r in (files.values() if isinstance(files, dict) else files)
                  if r.get("id") == file_id), {})
        job_id = str(uuid.uuid4())
        record = {"id": str(uuid.uuid1()), "storage_id": storage_id, "job_id": job_id, "file_id": file_id,
                  "directory_path": f.get("directory_path"), "filename": f.get("name"),
                  "checksum": f.get("checksum"), "size": f.get("size"),
                  "component_ids": f.get("component_ids", []), "asset_id": f.get("asset_id"),
                  "version_id": f.get("version_id"), "format_id": f.get("format_id"),
                  "file_set_id": f.get("file_set_id"), "collection_id": f.get("collection_id"),
                  "metadata": f.get("metadata", {})}
        if priority is not None:
            record["priority"] = priority
        record.update(fields)
        self.seed({"jobs": [{"id": job_id, "type": "TRANSCODE", "status": "WAITING",
                             "object_type": "assets", "object_id": f.get("asset_id")}],
                   "transcode_requests": [record]})
        if event:
            self.add_event(storage_id, "TRANSCODE")
        return record

    def abort_transcode(self, storage_id, job_id):
        """A user's abort of a transcode job: the job is left ABORT_PENDING and
        a TRANSCODE_ABORT event carries its id. Returns the event."""
        self.seed({"jobs": [{"id": job_id, "status": "ABORT_PENDING"}]})
        return self.add_event(storage_id, "TRANSCODE_ABORT", {"job_id": job_id})

    def change_transcode_priority(self, storage_id, job_id, priority, record_id=None):
        """A user's priority change of a transcode job (and of its re-transcode
        record, when it waits in the queue). Returns the event."""
        data = {"job_id": job_id, "priority": priority}
        if record_id:
            data["id"] = record_id
        return self.add_event(storage_id, "TRANSCODE_CHANGE_PRIORITY", data)

    def add_storage(self, storage_id=None, mount_point="/tmp/tarnel-storage", scan_directories=None,
                    settings=None, name="local-storage"):
        """Adds one more gateway's FILE storage (with its own linked transcoder,
        as ``default_seed`` makes it) to the running fake; returns its record.
        Another gateway then starts against it with the same credentials and
        user. ``reset()`` removes it again (it is not in the start seed)."""
        part = storage_seed(storage_id, mount_point, scan_directories, settings, name)
        storage_id = part["storages"][0]["id"]
        state = self.seed(part)
        return next(s for s in state["storages"] if s["id"] == storage_id)

    def set_limits(self, **values):
        """Changes the fake's run-time limits (the ``limits`` record of
        ``fake_settings``), e.g. ``signed_url_ttl=1`` or
        ``file_set_files_per_page=2``; ``None`` restores a default. They last
        until ``reset()``."""
        self.seed({"fake_settings": [{"id": "limits", **values}]})

    def blob(self, key):
        """Bytes of an object uploaded to the fake's object store, or None."""
        status, payload, _ = self.call("GET", "/_fake/blobs/" + urllib.request.quote(key, safe=""),
                                       auth=False)
        return payload if status == 200 else None


def remote_files_storage(storage_id=None, name="cloud-s3", method="S3"):
    """A cloud object storage of purpose FILES: where an uploading gateway's
    originals go when its settings name no remote storage."""
    return {"id": storage_id or str(uuid.uuid1()), "name": name, "method": method, "purpose": "FILES",
            "scanner_status": "INACTIVE", "settings": {"bucket": "originals"}}


def storage_seed(storage_id=None, mount_point="/tmp/tarnel-storage", scan_directories=None, settings=None,
                 name="local-storage"):
    """The seed part of one gateway's FILE storage: the storage with its
    settings and one local FFMPEG transcoder linked to it. ``settings``
    overrides storage settings."""
    storage_id = storage_id or str(uuid.uuid1())
    transcoder_id = str(uuid.uuid1())
    storage_settings = {
        "mount_point": str(mount_point),
        "scan_directories": list(scan_directories or []),
        "scan_interval_seconds": "30",
        "scan": True, "read": True, "write": True, "delete": True,
        "upload_files": False,
        "local_keyframe_creation": False,
        "local_proxy_creation": False,
        "growing_files_threshold": 5,
        "enable_collection_directory_mapping": False,
        "allow_access_outside_scan_directories": False,
        "scan_ignore": [], "transcode_ignore": [], "upload_ignore": [],
        "aggregate_ignore": [], "auto_version_ignore": [],
    }
    storage_settings.update(settings or {})
    return {
        "storages": [{
            "id": storage_id, "name": name, "method": "FILE", "purpose": "FILES",
            "scanner_status": "INACTIVE", "settings": storage_settings,
        }],
        "transcoders": [{
            "id": transcoder_id, "name": "Local ffmpeg", "type": "FFMPEG",
            "settings": {"local": True},
        }],
        "storage_transcoders": {storage_id: [transcoder_id]},
    }


def elemental_transcoder(base_url, profile, mount_point="/data/mnt/share", username="", api_key="",
                         transcoder_id=None, name="Elemental Server", **settings):
    """A cloud transcoder record of type ELEMENTAL_SERVER: the server's base
    URL, the job profile, where the server sees the storage (``mount_point``)
    and its REST user and API key (both empty: an unsigned server). Further
    ``settings`` (output group orders, ``remove_uploaded_transcode_files``)
    are added as given."""
    record_settings = {"base_url": base_url, "username": username, "api_key": api_key,
                       "mount_point": mount_point, "profile": profile}
    record_settings.update(settings)
    return {"id": transcoder_id or str(uuid.uuid1()), "name": name, "type": "ELEMENTAL_SERVER",
            "settings": record_settings}


def vantage_transcoder(host, port, share_name, workflow_id, temp_proxy_folder="", transcoder_id=None,
                       name="Vantage"):
    """A transcoder record of type VANTAGE: a Vantage server at ``host``:``port``
    (the Vantage stand-in of tests/fakes/vantage) that sees the storage's mount
    point as the Windows share ``share_name`` and runs the workflow
    ``workflow_id``; outputs go under ``temp_proxy_folder`` (Windows form)."""
    return {"id": transcoder_id or str(uuid.uuid1()), "name": name, "type": "VANTAGE",
            "settings": {"host": host, "port": str(port), "share_name": share_name,
                         "temp_proxy_folder": temp_proxy_folder, "workflow_id": workflow_id}}


def default_seed(storage_id=None, app_id=DEFAULT_APP_ID, auth_token=DEFAULT_AUTH_TOKEN,
                 mount_point="/tmp/tarnel-storage", scan_directories=None, settings=None,
                 is_admin=False):
    """A seed with one FILE storage the gateway can start against with no account:
    the gateway's user (all required roles), the storage with its settings, and
    one local FFMPEG transcoder linked to it. ``settings`` overrides storage settings."""
    user_id = str(uuid.uuid1())
    seed = {
        "credentials": {"app_id": app_id, "auth_token": auth_token},
        "current_user_id": user_id,
        "users": [{
            "id": user_id, "email": "gateway@example.invalid", "first_name": "Storage",
            "last_name": "Gateway", "is_admin": is_admin,
            "system_domain_id": str(uuid.uuid1()),
            "roles": list(MINIMUM_ROLES_REQUIRED),
        }],
    }
    seed.update(storage_seed(storage_id, mount_point, scan_directories, settings))
    return seed


def catalogue_lines(state_dump):
    """One line per asset, format, file set, file and folder that the fake
    holds, in creation order: what the gateway has registered."""
    lines = []

    def rows(name):
        return state_dump.get(name) or []

    for asset in rows("assets"):
        lines.append(f"asset    {asset.get('id')}  {asset.get('title') or ''}  {asset.get('status') or ''}")
    for fmt in rows("formats"):
        lines.append(f"format   {fmt.get('id')}  {fmt.get('name') or ''}  asset {fmt.get('asset_id')}  "
                     f"{len(fmt.get('components') or [])} components")
    for file_set in rows("file_sets"):
        lines.append(f"file set {file_set.get('id')}  {file_set.get('name') or ''}  "
                     f"format {file_set.get('format_id')}")
    for record in rows("files"):
        kind = "folder  " if record.get("type") in ("DIRECTORY", "FOLDER") else "file    "
        path = "/".join(p for p in (record.get("directory_path") or "", record.get("name") or "") if p)
        lines.append(f"{kind} {record.get('id')}  {path}  {record.get('status') or ''}  "
                     f"size {record.get('size')}")
    return lines


def show(url, watch=0.0):
    """Prints the catalogue of the fake at ``url``; with ``watch`` seconds,
    prints it again whenever it changes, until interrupted."""
    def fetch():
        with urllib.request.urlopen(url.rstrip("/") + "/_fake/state", timeout=10) as resp:
            return catalogue_lines(json.loads(resp.read()))

    shown = None
    while True:
        try:
            lines = fetch()
        except (OSError, ValueError) as exc:
            if watch <= 0:
                print(f"-- the cloud fake at {url} does not answer: {exc} --", flush=True)
                return 1
            return 0  # the fake is gone
        if lines != shown:
            print(f"-- the cloud fake holds {len(lines)} catalogue records --" if lines
                  else "-- the cloud fake holds no catalogue records yet --", flush=True)
            for line in lines:
                print("   " + line, flush=True)
            shown = lines
        if watch <= 0:
            return 0
        time.sleep(watch)


def main(argv=None):
    """``harness.py seed ...`` writes a default seed as JSON; ``harness.py run ...``
    serves the fake in the foreground with that seed (what the README's run
    command uses: the first stdout line is ``LISTENING <url>``)."""
    import argparse
    parser = argparse.ArgumentParser(description="cloud fake helper")
    parser.add_argument("command", choices=("seed", "run", "show"))
    parser.add_argument("--storage-id", default=None)
    parser.add_argument("--mount-point")
    parser.add_argument("--url", help="show: the fake's URL")
    parser.add_argument("--watch", type=float, default=0.0,
                        help="show: print again on every change, polling every WATCH seconds")
    parser.add_argument("--scan-directory", action="append", default=[])
    parser.add_argument("--app-id", default=DEFAULT_APP_ID)
    parser.add_argument("--auth-token", default=DEFAULT_AUTH_TOKEN)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--out", help="seed: file to write (default: stdout)")
    parser.add_argument("--s3-endpoint", help="an s3rver whose bucket receives the uploaded originals "
                                              "(upload_files on)")
    parser.add_argument("--s3-directory", help="that s3rver's data folder")
    parser.add_argument("--s3-bucket", default="tsg")
    args = parser.parse_args(argv)
    if args.command == "show":
        if not args.url:
            parser.error("show needs --url")
        try:
            return show(args.url, args.watch)
        except KeyboardInterrupt:
            return 0
    if not args.mount_point:
        parser.error(f"{args.command} needs --mount-point")
    seed = default_seed(args.storage_id, args.app_id, args.auth_token, args.mount_point,
                        scan_directories=args.scan_directory)
    if args.s3_endpoint:
        if not args.s3_directory:
            parser.error("--s3-endpoint needs --s3-directory")
        # Originals go up to a bucket of the local s3rver: an S3 storage of
        # purpose FILES, named as the storage's remote storage.
        remote = remote_files_storage(name="demo-bucket")
        seed["storages"].append(remote)
        seed["storages"][0]["settings"].update(upload_files=True, remote_storage_id=remote["id"])
        seed["s3_peers"] = [{"id": "default", "endpoint": args.s3_endpoint, "bucket": args.s3_bucket,
                             "directory": args.s3_directory}]
    text = json.dumps(seed, indent=2)
    if args.command == "seed":
        if args.out:
            pathlib.Path(args.out).write_text(text + "\n")
        else:
            print(text)
        return 0
    handle = tempfile.NamedTemporaryFile("w", prefix="cloud_fake_seed_", suffix=".json",
                                         delete=False)
    with handle:
        handle.write(text)
    sys_argv = [PYTHON, str(SERVER), "--host", args.host, "--port", str(args.port),
                "--seed", handle.name, "--app-id", args.app_id, "--auth-token", args.auth_token]
    os.execv(sys_argv[0], sys_argv)


if __name__ == "__main__":
    _sys.exit(main())
