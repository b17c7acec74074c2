"""The cloud fake itself: credentials, faults, paging, recording, seeds."""
import http.client
import json
import pathlib
import socket
import sys
import time
import urllib.error

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fakes" / "cloud"))
from harness import CloudFake, CloudFakeError, default_seed  # noqa: E402

STORAGE_ID = "5f0c3a2e-1d11-11ef-9c4a-0242ac120002"


@pytest.fixture(scope="module")
def cloud(tmp_path_factory):
    fake = CloudFake(seed=default_seed(STORAGE_ID, mount_point=str(tmp_path_factory.mktemp("mnt"))),
                     app_id="app-1", auth_token="token-1")
    with fake:
        yield fake


@pytest.fixture(autouse=True)
def fresh(cloud):
    cloud.reset()
    yield


def events_path(last_id=None):
    path = f"/API/files/v1/storages/{STORAGE_ID}/gateway/events/"
    return path + (f"?last_id={last_id}" if last_id else "")


@pytest.mark.parametrize("headers, expected", [
    ({}, 401),
    ({"App-ID": "app-1"}, 401),
    ({"App-ID": "app-1", "Auth-Token": "wrong"}, 401),
    ({"App-ID": "other", "Auth-Token": "token-1"}, 401),
    ({"App-ID": "app-1", "Auth-Token": "token-1"}, 200),
])
def test_cloud_routes_check_credentials(cloud, headers, expected):
    status, body, _ = cloud.call("GET", f"/API/files/v1/storages/{STORAGE_ID}/", headers=headers,
                                 auth=False)
    assert status == expected
    if expected == 401:
        assert "errors" in body
    else:
        assert body["settings"]["mount_point"]


def test_start_data_for_the_gateway(cloud):
    """The calls the supervisor makes before anything starts all succeed on the default seed."""
    for root in ("files/", "assets/", "jobs/"):
        assert cloud.call("GET", "/API/" + root)[0] == 200
    _, user, _ = cloud.call("GET", "/API/users/v1/users/current/")
    assert user["is_admin"] is False and user["system_domain_id"]
    _, roles, _ = cloud.call("GET", "/API/users/v1/users/current/roles/")
    assert "can_search" in roles["objects"] and len(roles["objects"]) == 41
    _, storage, _ = cloud.call("GET", f"/API/files/v1/storages/{STORAGE_ID}/")
    assert storage["method"] == "FILE" and storage["purpose"] == "FILES"
    for key in ("upload_files", "mount_point", "local_keyframe_creation",
                "local_proxy_creation", "growing_files_threshold", "scan_directories"):
        assert key in storage["settings"]
    _, page, _ = cloud.call("GET", f"/API/files/v1/storages/{STORAGE_ID}/transcoders/?per_page=100")
    assert [t["type"] for t in page["objects"]] == ["FFMPEG"]
    status, _, _ = cloud.call("PUT", f"/API/files/v1/storages/{STORAGE_ID}/gateway/status/",
                              {"status": "ACTIVE"})
    assert status == 200
    assert cloud.call("GET", f"/API/files/v1/storages/{STORAGE_ID}/")[1]["scanner_status"] == "ACTIVE"


def test_fault_is_consumed_once(cloud):
    cloud.add_fault(method="GET", path=r"/gateway/events/$", status=503)
    assert cloud.call("GET", events_path())[0] == 503
    assert cloud.call("GET", events_path())[0] == 200
    # The method filter: a POST to a matching path is not affected.
    cloud.add_fault(method="POST", path=r"/gateway/events/$", status=500, times=-1)
    assert cloud.call("GET", events_path())[0] == 200


def test_fault_always_and_rate_limit_headers(cloud):
    cloud.add_fault(path=r"/API/jobs/v1/jobs/$", status=429, times=-1)
    for _ in range(3):
        status, _, headers = cloud.call("GET", "/API/jobs/v1/jobs/")
        assert status == 429
        assert headers["RateLimit-Remaining"] == "0"
    cloud.clear_faults()
    assert cloud.call("GET", "/API/jobs/v1/jobs/")[0] == 200


def test_fault_without_status_adds_headers_to_the_real_answer(cloud):
    cloud.add_fault(path=r"/API/files/$", headers={"RateLimit-Remaining": "49"})
    status, body, headers = cloud.call("GET", "/API/files/")
    assert (status, body, headers["RateLimit-Remaining"]) == (200, {}, "49")
    assert "RateLimit-Remaining" not in cloud.call("GET", "/API/files/")[2]


def test_dropped_connection_gets_no_answer(cloud):
    cloud.add_fault(method="GET", path=r"/API/jobs/", drop=True)
    host, port = cloud.url.rsplit("/", 1)[1].split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    conn.request("GET", "/API/jobs/", headers={"App-ID": "app-1", "Auth-Token": "token-1"})
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        conn.getresponse()
    conn.close()
    assert cloud.call("GET", "/API/jobs/")[0] == 200
    dropped = cloud.requests(r"^/API/jobs/$")[0]
    assert dropped["status"] == 0 and dropped["fault"]["drop"] is True


