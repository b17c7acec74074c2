"""The cloud fake with a ``gcs_peers`` row: GCS records and composite-upload
URLs signed for the GCS bucket stand-in, used end to end against it (no
gateway binary)."""
import hashlib
import http.client
import pathlib
import sys
from urllib.parse import urlsplit
from xml.sax.saxutils import escape

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[0] / "fakes" / "cloud"))
sys.path.insert(0, str(HERE))
from harness import CloudFake, default_seed  # noqa: E402
from peers import GcsBucket  # noqa: E402

GATEWAY_STORAGE = "7a7e0c54-1d11-11ef-9c4a-0242ac120002"
GCS_STORAGE = "7a7e0c55-1d11-11ef-9c4a-0242ac120002"
ASSET = "7a7e0c56-1d11-11ef-9c4a-0242ac120002"
FILE = "7a7e0c57-1d11-11ef-9c4a-0242ac120002"
A = f"/API/files/v1/assets/{ASSET}/"


@pytest.fixture(scope="module")
def gcs(tmp_path_factory):
    with GcsBucket(tmp_path_factory.mktemp("gcs"), bucket="tsg") as bucket:
        yield bucket


@pytest.fixture(scope="module")
def cloud(tmp_path_factory):
    with CloudFake(seed=default_seed(GATEWAY_STORAGE, mount_point=str(tmp_path_factory.mktemp("mnt"))),
                   log_dir=str(tmp_path_factory.mktemp("cloud"))) as fake:
        yield fake


@pytest.fixture(autouse=True)
def seeded(cloud, gcs):
    cloud.reset()
    gcs.reset()
    cloud.seed({
        "storages": [{"id": GCS_STORAGE, "name": "cloud-gcs", "method": "GCS", "purpose": "FILES",
                      "settings": {"bucket": gcs.bucket}}],
        "assets": [{"id": ASSET, "status": "ACTIVE", "title": "clip"}],
        "gcs_peers": [gcs.peer_row()],
    })
    yield


def add_file(cloud, **fields):
    record = {"id": FILE, "asset_id": ASSET, "storage_id": GCS_STORAGE, "type": "FILE", "status": "OPEN",
              "name": "clip.mov", "directory_path": "media"}
    record.update(fields)
    cloud.seed({"files": [record]})
    return record


def send(method, url, body=None, headers=None):
    """(status, lower-case headers, body bytes) of one request to the stand-in."""
    parts = urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
    try:
        conn.request(method, parts.path + ("?" + parts.query if parts.query else ""), body=body,
                     headers=headers or {})
        answer = conn.getresponse()
        return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
    finally:
        conn.close()


def upload(start_url, data):
    """A resumable upload through a signed POST URL; answers the PUT's headers."""
    status, headers, _ = send("POST", start_url, b"", {"x-goog-resumable": "start"})
    assert status == 201, status
    status, put_headers, _ = send("PUT", headers["location"], data)
    assert status == 200, status
    return put_headers


def compose(cloud, parts_group, names, temporary=False, file_id=FILE):
    """Asks the compose URL of ``parts_group`` and composes ``names`` there."""
    status, answer, _ = cloud.call(
        "POST", A + f"files/{file_id}/multipart/gcs/compose_url/?temporary={temporary}",
        {"parts_group": parts_group})
    assert status == 200, answer
    xml = "<ComposeRequest>" + "".join(
        f"<Component><Name>{escape(n)}</Name></Component>" for n in names) + "</ComposeRequest>"
    status, headers, body = send("PUT", answer["compose_url"], xml.encode())
    assert status == 200, body
    assert "md5=" in headers["x-goog-hash"]
    return answer


def components(cloud, parts_num, per_page, temporary=False, file_id=FILE):
    """Every component, page by page until an empty page."""
    found, page = [], 1
    while True:
        status, answer, _ = cloud.call(
            "GET", A + f"files/{file_id}/multipart_url/part/?parts_num={parts_num}&page={page}"
                       f"&per_page={per_page}&temporary={temporary}")
        assert status == 200, answer
        if not answer["objects"]:
            return found
        assert len(answer["objects"]) <= per_page
        found += answer["objects"]
        page += 1


