"""Pulls between two gateways of one account, both real and on loopback, with
one cloud fake: gateway A serves its storage over HTTPS (the file server
agent, under the self-signed certificate it publishes in its storage record)
and gateway B runs a download transfer whose source file set lies on A's
storage. B asks the cloud for a URL signed for the transfer, trusts only A's
published certificate, and fetches each file whole or in ranges; A checks the
signature with the cloud once per file and serves the ranges that follow from
its cache.

A downloader of B killed in the middle of a chunked file leaves at most the
empty placeholder under the final name; the transfer queued again fetches only
the chunks its side record does not hold. A file server of A killed while B
streams is started again by A's supervisor, and B's download ends with the
source's bytes (after one re-queue of the job at worst)."""
import contextlib
import hashlib
import json
import os
import re
import signal
import sqlite3
import uuid

import pytest

from gateway_harness import DEFAULT_AGENTS, Gateway, hexid, wait_for
from peers import free_loopback_port
from test_download_job import CHUNK, MIB, job, local_records, md5_of, payload, status_updates

SOURCE_AGENTS = DEFAULT_AGENTS + ["file_server"]
CERT_NAME = "local-storage"  # the harness's storage name


@pytest.fixture
def gateways(tmp_path, brennick):
    """make(name, **kw): a Gateway in tmp_path/name; the first one made owns the
    fake, the others join it. Every process they started ends with the test
    (the joined ones first, the fake last)."""
    with contextlib.ExitStack() as stack:
        made = []

        def make(name, **kw):
            if made:
                kw.setdefault("cloud", made[0].cloud)
            gw = stack.enter_context(Gateway(tmp_path / name, brennick, **kw))
            made.append(gw)
            return gw

        yield make


def serving_settings(**extra):
    return {"storage_addr": f"https://127.0.0.1:{free_loopback_port()}", "read": True, **extra}


def storage_record(gw):
    return next(s for s in gw.cloud.state()["storages"] if s["id"] == gw.storage_id)


def cert_path(gw):
    return gw.data_dir / gw.storage_id / f"{CERT_NAME}.crt"


def published(gw):
    """The certificate A published, once it is the one on A's disk."""
    path = cert_path(gw)
    if not path.exists():
        return None
    pem = path.read_text()
    identity = (storage_record(gw).get("settings") or {}).get("public_identity")
    return pem if identity == pem else None


def storage_log(gw):
    path = gw.log_dir / gw.storage_id / "tarnel_storage_gateway.log"
    return path.read_text(errors="replace") if path.exists() else ""


def logs_for_failure(*gws):
    """The lines worth reading when a pull went wrong (errors and warnings of
    each gateway's storage log, the file server's and downloader's lines)."""
    out = []
    for gw in gws:
        lines = [line for line in storage_log(gw).splitlines()
                 if (":ERROR:" in line or ":WARNING:" in line or ":INFO:file_server:" in line
                     or ":INFO:file_set_downloader:" in line)
                 and "Queued downloads" not in line and "raw-report-data" not in line]
        out.append(f"--- {gw.tmp.name} ({gw.storage_id}) ---")
        out.extend(lines[-80:])
    return "\n".join(out)


def start_source(gw):
    gw.start_cloud()
    gw.start()
    gw.wait_agents(SOURCE_AGENTS)
    wait_for(lambda: published(gw), timeout=60, what="A's certificate published")
    return gw


def start_puller(gw):
    # Small chunks, fetched one at a time.
    gw.start_cloud(config_lines=[f"download-chunk-size = {CHUNK}",
                                 "file-download-parallel-downloads-threads-num = 1"])
    gw.start()
    gw.wait_agents()
    wait_for(lambda: gw.cloud.requests(rf"storages/{gw.storage_id}/transfers_to/$"), timeout=90,
             what="B's first queue read")
    return gw


def restart_pull(puller, transfer):
    """Restarts the transfer's job as the cloud does: it is queued again and
    announced by an event naming it, which B, whose queue cursor is past it,
    fetches by id."""
    again = puller.cloud.restart_job(transfer["job_id"])
    assert [t["id"] for t in again] == [transfer["id"]], again
    return again[0]