def test_held_request_is_not_acted_and_drops_when_the_client_goes(cloud):
    cloud.add_fault(method="POST", path=r"/API/assets/v1/assets/$", hold=60)
    host, port = cloud.url.rsplit("/", 1)[1].split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    body = json.dumps({"title": "held"})
    conn.request("POST", "/API/assets/v1/assets/", body=body,
                 headers={"App-ID": "app-1", "Auth-Token": "token-1",
                          "Content-Type": "application/json"})
    held = cloud.wait_held(r"/API/assets/v1/assets/$", timeout=10)
    assert held["method"] == "POST" and held["body"] == {"title": "held"}
    conn.close()  # as a killed client would
    deadline = time.time() + 10
    while cloud.held() and time.time() < deadline:
        time.sleep(0.05)
    assert cloud.held() == []
    entry = cloud.requests(r"^/API/assets/v1/assets/$")[0]
    assert entry["status"] == 0 and entry["held"] is True
    assert not cloud.state().get("assets")  # the create was never acted on


def test_slow_answer(cloud):
    cloud.add_fault(path=r"/API/assets/$", delay=5)
    with pytest.raises((socket.timeout, urllib.error.URLError, TimeoutError)):
        cloud.call("GET", "/API/assets/", timeout=0.5)
    assert cloud.call("GET", "/API/assets/")[0] == 200


def test_event_paging_after_id_survives_purge(cloud):
    events = [cloud.add_event(STORAGE_ID, t) for t in ("DOWNLOAD", "UPLOAD", "DELETE", "TRANSCODE")]
    ids = [e["id"] for e in events]
    assert ids == sorted(ids)
    listed = cloud.call("GET", events_path())[1]["objects"]
    assert [e["id"] for e in listed] == ids
    # Purge the first two; the cursor at the (deleted) second still pages from there.
    status, _, _ = cloud.call("POST", events_path() + "purge/", {"event_ids": ids[:2]})
    assert status == 204
    after = cloud.call("GET", events_path(ids[1]))[1]["objects"]
    assert [e["id"] for e in after] == ids[2:]
    # A purge naming an unknown event deletes nothing and answers 404.
    assert cloud.call("POST", events_path() + "purge/", {"event_ids": [ids[2], "x"]})[0] == 404
    assert cloud.call("DELETE", events_path() + ids[2] + "/")[0] == 204
    assert cloud.call("DELETE", events_path() + ids[2] + "/")[0] == 404


def test_page_number_paging_and_filters(cloud):
    for n in range(5):
        cloud.call("POST", "/API/jobs/v1/jobs/", {"type": "TRANSCODE", "status": "WAITING",
                                                  "object_id": f"a{n}"})
    cloud.call("POST", "/API/jobs/v1/jobs/", {"type": "DOWNLOAD"})
    _, page, _ = cloud.call("GET", "/API/jobs/v1/jobs/?facets=False&type=TRANSCODE&page=2&per_page=2")
    assert page["total"] == 5
    assert [j["object_id"] for j in page["objects"]] == ["a2", "a3"]
    _, page, _ = cloud.call("GET", "/API/jobs/v1/jobs/?page=9&per_page=2")
    assert page["objects"] == [] and page["total"] == 6


def test_transfer_queue_per_page_and_acknowledge(cloud):
    records = [{"destination_storage_id": STORAGE_ID, "file_set_id": f"fs{n}"} for n in range(3)]
    records.append({"destination_storage_id": "another", "file_set_id": "fsx"})
    cloud.seed({"transfers_to": records})
    base = f"/API/files/v1/storages/{STORAGE_ID}/transfers_to/"
    _, page, _ = cloud.call("GET", base + "?per_page=2")
    assert [r["file_set_id"] for r in page["objects"]] == ["fs0", "fs1"]
    _, rest, _ = cloud.call("GET", base + f"?per_page=2&last_id={page['objects'][-1]['id']}")
    assert [r["file_set_id"] for r in rest["objects"]] == ["fs2"]
    first = page["objects"][0]["id"]
    assert cloud.call("DELETE", base + f"{first}/?completed=True")[0] == 204
    assert cloud.call("DELETE", base + f"{first}/?completed=True")[0] == 404


def test_requests_are_recorded(cloud):
    cloud.clear_requests()
    cloud.call("PUT", f"/API/files/v1/storages/{STORAGE_ID}/gateway/report/?x=1&t=a&t=b",
               {"status": "LIVE", "host_name": "h"})
    cloud.call("GET", "/API/files/", headers={"Auth-Token": "bad"})
    entries = cloud.requests()
    assert [(e["method"], e["status"]) for e in entries] == [("PUT", 200), ("GET", 401)]
    report = entries[0]
    assert report["path"] == f"/API/files/v1/storages/{STORAGE_ID}/gateway/report/"
    assert report["query"] == {"x": "1", "t": ["a", "b"]}
    assert report["body"] == {"status": "LIVE", "host_name": "h"}
    assert report["headers"]["App-ID"] == "app-1"
    assert cloud.requests(r"/gateway/report/$") == [report]
    # Control routes are not recorded.
    cloud.state()
    assert len(cloud.requests()) == 2


def test_reset_reapplies_the_start_seed(cloud):
    cloud.seed({"storages": [{"id": STORAGE_ID, "scanner_status": "FAILING"}]})
    assert cloud.state()["storages"][0]["scanner_status"] == "FAILING"
    assert cloud.state()["storages"][0]["settings"]["mount_point"]   # shallow merge kept it
    cloud.add_fault(path=".*", status=500, times=-1)
    cloud.reset()
    assert cloud.faults() == []
    assert cloud.state()["storages"][0]["scanner_status"] == "INACTIVE"
    assert cloud.requests() == []