def test_gcs_file_record_uploads_reads_and_sizes_through_the_stand_in(cloud, gcs):
    cloud.seed({"file_sets": [{"id": "set-1", "asset_id": ASSET, "status": "ACTIVE"}]})
    add_file(cloud, file_set_id="set-1")
    status, record, _ = cloud.call("GET", A + f"files/{FILE}/?generate_signed_post_url=true")
    assert status == 200
    assert record["upload_url"] == gcs.sign(f"files/{FILE}", "POST")
    data = b"original bytes " * 1000
    headers = upload(record["upload_url"], data)
    assert headers["x-goog-generation"]
    assert gcs.object_md5(f"files/{FILE}") == hashlib.md5(data).hexdigest()
    assert send("GET", record["url"])[2] == data
    _, listed, _ = cloud.call("GET", "/API/files/v1/file_sets/set-1/files/")
    assert [(f["upload_url"], f["url"]) for f in listed["objects"]] == [(record["upload_url"], record["url"])]

    # The object size check reads the stand-in, not the record.
    status, answer, _ = cloud.call("POST", f"/API/files/v1/files/storages/{GCS_STORAGE}/?get_file_size=true",
                                   {"directory_path": "media", "file_name": "clip.mov"})
    assert (status, answer) == (200, {"exists": True, "size": len(data)})
    send("DELETE", gcs.sign(f"files/{FILE}", "DELETE"))
    status, _, _ = cloud.call("POST", f"/API/files/v1/files/storages/{GCS_STORAGE}/",
                              {"directory_path": "media", "file_name": "clip.mov"})
    assert status == 404

    # A file made on a GCS storage, and a temporary file there, are signed for their own keys.
    status, created, _ = cloud.call("POST", A + "files/", {"type": "FILE", "storage_id": GCS_STORAGE,
                                                           "name": "new.mov"})
    assert status == 201
    upload(created["upload_url"], b"new")
    assert gcs.object_bytes(f"files/{created['id']}") == b"new"
    _, file_set, _ = cloud.call("POST", A + "temporary_file_sets/", {"storage_id": GCS_STORAGE,
                                                                     "format_id": "f1"})
    _, temporary, _ = cloud.call("POST", A + "temporary_files/", {
        "file_set_id": file_set["id"], "name": "export.mov", "type": "FILE", "directory_path": "exports",
        "storage_id": GCS_STORAGE})
    upload(temporary["upload_url"], b"export")
    assert send("GET", temporary["url"])[2] == b"export"
    assert "exports/export.mov" in gcs.keys()


@pytest.mark.parametrize("object_key", ["media/a&b <c>.mov", None])
def test_composite_upload_components_groups_compose_and_cleanup(cloud, gcs, object_key):
    add_file(cloud, object_key=object_key)
    key = object_key or f"files/{FILE}"
    pieces = components(cloud, parts_num=5, per_page=2)
    assert [p["number"] for p in pieces] == [1, 2, 3, 4, 5]
    assert len({p["key"] for p in pieces}) == 5
    data = {}
    for p in pieces:
        assert p["key"].startswith(key + ".components/")
        data[p["number"]] = bytes([p["number"]]) * (1000 + p["number"])
        upload(p["url"], data[p["number"]])
        assert send("GET", p["download_url"])[2] == data[p["number"]]

    # Groups of components, then the final object of the groups.
    group1 = compose(cloud, 1, [p["key"] for p in pieces[:3]])
    group2 = compose(cloud, 2, [p["key"] for p in pieces[3:]])
    assert group1["key"] != group2["key"] and group1["key"].startswith(key + ".components/")
    final = compose(cloud, None, [group1["key"], group2["key"]])
    assert final["key"] == key
    whole = b"".join(data[n] for n in range(1, 6))
    assert gcs.object_md5(key) == hashlib.md5(whole).hexdigest()
    _, record, _ = cloud.call("GET", A + f"files/{FILE}/")
    assert send("GET", record["url"])[2] == whole

    # A fresh delete URL of one component, from a one-component page.
    _, page, _ = cloud.call("GET", A + f"files/{FILE}/multipart_url/part/?parts_num=5&page=4&per_page=1"
                                       "&temporary=False")
    assert [p["number"] for p in page["objects"]] == [4]
    assert send("DELETE", page["objects"][0]["delete_url"])[0] == 204
    assert send("DELETE", group2["delete_url"])[0] == 204

    status, _, _ = cloud.call("POST", A + f"files/{FILE}/multipart/cleanup/",
                              {"temporary": False, "parts_number": 5, "parts_group_number": 2,
                               "abort_upload": False})
    assert status == 200
    assert gcs.keys() == [key]
    [cleanup] = cloud.state()["gcs_cleanups"]
    assert cleanup["key"] == key and cleanup["parts_number"] == 5 and cleanup["abort_upload"] is False
    assert sorted(cleanup["deleted"]) == sorted([p["key"] for p in pieces if p["number"] != 4]
                                                + [group1["key"]])
    deletes = [r for r in gcs.requests() if r["method"] == "DELETE"]
    assert {r["key"] for r in deletes} >= set(cleanup["deleted"])


