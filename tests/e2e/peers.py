"""Object-storage peers for end-to-end tests: s3rver, azurite (blob), the
GCS bucket stand-in (tests/fakes/gcs/server.py) and the B2 bucket stand-in
(tests/fakes/b2/server.py), each started on a free
loopback port in the test's own folder and stopped at the end (SIGTERM, then
SIGKILL).

    with S3rver(tmp_path / "s3", bucket="tsg") as s3:
        cloud.seed(s3_peers=[s3.peer_row()])
        s3.object_bytes("media/clip.mp4")

    with Azurite(tmp_path / "az") as az:
        az.create_container("tsg")
        az.put_blob("tsg", "media/clip.mp4", data)
        cloud.seed(azure_peers=[az.peer_row("tsg")])

    with GcsBucket(tmp_path / "gcs", bucket="tsg") as gcs:
        cloud.seed(gcs_peers=[gcs.peer_row()])
        gcs.object_bytes("files/<id>"); gcs.keys(); gcs.requests()

    with B2Bucket(tmp_path / "b2", bucket="tsg") as b2:
        cloud.seed(b2_peers=[b2.peer_row()])
        b2.versions("files/<id>"); b2.object_bytes("files/<id>"); b2.large_files()
"""
import hashlib
import json
import os
import pathlib
import select
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fakes" / "cloud"))
from routes import azurepeer, b2peer, gcspeer  # noqa: E402


def free_loopback_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class _Peer:
    program = ""

    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        self.port = free_loopback_port()
        self.proc = None
        self.log = None
        self.log_path = self.directory / f"{self.program}.log"

    def available(self) -> bool:
        return shutil.which(self.program) is not None

    def _start(self, args, probe_url):
        self.directory.mkdir(parents=True, exist_ok=True)
        self.log = open(self.directory / f"{self.program}.log", "wb")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        deadline = time.monotonic() + 60  # node starts take a few seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.program} ended at start: "
                                   + (self.directory / f"{self.program}.log").read_text(errors="replace"))
            try:
                urllib.request.urlopen(probe_url, timeout=1)
                return
            except urllib.error.HTTPError:
                return  # it answers
            except OSError:
                time.sleep(0.1)
        self.stop()
        raise RuntimeError(f"{self.program} did not start on port {self.port}")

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
        if self.log is not None:
            self.log.close()
            self.log = None
        if self.proc is not None and self.proc.stdout is not None:
            self.proc.stdout.close()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


class S3rver(_Peer):
    """s3rver with one bucket; objects live as files under ``data``."""
    program = "s3rver"

    def __init__(self, directory, bucket="tsg"):
        super().__init__(directory)
        self.bucket = bucket
        self.data = self.directory / "data"
        self.endpoint = f"http://127.0.0.1:{self.port}"

    def start(self):
        self.data.mkdir(parents=True, exist_ok=True)
        self._start([self.program, "-d", str(self.data), "-a", "127.0.0.1", "-p", str(self.port), "-s",
                     "--configure-bucket", self.bucket], f"{self.endpoint}/")

    def peer_row(self, peer_id="default", **extra):
        """The fake's ``s3_peers`` seed row for this bucket."""
        row = {"id": peer_id, "endpoint": self.endpoint, "bucket": self.bucket, "directory": str(self.data)}
        row.update(extra)
        return row

    def object_url(self, key: str) -> str:
        return f"{self.endpoint}/{self.bucket}/{key}"

    def put_object(self, key: str, data: bytes):
        """Stores ``data`` as ``key`` (s3rver checks no signature)."""
        request = urllib.request.Request(self.object_url(key), data=data, method="PUT")
        with urllib.request.urlopen(request, timeout=60) as r:
            assert r.status == 200, r.status

    def object_bytes(self, key: str):
        """The object's bytes, or None when s3rver has no such object."""
        try:
            with urllib.request.urlopen(self.object_url(key), timeout=30) as r:
                return r.read()
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return None
            raise

    def object_md5(self, key: str):
        body = self.object_bytes(key)
        return None if body is None else hashlib.md5(body).hexdigest()

    def keys(self):
        """Keys of the bucket's objects (from s3rver's folder)."""
        root = self.data / self.bucket
        out = []
        for p in root.rglob("*._S3rver_object"):
            out.append(str(p.relative_to(root))[: -len("._S3rver_object")])
        return sorted(out)