def test_log_upload_through_resumable_start(cloud):
    _, record, _ = cloud.call("POST", f"/API/files/v1/storages/{STORAGE_ID}/logs/",
                              {"filename": "20260101120000.log"})
    start = record["upload_url"][len(cloud.url):]
    status, _, headers = cloud.call("POST", start, headers={"x-goog-resumable": "start"}, auth=False)
    assert status == 201
    assert cloud.call("PUT", headers["Location"][len(cloud.url):], b"line\n", auth=False)[0] == 200
    assert cloud.blob(record["key"]) == b"line\n"


def signed_query(cloud, transfer_id="t1"):
    _, answer, _ = cloud.call("POST", f"/API/files/v1/transfers/{transfer_id}/urls/")
    return dict(p.split("=", 1) for p in answer["url"].split("?", 1)[1].split("&"))


def verify(cloud, user_id, signature, transfer_id="t1"):
    query = "&".join(f"{k}={v}" for k, v in (("user_id", user_id), ("signature", signature)) if v is not None)
    return cloud.call("GET", f"/API/files/v1/transfers/{transfer_id}/urls/verify/?{query}")


def seed_peer_transfer(cloud):
    cloud.seed({"storages": [{"id": "peer", "method": "FILE", "purpose": "FILES",
                              "settings": {"storage_addr": "https://127.0.0.1:8443"}}],
                "transfers_to": [{"id": "t1", "destination_storage_id": STORAGE_ID,
                                  "original_storage_id": "peer", "file_set_id": "fs1"},
                                 {"id": "t2", "destination_storage_id": STORAGE_ID,
                                  "original_storage_id": "peer", "file_set_id": "fs2"}]})


def test_signed_url_verifies(cloud):
    seed_peer_transfer(cloud)
    _, answer, _ = cloud.call("POST", "/API/files/v1/transfers/t1/urls/")
    assert answer["url"].startswith("https://127.0.0.1:8443/v1/transfer/fs1/?")
    query = signed_query(cloud)
    assert query["transfer_id"] == "t1" and query["storage_id"] == STORAGE_ID
    assert query["user_id"] == cloud.state()["current_user_id"]
    # <expires>.<hmac>: valid for the default hour.
    expires, mac = query["signature"].split(".")
    assert len(mac) == 64 and 3590 < int(expires) - time.time() <= 3601
    assert verify(cloud, query["user_id"], query["signature"])[0] == 200
    status, body, _ = verify(cloud, query["user_id"], "0" * 64)
    assert status == 403 and body["errors"]


def test_signed_url_refuses_absent_malformed_and_tampered_signatures(cloud):
    seed_peer_transfer(cloud)
    query = signed_query(cloud)
    user, sig = query["user_id"], query["signature"]
    expires, mac = sig.split(".")
    flipped = mac[:-1] + ("0" if mac[-1] != "0" else "1")
    cases = {
        "absent": (user, None, "t1"),
        "empty": (user, "", "t1"),
        "no expiry": (user, mac, "t1"),
        "not a number": (user, f"soon.{mac}", "t1"),
        "short mac": (user, f"{expires}.{mac[:-2]}", "t1"),
        "tampered mac": (user, f"{expires}.{flipped}", "t1"),
        "longer life": (user, f"{int(expires) + 3600}.{mac}", "t1"),
        "other user": ("someone-else", sig, "t1"),
        "other transfer": (user, sig, "t2"),
    }
    for name, (user_id, signature, transfer_id) in cases.items():
        status, body, _ = verify(cloud, user_id, signature, transfer_id)
        assert status == 403, name
        assert isinstance(body["errors"], list) and body["errors"], name
    assert verify(cloud, user, None)[1]["errors"] == ["Signature missing."]
    assert verify(cloud, user, f"{int(expires) + 1}.{mac}")[1]["errors"] == ["Invalid signature."]
    assert verify(cloud, user, sig)[0] == 200


def test_signed_url_expires_after_its_ttl(cloud):
    seed_peer_transfer(cloud)
    cloud.set_limits(signed_url_ttl=-5)
    query = signed_query(cloud)
    status, body, _ = verify(cloud, query["user_id"], query["signature"])
    assert status == 403 and body["errors"] == ["Signature expired."]

    cloud.set_limits(signed_url_ttl=1)
    query = signed_query(cloud)
    assert verify(cloud, query["user_id"], query["signature"])[0] == 200
    expires = int(query["signature"].split(".")[0])
    time.sleep(max(0.0, expires - time.time()) + 0.2)
    status, body, _ = verify(cloud, query["user_id"], query["signature"])
    assert status == 403 and body["errors"] == ["Signature expired."]

    # None brings back the default hour; so does a reset.
    cloud.set_limits(signed_url_ttl=None)
    query = signed_query(cloud)
    assert int(query["signature"].split(".")[0]) - time.time() > 3590
    assert verify(cloud, query["user_id"], query["signature"])[0] == 200


def test_signed_object_url_of_a_cloud_source_checks_its_signature(cloud):
    cloud.seed({"storages": [{"id": "bucket", "method": "S3", "purpose": "FILES", "settings": {}}],
                "files": [{"id": "f1", "storage_id": "bucket", "type": "FILE", "object_key": "src/f1.bin"}],
                "transfers_to": [{"id": "t1", "destination_storage_id": STORAGE_ID,
                                  "original_storage_id": "bucket", "file_set_id": "fs1"}]})
    assert cloud.call("PUT", "/objects/src/f1.bin", b"payload", auth=False)[0] == 200
    _, answer, _ = cloud.call("POST", "/API/files/v1/transfers/t1/urls/")
    url = answer["url"][len(cloud.url):] + "&file_id=f1"
    status, data, _ = cloud.call("GET", url, auth=False)
    assert status == 200 and data == b"payload"
    assert cloud.call("HEAD", url, auth=False)[0] == 200
    sig = url.split("signature=", 1)[1].split("&", 1)[0]
    tampered = url.replace(sig, f"{int(sig.split('.')[0]) + 60}.{sig.split('.')[1]}")
    assert cloud.call("GET", tampered, auth=False)[0] == 403
    assert cloud.call("GET", "/signed/t1/?file_id=f1", auth=False)[0] == 403
    cloud.set_limits(signed_url_ttl=-1)
    _, answer, _ = cloud.call("POST", "/API/files/v1/transfers/t1/urls/")
    status, body, _ = cloud.call("GET", answer["url"][len(cloud.url):] + "&file_id=f1", auth=False)
    assert status == 403 and body["errors"] == ["Signature expired."]


