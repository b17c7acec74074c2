"""The Google Cloud Storage bucket stand-in (tests/fakes/gcs/server.py) that
the composite upload will be run against: signed resumable uploads, object
reads with their CRC-32C and MD5, XML compose, delete, and faults on demand;
and its S3 side, which rclone sends multipart uploads to."""
import base64
import hashlib
import http.client
import json
import os
import pathlib
import random
import re
import select
import shutil
import subprocess
import sys
import threading
import time
import types
from urllib.parse import urlsplit

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
STAND_IN = ROOT / "tests" / "fakes" / "gcs" / "server.py"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable



def _load_stand_in():
    """The stand-in's module under a name of its own (other fakes have a
    server.py too), without leaving bytecode next to it."""
    module = types.ModuleType("gcs_standin_server")
    module.__file__ = str(STAND_IN)
    exec(compile(STAND_IN.read_text(), str(STAND_IN), "exec"), module.__dict__)
    return module


gcs = _load_stand_in()

KEY = "test-signing-key"


class Bucket:
    """The stand-in run as a child process on loopback."""

    def __init__(self, tmp_path):
        self.store = tmp_path / "store"
        self.log_path = tmp_path / "gcs.log"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [PYTHON, str(STAND_IN), str(self.store), "--signing-key", KEY, "--bucket", "bkt",
                 "--host", "127.0.0.1", "--port", "0"],
                stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
        line = self._first_line(timeout=10)
        assert line.startswith("LISTENING http://"), line
        self.url = line.split(" ", 1)[1].strip()
        self.base = self.url + "/bkt"

    def _first_line(self, timeout):
        deadline = time.monotonic() + timeout
        buf = b""
        fd = self.proc.stdout.fileno()
        while b"\n" not in buf:
            assert self.proc.poll() is None, f"the stand-in exited: {self.log_path.read_text()}"
            remaining = deadline - time.monotonic()
            assert remaining > 0, "the stand-in did not start"
            if select.select([fd], [], [], min(remaining, 0.2))[0]:
                buf += os.read(fd, 4096)
        return buf.split(b"\n", 1)[0].decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc.stdout.close()

    def request(self, method, url, body=None, headers=None):
        """(status, headers as a lower-case map, body bytes)."""
        parts = urlsplit(url)
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
        try:
            target = parts.path + ("?" + parts.query if parts.query else "")
            conn.request(method, target, body=body, headers=headers or {})
            answer = conn.getresponse()
            return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
        finally:
            conn.close()

    def control(self, method, route, body=None):
        data = None if body is None else json.dumps(body).encode()
        status, _, raw = self.request(method, self.url + route, data, {"Content-Type": "application/json"})
        assert status == 200, raw
        return json.loads(raw or b"null")

    def signed(self, key, method):
        return gcs.sign_url(self.base, key, method, KEY)

    def upload(self, key, data):
        status, headers, _ = self.request("POST", self.signed(key, "POST"), b"", {"x-goog-resumable": "start"})
        assert status == 201, status
        return self.request("PUT", headers["location"], data)

    def compose(self, key, names, generations=None):
        body = gcs_compose_body(names, generations)
        return self.request("PUT", self.signed(key, "PUT") + "&compose", body.encode())


def gcs_compose_body(names, generations=None):
    parts = []
    for i, name in enumerate(names):
        generation = (generations or {}).get(i)
        extra = f"<Generation>{generation}</Generation>" if generation else ""
        parts.append(f"<Component><Name>{gcs.escape(name)}</Name>{extra}</Component>")
    return "<ComposeRequest>" + "".join(parts) + "</ComposeRequest>"


def hashes(data):
    crc = base64.b64encode(gcs.crc32c(data).to_bytes(4, "big")).decode()
    return crc, base64.b64encode(hashlib.md5(data).digest()).decode()


def goog_hash(headers):
    entries = dict(e.strip().split("=", 1) for e in headers["x-goog-hash"].split(","))
    return entries["crc32c"], entries["md5"]


@pytest.fixture
def bucket(tmp_path):
    instance = Bucket(tmp_path)
    try:
        yield instance
    finally:
        instance.stop()


