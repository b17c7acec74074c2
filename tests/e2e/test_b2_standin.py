"""The B2 bucket stand-in (tests/fakes/b2/server.py) and the cloud fake with a
``b2_peers`` row: small-file uploads with their SHA-1 checks, large files
started, sent in parts and finished or cancelled through the cloud fake's
routes, every version of a name kept, and faults on demand (no gateway
binary)."""
import hashlib
import http.client
import pathlib
import sys
import threading
import time
from urllib.parse import quote, urlsplit

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[0] / "fakes" / "cloud"))
sys.path.insert(0, str(HERE))
from harness import CloudFake, default_seed  # noqa: E402
from peers import B2Bucket  # noqa: E402

GATEWAY_STORAGE = "8b7e0c54-1d11-11ef-9c4a-0242ac120002"
B2_STORAGE = "8b7e0c55-1d11-11ef-9c4a-0242ac120002"
ASSET = "8b7e0c56-1d11-11ef-9c4a-0242ac120002"
FILE = "8b7e0c57-1d11-11ef-9c4a-0242ac120002"
A = f"/API/files/v1/assets/{ASSET}/"


@pytest.fixture(scope="module")
def b2(tmp_path_factory):
    with B2Bucket(tmp_path_factory.mktemp("b2"), bucket="tsg") as bucket:
        yield bucket


@pytest.fixture(scope="module")
def cloud(tmp_path_factory):
    with CloudFake(seed=default_seed(GATEWAY_STORAGE, mount_point=str(tmp_path_factory.mktemp("mnt"))),
                   log_dir=str(tmp_path_factory.mktemp("cloud"))) as fake:
        yield fake


@pytest.fixture(autouse=True)
def seeded(cloud, b2):
    cloud.reset()
    b2.reset()
    cloud.seed({
        "storages": [{"id": B2_STORAGE, "name": "cloud-b2", "method": "B2", "purpose": "FILES",
                      "settings": {"bucket": b2.bucket}}],
        "assets": [{"id": ASSET, "status": "ACTIVE", "title": "clip"}],
        "files": [{"id": FILE, "asset_id": ASSET, "storage_id": B2_STORAGE, "type": "FILE", "status": "OPEN",
                   "name": "clip.mov", "directory_path": "media"}],
        "b2_peers": [b2.peer_row()],
    })
    yield
    b2.release()


def send(method, url, body=None, headers=None):
    """(status, lower-case headers, body bytes) of one request."""
    parts = urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
    try:
        conn.request(method, parts.path + ("?" + parts.query if parts.query else ""), body=body,
                     headers=headers or {})
        answer = conn.getresponse()
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
    finally:
        conn.close()


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def upload_small(record, data, name=None, sha1_text=None):
    """The gateway's small-file POST to a record's upload URL."""
    return send("POST", record["upload_url"], data, {
        "Authorization": record["upload_credentials"]["authorizationToken"],
        "X-Bz-File-Name": quote(name or record["upload_filename"], safe="/"),
        "Content-Type": "application/octet-stream", "User-Agent": "brennick-test",
        "X-Bz-Content-Sha1": sha1_text or sha1(data)})


def send_part(part_url, number, data, sha1_text=None):
    return send("POST", part_url["upload_url"], data, {
        "Authorization": part_url["authorization_token"], "X-Bz-Part-Number": str(number),
        "Content-Length": str(len(data)), "User-Agent": "brennick-test",
        "X-Bz-Content-Sha1": sha1_text or sha1(data)})


def b2_route(cloud, action, body, temporary=False, file_id=FILE):
    return cloud.call("POST", A + f"files/{file_id}/multipart/b2/{action}/?temporary={temporary}", body)


def test_small_upload_checks_token_and_sha1_and_keeps_every_version(cloud, b2):
    status, record, _ = cloud.call("GET", A + f"files/{FILE}/")
    assert status == 200
    assert record["upload_method"] == "POST"
    assert record["upload_filename"] == f"files/{FILE}"
    assert record["upload_url"].startswith(b2.url + "/b2api/upload/tsg/")
    token = record["upload_credentials"]["authorizationToken"]
    # Each reading of the record gives a URL with a token of its own.
    _, again, _ = cloud.call("GET", A + f"files/{FILE}/")
    assert again["upload_url"] != record["upload_url"]
    assert again["upload_credentials"]["authorizationToken"] != token

    data = b"first version " * 5000
    # A wrong SHA-1 is refused and stores nothing; so is another URL's token.
    status, _, body = upload_small(record, data, sha1_text=sha1(b"other"))
    assert status == 400 and b"Sha1 did not match" in body
    crossed = dict(record, upload_credentials=again["upload_credentials"])
    assert upload_small(crossed, data)[0] == 401
    assert b2.files() == []

    status, _, body = upload_small(record, data)
    assert status == 200, body
    status, headers, got = send("GET", record["url"])
    assert status == 200 and got == data
    assert headers["x-bz-content-sha1"] == sha1(data)

    # The same name again is a second version; the URL serves the latest.
    second = b"second version"
    assert upload_small(again, second)[0] == 200
    versions = b2.versions(f"files/{FILE}")
    assert [(v["size"], v["sha1"]) for v in versions] == [(len(data), sha1(data)), (len(second), sha1(second))]
    assert len({v["file_id"] for v in versions}) == 2
    assert send("GET", record["url"])[2] == second
    assert b2.object_bytes(f"files/{FILE}", file_id=versions[0]["file_id"]) == data
    assert b2.object_md5(f"files/{FILE}") == hashlib.md5(second).hexdigest()

    # No token value is ever recorded.
    recorded = repr(b2.requests())
    assert token not in recorded and again["upload_credentials"]["authorizationToken"] not in recorded