class Azurite(_Peer):
    """azurite's blob service with its well-known development account."""
    program = "azurite-blob"
    ACCOUNT = "devstoreaccount1"
    KEY = ("Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr"
           "/KBHBeksoGMGw==")

    def __init__(self, directory):
        super().__init__(directory)
        self.endpoint = f"http://127.0.0.1:{self.port}/{self.ACCOUNT}"

    def start(self):
        self._start([self.program, "--blobHost", "127.0.0.1", "--blobPort", str(self.port),
                     "--location", str(self.directory), "--silent", "--skipApiVersionCheck",
                     "--disableTelemetry", "--loose"], f"{self.endpoint}?comp=list")

    def _account_url(self, path: str, query: str = "") -> str:
        sas = azurepeer.account_query(self.ACCOUNT, self.KEY)
        return f"{self.endpoint}/{path}?{query + '&' if query else ''}{sas}"

    def create_container(self, container: str):
        request = urllib.request.Request(self._account_url(container, "restype=container"), method="PUT")
        with urllib.request.urlopen(request, timeout=30) as r:
            assert r.status == 201, r.status

    def put_blob(self, container: str, blob: str, data: bytes):
        request = urllib.request.Request(self._account_url(f"{container}/{blob}"), data=data, method="PUT",
                                         headers={"x-ms-blob-type": "BlockBlob"})
        with urllib.request.urlopen(request, timeout=60) as r:
            assert r.status == 201, r.status

    def blob_bytes(self, container: str, blob: str):
        """The blob's bytes, or None when there is no such blob."""
        try:
            with urllib.request.urlopen(self._account_url(f"{container}/{blob}"), timeout=60) as r:
                return r.read()
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return None
            raise

    def peer_row(self, container: str, peer_id="default"):
        """The fake's ``azure_peers`` seed row for this container."""
        return {"id": peer_id, "endpoint": self.endpoint, "container": container,
                "account": self.ACCOUNT, "key": self.KEY}