def seed_file_set(cloud, names, deleted=()):
    cloud.seed({"assets": [{"id": "as1", "status": "ACTIVE", "title": "clip"}],
                "formats": [{"id": "fm1", "asset_id": "as1", "name": "ORIGINAL", "status": "ACTIVE"}],
                "file_sets": [{"id": "fs1", "asset_id": "as1", "format_id": "fm1", "storage_id": STORAGE_ID,
                               "status": "ACTIVE", "name": "clip", "base_dir": "media"}]})
    for name in list(names) + list(deleted):
        cloud.seed({"files": [{"id": "file-" + name, "asset_id": "as1", "file_set_id": "fs1",
                               "storage_id": STORAGE_ID, "type": "FILE", "directory_path": "media",
                               "name": name, "size": 1,
                               "status": "DELETED" if name in deleted else "CLOSED"}]})


def test_file_set_files_page_across_pages(cloud):
    seed_file_set(cloud, ["a.txt", "b.txt", "c.txt"], deleted=["gone.txt"])
    cloud.set_limits(file_set_files_per_page=2)
    base = "/API/files/v1/file_sets/fs1/files/"
    _, first, _ = cloud.call("GET", base)
    assert (first["total"], first["page"], first["per_page"]) == (3, 1, 2)
    _, second, _ = cloud.call("GET", base + "?page=2")
    assert (second["total"], second["page"], second["per_page"]) == (3, 2, 2)
    names = [f["name"] for f in first["objects"] + second["objects"]]
    assert names == ["a.txt", "b.txt", "c.txt"]                 # the DELETED one is left out
    _, third, _ = cloud.call("GET", base + "?page=3")
    assert third["objects"] == [] and third["total"] == 3
    # The same view as the other file listings.
    view = first["objects"][0]
    assert view["file_set_status"] == "ACTIVE" and view["format_status"] == "ACTIVE"
    assert view["format_id"] == "fm1"
    # An explicit per_page wins over the default; the default comes back with None.
    _, whole, _ = cloud.call("GET", base + "?per_page=10")
    assert len(whole["objects"]) == 3 and whole["per_page"] == 10
    cloud.set_limits(file_set_files_per_page=None)
    assert cloud.call("GET", base)[1]["per_page"] == 100


def test_deletion_queue_pages_its_records_with_every_field(cloud):
    base = f"/API/files/v1/storages/{STORAGE_ID}/deletions/"
    records = [{"storage_id": STORAGE_ID, "job_id": None, "file_id": f"f{i}", "asset_id": "as1", "format_id": "fm1",
                "version_id": "v1", "filename": f"{i}.mov", "directory_path": None, "keep_source": i % 2 == 0}
               for i in range(1000)]
    cloud.seed({"deletions": records})
    _, first, _ = cloud.call("GET", base)
    assert (len(first["objects"]), first["total"], first["per_page"]) == (100, 1000, 100)
    head = first["objects"][0]
    assert {k: head[k] for k in records[0]} == records[0]          # null job_id and folder kept
    _, second, _ = cloud.call("GET", base + "?last_id=" + first["objects"][-1]["id"])
    assert second["objects"][0]["file_id"] == "f100" and second["total"] == 900
    status, _, _ = cloud.call("DELETE", base + head["id"] + "/")
    assert status == 204
    status, _, _ = cloud.call("DELETE", f"/API/files/v1/files/f1/deletions_from/{STORAGE_ID}/")
    assert status == 204
    assert cloud.call("GET", base)[1]["total"] == 998


def test_bulk_seeds_a_deletion_queue_of_100000_records_read_a_page_at_a_time(cloud):
    base = f"/API/files/v1/storages/{STORAGE_ID}/deletions/"
    cloud.bulk("deletions", 3, {"storage_id": "another-storage", "file_id": "x{n}", "filename": "x"})
    made = cloud.bulk("deletions", 100000, {
        "id": "00000000-0000-1000-8000-{n:012d}", "storage_id": STORAGE_ID, "job_id": None,
        "file_id": "f{n}", "filename": "{n:06d}.mov", "directory_path": "day/{n}", "keep_source": False})
    assert (made["count"], made["first_id"], made["last_id"]) == \
        (100000, "00000000-0000-1000-8000-000000000000", "00000000-0000-1000-8000-000000099999")
    _, first, _ = cloud.call("GET", base)
    assert (len(first["objects"]), first["total"], first["per_page"]) == (100, 100000, 100)
    assert first["objects"][7] == {"id": "00000000-0000-1000-8000-000000000007", "storage_id": STORAGE_ID,
                                   "job_id": None, "file_id": "f7", "filename": "000007.mov",
                                   "directory_path": "day/7", "keep_source": False}
    # Acknowledged records leave; the cursor, gone too, still places the page.
    for record in first["objects"]:
        assert cloud.call("DELETE", base + record["id"] + "/")[0] == 204
    _, second, _ = cloud.call("GET", base + "?last_id=" + first["objects"][-1]["id"])
    assert second["objects"][0]["file_id"] == "f100" and second["total"] == 99900
    _, last, _ = cloud.call("GET", base + "?last_id=00000000-0000-1000-8000-000000099949")
    assert [r["file_id"] for r in last["objects"]] == [f"f{n}" for n in range(99950, 100000)]
    # A record seeded again under an acknowledged id comes after the cursor
    # only by its place in creation order.
    cloud.seed({"deletions": [dict(first["objects"][0], filename="again.mov")]})
    _, again, _ = cloud.call("GET", base + "?last_id=" + first["objects"][50]["id"])
    assert [r["filename"] for r in again["objects"]][:1] == ["000100.mov"] and again["total"] == 99900
    assert cloud.call("GET", base)[1]["total"] == 99901