def test_non_ascii_names_of_seeded_keys_and_temporary_files(cloud, b2):
    key = "média/clip été+1 #2.mov"
    cloud.seed({"files": [{"id": FILE, "object_key": key}]})
    _, record, _ = cloud.call("GET", A + f"files/{FILE}/")
    assert record["upload_filename"] == key
    status, _, body = upload_small(record, b"accented")
    assert status == 200, body
    assert b2.names() == [key]
    assert send("GET", record["url"])[2] == b"accented"
    assert b2.requests("/b2api/upload/")[-1]["name"] == key
    # A "+" left unescaped in the header is a space, as the header's
    # escaping has it: the file lands under another name.
    raw = send("POST", record["upload_url"], b"plus", {
        "Authorization": record["upload_credentials"]["authorizationToken"], "X-Bz-File-Name": "a+b",
        "Content-Type": "text/plain", "X-Bz-Content-Sha1": sha1(b"plus")})
    assert raw[0] == 200 and "a b" in b2.names()

    # A temporary file of a B2 storage uploads to "<folder>/<name>".
    _, file_set, _ = cloud.call("POST", A + "temporary_file_sets/", {"storage_id": B2_STORAGE, "format_id": "f1"})
    _, temporary, _ = cloud.call("POST", A + "temporary_files/", {
        "file_set_id": file_set["id"], "name": "export ü.mov", "type": "FILE", "directory_path": "exports",
        "storage_id": B2_STORAGE})
    assert temporary["upload_filename"] == "exports/export ü.mov"
    assert upload_small(temporary, b"export")[0] == 200
    assert send("GET", temporary["url"])[2] == b"export"


def test_large_file_through_the_cloud_routes_two_part_urls_and_finish(cloud, b2):
    status, started, _ = b2_route(cloud, "start", {"upload_file_id": None})
    assert status == 200, started
    file_id = started["upload_file_id"]
    assert [f["name"] for f in b2.large_files()] == [f"files/{FILE}"]
    urls = []
    for _ in range(2):
        status, url, _ = b2_route(cloud, "start", {"upload_file_id": file_id})
        assert status == 200, url
        urls.append(url)
    assert urls[0]["upload_url"] != urls[1]["upload_url"]
    assert urls[0]["authorization_token"] != urls[1]["authorization_token"]

    parts = [bytes([n]) * (300_000 + n) for n in (1, 2, 3)]
    answers = {}

    def send_from(url, numbers):
        for n in numbers:
            answers[n] = send_part(url, n, parts[n - 1])

    senders = [threading.Thread(target=send_from, args=(urls[0], [1, 3])),
               threading.Thread(target=send_from, args=(urls[1], [2]))]
    for t in senders:
        t.start()
    for t in senders:
        t.join()
    for n in (1, 2, 3):
        status, _, body = answers[n]
        assert status == 200, body
        assert sha1(parts[n - 1]) in body.decode()
    # A part token is only good for its own URL.
    assert send_part(dict(urls[0], authorization_token=urls[1]["authorization_token"]), 1, parts[0])[0] == 401
    # A wrong part SHA-1 is refused; the part already there stays.
    assert send_part(urls[1], 1, parts[0], sha1_text=sha1(b"x"))[0] == 400
    assert [p["sha1"] for p in b2.large_files()[0]["parts"]] == [sha1(p) for p in parts]

    # A finish listing a wrong SHA-1 is refused, then the right list makes one version.
    status, _, _ = b2_route(cloud, "finish", {"upload_file_id": file_id,
                                               "sha1_list": [sha1(parts[0]), sha1(b"x"), sha1(parts[2])]})
    assert status == 400
    status, answer, _ = b2_route(cloud, "finish", {"upload_file_id": file_id,
                                                    "sha1_list": [sha1(p) for p in parts]})
    assert status == 200, answer
    whole = b"".join(parts)
    versions = b2.versions(f"files/{FILE}")
    assert [(v["file_id"], v["size"], v["sha1"], v["large"]) for v in versions] == \
        [(file_id, len(whole), sha1(whole), True)]
    assert b2.object_md5(f"files/{FILE}") == hashlib.md5(whole).hexdigest()
    assert b2.large_files() == []
    _, record, _ = cloud.call("GET", A + f"files/{FILE}/")
    assert send("GET", record["url"])[2] == whole

    calls = cloud.state()["b2_calls"]
    assert [c["call"] for c in calls] == ["start", "part_url", "part_url", "finish", "finish"]
    assert [c["status"] for c in calls] == [200, 200, 200, 400, 200]
    assert all(c["key"] == f"files/{FILE}" and c["upload_file_id"] == file_id for c in calls)
    assert urls[0]["authorization_token"] not in repr(calls)