def test_crc32c_standard_vector_and_continuation():
    assert gcs.crc32c(b"123456789") == 0xE3069283
    assert gcs.crc32c(b"6789", gcs.crc32c(b"12345")) == 0xE3069283
    assert gcs.crc32c(b"") == 0
    assert gcs.crc32c_base64(0xE3069283) == base64.b64encode(bytes.fromhex("e3069283")).decode() == "4waSgw=="


def test_crc32c_of_long_inputs_matches_the_byte_loop_and_combines():
    import checksums  # on sys.path once the stand-in is loaded
    chooser = random.Random(7)
    for length in (63, 64, 65, 100, 1000, 4096, 65536 + 3, 300001):
        data = chooser.randbytes(length)
        start = chooser.getrandbits(32)
        assert gcs.crc32c(data) == checksums.crc32c_table(data), length
        assert gcs.crc32c(data, start) == checksums.crc32c_table(data, start), length
        for cut in (0, 1, 64, length // 2, length):
            first, second = data[:cut], data[cut:]
            combined = gcs.crc32c_combine(gcs.crc32c(first), gcs.crc32c(second), len(second))
            assert combined == gcs.crc32c(data), (length, cut)


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry))
    return found


def test_large_body_crc32c_from_worker_processes_which_end_with_the_stand_in(tmp_path):
    bucket = Bucket(tmp_path)
    try:
        data = random.Random(5).randbytes(2 * gcs.CRC_PIECE + 12345)
        status, headers, _ = bucket.upload("large.bin", data)
        assert status == 200 and goog_hash(headers) == hashes(data)
        helpers = children(bucket.proc.pid)
        assert helpers, "no worker process"
    finally:
        bucket.stop()
    deadline = time.monotonic() + 20
    while any(os.path.exists(f"/proc/{pid}") for pid in helpers) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not [pid for pid in helpers if os.path.exists(f"/proc/{pid}")]


def test_resumable_upload_then_get_same_bytes_and_hashes(bucket):
    data = os.urandom(200 * 1024 + 7)
    crc, md5 = hashes(data)
    status, headers, _ = bucket.request("POST", bucket.signed("media/clip 1.mov", "POST"), b"",
                                        {"x-goog-resumable": "start"})
    assert status == 201
    location = headers["location"]
    assert location.startswith(bucket.base + "/media%2Fclip%201.mov?upload_id=")
    status, put_headers, _ = bucket.request("PUT", location, data)
    assert status == 200
    assert goog_hash(put_headers) == (crc, md5)
    assert put_headers["x-goog-hash"] == f"crc32c={crc}, md5={md5}"
    generation = put_headers["x-goog-generation"]
    assert generation.isdigit()
    # The session is used up.
    assert bucket.request("PUT", location, b"again")[0] == 404

    status, get_headers, body = bucket.request("GET", bucket.signed("media/clip 1.mov", "GET"))
    assert status == 200 and body == data
    assert goog_hash(get_headers) == (crc, md5)
    assert get_headers["x-goog-generation"] == generation
    assert bucket.control("GET", "/_fake/objects") == [
        {"key": "media/clip 1.mov", "size": len(data), "md5": md5, "crc32c": crc, "generation": generation}]
    files = os.listdir(bucket.store)
    assert files == [gcs.file_name("media/clip 1.mov")]

    recorded = bucket.control("GET", "/_fake/requests")
    assert [(r["method"], r["path"], r["key"], r["status"]) for r in recorded] == [
        ("POST", "/bkt/media%2Fclip%201.mov", "media/clip 1.mov", 201),
        ("PUT", "/bkt/media%2Fclip%201.mov", "media/clip 1.mov", 200),
        ("PUT", "/bkt/media%2Fclip%201.mov", "media/clip 1.mov", 404),
        ("GET", "/bkt/media%2Fclip%201.mov", "media/clip 1.mov", 200)]
    assert recorded[0]["headers"]["x-goog-resumable"] == "start"


