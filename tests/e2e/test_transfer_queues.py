"""The transfer queues in the real gateway: DOWNLOAD and UPLOAD events bring
queue entries into main.db and acknowledge them, the first slots go by
priority, abort and priority events act on the local rows, a duplicate upload
is skipped, and a downloader killed during the acknowledgements loads every
entry once after its restart. No upload job runs yet: granted uploads wait in
AWAITING_START; granted downloads start (here they stay blocked on their first
cloud request, so that they keep their slots)."""
import json
import os
import signal
import sqlite3
import uuid

import pytest

from gateway_harness import Gateway, wait_for

DOWNLOADS = "downloadrequestmodel"
UPLOADS = "uploadrequestmodel"
CURSOR = 'SELECT "last_id" FROM "queuecursormodel" WHERE "queue_name" = ?'


@pytest.fixture
def gateway(tmp_path, brennick):
    gw = Gateway(tmp_path, brennick)
    yield gw
    # The cloud fake first: its end drops the downloads' held requests, which
    # would otherwise keep the gateway's stop waiting on them.
    gw.cloud.stop()
    gw.kill_everything()


def hex_id(value):
    return uuid.UUID(str(value)).hex


def main_db(gw):
    return gw.data_dir / gw.storage_id / "main.db"


def rows(gw, sql, args=()):
    path = main_db(gw)
    if not path.exists():
        return []
    conn = sqlite3.connect(str(path), timeout=30)
    try:
        return conn.execute(sql, args).fetchall()
    except sqlite3.OperationalError:
        return []  # the table is not made yet
    finally:
        conn.close()


def queue_rows(gw, table):
    """transfer id (hex) -> (status, priority, transfer record) of every row."""
    found = {}
    for transfer_id, status, priority, data in rows(
            gw, f'SELECT "transfer_id", "status", "priority", "transfer_data" FROM "{table}"'):
        found[hex_id(transfer_id)] = (status, priority, json.loads(data) if data else {})
    return found


def seed_jobs(gw, count, status="WAITING"):
    ids = [str(uuid.uuid4()) for _ in range(count)]
    gw.cloud.seed({"jobs": [{"id": i, "status": status, "type": "TRANSFER"} for i in ids]})
    return ids


def job(gw, job_id):
    return next(j for j in gw.cloud.state()["jobs"] if j["id"] == job_id)


BLOCKED_SOURCE = "5b000000-0000-4000-8000-0000000000b5"


def block_downloads(gw):
    """Download jobs from BLOCKED_SOURCE wait on their read of its storage record
    for the whole test (the gateway's request time-out is raised to match)."""
    gw.cloud.seed({"storages": [{"id": BLOCKED_SOURCE, "name": "blocked", "method": "GCS", "settings": {}}]})
    gw.cloud.add_fault(rf"/storages/{BLOCKED_SOURCE}/$", method="GET", hold=600, times=-1)
    with open(gw.config_path, "a") as config:
        config.write("timeout = 600\n")


def seed_downloads(gw, priorities):
    """One transfers_to entry of this storage per priority, each with a waiting job."""
    jobs = seed_jobs(gw, len(priorities))
    records = [{"id": str(uuid.uuid4()), "job_id": job_id, "priority": priority,
                "transfer_type": "GENERAL", "file_set_id": str(uuid.uuid4()),
                "destination_storage_id": gw.storage_id, "destination_directory_path": "media/in",
                "destination_file_set_name": f"download-{n}", "destination_filename": f"download-{n}.mov",
                "original_storage_id": BLOCKED_SOURCE, "asset_id": str(uuid.uuid4()),
                "format_id": str(uuid.uuid4()), "component_ids": []}
               for n, (priority, job_id) in enumerate(zip(priorities, jobs))]
    gw.cloud.seed({"transfers_to": records})
    return records


def seed_uploads(gw, entries):
    """transfers_from entries of this storage: (priority, original file set, destination storage)."""
    jobs = seed_jobs(gw, len(entries))
    records = [{"id": str(uuid.uuid4()), "job_id": job_id, "priority": priority,
                "transfer_type": "GENERAL", "add_file_set": True, "original_file_set_id": file_set,
                "original_storage_id": gw.storage_id, "destination_storage_id": destination,
                "destination_directory_path": "out", "destination_file_set_name": f"upload-{n}"}
               for n, ((priority, file_set, destination), job_id) in enumerate(zip(entries, jobs))]
    gw.cloud.seed({"transfers_from": records})
    return records


def acknowledgements(gw, table, transfer_id):
    """The answered DELETE requests of one queue entry."""
    return [r for r in gw.cloud.requests(rf"/{table}/{transfer_id}/$")
            if r["method"] == "DELETE" and r.get("status") and not r.get("held")]


def cloud_queue(gw, table):
    return [r for r in gw.cloud.state().get(table, [])]