@pytest.mark.parametrize("body", [{"table": "deletions", "count": -1, "template": {}},
                                  {"table": "deletions", "count": "many", "template": {}},
                                  {"table": "deletions", "count": 1, "template": []},
                                  {"count": 1, "template": {}}])
def test_bulk_refuses_a_bad_count_template_or_table(cloud, body):
    status, _, _ = cloud.call("POST", "/_fake/bulk", body, auth=False)
    assert status == 400
    assert cloud.call("GET", f"/API/files/v1/storages/{STORAGE_ID}/deletions/")[1]["total"] == 0


def test_jobs_asked_for_by_id_come_in_creation_order_through_the_other_filters(cloud):
    cloud.bulk("jobs", 1000, {"id": "10000000-0000-1000-8000-{n:012d}", "status": "READY"})
    cloud.seed({"jobs": [{"id": "10000000-0000-1000-8000-000000000005", "status": "FINISHED"}]})
    ids = ",".join(f"10000000-0000-1000-8000-{n:012d}" for n in (999, 5, 700, 4)) + ",nope"
    _, page, _ = cloud.call("GET", "/API/jobs/v1/jobs/?ids=" + ids + "&status=READY")
    assert [j["id"][-3:] for j in page["objects"]] == ["004", "700", "999"] and page["total"] == 3


def test_request_count_survives_clearing_the_requests(cloud):
    for _ in range(3):
        cloud.call("GET", f"/API/files/v1/storages/{STORAGE_ID}/deletions/")
    cloud.clear_requests()
    cloud.call("GET", f"/API/files/v1/storages/{STORAGE_ID}/deletions/")
    assert (cloud.request_count(), len(cloud.requests())) == (4, 1)
    cloud.reset()
    assert cloud.request_count() == 0


def test_file_set_files_of_an_unknown_set_is_404(cloud):
    status, body, _ = cloud.call("GET", "/API/files/v1/file_sets/nope/files/")
    assert status == 404 and body["errors"]


def test_storage_patch_stores_public_identity_in_settings(cloud):
    status, record, _ = cloud.call("PATCH", S, {"public_identity": "-----BEGIN CERTIFICATE-----\nX\n"})
    assert status == 200, record
    assert record["settings"]["public_identity"] == "-----BEGIN CERTIFICATE-----\nX\n"
    assert "public_identity" not in record
    assert record["settings"]["mount_point"]                    # the other settings stay
    stored = cloud.call("GET", S)[1]
    assert stored["settings"]["public_identity"].startswith("-----BEGIN")
    assert "public_identity" not in stored
    # Together with settings: the top-level field is written last.
    _, record, _ = cloud.call("PATCH", S, {"settings": {"public_identity": "old", "scan": False},
                                           "public_identity": "new"})
    assert record["settings"]["public_identity"] == "new" and record["settings"]["scan"] is False
    status, body, _ = cloud.call("PATCH", S, {"public_identity": 5})
    assert status == 400 and list(body["errors"]) == ["public_identity"]


def test_second_storage_joins_a_running_fake(cloud, tmp_path):
    joined = cloud.add_storage("b-storage", mount_point=str(tmp_path / "b"), scan_directories=["media"],
                               settings={"storage_addr": "https://127.0.0.1:9443"})
    assert joined["settings"]["mount_point"] == str(tmp_path / "b")
    assert joined["settings"]["scan_directories"] == ["media"] and joined["method"] == "FILE"
    # Same credentials, same user, both storages, each with its own transcoder.
    _, page, _ = cloud.call("GET", "/API/files/v1/storages/")
    assert {s["id"] for s in page["objects"]} == {STORAGE_ID, "b-storage"}
    ours = cloud.call("GET", f"/API/files/v1/storages/{STORAGE_ID}/transcoders/")[1]["objects"]
    theirs = cloud.call("GET", "/API/files/v1/storages/b-storage/transcoders/")[1]["objects"]
    assert len(ours) == len(theirs) == 1 and ours[0]["id"] != theirs[0]["id"]
    assert len(cloud.state()["users"]) == 1
    # A transfer to the first storage from the joined one: signed for the
    # user both share, verified whichever of them asks.
    cloud.seed({"transfers_to": [{"id": "t1", "destination_storage_id": STORAGE_ID,
                                  "original_storage_id": "b-storage", "file_set_id": "fs1"}]})
    _, answer, _ = cloud.call("POST", "/API/files/v1/transfers/t1/urls/")
    assert answer["url"].startswith("https://127.0.0.1:9443/v1/transfer/fs1/?")
    query = signed_query(cloud)
    assert verify(cloud, query["user_id"], query["signature"])[0] == 200
    cloud.reset()                                               # not in the start seed
    assert [s["id"] for s in cloud.state()["storages"]] == [STORAGE_ID]


