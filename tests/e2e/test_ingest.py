"""Ingest in the running gateway: the scanned files and folders become assets,
versions, ORIGINAL formats, file sets and files in the cloud fake, once each;
and a SIGKILL of the ingest worker while the fake holds one of its create
calls leaves, after the supervisor's restart, exactly one of each per file."""
import hashlib
import os
import signal
import sqlite3
import subprocess
import uuid

import pytest

from gateway_harness import Gateway, wait_for

# Files of the scan folder (relative to its root "media"), made at test time;
# the Gateway puts a.txt and b.txt there itself.
SAMPLE = {
    "a.txt": None,
    "b.txt": None,
    "notes.md": b"# notes\n",
    "day1/clip.mp4": ["-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=10", "-pix_fmt", "yuv420p"],
    "day1/tone.wav": ["-f", "lavfi", "-i", "sine=frequency=440:duration=1"],
    "day1/still.png": ["-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1"],
}
# Files whose ORIGINAL format carries MediaInfo components of these kinds.
MEDIA_KINDS = {"media/day1/clip.mp4": "VIDEO", "media/day1/tone.wav": "AUDIO", "media/day1/still.png": "IMAGE"}


def records(state, table):
    rows = state.get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def files_rows(gw):
    path = gw.data_dir / gw.storage_id / "files.db"
    if not path.exists():
        return []
    conn = sqlite3.connect(str(path), timeout=30)
    try:
        return conn.execute("SELECT directory_path, filename, file_type, transferring, asset_id, local_file_id, "
                            "format_id, local_file_set_id, version_id FROM filemodel ORDER BY id").fetchall()
    except sqlite3.OperationalError:
        return []
    finally:
        conn.close()


def make_sample(gw):
    for relative, content in SAMPLE.items():
        path = gw.mount / "media" / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        elif content is not None:
            subprocess.run(["ffmpeg", "-v", "error", "-y", *content, str(path)], check=True, timeout=60)


def expected_files():
    return {"media/" + r for r in SAMPLE}


def start(gw, extra_lines=(), faults=()):
    gw.start_cloud()
    for fault in faults:
        gw.cloud.add_fault(**fault)
    with open(gw.config_path, "a") as handle:
        handle.write("\n".join([*extra_lines, ""]))
    gw.start()
    gw.wait_agents()


def ingested(gw):
    """The local rows once every one of them has its transferring flag cleared."""
    rows = files_rows(gw)
    paths = {f"{r[0]}/{r[1]}" for r in rows if r[2] == "FILE"}
    if paths >= expected_files() and all(r[3] == 0 for r in rows):
        return rows
    return None


def cloud_files_by_path(state):
    out = {}
    for record in records(state, "files"):
        if record.get("type") == "FILE":
            out.setdefault(f"{record.get('directory_path')}/{record.get('name')}", []).append(record)
    return out


def check_catalogue(gw, rows):
    """Every sample file has exactly one asset, version, ORIGINAL format, file
    set and file in the fake, and its local row names them."""
    state = gw.cloud.state()
    assets = {a["id"]: a for a in records(state, "assets")}
    formats = records(state, "formats")
    file_sets = records(state, "file_sets")
    versions = records(state, "versions")
    by_path = cloud_files_by_path(state)
    assert set(by_path) == expected_files(), sorted(by_path)
    assert len(assets) == len(expected_files()), [a.get("title") for a in assets.values()]
    for path, found in by_path.items():
        assert len(found) == 1, (path, found)
        record = found[0]
        asset_id = record["asset_id"]
        assert asset_id in assets, path
        assert [v for v in versions if v.get("asset_id") == asset_id], path
        asset_formats = [f for f in formats if f.get("asset_id") == asset_id]
        assert [f["name"] for f in asset_formats] == ["ORIGINAL"], (path, asset_formats)
        assert record.get("format_id") == asset_formats[0]["id"], path
        kinds = {c.get("type") for c in asset_formats[0].get("components") or []}
        assert "GENERAL" in kinds, (path, kinds)
        if path in MEDIA_KINDS:
            assert MEDIA_KINDS[path] in kinds, (path, kinds)
            stream = next(c for c in asset_formats[0]["components"] if c["type"] == MEDIA_KINDS[path])
            assert stream.get("metadata"), (path, stream)
        asset_sets = [s for s in file_sets if s.get("asset_id") == asset_id]
        assert len(asset_sets) == 1, (path, asset_sets)
        assert record.get("file_set_id") == asset_sets[0]["id"], path
        assert asset_sets[0].get("name") == path.rsplit("/", 1)[1]
    local = {f"{r[0]}/{r[1]}": r for r in rows if r[2] == "FILE"}
    for path, found in by_path.items():
        row = local[path]
        assert row[4] and row[4].replace("-", "") == found[0]["asset_id"].replace("-", ""), (path, row)
        assert row[5] and row[5].replace("-", "") == found[0]["id"].replace("-", ""), (path, row)
    folders = {f"{r.get('directory_path')}/{r.get('name')}".lstrip("/")
               for r in records(state, "files") if r.get("type") == "DIRECTORY"}
    assert {"media", "media/day1"} <= folders, folders
    return state


def create_calls(gw):
    return {what: [r for r in gw.cloud.requests(regex) if r["method"] == "POST"]
            for what, regex in CREATE_ROUTES.items()}


# The create calls of one file's registration.
CREATE_ROUTES = {
    "asset": r"/assets/v1/assets/$",
    "format": r"/files/v1/assets/[^/]+/formats/$",
    "file set": r"/files/v1/assets/[^/]+/file_sets/$",
    "file": r"/files/v1/assets/[^/]+/files/$",
}