def start(gw):
    gw.start_cloud()
    block_downloads(gw)
    gw.start()
    gw.wait_agents()
    # Both agents have made their tables and read their (empty) queues once.
    wait_for(lambda: gw.cloud.requests(r"/transfers_to/$") and gw.cloud.requests(r"/transfers_from/$"),
             timeout=90, what="first queue reads")
    return gw


def awaiting(gw, table):
    return {t for t, (status, _p, _d) in queue_rows(gw, table).items() if status == "AWAITING_START"}


def granted(gw, table):
    """Rows holding a slot: waiting for the worker, or started by it."""
    return {t for t, (status, _p, _d) in queue_rows(gw, table).items() if status in ("AWAITING_START", "STARTED")}


def test_download_events_load_grant_abort_and_change_priority(gateway):
    gw = start(gateway)
    records = seed_downloads(gw, [1, 9, 5, 7, 3, 8])
    ids = [hex_id(r["id"]) for r in records]
    gw.cloud.add_event(gw.storage_id, "DOWNLOAD")
    wait_for(lambda: len(queue_rows(gw, DOWNLOADS)) == 6, timeout=90, what="six download rows")
    wait_for(lambda: len(granted(gw, DOWNLOADS)) == 4, timeout=60, what="four slots granted")

    local = queue_rows(gw, DOWNLOADS)
    assert granted(gw, DOWNLOADS) == {ids[1], ids[5], ids[3], ids[2]}  # priorities 9, 8, 7, 5
    for record in records:
        status, priority, data = local[hex_id(record["id"])]
        assert priority == record["priority"]
        assert {k: data.get(k) for k in record} == record  # the record's text is kept
        acks = acknowledgements(gw, "transfers_to", record["id"])
        assert len(acks) == 1
        assert str(acks[0]["query"].get("completed")).lower() == "false"
    assert cloud_queue(gw, "transfers_to") == []

    # Aborts: a queued row ends with its job ABORTED; a started one runs on.
    wait_for(lambda: ids[1] not in awaiting(gw, DOWNLOADS), timeout=60, what="granted row started")
    for record in (records[0], records[1]):
        gw.cloud.add_event(gw.storage_id, "DOWNLOAD_ABORT", {"id": record["id"], "job_id": record["job_id"]})
    wait_for(lambda: ids[0] not in queue_rows(gw, DOWNLOADS), timeout=60, what="aborted row gone")
    aborted = job(gw, records[0]["job_id"])
    assert aborted["status"] == "ABORTED"
    assert aborted.get("error_message") == "Download aborted"
    wait_for(lambda: not gw.events(), timeout=60, what="abort events consumed")
    assert job(gw, records[1]["job_id"])["status"] != "ABORTED"
    assert granted(gw, DOWNLOADS) == {ids[1], ids[5], ids[3], ids[2]}

    # A priority change for a transfer the queue reads have not brought: it is
    # fetched by id and queued elevated, and the cursor stays where it was.
    cursor = rows(gw, CURSOR, ("TRANSFER_TO_QUEUE",))
    assert [hex_id(c) for (c,) in cursor] == [ids[5]]
    gw.cloud.add_fault(r"/transfers_to/$", method="GET", status=200, times=100000,
                       body={"objects": [], "total": 0, "per_page": 100})
    late = seed_downloads(gw, [2])[0]
    gw.cloud.add_event(gw.storage_id, "DOWNLOAD_CHANGE_PRIORITY",
                       {"id": late["id"], "job_id": late["job_id"], "priority": 10})
    wait_for(lambda: hex_id(late["id"]) in queue_rows(gw, DOWNLOADS), timeout=60, what="elevated row")
    status, priority, data = queue_rows(gw, DOWNLOADS)[hex_id(late["id"])]
    assert (status, priority) == ("QUEUED", 10)
    assert data["elevated"] is True and data["priority"] == 10
    assert len(acknowledgements(gw, "transfers_to", late["id"])) == 1
    assert rows(gw, CURSOR, ("TRANSFER_TO_QUEUE",)) == cursor
    assert "Download job priority changed" not in gw.output()