def test_second_gateway_joins_the_first_ones_fake(tmp_path):
    """Harness only (no binary runs): the second gateway adds its storage to
    the first one's fake, writes a config with the same URL and credentials,
    and leaves the fake alone when it ends."""
    from gateway_harness import Gateway
    a = Gateway(tmp_path / "a", tmp_path / "no-brennick", settings={"storage_addr": "https://127.0.0.1:1"})
    try:
        b = Gateway(tmp_path / "b", tmp_path / "no-brennick", cloud=a.cloud)
        with pytest.raises(RuntimeError, match="running"):
            b.start_cloud()                                     # A's fake does not run yet
        a.start_cloud()
        b.start_cloud()
        c = Gateway(tmp_path / "c", tmp_path / "no-brennick", cloud=a.cloud, settings={"scan": False})
        c.start_cloud()                                         # joined at once, not twice
        assert b.cloud is a.cloud and not b.owns_cloud and a.owns_cloud
        storages = {s["id"]: s for s in a.cloud.state()["storages"]}
        assert set(storages) == {a.storage_id, b.storage_id, c.storage_id}
        assert storages[b.storage_id]["settings"]["mount_point"] == str(tmp_path / "b" / "storage")
        assert storages[c.storage_id]["settings"]["scan"] is False
        assert "storage_addr" not in storages[b.storage_id]["settings"]
        configs = {gw: dict(line.split(" = ", 1) for line in gw.config_path.read_text().splitlines()
                            if " = " in line) for gw in (a, b)}
        for key in ("tarnel-url", "app-id", "auth-token"):
            assert configs[a][key] == configs[b][key]
        assert configs[b]["storage-id"] == b.storage_id != a.storage_id
        assert configs[b]["data-location"] == str(tmp_path / "b" / "data")
        for d in (b.data_dir, b.log_dir, b.run_dir, b.tmp_dir):
            assert d.is_dir() and tmp_path / "b" in d.parents
        b.kill_everything()
        c.kill_everything()
        assert a.cloud.alive()
        assert a.cloud.call("GET", f"/API/files/v1/storages/{b.storage_id}/")[0] == 200
    finally:
        a.kill_everything()
    assert not a.cloud.alive()


def test_bad_seed_fails_fast(tmp_path):
    fake = CloudFake(seed={"storages": "not a table"}, log_dir=tmp_path)
    with pytest.raises(CloudFakeError, match="exited"):
        fake.start()
    assert not fake.alive()


def test_stop_kills_the_server():
    fake = CloudFake().start()
    proc = fake.proc
    fake.stop()
    assert proc.poll() is not None
    fake.stop()   # twice is fine


S = f"/API/files/v1/storages/{STORAGE_ID}/"
A = "/API/files/v1/assets/as1/"
ROUTE_TABLE = [
    ("POST", "/API/files/v1/storages/", {"method": "FILE", "settings": {}, "name": "n",
                                         "purpose": "FILES"}, 201),
    ("GET", "/API/files/v1/storages/?method=FILE", None, 200),
    ("GET", "/API/files/v1/storages/matching/FILES/", None, 200),
    ("GET", "/API/files/v1/storages/matching/ARCHIVE/method/S3/", None, 404),
    ("PATCH", S, {"scanner_status": "ACTIVE", "settings": {"public_identity": "PEM"}}, 200),
    ("PATCH", S, {"public_identity": "PEM"}, 200),
    ("GET", "/API/files/v1/file_sets/fs9/files/", None, 404),
    ("POST", S + "bulk/", {"object_ids": ["a"], "object_type": "assets"}, 200),
    ("GET", S + "gateway/report/", None, 200),
    ("PUT", S + "gateway/status/", {"status": ""}, 200),
    ("GET", S + "logs/", None, 200),
    ("POST", "/API/files/v1/transcoders/", {"type": "FFMPEG", "name": "t"}, 201),
    ("GET", "/API/files/v1/transcoders/nope/", None, 404),
    ("GET", S + "transfers_from/?per_page=100", None, 200),
    ("GET", S + "transfers_from/nope/", None, 404),
    ("DELETE", "/API/files/v1/file_sets/fs/transfers_from/" + STORAGE_ID + "/?failed=False", None, 404),
    ("POST", "/API/files/v1/file_sets/fs9/storages/" + STORAGE_ID + "/", {"priority": 3}, 201),
    ("GET", S + "deletions/", None, 200),
    ("DELETE", S + "deletions/nope/", None, 404),
    ("DELETE", "/API/files/v1/files/f1/deletions_from/" + STORAGE_ID + "/", None, 404),
    ("GET", A + "files/f1/multipart_url/?upload_id=u&type=complete_url&type=abort_url", None, 200),
    ("GET", A + "proxies/p1/multipart_url/part/?upload_id=u&parts_num=3&page=1&per_page=10", None, 200),
    ("GET", A + "files/f1/multipart_url/part/?parts_num=2&page=1&per_page=2&temporary=False", None, 200),
    ("POST", A + "files/f1/multipart_url/s3/part/?temporary=False",
     {"parts_data": {"upload_id": "u", "parts": [{"checksum": "x", "part_number": 1}]}}, 200),
    ("POST", A + "files/f1/multipart/cleanup/", {"temporary": False, "parts_number": 1}, 200),
    ("POST", A + "files/f1/multipart/gcs/compose_url/?temporary=False", {"parts_group": []}, 200),
    ("POST", A + "files/f1/multipart/b2/start/?temporary=False", {"upload_file_id": None}, 200),
    ("POST", A + "files/f1/multipart/b2/finish/?temporary=False", {"upload_file_id": "b", "sha1_list": []}, 200),
    ("POST", A + "files/f1/multipart/b2/cancel/?temporary=False", {"upload_file_id": "b"}, 200),
    ("DELETE", "/API/jobs/v1/jobs/", {"job_ids": []}, 400),
    ("GET", f"/API/transcode/v1/storages/{STORAGE_ID}/transcode/?per_page=100", None, 200),
    ("DELETE", f"/API/transcode/v1/storages/{STORAGE_ID}/files/f1/transcode/", None, 404),
    ("GET", f"/API/transcode/v1/storages/{STORAGE_ID}/edge_transcode/jobs/?limit=2", None, 200),
    ("POST", "/API/transcode/v1/edge_transcode/workers/", {"name": "w"}, 201),
    ("POST", "/API/transcode/v1/edge_transcode/jobs/nope/acknowledge/", {}, 404),
    ("GET", "/API/acls/v1/templates/nope/", None, 404),
    ("PUT", "/API/acls/v1/groups/g1/acl/assets/as1/", {"type": "Group", "permissions": ["READ"],
                                                     "group": "g1"}, 200),
    ("GET", "/API/metadata/v1/assets/as1/versions/v1/views/mv/", None, 200),
    ("GET", "/API/metadata/v1/views/", None, 200),
    ("PUT", "/API/metadata/v1/assets/as1/views/mv/", {"metadata_values": {"f": {"field_values": []}}}, 200),
    ("POST", "/API/search/v1/search/?page=1&per_page=100&save_search_history=False",
     {"doc_types": ["collection"], "filter": {"operator": "AND", "terms": [{"name": "id", "value_in": ["x"]}]}}, 200),
    ("POST", "/API/assets/v1/collections/?apply_default_acls=False",
     {"title": "t", "parent_id": None, "external_id": "e", "storage_id": STORAGE_ID}, 201),
    ("GET", "/API/assets/v1/collections/?external_id=e", None, 200),
    ("GET", "/API/files/v1/storages/" + STORAGE_ID + "/nothing-here/", None, 404),
    ("DELETE", "/API/files/", None, 405),
]