def queue_pull(source, puller, file_set, job_id=None, filename="clip.mov"):
    """A waiting job with its transfer step and the transfer of `file_set`
    (on `source`'s storage) in `puller`'s queue; ids are version-1 UUIDs, as
    the file server takes no others."""
    cloud = puller.cloud
    job_id = job_id or str(uuid.uuid1())
    step_id = str(uuid.uuid1())
    cloud.seed({"jobs": [{"id": job_id, "status": "WAITING", "type": "TRANSFER",
                          "steps": [{"id": step_id, "status": "WAITING"}]}]})
    transfer = {"id": str(uuid.uuid1()), "job_id": job_id, "priority": 5, "transfer_type": "GENERAL",
                "destination_storage_id": puller.storage_id, "original_storage_id": source.storage_id,
                "asset_id": file_set["asset_id"], "format_id": file_set["format_id"],
                "file_set_id": file_set["id"], "component_ids": file_set.get("component_ids") or [],
                "destination_directory_path": "media/in", "destination_filename": filename,
                "destination_file_set_name": "clip", "job_steps": {"transfer_file": step_id}}
    cloud.seed({"transfers_to": [transfer]})
    cloud.add_event(puller.storage_id, "DOWNLOAD")
    return transfer


def scanned_file_set(gw, name):
    """The file set A's scanner made for media/<name>, once its file is CLOSED
    with a checksum."""
    def ready():
        state = gw.cloud.state()
        for f in state.get("files") or []:
            if (f.get("storage_id") == gw.storage_id and f.get("type") == "FILE"
                    and f.get("directory_path") == "media" and f.get("name") == name
                    and f.get("status") == "CLOSED" and f.get("checksum") and f.get("file_set_id")):
                sets = [s for s in state.get("file_sets") or [] if s["id"] == f["file_set_id"]]
                return (f, sets[0]) if sets else None
        return None
    return wait_for(ready, timeout=120, what=f"A's record of media/{name}")


def side_record(path):
    """The chunk map of the side record beside `path` ({} when there is none)."""
    meta = path.parent / f".{path.name}.kdndownload"
    try:
        return {int(k): v for k, v in json.loads(meta.read_text())["chunks_download_status"].items()}
    except (OSError, ValueError, KeyError):
        return {}


def side_files(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".")) if folder.exists() else []


def at_most_placeholder(path):
    return not path.exists() or path.stat().st_size == 0


def parts_downloaded(gw, key):
    """chunk number -> pids of the downloaders that logged it downloaded."""
    found = {}
    for m in re.finditer(rf":(\d+):\d+:app:File '{re.escape(key)}' part (\d+) downloaded", storage_log(gw)):
        found.setdefault(int(m.group(2)), []).append(int(m.group(1)))
    return found


def parts_skipped(gw, pid):
    return sorted(int(m.group(1)) for m in re.finditer(rf":{pid}:\d+:app:Skip part upload (\d+) for ",
                                                       storage_log(gw)))


def wait_job_end(gw, job_id, *others, timeout=180):
    """The job once it is FINISHED or FAILED (the logs of `gw` and `others`
    in the failure when it never ends)."""
    try:
        wait_for(lambda: job(gw, job_id)["status"] in ("FINISHED", "FAILED"), timeout=timeout, what="job end")
    except AssertionError:
        raise AssertionError(f"job {job(gw, job_id)} did not end\n{logs_for_failure(gw, *others)}")
    return job(gw, job_id)


def rows_in(gw, folder):
    """(folder, name, local file id) of the gateway's FILE rows in `folder`."""
    conn = sqlite3.connect(str(gw.data_dir / gw.storage_id / "files.db"), timeout=30)
    try:
        return sorted(conn.execute('SELECT "directory_path", "filename", "local_file_id" FROM "filemodel" '
                                   'WHERE "file_type" = \'FILE\' AND "directory_path" = ?', (folder,)).fetchall())
    finally:
        conn.close()