def test_upload_events_load_grant_skip_duplicate_and_abort(gateway):
    gw = start(gateway)
    destination = str(uuid.uuid4())
    sets = [str(uuid.uuid4()) for _ in range(5)]
    records = seed_uploads(gw, [(2, sets[0], destination), (6, sets[1], destination), (4, sets[2], destination),
                                (8, sets[3], destination), (1, sets[4], destination),
                                (9, sets[3], destination)])  # the last repeats the fourth
    ids = [hex_id(r["id"]) for r in records]
    # The upload jobs of the granted rows wait on their first job update for the whole test.
    granted_jobs = "|".join(r["job_id"] for r in records[:4])
    gw.cloud.add_fault(rf"/jobs/v1/jobs/({granted_jobs})/$", method="PATCH", hold=600, times=-1)
    gw.cloud.add_event(gw.storage_id, "UPLOAD")
    wait_for(lambda: len(queue_rows(gw, UPLOADS)) == 5, timeout=90, what="five upload rows")
    wait_for(lambda: all(acknowledgements(gw, "transfers_from", r["id"]) for r in records), timeout=60,
             what="every upload entry acknowledged")
    wait_for(lambda: len(granted(gw, UPLOADS)) == 4, timeout=60, what="four upload slots granted")

    assert set(queue_rows(gw, UPLOADS)) == set(ids[:5])
    assert granted(gw, UPLOADS) == {ids[3], ids[1], ids[2], ids[0]}  # priorities 8, 6, 4, 2
    for record in records:
        acks = acknowledgements(gw, "transfers_from", record["id"])
        assert len(acks) == 1
        assert str(acks[0]["query"].get("completed")).lower() == "false"
        assert str(acks[0]["query"].get("failed")).lower() == "false"
    skipped = job(gw, records[5]["job_id"])
    assert skipped["status"] == "SKIPPED"
    assert skipped.get("error_message") == "Transfer of this fileset is already queued"
    assert job(gw, records[3]["job_id"])["status"] == "WAITING"
    assert "already queued, skipping" in gw.output()

    # An abort of the queued row (priority 1) ends it and its job.
    gw.cloud.add_event(gw.storage_id, "UPLOAD_ABORT", {"id": records[4]["id"], "job_id": records[4]["job_id"]})
    wait_for(lambda: ids[4] not in queue_rows(gw, UPLOADS), timeout=60, what="aborted upload row gone")
    aborted = job(gw, records[4]["job_id"])
    assert aborted["status"] == "ABORTED" and aborted.get("error_message") == "Upload aborted"
    assert granted(gw, UPLOADS) == {ids[3], ids[1], ids[2], ids[0]}


def insert_started_download(gw, transfer_id, job_id):
    """A download row left STARTED, as a worker killed mid-transfer leaves it."""
    sample = rows(gw, f'SELECT * FROM "{DOWNLOADS}" LIMIT 1')
    conn = sqlite3.connect(str(main_db(gw)), timeout=30)
    try:
        names = [c[1] for c in conn.execute(f'PRAGMA table_info("{DOWNLOADS}")')]
        row = dict(zip(names, sample[0]))
        row.pop("id", None)
        row.update({"status": "STARTED", "priority": 5,
                    "transfer_id": transfer_id.replace("-", "") if "-" not in row["transfer_id"] else transfer_id,
                    "transfer_data": json.dumps({"id": transfer_id, "job_id": job_id,
                                                 "file_set_id": str(uuid.uuid4())})})
        cols = ", ".join(f'"{n}"' for n in row)
        marks = ", ".join("?" for _ in row)
        conn.execute(f'INSERT INTO "{DOWNLOADS}" ({cols}) VALUES ({marks})', list(row.values()))
        conn.commit()
    finally:
        conn.close()


def test_downloader_killed_during_the_acknowledgements(gateway):
    gw = gateway
    gw.start_cloud()
    block_downloads(gw)
    records = seed_downloads(gw, [5, 5, 5, 5, 5])
    ids = [hex_id(r["id"]) for r in records]
    gw.cloud.add_fault(rf"/transfers_to/{records[2]['id']}/$", method="DELETE", hold=300, times=1)
    gw.start()
    gw.wait_agents()
    gw.cloud.wait_held(rf"/transfers_to/{records[2]['id']}/$", timeout=120)
    assert set(queue_rows(gw, DOWNLOADS)) == set(ids[:3])

    stuck_id, stuck_job = str(uuid.uuid4()), seed_jobs(gw, 1, status="STARTED")[0]
    insert_started_download(gw, stuck_id, stuck_job)
    old = gw.agents()["file_set_downloader"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("file_set_downloader") not in (None, old), timeout=120,
             what="downloader restart")

    wait_for(lambda: cloud_queue(gw, "transfers_to") == [], timeout=120, what="every entry acknowledged")
    wait_for(lambda: hex_id(stuck_id) not in queue_rows(gw, DOWNLOADS), timeout=60, what="stuck row gone")
    counts = rows(gw, f'SELECT "transfer_id", COUNT(*) FROM "{DOWNLOADS}" GROUP BY "transfer_id"')
    assert all(n == 1 for _t, n in counts)
    # Every entry has its one row, unless its download had started (blocked on
    # its source) when the agent was killed: the restart then ends it as stuck.
    with_rows = {hex_id(t) for t, _n in counts}
    interrupted = {hex_id(r["id"]) for r in records
                   if job(gw, r["job_id"]).get("error_message") == "Transfer interrupted abruptly"}
    assert with_rows | interrupted == set(ids)
    assert not with_rows & interrupted
    for record in records:
        assert acknowledgements(gw, "transfers_to", record["id"])
    failed = job(gw, stuck_job)
    assert failed["status"] == "FAILED"
    assert failed.get("error_message") == "Transfer interrupted abruptly"
    assert "transfer interrupted" in gw.output()