@pytest.mark.parametrize("method, path, body, expected", ROUTE_TABLE,
                         ids=[f"{m} {p}" for m, p, _, _ in ROUTE_TABLE])
def test_route_table(cloud, method, path, body, expected):
    status, answer, _ = cloud.call(method, path, body)
    assert status == expected, answer


def test_job_life_cycle(cloud):
    _, job, _ = cloud.call("POST", "/API/jobs/v1/jobs/", {"type": "DOWNLOAD", "steps": [{}]})
    assert job["status"] == "READY"
    step = job["steps"][0]["id"]
    base = f"/API/jobs/v1/jobs/{job['id']}/"
    assert cloud.call("PATCH", base, {"status": "STARTED", "progress_total": 4})[1]["status"] == "STARTED"
    assert cloud.call("PATCH", base + f"steps/{step}/", {"status": "FINISHED"})[1]["status"] == "FINISHED"
    _, page, _ = cloud.call("GET", f"/API/jobs/v1/jobs/?ids={job['id']},missing")
    assert [j["id"] for j in page["objects"]] == [job["id"]]
    assert cloud.call("DELETE", "/API/jobs/v1/jobs/", {"job_ids": [job["id"]]})[0] == 204
    assert cloud.call("GET", base)[0] == 404


def test_collection_delete_and_restore(cloud):
    _, col, _ = cloud.call("POST", "/API/assets/v1/collections/", {"title": "t"})
    base = f"/API/assets/v1/collections/{col['id']}/"
    assert cloud.call("DELETE", base + "?trigger_storage_event=True")[0] == 204
    assert cloud.call("GET", base)[1]["status"] == "DELETED"
    assert cloud.call("PUT", base + "restore/")[1]["status"] == "ACTIVE"
    _, found, _ = cloud.call("POST", "/API/search/v1/search/?page=1&per_page=10",
                             {"doc_types": ["collection"],
                              "filter": {"operator": "AND", "terms": [{"name": "id", "value_in": [col["id"]]}]}})
    assert [c["id"] for c in found["objects"]] == [col["id"]]


def patch_targets(cloud):
    """One live record per PATCH route: (route, kind)."""
    _, job, _ = cloud.call("POST", "/API/jobs/v1/jobs/", {"type": "DOWNLOAD", "steps": [{}]})
    _, col, _ = cloud.call("POST", "/API/assets/v1/collections/", {"title": "t"})
    _, worker, _ = cloud.call("POST", "/API/transcode/v1/edge_transcode/workers/", {"storage_id": STORAGE_ID})
    return {
        "storage": S,
        "job": f"/API/jobs/v1/jobs/{job['id']}/",
        "job step": f"/API/jobs/v1/jobs/{job['id']}/steps/{job['steps'][0]['id']}/",
        "collection": f"/API/assets/v1/collections/{col['id']}/",
        "edge transcode worker": f"/API/transcode/v1/edge_transcode/workers/{worker['id']}/",
    }