def test_a_file_set_on_another_gateway_is_pulled_with_one_verification_per_file(gateways):
    # A's file set lies in a folder outside its scan folders (which A lets the
    # file server read): its scanner never registers those files, A has no
    # rows for them, and its file server makes them from the cloud records.
    a = gateways("a", settings=serving_settings(allow_access_outside_scan_directories=True))
    b = gateways("b")
    small, large = payload(3000, "peer-small"), payload(12 * MIB + 4321, "peer-large")  # 1 GET, 3 ranges
    library = a.mount / "library"
    library.mkdir()
    (library / "a_small.mov").write_bytes(small)
    (library / "b_large.mov").write_bytes(large)

    start_source(a)
    start_puller(b)
    asset, version, fmt, file_set = (str(uuid.uuid1()) for _ in range(4))
    a.cloud.seed({
        "assets": [{"id": asset, "status": "ACTIVE", "title": "clip", "version_id": version}],
        "versions": [{"id": version, "asset_id": asset, "version_number": 1, "status": "ACTIVE"}],
        "formats": [{"id": fmt, "asset_id": asset, "name": "ORIGINAL", "status": "ACTIVE", "version_id": version}],
        "file_sets": [{"id": file_set, "asset_id": asset, "format_id": fmt, "version_id": version,
                       "storage_id": a.storage_id, "status": "ACTIVE", "name": "clip", "base_dir": "library",
                       "component_ids": []}],
    })
    sources = []
    for name, data in (("a_small.mov", small), ("b_large.mov", large)):
        record = {"id": str(uuid.uuid1()), "asset_id": asset, "version_id": version, "format_id": fmt,
                  "file_set_id": file_set, "storage_id": a.storage_id, "directory_path": "library",
                  "name": name, "original_name": name, "type": "FILE", "status": "CLOSED",
                  "size": len(data), "checksum": hashlib.md5(data).hexdigest()}
        a.cloud.seed({"files": [record]})
        sources.append(record)
    assert rows_in(a, "library") == []
    a.cloud.clear_requests()
    transfer = queue_pull(a, b, {"id": file_set, "asset_id": asset, "format_id": fmt, "component_ids": []})

    done = wait_job_end(b, transfer["job_id"], a, timeout=120)
    assert done["status"] == "FINISHED", f"{done}\n{logs_for_failure(a, b)}"
    assert done["steps"][0]["status"] == "DONE"
    assert len(status_updates(b, transfer["job_id"], "FINISHED")) == 1

    folder = b.mount / "media" / "in"
    names = ["clip_001.mov", "clip_002.mov"]  # numbered by original name
    assert sorted(p.name for p in folder.iterdir()) == names  # no side file left
    for name, source in zip(names, sources):
        assert md5_of(folder / name) == source["checksum"], name
    records = {r["name"]: r for r in local_records(b)}
    assert set(records) == set(names)
    for name, source in zip(names, sources):
        assert records[name]["status"] == "CLOSED"
        assert records[name]["size"] == source["size"]

    # One check of the signature per file: the large file's headers and its
    # three ranges cost one, the small file's headers and GET one.
    verifies = [r for r in a.cloud.requests(r"/urls/verify/$") if r["method"] == "GET"]
    assert len(verifies) == 2, verifies
    assert all(r["path"] == f"/API/files/v1/transfers/{transfer['id']}/urls/verify/" and r["status"] == 200
               for r in verifies), verifies
    assert len(parts_downloaded(b, "b_large.mov")) == 3
    checks = [r for r in a.cloud.requests(rf"/storages/{b.storage_id}/transfers_to/{transfer['id']}/$")
              if r["method"] == "GET"]
    assert len(checks) == 2 and all(r["status"] == 200 for r in checks), checks

    # A made its rows of the two files from the cloud records.
    assert rows_in(a, "library") == sorted(("library", s["name"], hexid(s["id"])) for s in sources)
    assert storage_log(a).count("added via transfer queue") == 2