def test_composite_upload_of_a_temporary_file_uses_its_place(cloud, gcs):
    _, file_set, _ = cloud.call("POST", A + "temporary_file_sets/", {"storage_id": GCS_STORAGE, "format_id": "f1"})
    _, temporary, _ = cloud.call("POST", A + "temporary_files/", {
        "file_set_id": file_set["id"], "name": "out.mov", "type": "FILE", "directory_path": "exp",
        "storage_id": GCS_STORAGE})
    pieces = components(cloud, parts_num=2, per_page=10, temporary=True, file_id=temporary["id"])
    for p in pieces:
        assert p["key"].startswith("exp/out.mov.components/")
        upload(p["url"], p["key"].encode())
    final = compose(cloud, None, [p["key"] for p in pieces], temporary=True, file_id=temporary["id"])
    assert final["key"] == "exp/out.mov"
    assert send("GET", temporary["url"])[2] == b"".join(p["key"].encode() for p in pieces)
    status, _, _ = cloud.call("POST", A + f"files/{temporary['id']}/multipart/cleanup/",
                              {"temporary": True, "parts_number": 2, "parts_group_number": 0,
                               "abort_upload": True})
    assert status == 200
    assert gcs.keys() == ["exp/out.mov"]
    assert cloud.state()["gcs_cleanups"][0]["key"] == "exp/out.mov"


@pytest.mark.parametrize("kind", ["keyframes", "proxies"])
def test_keyframe_and_proxy_of_method_gcs_upload_to_the_stand_in(cloud, gcs, kind):
    status, record, _ = cloud.call("POST", A + f"method/GCS/{kind}/", {"name": "k 1&2.jpg"})
    assert status == 201
    key = f"{kind}/{record['id']}/k 1&2.jpg"
    assert record["upload_url"] == gcs.sign(key, "POST")
    assert "/uploads/" not in record["upload_url"] and record["upload_credentials"] is None
    upload(record["upload_url"], b"jpeg bytes")
    assert send("GET", record["url"])[2] == b"jpeg bytes"
    assert gcs.object_bytes(key) == b"jpeg bytes"
    # Without the row, the fake's own upload route again.
    cloud.reset()
    cloud.seed({"assets": [{"id": ASSET, "status": "ACTIVE", "title": "clip"}]})
    _, plain, _ = cloud.call("POST", A + f"method/GCS/{kind}/", {"name": "k.jpg"})
    assert "/uploads/" in plain["upload_url"]


def test_signatures_match_the_stand_ins_own():
    """The fake signs exactly as the stand-in checks (its sign_url)."""
    source = HERE.parents[0] / "fakes" / "gcs" / "server.py"
    import types
    module = types.ModuleType("gcs_standin_server")
    module.__file__ = str(source)
    exec(compile(source.read_text(), str(source), "exec"), module.__dict__)
    from routes import gcspeer
    row = {"url": "http://127.0.0.1:1", "bucket": "b", "signing_key": "k"}
    for key in ("files/x", "a&b <c>/d e.mov", "x?y#z%"):
        for method in ("POST", "PUT", "GET", "HEAD", "DELETE"):
            assert gcspeer.sign(row, method, key) == module.sign_url("http://127.0.0.1:1/b", key, method, "k")