def test_compose_concatenates_components_and_checks_its_request(bucket):
    parts = [os.urandom(1000 + i) for i in range(3)]
    names = ["parts/a&b<1>", "parts/a&b<2>", "parts/\"3'"]
    generations = {}
    for i, (name, data) in enumerate(zip(names, parts)):
        status, headers, _ = bucket.upload(name, data)
        assert status == 200
        generations[i] = headers["x-goog-generation"]
    final = "final & <whole>.mov"
    status, headers, _ = bucket.compose(final, names, {1: generations[1]})
    assert status == 200, headers
    whole = b"".join(parts)
    assert goog_hash(headers) == hashes(whole)
    status, _, body = bucket.request("GET", bucket.signed(final, "GET"))
    assert status == 200 and body == whole

    compose_url = bucket.signed("other", "PUT") + "&compose"
    cases = [
        ("doctype", '<!DOCTYPE x [<!ENTITY e "parts">]><ComposeRequest><Component><Name>&e;</Name>'
                    "</Component></ComposeRequest>", 400),
        ("entity only", '<!ENTITY e "x"><ComposeRequest/>', 400),
        ("not xml", "<ComposeRequest>", 400),
        ("no components", "<ComposeRequest></ComposeRequest>", 400),
        ("missing component", gcs_compose_body([names[0], "parts/nothing"]), 404),
        ("stale generation", gcs_compose_body([names[0]], {0: "1"}), 412),
        ("too many", gcs_compose_body([names[0]] * 33), 400),
        ("too large", "<ComposeRequest>" + " " * (1024 * 1024) + "</ComposeRequest>", 400),
    ]
    for label, body, expected in cases:
        assert bucket.request("PUT", compose_url, body.encode())[0] == expected, label
    assert "other" not in [o["key"] for o in bucket.control("GET", "/_fake/objects")]


def test_missing_or_wrong_signature_is_refused(bucket):
    assert bucket.upload("k", b"data")[0] == 200
    good_get = bucket.signed("k", "GET")
    cases = [
        ("GET", good_get.split("?")[0]),                               # no signature
        ("GET", good_get[:-4] + "0000"),                               # altered
        ("GET", bucket.signed("k", "DELETE")),                         # another method
        ("GET", bucket.signed("k2", "GET").replace("/k2?", "/k?")),    # another key
        ("DELETE", bucket.signed("k", "GET")),
        ("POST", gcs.sign_url(bucket.base, "k", "POST", "other-key")),  # another signing key
        ("PUT", bucket.signed("k", "GET") + "&compose"),
    ]
    for method, url in cases:
        status, _, body = bucket.request(method, url, b"" if method != "GET" else None,
                                         {"x-goog-resumable": "start"} if method == "POST" else {})
        assert status == 403 and b"SignatureDoesNotMatch" in body, (method, url)
    # An altered session URL is refused too.
    _, headers, _ = bucket.request("POST", bucket.signed("k", "POST"), b"", {"x-goog-resumable": "start"})
    assert bucket.request("PUT", headers["location"][:-2] + "00", b"x")[0] == 403
    assert bucket.request("GET", good_get)[2] == b"data"