GCS_STAND_IN = pathlib.Path(__file__).resolve().parents[1] / "fakes" / "gcs" / "server.py"
_NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class GcsBucket(_Peer):
    """The GCS bucket stand-in, run by /usr/bin/python3 on a loopback port of
    its choosing; objects live in ``store``. Its signing key is the test's own."""
    program = "gcs-standin"

    def __init__(self, directory, bucket="tsg", signing_key="tsg-gcs-signing-key"):
        super().__init__(directory)
        self.bucket = bucket
        self.signing_key = signing_key
        self.store = self.directory / "store"
        self.url = None

    def available(self) -> bool:
        return GCS_STAND_IN.exists()

    def start(self):
        self.directory.mkdir(parents=True, exist_ok=True)
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [PYTHON, str(GCS_STAND_IN), str(self.store), "--bucket", self.bucket,
             "--signing-key", self.signing_key, "--host", "127.0.0.1", "--port", "0",
             "--exit-with-parent"],
            stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL,
            start_new_session=True)
        try:
            line = self._first_line(timeout=20)
        except BaseException:
            self.stop()
            raise
        if not line.startswith("LISTENING http://"):
            self.stop()
            raise RuntimeError(f"the GCS stand-in said {line!r}: {self.log_path.read_text(errors='replace')}")
        self.url = line.split(" ", 1)[1].strip()
        self.port = int(self.url.rsplit(":", 1)[1])

    def _first_line(self, timeout):
        deadline = time.monotonic() + timeout
        buf = b""
        fd = self.proc.stdout.fileno()
        while b"\n" not in buf:
            if self.proc.poll() is not None:
                raise RuntimeError("the GCS stand-in ended at start: "
                                   + self.log_path.read_text(errors="replace"))
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise RuntimeError("the GCS stand-in did not start")
            if select.select([fd], [], [], min(remaining, 0.2))[0]:
                chunk = os.read(fd, 4096)
                if not chunk:
                    continue
                buf += chunk
        return buf.split(b"\n", 1)[0].decode()

    @property
    def bucket_url(self) -> str:
        return f"{self.url}/{self.bucket}"

    def peer_row(self, peer_id="default", **extra):
        """The cloud fake's ``gcs_peers`` seed row for this bucket."""
        row = {"id": peer_id, "url": self.url, "bucket": self.bucket, "signing_key": self.signing_key}
        row.update(extra)
        return row

    def sign(self, key: str, method: str) -> str:
        """A URL of ``key`` signed for ``method``, as the cloud fake signs it."""
        return gcspeer.sign(self.peer_row(), method, key)

    def _control(self, method, name, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"{self.url}/_fake/{name}", data=data, method=method,
                                         headers={"Content-Type": "application/json"} if data else {})
        with _NO_PROXY.open(request, timeout=30) as r:
            return json.loads(r.read() or b"null")

    def objects(self):
        """``[{"key", "size", "md5", "crc32c", "generation"}]`` sorted by key."""
        return self._control("GET", "objects")

    def keys(self):
        return [o["key"] for o in self.objects()]

    def object_bytes(self, key: str):
        """The object's bytes (a signed GET), or None when there is none."""
        try:
            with _NO_PROXY.open(self.sign(key, "GET"), timeout=60) as r:
                return r.read()
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return None
            raise

    def object_md5(self, key: str):
        body = self.object_bytes(key)
        return None if body is None else hashlib.md5(body).hexdigest()

    def add_fault(self, **fault):
        """E.g. ``add_fault(method="PUT", key="part-2$", status=503)``."""
        self._control("POST", "faults", fault)

    def faults(self):
        return self._control("GET", "faults")

    def release(self):
        self._control("POST", "release", {})

    def held(self):
        return self._control("GET", "held")

    def requests(self, key_regex=None):
        """Recorded bucket requests, oldest first (those whose key matches ``key_regex``)."""
        found = self._control("GET", "requests")
        if key_regex is not None:
            import re
            found = [r for r in found if re.search(key_regex, r.get("key") or "")]
        return found

    def reset(self):
        self._control("POST", "reset", {})


B2_STAND_IN = pathlib.Path(__file__).resolve().parents[1] / "fakes" / "b2" / "server.py"