def test_cancel_drops_the_parts_and_a_temporary_large_file(cloud, b2):
    _, file_set, _ = cloud.call("POST", A + "temporary_file_sets/", {"storage_id": B2_STORAGE, "format_id": "f1"})
    _, temporary, _ = cloud.call("POST", A + "temporary_files/", {
        "file_set_id": file_set["id"], "name": "big.mov", "type": "FILE", "directory_path": "exports",
        "storage_id": B2_STORAGE})
    tid = temporary["id"]
    _, started, _ = b2_route(cloud, "start", {"upload_file_id": None}, temporary=True, file_id=tid)
    file_id = started["upload_file_id"]
    _, url, _ = b2_route(cloud, "start", {"upload_file_id": file_id}, temporary=True, file_id=tid)
    assert send_part(url, 1, b"a" * 1000)[0] == 200
    assert [(f["name"], len(f["parts"])) for f in b2.large_files()] == [("exports/big.mov", 1)]
    status, _, _ = b2_route(cloud, "cancel", {"upload_file_id": file_id}, temporary=True, file_id=tid)
    assert status == 200
    assert b2.large_files() == [] and b2.files() == []
    # The cancelled file takes no more parts, and no part files are left behind.
    assert send_part(url, 2, b"b")[0] == 400
    assert [p.name for p in b2.store.iterdir()] == []
    # Cancelling again is the stand-in's refusal, passed on.
    assert b2_route(cloud, "cancel", {"upload_file_id": file_id}, temporary=True, file_id=tid)[0] == 400
    calls = [c["call"] for c in cloud.state()["b2_calls"] if c["temporary"]]
    assert sorted(calls) == ["cancel", "cancel", "part_url", "start"]


def test_faults_408_and_503_and_a_held_part(cloud, b2):
    _, started, _ = b2_route(cloud, "start", {"upload_file_id": None})
    file_id = started["upload_file_id"]
    _, url, _ = b2_route(cloud, "start", {"upload_file_id": file_id})
    parts = [b"p" * 2000, b"q" * 1000]
    b2.add_fault(path="/b2api/upload_part/", part=1, status=408)
    b2.add_fault(path="/b2api/upload_part/", part=2, status=503, times=2)
    status, _, body = send_part(url, 1, parts[0])
    assert status == 408 and b'"code": "request_timeout"' in body
    assert send_part(url, 1, parts[0])[0] == 200          # sent again to the same URL
    assert send_part(url, 2, parts[1])[0] == 503
    assert send_part(url, 2, parts[1])[0] == 503
    _, fresh, _ = b2_route(cloud, "start", {"upload_file_id": file_id})
    assert send_part(fresh, 2, parts[1])[0] == 200
    recorded = b2.requests("/b2api/upload_part/")
    assert [(r["part"], r["status"]) for r in recorded] == [(1, 408), (1, 200), (2, 503), (2, 503), (2, 200)]

    # A held part waits unanswered until released, then is served.
    b2.add_fault(path="/b2api/upload_part/", part=2, hold=60)
    result = {}
    sender = threading.Thread(target=lambda: result.update(answer=send_part(fresh, 2, parts[1])))
    sender.start()
    try:
        for _ in range(1200):
            if b2.held():
                break
            time.sleep(0.05)
        held = b2.held()
        assert [(h["method"], h["part"]) for h in held] == [("POST", 2)]
        assert "answer" not in result
    finally:
        b2.release()
        sender.join(timeout=60)
    assert result["answer"][0] == 200
    assert b2_route(cloud, "finish", {"upload_file_id": file_id, "sha1_list": [sha1(p) for p in parts]})[0] == 200
    assert b2.object_bytes(f"files/{FILE}") == b"".join(parts)

    # A drop closes the connection unanswered; a 503 on the small-file URL stores nothing.
    _, record, _ = cloud.call("GET", A + f"files/{FILE}/")
    b2.add_fault(path="/b2api/upload/", drop=True)
    with pytest.raises((http.client.HTTPException, ConnectionError)):
        upload_small(record, b"dropped")
    b2.add_fault(path="/b2api/upload/", name="clip", status=503)
    assert upload_small(record, b"refused", name="media/clip.mov")[0] == 503
    assert upload_small(record, b"kept", name="media/clip.mov")[0] == 200
    assert [len(b2.versions(n)) for n in (f"files/{FILE}", "media/clip.mov")] == [1, 1]