def test_faults_on_demand(bucket):
    data = b"component bytes" * 100
    crc, md5 = hashes(data)
    # A wrong crc32c in the upload's answer; the stored object is right.
    bucket.control("POST", "/_fake/faults", {"method": "PUT", "key": "^wrong$", "wrong_crc32c": True})
    status, headers, _ = bucket.upload("wrong", data)
    assert status == 200 and goog_hash(headers)[0] != crc and goog_hash(headers)[1] == md5
    assert goog_hash(bucket.upload("wrong", data)[1]) == (crc, md5)
    assert bucket.control("GET", "/_fake/objects")[0]["crc32c"] == crc

    # A 503 twice at the resumable start, then through.
    bucket.control("POST", "/_fake/faults", [{"method": "POST", "key": "busy", "status": 503, "times": 2}])
    start = bucket.signed("busy", "POST")
    statuses = [bucket.request("POST", start, b"", {"x-goog-resumable": "start"})[0] for _ in range(3)]
    assert statuses == [503, 503, 201]

    # A dropped connection on the bytes.
    bucket.control("POST", "/_fake/faults", {"method": "PUT", "key": "dropped", "drop": True})
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        bucket.upload("dropped", data)
    assert bucket.upload("dropped", data)[0] == 200

    # A held GET goes on once released.
    bucket.control("POST", "/_fake/faults", {"method": "GET", "key": "dropped", "hold": 8})
    result = {}
    reader = threading.Thread(target=lambda: result.update(
        answer=bucket.request("GET", bucket.signed("dropped", "GET"))))
    reader.start()
    deadline = time.monotonic() + 5
    while not bucket.control("GET", "/_fake/held") and time.monotonic() < deadline:
        time.sleep(0.02)
    assert [h["key"] for h in bucket.control("GET", "/_fake/held")] == ["dropped"]
    assert "answer" not in result
    released = time.monotonic()
    bucket.control("POST", "/_fake/release", {})
    reader.join(5)
    assert result["answer"][0] == 200 and result["answer"][2] == data
    assert time.monotonic() - released < 2

    # A refused compose, then a compose that goes through; uploads are not refused.
    bucket.control("POST", "/_fake/faults", {"method": "*", "key": "^final$", "refuse_compose": 409})
    assert bucket.upload("final", b"plain")[0] == 200
    assert bucket.compose("final", ["wrong", "dropped"])[0] == 409
    status, headers, _ = bucket.compose("final", ["wrong", "dropped"])
    assert status == 200 and goog_hash(headers) == hashes(data + data)

    recorded = bucket.control("GET", "/_fake/requests")
    assert [r["status"] for r in recorded if r["key"] == "dropped" and r["method"] == "PUT"] == [0, 200]
    assert all(f.get("times", 1) == 0 for f in bucket.control("GET", "/_fake/faults"))


def test_delete_and_reset_remove_objects(bucket):
    assert bucket.upload("gone", b"bytes")[0] == 200
    assert bucket.upload("kept", b"bytes")[0] == 200
    assert bucket.request("DELETE", bucket.signed("gone", "DELETE"))[0] == 204
    assert bucket.request("GET", bucket.signed("gone", "GET"))[0] == 404
    assert bucket.request("DELETE", bucket.signed("gone", "DELETE"))[0] == 404
    assert [o["key"] for o in bucket.control("GET", "/_fake/objects")] == ["kept"]
    assert os.listdir(bucket.store) == [gcs.file_name("kept")]
    bucket.control("POST", "/_fake/reset", {})
    assert bucket.control("GET", "/_fake/objects") == []
    assert bucket.control("GET", "/_fake/requests") == []
    assert os.listdir(bucket.store) == []


def test_keys_stay_inside_storage_folder(tmp_path, bucket):
    keys = ["../x", "../../escape", "a/../../b", "..", ".", "/abs/path", "x" * 400]
    for key in keys:
        assert bucket.upload(key, key.encode())[0] == 200, key
        assert bucket.request("GET", bucket.signed(key, "GET"))[2] == key.encode(), key
    assert sorted(p.name for p in tmp_path.iterdir()) == ["gcs.log", "store"]
    assert sorted(os.listdir(bucket.store)) == sorted(gcs.file_name(k) for k in keys)
    assert [o["key"] for o in bucket.control("GET", "/_fake/objects")] == sorted(keys)


# ---- the S3 side ----

S3_AUTH = {"Authorization": "AWS4-HMAC-SHA256 Credential=id/20260101/us-east-1/s3/aws4_request, "
                            "SignedHeaders=host, Signature=" + "0" * 64,
           "x-amz-content-sha256": "UNSIGNED-PAYLOAD"}


def s3(bucket, method, target, body=None, headers=None):
    return bucket.request(method, bucket.base + target, body, {**S3_AUTH, **(headers or {})})


