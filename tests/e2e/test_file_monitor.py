"""Growing files in the running gateway: a file written in two bursts is
registered while it grows, told to the cloud as GROWING with its new size, and
closed once it stops changing: CLOSED with its full size, its version ACTIVE.
A SIGKILL of the file monitor while the fake holds the closing call leaves,
after the supervisor's restart, the file closed once."""
import os
import signal
import sqlite3

import pytest

from gateway_harness import Gateway, wait_for

# Seconds a file must stay unchanged before it is closed. The quiet period
# runs from the scan (a change of size does not restart it), and the ingest of
# the sample folder takes some seconds: the threshold leaves room for the
# second burst after the cloud has registered the first.
THRESHOLD = 15
NAME = "growing.bin"
PATH = "media/" + NAME
FIRST = b"a" * 64 * 1024
SECOND = b"b" * 96 * 1024


def records(state, table):
    rows = state.get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def cloud_files(gw):
    return [r for r in records(gw.cloud.state(), "files")
            if r.get("type") == "FILE" and f"{r.get('directory_path')}/{r.get('name')}" == PATH]


def the_cloud_file(gw):
    found = cloud_files(gw)
    assert len(found) <= 1, found
    return found[0] if found else None


def local_row(gw):
    path = gw.data_dir / gw.storage_id / "files.db"
    if not path.exists():
        return None
    conn = sqlite3.connect(str(path), timeout=30)
    try:
        return conn.execute("SELECT size, growing FROM filemodel WHERE directory_path = ? AND filename = ?",
                            ("media", NAME)).fetchone()
    except sqlite3.OperationalError:
        return None
    finally:
        conn.close()


def file_patches(gw, record):
    """The PATCH calls on the cloud file, oldest first."""
    route = f"/files/v1/assets/{record['asset_id']}/files/{record['id']}/$"
    return [r for r in gw.cloud.requests(route) if r["method"] == "PATCH"]


def body_of(request):
    body = request.get("body")
    return body if isinstance(body, dict) else {}


def version_of(gw, record):
    versions = [v for v in records(gw.cloud.state(), "versions") if v.get("asset_id") == record["asset_id"]]
    assert len(versions) == 1, versions
    return versions[0]


@pytest.fixture
def gateway(tmp_path, brennick):
    gw = Gateway(tmp_path, brennick, settings={"growing_files_threshold": THRESHOLD, "scan_interval_seconds": "1"})
    gw.start_cloud()
    with open(gw.config_path, "a") as handle:
        # A file is ready for ingest as soon as it is scanned.
        handle.write("enable-checksum-calculation = false\n")
    gw.start()
    gw.wait_agents()
    yield gw
    gw.kill_everything()


def write_in_two_bursts(gw):
    """Writes the first burst, waits until the cloud knows the file, then
    appends the second (inside the quiet limit, which runs from the scan);
    answers the cloud record as first seen."""
    target = gw.mount / PATH
    with open(target, "wb") as handle:
        handle.write(FIRST)
    first_seen = wait_for(lambda: the_cloud_file(gw), timeout=60, step=0.05, what="the cloud file of the first burst")
    with open(target, "ab") as handle:
        handle.write(SECOND)
    return first_seen


def wait_grown(gw, record):
    """The GROWING call that told the cloud the full size."""
    def grown():
        return [p for p in file_patches(gw, record)
                if body_of(p).get("status") == "GROWING" and body_of(p).get("size") == len(FIRST + SECOND)]
    return wait_for(grown, timeout=60, step=0.05, what="the GROWING call with the full size")


def wait_closed(gw):
    return wait_for(lambda: (lambda r: r if r and r.get("status") == "CLOSED" else None)(the_cloud_file(gw)),
                    timeout=120, what="the cloud file CLOSED")


def closing_calls(gw, record):
    return [p for p in file_patches(gw, record) if body_of(p).get("status") == "CLOSED"]


def check_closed(gw, record):
    closed = wait_closed(gw)
    assert closed["id"] == record["id"]
    assert closed["size"] == len(FIRST + SECOND)
    assert version_of(gw, closed)["status"] == "ACTIVE"
    assert local_row(gw) == (len(FIRST + SECOND), 0)
    assert len(cloud_files(gw)) == 1
    return closed


def test_file_written_in_two_bursts_is_closed_once_with_its_full_size(gateway):
    gw = gateway
    first_seen = write_in_two_bursts(gw)
    # The cloud first knows the file growing, or with the size of the first burst.
    assert first_seen.get("status") == "GROWING" or first_seen.get("size") == len(FIRST), first_seen
    assert first_seen.get("status") != "CLOSED", first_seen
    wait_grown(gw, first_seen)
    check_closed(gw, first_seen)
    # Closed once; after the closing, no further GROWING call.
    patches = file_patches(gw, first_seen)
    statuses = [body_of(p).get("status") for p in patches if body_of(p).get("status")]
    assert statuses.count("CLOSED") == 1, statuses
    assert statuses[-1] == "CLOSED", statuses
    # Later passes leave the closed file as it is.
    cycles = gw.output().count("Complete files ingest cycle")
    gw.wait_output(r"Complete files ingest cycle", count=cycles + 2, timeout=60)
    assert len(closing_calls(gw, first_seen)) == 1
    assert the_cloud_file(gw)["status"] == "CLOSED"
    assert local_row(gw) == (len(FIRST + SECOND), 0)


def test_killed_while_the_cloud_holds_the_closing_call(gateway):
    gw = gateway
    first_seen = write_in_two_bursts(gw)
    wait_grown(gw, first_seen)
    # The next call on the file is its closing: hold it and kill the monitor.
    route = f"/files/v1/assets/{first_seen['asset_id']}/files/{first_seen['id']}/$"
    gw.cloud.add_fault(path=route, method="PATCH", hold=300)
    held = gw.cloud.wait_held(route, timeout=60)
    assert held["body"] == {"status": "CLOSED"}, held
    old = gw.agents()["file_monitor"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("file_monitor") not in (None, old), timeout=120, what="file_monitor restart")
    check_closed(gw, first_seen)
    # The held call was never acted on; the restarted monitor closed the file
    # once, and no second file record was made.
    calls = closing_calls(gw, first_seen)
    assert [c.get("held", False) for c in calls] == [True, False], calls
    assert calls[1]["status"] == 200, calls
    assert len(cloud_files(gw)) == 1


def test_growing_file_is_closed_over_answers_with_null_fields(gateway):
    # The cloud sends unset optional fields as null: the fake answers every "" as null.
    gw = gateway
    gw.cloud.seed({"fake_settings": [{"id": "answers", "empty_text_as_null": True}]})
    first_seen = write_in_two_bursts(gw)
    wait_grown(gw, first_seen)
    check_closed(gw, first_seen)
    assert len(closing_calls(gw, first_seen)) == 1
    assert "type_error" not in gw.output()