class B2Bucket(_Peer):
    """The B2 bucket stand-in, run by /usr/bin/python3 on a loopback port of
    its choosing; versions and parts live in ``store``. Its token key is the
    test's own; ``min_part_size`` is the smallest part but the last that a
    finish accepts (0: any)."""
    program = "b2-standin"

    def __init__(self, directory, bucket="tsg", key="tsg-b2-token-key", min_part_size=0):
        super().__init__(directory)
        self.bucket = bucket
        self.key = key
        self.min_part_size = min_part_size
        self.store = self.directory / "store"
        self.url = None

    def available(self) -> bool:
        return B2_STAND_IN.exists()

    def start(self):
        self.directory.mkdir(parents=True, exist_ok=True)
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [PYTHON, str(B2_STAND_IN), str(self.store), "--bucket", self.bucket, "--key", self.key,
             "--min-part-size", str(self.min_part_size), "--host", "127.0.0.1", "--port", "0",
             "--exit-with-parent"],
            stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL,
            start_new_session=True)
        try:
            line = self._first_line(timeout=20)
            if not line.startswith("LISTENING http://"):
                raise RuntimeError(f"the B2 stand-in said {line!r}: {self.log_path.read_text(errors='replace')}")
        except BaseException:
            self.stop()
            raise
        self.url = line.split(" ", 1)[1].strip()
        self.port = int(self.url.rsplit(":", 1)[1])

    def _first_line(self, timeout):
        deadline = time.monotonic() + timeout
        buf = b""
        fd = self.proc.stdout.fileno()
        while b"\n" not in buf:
            if self.proc.poll() is not None:
                raise RuntimeError("the B2 stand-in ended at start: " + self.log_path.read_text(errors="replace"))
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise RuntimeError("the B2 stand-in did not start")
            if select.select([fd], [], [], min(remaining, 0.2))[0]:
                chunk = os.read(fd, 4096)
                if chunk:
                    buf += chunk
        return buf.split(b"\n", 1)[0].decode()

    def peer_row(self, peer_id="default", **extra):
        """The cloud fake's ``b2_peers`` seed row for this bucket."""
        row = {"id": peer_id, "url": self.url, "bucket": self.bucket, "key": self.key}
        row.update(extra)
        return row

    def token(self, text: str) -> str:
        """The token the stand-in expects for ``text`` ("account",
        "upload:<url id>", "part:<file id>:<url id>", "download:<name>")."""
        return b2peer.token(self.peer_row(), text)

    def upload_url(self):
        """A fresh small-file upload URL and its token: (url, token)."""
        urls = b2peer.file_urls(self.peer_row(), "")
        return urls["upload_url"], urls["upload_credentials"]["authorizationToken"]

    def download_url(self, name: str) -> str:
        return b2peer.download_url(self.peer_row(), name)

    def call(self, name, body):
        """An API call (``b2_start_large_file``, ...) with the account
        token: (status, JSON answer)."""
        return b2peer.call(self.peer_row(), name, body)

    def _control(self, method, name, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"{self.url}/_fake/{name}", data=data, method=method,
                                         headers={"Content-Type": "application/json"} if data else {})
        with _NO_PROXY.open(request, timeout=30) as r:
            return json.loads(r.read() or b"null")

    def files(self):
        """Every version of every name, oldest first: ``{"name", "size",
        "sha1", "md5", "content_sha1", "file_id", "content_type", "large",
        "parts", "file_info", "upload_timestamp"}``."""
        return self._control("GET", "files")

    def names(self):
        """The names with at least one version, each once, sorted."""
        return sorted({f["name"] for f in self.files()})

    def versions(self, name: str):
        """The versions of ``name``, oldest first."""
        return [f for f in self.files() if f["name"] == name]

    def large_files(self):
        """Unfinished large files ``{"file_id", "name", "content_type",
        "file_info", "parts": [{"part_number", "size", "sha1", "md5"}]}``."""
        return self._control("GET", "large_files")

    def object_bytes(self, name: str, file_id=None):
        """The bytes of ``name``'s latest version (or of version ``file_id``),
        or None when there is none. Not recorded as a request."""
        from urllib.parse import urlencode
        query = urlencode({"file_id": file_id} if file_id else {"name": name})
        try:
            with _NO_PROXY.open(f"{self.url}/_fake/content?{query}", timeout=60) as r:
                return r.read()
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return None
            raise

    def object_md5(self, name: str, file_id=None):
        body = self.object_bytes(name, file_id)
        return None if body is None else hashlib.md5(body).hexdigest()

    def add_fault(self, **fault):
        """E.g. ``add_fault(path="/b2api/upload_part/", part=2, status=503)``."""
        self._control("POST", "faults", fault)

    def faults(self):
        return self._control("GET", "faults")

    def release(self):
        self._control("POST", "release", {})

    def held(self):
        return self._control("GET", "held")

    def requests(self, path_regex=None):
        """Recorded requests, oldest first (those whose path matches ``path_regex``)."""
        found = self._control("GET", "requests")
        if path_regex is not None:
            import re
            found = [r for r in found if re.search(path_regex, r.get("path") or "")]
        return found

    def reset(self):
        self._control("POST", "reset", {})