def test_s3_routes_share_the_objects(bucket):
    data = os.urandom(3000)
    status, headers, _ = s3(bucket, "PUT", "/s3/one.bin", data, {"x-amz-meta-mtime": "1700000000.5"})
    assert status == 200 and headers["etag"] == f'"{hashlib.md5(data).hexdigest()}"'
    status, headers, _ = s3(bucket, "HEAD", "/s3/one.bin")
    assert status == 200 and headers["content-length"] == "3000"
    assert headers["x-amz-meta-mtime"] == "1700000000.5" and headers["last-modified"].endswith("GMT")
    status, headers, body = s3(bucket, "GET", "/s3/one.bin", headers={"Range": "bytes=10-19"})
    assert status == 206 and body == data[10:20] and headers["content-range"] == "bytes 10-19/3000"
    # The same object through a signed GCS read, with its hashes.
    status, headers, body = bucket.request("GET", bucket.signed("s3/one.bin", "GET"))
    assert status == 200 and body == data and goog_hash(headers) == hashes(data)
    # No signature and no S3 authorization: still the GCS side, refused.
    assert bucket.request("GET", bucket.base + "/s3/one.bin")[0] == 403
    assert s3(bucket, "HEAD", "/s3/none")[0] == 404
    assert s3(bucket, "HEAD", "")[0] == 200
    assert bucket.request("HEAD", bucket.url + "/other-bucket", None, S3_AUTH)[0] == 404

    # A multipart upload by hand: parts out of order, one replaced, one aborted upload.
    status, _, body = s3(bucket, "POST", "/s3/multi.bin?uploads", b"")
    assert status == 200
    upload_id = re.search(rb"<UploadId>([^<]+)</UploadId>", body).group(1).decode()
    parts = [os.urandom(5000), os.urandom(4000), os.urandom(10)]
    etags = {}
    for number in (3, 1, 2, 1):
        status, headers, _ = s3(bucket, "PUT", f"/s3/multi.bin?partNumber={number}&uploadId={upload_id}",
                                parts[number - 1])
        assert status == 200 and headers["etag"] == f'"{hashlib.md5(parts[number - 1]).hexdigest()}"'
        etags[number] = headers["etag"]
    status, _, body = s3(bucket, "GET", f"/s3/multi.bin?uploadId={upload_id}")
    assert status == 200 and body.count(b"<Part>") == 3
    bad = ("<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"00\"</ETag></Part>"
           "</CompleteMultipartUpload>")
    assert s3(bucket, "POST", f"/s3/multi.bin?uploadId={upload_id}", bad.encode())[0] == 400
    unordered = ("<CompleteMultipartUpload><Part><PartNumber>2</PartNumber></Part>"
                 "<Part><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>")
    assert s3(bucket, "POST", f"/s3/multi.bin?uploadId={upload_id}", unordered.encode())[0] == 400
    complete = (f'<CompleteMultipartUpload xmlns="{gcs.S3_NS}">'
                + "".join(f"<Part><ETag>{etags[n]}</ETag><PartNumber>{n}</PartNumber></Part>" for n in (1, 2, 3))
                + "</CompleteMultipartUpload>")
    status, _, body = s3(bucket, "POST", f"/s3/multi.bin?uploadId={upload_id}", complete.encode())
    assert status == 200, body
    whole = b"".join(parts)
    expected_etag = hashlib.md5(b"".join(hashlib.md5(p).digest() for p in parts)).hexdigest() + "-3"
    assert f"&quot;{expected_etag}&quot;".encode() in body
    status, headers, body = s3(bucket, "GET", "/s3/multi.bin")
    assert status == 200 and body == whole and headers["etag"] == f'"{expected_etag}"'
    assert s3(bucket, "PUT", f"/s3/multi.bin?partNumber=1&uploadId={upload_id}", b"late")[0] == 404

    _, _, body = s3(bucket, "POST", "/s3/dropped.bin?uploads", b"")
    dropped_id = re.search(rb"<UploadId>([^<]+)</UploadId>", body).group(1).decode()
    assert s3(bucket, "PUT", f"/s3/dropped.bin?partNumber=1&uploadId={dropped_id}", b"x" * 100)[0] == 200
    assert s3(bucket, "DELETE", f"/s3/dropped.bin?uploadId={dropped_id}")[0] == 204
    assert s3(bucket, "DELETE", f"/s3/dropped.bin?uploadId={dropped_id}")[0] == 404
    assert s3(bucket, "HEAD", "/s3/dropped.bin")[0] == 404

    objects = {o["key"]: o for o in bucket.control("GET", "/_fake/objects")}
    assert sorted(objects) == ["s3/multi.bin", "s3/one.bin"]
    assert (objects["s3/multi.bin"]["crc32c"], objects["s3/multi.bin"]["md5"]) == hashes(whole)
    # No part file is left behind.
    assert sorted(os.listdir(bucket.store)) == sorted(gcs.file_name(k) for k in objects)

    # ListObjectsV2 with a delimiter and pages.
    assert s3(bucket, "PUT", "/top.txt", b"t")[0] == 200
    status, _, body = s3(bucket, "GET", "?list-type=2&delimiter=%2F")
    assert status == 200
    assert re.findall(rb"<Key>([^<]+)</Key>", body) == [b"top.txt"]
    assert re.findall(rb"<Prefix>([^<]+)</Prefix>", body) == [b"s3/"]
    _, _, body = s3(bucket, "GET", "?list-type=2&prefix=s3%2F&max-keys=1")
    assert re.findall(rb"<Key>([^<]+)</Key>", body) == [b"s3/multi.bin"] and b"<IsTruncated>true" in body
    token = re.search(rb"<NextContinuationToken>([^<]+)<", body).group(1).decode()
    _, _, body = s3(bucket, "GET", f"?list-type=2&prefix=s3%2F&continuation-token={token}")
    assert re.findall(rb"<Key>([^<]+)</Key>", body) == [b"s3/one.bin"] and b"<IsTruncated>false" in body

    assert s3(bucket, "DELETE", "/top.txt")[0] == 204
    recorded = bucket.control("GET", "/_fake/requests")
    assert all(r.get("s3") for r in recorded if "Authorization" in r["headers"])