@pytest.fixture
def gateway(tmp_path, brennick):
    gw = Gateway(tmp_path, brennick, settings={"growing_files_threshold": 1})
    make_sample(gw)
    yield gw
    gw.kill_everything()


def test_scanned_files_are_registered_once(gateway):
    gw = gateway
    # With checksum calculation on (the default) each file waits for its checksum first.
    start(gw)
    rows = wait_for(lambda: ingested(gw), timeout=120, what="every row ingested")
    first = check_catalogue(gw, rows)
    # The files were registered with the checksums of their bytes.
    for path, found in cloud_files_by_path(first).items():
        assert found[0].get("checksum") == hashlib.md5((gw.mount / path).read_bytes()).hexdigest(), path
    counts = {t: len(records(first, t)) for t in ("assets", "formats", "file_sets", "files", "versions")}
    assert gw.stop() is not None

    # A second start over the same folder registers nothing again.
    gw.cloud.clear_requests()
    second = gw.start("second")
    gw.proc = second
    gw.wait_agents()
    gw.wait_output(r"Complete files ingest cycle", proc=second, count=2, timeout=90)
    again = gw.cloud.state()
    assert {t: len(records(again, t)) for t in counts} == counts
    assert all(not calls for calls in create_calls(gw).values()), create_calls(gw)


def successful_creates(gw):
    return {what: [c for c in calls if c.get("status") == 201] for what, calls in create_calls(gw).items()}


@pytest.mark.parametrize("held", list(CREATE_ROUTES))
def test_killed_while_the_cloud_holds_a_create_call(gateway, held):
    gw = gateway
    # Without checksums a file is ready for ingest as soon as it is scanned.
    start(gw, ["ingest-concurrency-value = 1", "enable-checksum-calculation = false"],
          [dict(path=CREATE_ROUTES[held], method="POST", hold=300)])
    request = gw.cloud.wait_held(CREATE_ROUTES[held], timeout=120)
    old = gw.agents()["scanner_ingest_worker"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("scanner_ingest_worker") not in (None, old), timeout=120,
             what="scanner_ingest_worker restart")
    rows = wait_for(lambda: ingested(gw), timeout=180, what="every row ingested after the restart")
    check_catalogue(gw, rows)
    # Each step of each file was created once: the held call was never acted
    # on, and what was recorded before the kill was read back, not posted again.
    created = successful_creates(gw)
    for what, calls in created.items():
        assert len(calls) == len(expected_files()), (what, len(calls))
    held_calls = [r for r in gw.cloud.requests(CREATE_ROUTES[held]) if r.get("held")]
    assert len(held_calls) == 1, held_calls
    assert held_calls[0]["path"] == request["path"]


@pytest.mark.parametrize("held", list(CREATE_ROUTES))
def test_killed_after_the_cloud_made_the_object_of_a_create_call(gateway, held):
    gw = gateway
    # The cloud makes the object and holds its answer: the worker dies before
    # it learns the new id, so only a look-up after the restart can find it.
    start(gw, ["ingest-concurrency-value = 1", "enable-checksum-calculation = false"],
          [dict(path=CREATE_ROUTES[held], method="POST", hold=300, act=True)])
    gw.cloud.wait_held(CREATE_ROUTES[held], timeout=120)
    old = gw.agents()["scanner_ingest_worker"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("scanner_ingest_worker") not in (None, old), timeout=120,
             what="scanner_ingest_worker restart")
    rows = wait_for(lambda: ingested(gw), timeout=180, what="every row ingested after the restart")
    check_catalogue(gw, rows)
    held_calls = [r for r in gw.cloud.requests(CREATE_ROUTES[held]) if r.get("held")]
    assert len(held_calls) == 1, held_calls
    assert held_calls[0].get("acted_status") == 201, held_calls
    # The held call's object is the one in use: every other file's object of
    # that kind was posted once and answered, the held file's never again.
    answered = successful_creates(gw)[held]
    assert len(answered) == len(expected_files()) - 1, (held, len(answered))


def test_files_are_registered_over_answers_with_null_fields(gateway):
    # The cloud sends unset optional fields as null (a file at the root of the
    # storage has a null directory_path): the fake answers every "" as null.
    # A cloud notes.md at the root, gone from the disk, has the checksum of
    # media/notes.md: the ingest of media/notes.md rediscovers it (a move).
    gw = gateway
    gw.start_cloud()
    asset_id, file_id = str(uuid.uuid4()), str(uuid.uuid4())
    gw.cloud.seed({
        "fake_settings": [{"id": "answers", "empty_text_as_null": True}],
        "assets": [{"id": asset_id, "status": "ACTIVE", "title": "notes.md", "description": ""}],
        "files": [{"id": file_id, "asset_id": asset_id, "storage_id": gw.storage_id, "type": "FILE",
                   "directory_path": "", "name": "notes.md", "status": "CLOSED", "size": len(SAMPLE["notes.md"]),
                   "checksum": hashlib.md5(SAMPLE["notes.md"]).hexdigest()}],
    })
    gw.start()
    gw.wait_agents()
    rows = wait_for(lambda: ingested(gw), timeout=120, what="every row ingested")
    moved = gw.cloud.state()["files"]
    moved = (moved if isinstance(moved, dict) else {f["id"]: f for f in moved})[file_id]
    assert (moved.get("directory_path"), moved.get("name")) == ("media", "notes.md"), moved
    assert ("media", "notes.md") in {(r[0], r[1]) for r in rows}
    out = gw.output()
    assert "Rediscovered file by checksum" in out
    assert "type_error" not in out
    assert "Uncaught exception" not in out