@pytest.mark.parametrize("kind, good", [
    ("storage", {"scanner_status": "ACTIVE"}),
    ("job", {"status": "STARTED", "progress_processed": 1}),
    ("job step", {"status": "DONE"}),
    ("collection", {"title": "new"}),
    ("edge transcode worker", {"status": "INACTIVE"}),
])
def test_patch_refuses_fields_the_cloud_does_not_have(cloud, kind, good):
    path = patch_targets(cloud)[kind]
    status, answer, _ = cloud.call("PATCH", path, dict(good, stauts="X"))
    assert status == 400
    assert list(answer["errors"]) == ["stauts"]
    _, record, _ = cloud.call("GET", path) if kind != "job step" else (None, good, None)
    assert "stauts" not in record
    status, answer, _ = cloud.call("PATCH", path, good)
    assert status == 200, answer
    assert all(answer[k] == v for k, v in good.items())


def test_trickled_answer_arrives_whole(cloud):
    cloud.add_fault(path=r"^/API/slow/$", status=200, body="abc", trickle=0.05)
    status, body, _ = cloud.call("GET", "/API/slow/")
    assert status == 200 and body == "abc"


def test_answer_leaves_in_one_write_without_nagle():
    """An answer split over writes waits for the client's delayed ACK on a kept
    connection; the handler sends status line, headers and body at once."""
    import threading
    import server as fake_server

    class Counting(fake_server.Handler):
        fake = fake_server.Fake("app-1", "token-1")
        writes = []

        def setup(self):
            super().setup()
            real = self.wfile

            class Writer:
                def write(inner, data):
                    Counting.writes.append(bytes(data))
                    return real.write(data)

                def __getattr__(inner, name):
                    return getattr(real, name)

            self.wfile = Writer()

    listener = socket.create_server(("127.0.0.1", 0))
    client = socket.create_connection(listener.getsockname(), timeout=10)
    conn, addr = listener.accept()

    class Server:
        server_address = listener.getsockname()

    def serve():
        Counting(conn, addr, Server())
        conn.shutdown(socket.SHUT_WR)   # what the server does after the handler

    worker = threading.Thread(target=serve)
    worker.start()
    try:
        client.sendall(b"GET /API/files/ HTTP/1.1\r\nHost: x\r\nApp-ID: app-1\r\nAuth-Token: token-1\r\n"
                       b"Connection: close\r\n\r\n")
        received = b""
        while chunk := client.recv(65536):
            received += chunk
        worker.join(10)
        assert conn.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0
    finally:
        client.close()
        conn.close()
        listener.close()
    assert received.startswith(b"HTTP/1.1 200")
    assert Counting.writes == [received]


def test_show_prints_one_line_per_catalogue_record(cloud):
    import subprocess
    status, asset, _ = cloud.call("POST", "/API/assets/v1/assets/", body={"title": "clip-01.txt"})
    assert status == 201
    status, record, _ = cloud.call("POST", f"/API/files/v1/storages/{STORAGE_ID}/files/", body={
        "type": "FOLDER", "name": "media", "directory_path": ""})
    assert status == 201
    harness_py = pathlib.Path(__file__).resolve().parents[1] / "fakes" / "cloud" / "harness.py"
    out = subprocess.run([sys.executable, str(harness_py), "show", "--url", cloud.url],
                         capture_output=True, text=True, timeout=30, check=True).stdout.splitlines()
    assert out[0] == "-- the cloud fake holds 2 catalogue records --"
    assert any(line.split()[:3] == ["asset", asset["id"], "clip-01.txt"] for line in out)
    assert any(line.split()[:3] == ["folder", record["id"], "media"] for line in out)


def test_re_transcode_request_abort_and_priority_change(cloud):
    asset_id = "a3a3a3a3-0000-4000-8000-000000000001"
    file_id = "f3f3f3f3-0000-4000-8000-000000000001"
    cloud.seed({"assets": [{"id": asset_id, "title": "clip"}],
                "files": [{"id": file_id, "asset_id": asset_id, "storage_id": STORAGE_ID, "name": "clip.mov",
                           "directory_path": "scan", "checksum": "abc", "size": 12, "version_id": None}]})
    record = cloud.request_re_transcode(STORAGE_ID, file_id, priority=9)
    base = f"/API/transcode/v1/storages/{STORAGE_ID}/transcode/"
    listed = cloud.call("GET", base)[1]["objects"]
    assert [(r["id"], r["filename"], r["directory_path"], r["priority"], r["checksum"], r["size"])
            for r in listed] == [(record["id"], "clip.mov", "scan", 9, "abc", 12)]
    for key in ("component_ids", "asset_id", "version_id", "format_id", "file_set_id", "collection_id",
                "metadata", "job_id", "file_id"):
        assert key in listed[0]
    assert cloud.call("GET", f"/API/jobs/v1/jobs/{record['job_id']}/")[1]["status"] == "WAITING"
    changed = cloud.change_transcode_priority(STORAGE_ID, record["job_id"], 8, record["id"])
    aborted = cloud.abort_transcode(STORAGE_ID, record["job_id"])
    events = cloud.call("GET", events_path())[1]["objects"]
    assert [e["type"] for e in events] == ["TRANSCODE", "TRANSCODE_CHANGE_PRIORITY", "TRANSCODE_ABORT"]
    assert changed["data"] == {"job_id": record["job_id"], "priority": 8, "id": record["id"]}
    assert aborted["data"] == {"job_id": record["job_id"]}
    assert cloud.call("GET", f"/API/jobs/v1/jobs/{record['job_id']}/")[1]["status"] == "ABORT_PENDING"