def rclone_env(tmp_path, url):
    """rclone's environment: a config of its own in `tmp_path`, none of the
    caller's AWS or rclone settings."""
    config = tmp_path / "rclone.conf"
    config.write_text("[standin]\ntype = s3\nprovider = Other\naccess_key_id = standin\n"
                      "secret_access_key = standin-secret\n"
                      f"endpoint = {url}\nforce_path_style = true\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "RCLONE_"))}
    env.update(RCLONE_CONFIG=str(config), HOME=str(tmp_path), XDG_CACHE_HOME=str(tmp_path / "cache"),
               XDG_CONFIG_HOME=str(tmp_path / "config"))
    return env


@pytest.mark.skipif(not shutil.which("rclone"), reason="rclone is not installed")
def test_rclone_multipart_upload_lands_as_one_object(tmp_path, bucket):
    source = tmp_path / "source.bin"
    data = random.Random(11).randbytes(11 * 1024 * 1024)
    source.write_bytes(data)
    env = rclone_env(tmp_path, bucket.url)
    done = subprocess.run(
        ["rclone", "copyto", str(source), "standin:bkt/clips/source.bin", "--s3-no-check-bucket",
         "--s3-chunk-size", "5M", "--s3-upload-cutoff", "5M", "--s3-upload-concurrency", "5",
         "--retries", "1", "--low-level-retries", "1", "-v"],
        env=env, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    objects = bucket.control("GET", "/_fake/objects")
    assert [(o["key"], o["size"]) for o in objects] == [("clips/source.bin", len(data))]
    assert (objects[0]["crc32c"], objects[0]["md5"]) == hashes(data)
    recorded = [r for r in bucket.control("GET", "/_fake/requests") if r.get("s3")]
    parts = [r for r in recorded if r["method"] == "PUT" and "partNumber" in r["query"]]
    assert len(parts) == 3 and all(r["status"] == 200 for r in parts)
    assert len({r["upload_id"] for r in parts}) == 1
    assert [r["status"] for r in recorded if r["method"] == "POST"] == [200, 200]
    status, headers, _ = s3(bucket, "HEAD", "/clips/source.bin")
    assert status == 200 and headers["etag"].endswith('-3"')
    assert os.listdir(bucket.store) == [gcs.file_name("clips/source.bin")]

    # rclone reads it back and checks it against the source.
    checked = subprocess.run(["rclone", "check", str(tmp_path), "standin:bkt/clips", "--include", "source.bin",
                              "--download"], env=env, capture_output=True, text=True, timeout=120,
                             stdin=subprocess.DEVNULL)
    assert checked.returncode == 0, checked.stderr