def test_a_downloader_killed_mid_file_resumes_from_its_side_record(gateways):
    a = gateways("a", settings=serving_settings())
    b = gateways("b")
    data = payload(7 * CHUNK + 777, "peer-big")  # eight chunks
    (a.mount / "media" / "big.mov").write_bytes(data)
    start_source(a)
    start_puller(b)
    _source, file_set = scanned_file_set(a, "big.mov")

    # With one chunk thread, the job's progress goes up after the fifth chunk
    # is in the side record: that update is held, and the downloader killed
    # while it waits.
    job_id = str(uuid.uuid1())
    a.cloud.add_fault(rf"jobs/v1/jobs/{job_id}/$", method="PATCH", hold=300, times=1,
                      match_body=r'"progress_processed":\s*5\b')
    transfer = queue_pull(a, b, file_set, job_id=job_id)
    final = b.mount / "media" / "in" / "clip.mov"
    try:
        a.cloud.wait_held(rf"jobs/v1/jobs/{job_id}/$", timeout=120)
    except AssertionError:
        raise AssertionError(f"the download never reached its fifth chunk\n{logs_for_failure(a, b)}")
    assert at_most_placeholder(final)
    old = b.agents()["file_set_downloader"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: b.agents().get("file_set_downloader") not in (None, old), timeout=120,
             what="downloader restart")
    chunks = side_record(final)
    assert chunks == {n: 1 if n <= 5 else 0 for n in range(1, 9)}, chunks
    assert side_files(final.parent) == [".clip.mov.kdndownload", ".clip.mov.kdndownloaddata"]

    wait_for(lambda: job(b, job_id)["status"] == "FAILED", timeout=120, what="interrupted job failed")
    assert job(b, job_id).get("error_message") == "Transfer interrupted abruptly"
    assert at_most_placeholder(final)
    assert side_record(final) == chunks

    restart_pull(b, transfer)
    done = wait_job_end(b, job_id, a)
    assert done["status"] == "FINISHED", f"{done}\n{logs_for_failure(a, b)}"
    assert md5_of(final) == hashlib.md5(data).hexdigest()
    assert side_files(final.parent) == []
    records = local_records(b)
    assert [(r["name"], r["status"], r["size"]) for r in records] == [("clip.mov", "CLOSED", len(data))]
    assert len(status_updates(b, job_id, "FINISHED")) == 1

    # Each chunk came over once: the first five from the killed downloader
    # (the fifth is logged only after the held update, so its proof is the
    # side record above), the other three from the new one, which took the
    # first five from the side record.
    new = b.agents()["file_set_downloader"]
    parts = parts_downloaded(b, "big.mov")
    assert parts == {**{n: [old] for n in range(1, 5)}, **{n: [new] for n in range(6, 9)}}, parts
    assert parts_skipped(b, new) == [1, 2, 3, 4, 5]
    assert "Pick up previous download" in storage_log(b)
    # A served the file from the row its scanner made.
    assert "added via transfer queue" not in storage_log(a)


def test_a_file_server_killed_while_a_gateway_streams_from_it(gateways):
    a = gateways("a", settings=serving_settings())
    b = gateways("b")
    data = payload(12 * CHUNK + 4321, "peer-stream")  # thirteen chunks
    (a.mount / "media" / "stream.mov").write_bytes(data)
    start_source(a)
    start_puller(b)
    _source, file_set = scanned_file_set(a, "stream.mov")
    pem = published(a)
    server = a.agents()["file_server"]

    transfer = queue_pull(a, b, file_set)
    final = b.mount / "media" / "in" / "clip.mov"
    partial = final.parent / ".clip.mov.kdndownloaddata"

    def streaming():
        # Past the first chunk and inside a later one: a range is on its way.
        try:
            size = partial.stat().st_size
        except OSError:
            return False
        return CHUNK < size < len(data) and size % CHUNK != 0
    wait_for(streaming, timeout=120, step=0.001, what="B streaming from A")
    os.kill(server, signal.SIGKILL)
    at_kill = partial.stat().st_size
    assert at_most_placeholder(final)

    wait_for(lambda: a.agents().get("file_server") not in (None, server), timeout=120,
             what="file server restart")
    wait_for(lambda: storage_log(a).count("File server listening on port") >= 2, timeout=60,
             what="file server listening again")
    # The restarted server keeps its certificate: B's pin still holds.
    assert published(a) == pem

    done = wait_job_end(b, transfer["job_id"], a)
    requeued = False
    if done["status"] == "FAILED":
        # The cut stream failed the job: the side record stays for a resume.
        assert at_most_placeholder(final)
        assert 0 < sum(side_record(final).values()) < 13
        requeued = True
        restart_pull(b, transfer)
        done = wait_job_end(b, transfer["job_id"], a)
    assert done["status"] == "FINISHED", f"{done} (killed at {at_kill} bytes)\n{logs_for_failure(a, b)}"
    assert md5_of(final) == hashlib.md5(data).hexdigest()
    assert side_files(final.parent) == []
    records = local_records(b)
    assert [(r["name"], r["status"], r["size"]) for r in records] == [("clip.mov", "CLOSED", len(data))]

    # The range cut by the kill was fetched again; no chunk in the side record
    # came over twice.
    assert re.search(r"Retry part \d+", storage_log(b)), logs_for_failure(b)
    parts = parts_downloaded(b, "stream.mov")
    assert sorted(parts) == list(range(1, 14)) and all(len(p) == 1 for p in parts.values()), parts
    if requeued:
        assert "Pick up previous download" in storage_log(b)
