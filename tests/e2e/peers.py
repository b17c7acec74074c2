"""Real object-storage peers for end-to-end tests: s3rver and azurite (blob),
each started on a free loopback port in the test's own folder and stopped at
the end (SIGTERM, then SIGKILL).

    with S3rver(tmp_path / "s3", bucket="tsg") as s3:
        cloud.seed(s3_peers=[s3.peer_row()])
        s3.object_bytes("media/clip.mp4")

    with Azurite(tmp_path / "az") as az:
        az.create_container("tsg")
        az.put_blob("tsg", "media/clip.mp4", data)
        cloud.seed(azure_peers=[az.peer_row("tsg")])
"""
import hashlib
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fakes" / "cloud"))
from routes import azurepeer  # noqa: E402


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
