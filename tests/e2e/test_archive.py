"""Archive transfers in the real gateway, against the cloud fake and s3rver.

An upload archive copies a scanned file set to an S3 storage and, asked to
delete the local set, removes the originals from disk, from the gateway's
databases and from the cloud, marks the source set ARCHIVED and links the
archive set to it; an identical copy of the file elsewhere on this storage
(aggregated into the same asset) goes the same way, unless the record limits
deletion to the source folder and the copy lies outside it. A local archive
brings a set held in s3rver into this storage as an archive set, leaves an
ARCHIVED placeholder of the source (its place and name) and deletes the
source with its objects.

An uploader or downloader killed (SIGKILL) while the fake holds one of the
job's cloud calls, from the archive status to the last deletion of a source,
leaves each file at its source with its records or at the target with its
bytes under a CLOSED archive record, never neither; the job fails once
("Transfer interrupted abruptly"). A local archive queued again before its
source went fetches only the files it is missing and finishes.

One gateway run serves every case: the plain cases side by side, then the
crash rows of both agents two at a time.
"""
import hashlib
import json
import os
import pathlib
import re
import signal
import sqlite3
import sys
import types
import uuid

import pytest

from gateway_harness import Gateway, hexid, job_ended, wait_for
from peers import Azurite, S3rver

MIB = 1024 * 1024

SCAN_SETTINGS = {"aggregate_identical_files": True, "scan_interval_seconds": "2", "growing_files_threshold": 1}


def payload(size, seed):
    block = hashlib.sha256(seed.encode()).digest() * 1024  # 32 KiB
    return (block * (size // len(block) + 1))[:size]


def md5(data):
    return hashlib.md5(data).hexdigest()


def records(state, table):
    rows = state.get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def by_id(state, table, record_id):
    return next((r for r in records(state, table) if r["id"] == record_id), None)


def job(gw, job_id):
    return by_id(gw.cloud.state(), "jobs", job_id)


def wait_job_end(gw, job_id, timeout=300):
    wait_for(lambda: job_ended(job(gw, job_id), ("FINISHED", "FAILED", "SKIPPED")), timeout=timeout, what=f"job {job_id} end")
    return job(gw, job_id)


def add_s3_storage(gw, s3, name="archive-bucket", settings=None):
    storage_id = str(uuid.uuid4())
    gw.cloud.seed({"s3_peers": [s3.peer_row()],
                   "storages": [{"id": storage_id, "name": name, "method": "S3", "purpose": "ARCHIVE",
                                 "settings": {"presign_md5_checksum": True, "delete": True, **(settings or {})}}]})
    return storage_id


# ---- local files ----

def local_databases(gw):
    """Every sqlite database of the gateway (under the test's data folder; the
    periodic copies, `*.db.backup`, are snapshots and not looked at)."""
    return sorted(p for p in gw.data_dir.rglob("*.db") if p.is_file())


def rows_naming(gw, needles):
    """(database, table, row) of every row of every local database that holds
    one of `needles` (texts) in a text column."""
    found = []
    for path in local_databases(gw):
        conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)
        try:
            tables = [r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
            for table in tables:
                try:
                    rows = conn.execute(f'SELECT * FROM "{table}"').fetchall()
                except sqlite3.DatabaseError:
                    continue
                for row in rows:
                    cells = [c for c in row if isinstance(c, str)]
                    if any(n in c for n in needles for c in cells):
                        found.append((path.name, table, row))
        finally:
            conn.close()
    return found


def file_rows(gw, directory_path, filename):
    conn = sqlite3.connect(str(gw.data_dir / gw.storage_id / "files.db"), timeout=30)
    try:
        return conn.execute('SELECT "local_file_id", "local_file_set_id", "asset_id", "transferring" FROM "filemodel" '
                            'WHERE "directory_path" = ? AND "filename" = ? AND "file_type" = \'FILE\'',
                            (directory_path, filename)).fetchall()
    finally:
        conn.close()


def scanned(gw, folder, name):
    """The CLOSED cloud record of this storage's file once it has its checksum
    and its local row is done (no longer transferring)."""
    for f in records(gw.cloud.state(), "files"):
        if f.get("storage_id") == gw.storage_id and f.get("directory_path") == folder and f.get("name") == name \
                and f.get("type") == "FILE" and f.get("status") == "CLOSED" and f.get("checksum") \
                and f.get("file_set_id"):
            rows = file_rows(gw, folder, name)
            if rows and all(r[0] and r[3] == 0 for r in rows):
                return f
    return None


def registered(gw, folder, name):
    """The cloud record of this storage's file once it carries its checksum
    (what an identical file is found by)."""
    return next((f for f in records(gw.cloud.state(), "files")
                 if f.get("storage_id") == gw.storage_id and f.get("directory_path") == folder
                 and f.get("name") == name and f.get("type") == "FILE" and f.get("checksum")), None)


def place_file(gw, folder, name, data):
    path = gw.mount.joinpath(*folder.split("/"), name)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


# ---- queue records ----

def seed_job(gw, job_id=None):
    job_id = job_id or str(uuid.uuid4())
    step_id = str(uuid.uuid4())
    gw.cloud.seed({"jobs": [{"id": job_id, "status": "WAITING", "type": "TRANSFER",
                             "steps": [{"id": step_id, "status": "WAITING"}]}]})
    return job_id, step_id


def queue_upload_archive(gw, destination, source, name, asset_paths, only_from_source_folder=False,
                         delete_local=True):
    """An ARCHIVE of the source's file set to `destination` in this storage's upload queue."""
    state = gw.cloud.state()
    source_set = by_id(state, "file_sets", source["file_set_id"])
    job_id, step_id = seed_job(gw)
    transfer = {"id": str(uuid.uuid4()), "job_id": job_id, "priority": 5, "transfer_type": "ARCHIVE",
                "original_storage_id": gw.storage_id, "destination_storage_id": destination,
                "asset_id": source["asset_id"], "format_id": source_set["format_id"],
                "original_file_set_id": source_set["id"], "component_ids": source_set.get("component_ids") or [],
                "destination_file_set_name": name, "asset_paths": asset_paths,
                "delete_local_file_set_after_upload": delete_local,
                "delete_only_from_source_folder": only_from_source_folder,
                "job_steps": {"transfer_file": step_id}}
    gw.cloud.seed({"transfers_from": [transfer]})
    gw.cloud.add_event(gw.storage_id, "UPLOAD")
    return transfer


class CloudSet:
    """One asset whose ORIGINAL file set lies on an S3 storage backed by s3rver."""

    def __init__(self, gw, s3, storage_id, title, files):
        self.gw, self.s3, self.storage = gw, s3, storage_id
        self.asset, self.format, self.file_set = (str(uuid.uuid4()) for _ in range(3))
        self.component = str(uuid.uuid4())
        self.base_dir, self.name = f"vault/{title}", title
        gw.cloud.seed({
            "assets": [{"id": self.asset, "status": "ACTIVE", "title": title, "archive_status": "NOT_ARCHIVED"}],
            "formats": [{"id": self.format, "asset_id": self.asset, "name": "ORIGINAL", "status": "ACTIVE",
                         "archive_status": "NOT_ARCHIVED",
                         "components": [{"id": self.component, "name": "VIDEO", "type": "VIDEO"}]}],
            "file_sets": [{"id": self.file_set, "asset_id": self.asset, "format_id": self.format,
                           "storage_id": storage_id, "status": "ACTIVE", "name": self.name,
                           "base_dir": self.base_dir, "component_ids": [self.component], "is_archive": False}],
        })
        self.files = []  # (record, bytes)
        for name, data in files:
            key = f"{self.base_dir}/{name}"
            s3.put_object(key, data)
            record = {"id": str(uuid.uuid4()), "asset_id": self.asset, "file_set_id": self.file_set,
                      "format_id": self.format, "storage_id": storage_id, "name": name, "original_name": name,
                      "directory_path": self.base_dir, "type": "FILE", "size": len(data), "status": "CLOSED",
                      "checksum": md5(data), "object_key": key}
            gw.cloud.seed({"files": [record]})
            self.files.append((record, data))

    def keys(self):
        return [r["object_key"] for r, _ in self.files]

    def queue_archive(self, folder, job_id=None, delete_source=True):
        job_id, step_id = seed_job(self.gw, job_id)
        transfer = {"id": str(uuid.uuid4()), "job_id": job_id, "priority": 5, "transfer_type": "ARCHIVE",
                    "destination_storage_id": self.gw.storage_id, "original_storage_id": self.storage,
                    "asset_id": self.asset, "format_id": self.format, "file_set_id": self.file_set,
                    "component_ids": [self.component], "destination_directory_path": folder,
                    "destination_file_set_name": self.name, "asset_paths": [],
                    "delete_source_file_set_after_download": delete_source,
                    "job_steps": {"transfer_file": step_id}}
        self.gw.cloud.seed({"transfers_to": [transfer]})
        self.gw.cloud.add_event(self.gw.storage_id, "DOWNLOAD")
        return transfer

    def local_sets(self):
        """This storage's sets of the format."""
        return [s for s in records(self.gw.cloud.state(), "file_sets")
                if s.get("format_id") == self.format and s.get("storage_id") == self.gw.storage_id]

    def local_files(self, file_set_id):
        return [f for f in records(self.gw.cloud.state(), "files")
                if f.get("file_set_id") == file_set_id and f.get("type") == "FILE"]


# ---- a gateway run ----

def s3rver_or_skip(directory):
    peer = S3rver(directory)
    if not peer.available():
        pytest.skip("s3rver is not installed (scripts/install-deps)")
    return peer


def start_gateway(gw, s3):
    """Starts the fake with an S3 archive storage (`gw.archive_storage`), an
    S3 source storage that allows deletion (`gw.cloud_source`) and one that
    does not (`gw.keeping_source`), then the gateway."""
    # Only the test's own files in the scan folder, ingested side by side.
    for sample in ("a.txt", "b.txt"):
        (gw.mount / "media" / sample).unlink(missing_ok=True)
    gw.start_cloud()
    gw.archive_storage = add_s3_storage(gw, s3, "archive-bucket")
    gw.cloud_source = add_s3_storage(gw, s3, "source-bucket")
    gw.keeping_source = add_s3_storage(gw, s3, "keeping-bucket", settings={"delete": False})
    with open(gw.config_path, "a") as config:
        config.write(f"upload-chunk-size = {5 * MIB}\nfile-upload-parallel-upload-threads-num = 1\n"
                     f"download-chunk-size = {5 * MIB}\nfile-download-parallel-downloads-threads-num = 1\n"
                     "ingest-concurrency-value = 4\n")
    gw.start()
    gw.wait_agents(timeout=300)
    return gw


class LocalPair:
    """A scanned file of this storage and an identical copy in another folder,
    aggregated into the same asset (two file sets of one format)."""

    def __init__(self, key, data, name):
        self.key, self.data, self.name = key, data, name
        self.source_folder, self.copy_folder = f"media/{key}_src", f"media/{key}_copy"
        self.source = self.copy = None  # their cloud file records, once scanned


def scan_pairs(gw, pairs):
    """The copies are placed only once the sources are registered with their
    checksums, so that each copy finds its source by checksum."""
    for pair in pairs:
        place_file(gw, pair.source_folder, pair.name, pair.data)
    for pair in pairs:
        wait_for(lambda: registered(gw, pair.source_folder, pair.name), timeout=300,
                 what=f"{pair.source_folder}/{pair.name} registered")
    for pair in pairs:
        place_file(gw, pair.copy_folder, pair.name, pair.data)
    for pair in pairs:
        pair.source = wait_for(lambda: scanned(gw, pair.source_folder, pair.name), timeout=300,
                               what=f"{pair.source_folder}/{pair.name} scanned")
        pair.copy = wait_for(lambda: scanned(gw, pair.copy_folder, pair.name), timeout=300,
                             what=f"{pair.copy_folder}/{pair.name} scanned")
        assert pair.copy["asset_id"] == pair.source["asset_id"], "the copy was not aggregated"
        assert pair.copy["file_set_id"] != pair.source["file_set_id"]
        assert pair.copy["checksum"] == pair.source["checksum"] == md5(pair.data)
    return pairs


def archive_sets(gw, asset_id):
    return [s for s in records(gw.cloud.state(), "file_sets")
            if s.get("asset_id") == asset_id and s.get("storage_id") == gw.archive_storage]


def archived_copies(gw, s3, asset_id, data):
    """CLOSED records of the asset's archive sets on the bucket whose object holds `data`."""
    sets = {s["id"] for s in archive_sets(gw, asset_id) if s.get("is_archive")}
    return [f for f in records(gw.cloud.state(), "files")
            if f.get("file_set_id") in sets and f.get("status") == "CLOSED"
            and s3.object_md5(f"files/{f['id']}") == md5(data)]


def at_source(gw, record, data):
    """The file is on disk with its bytes, has its local row and its live cloud record."""
    path = gw.mount.joinpath(*record["directory_path"].split("/"), record["name"])
    cloud = by_id(gw.cloud.state(), "files", record["id"])
    return (path.is_file() and path.read_bytes() == data
            and [r[0] for r in file_rows(gw, record["directory_path"], record["name"])] == [hexid(record["id"])]
            and cloud is not None and cloud.get("status") != "DELETED")


def gone_locally(gw, record):
    """Neither on disk nor in any local database (by path or by id)."""
    path = gw.mount.joinpath(*record["directory_path"].split("/"), record["name"])
    return (not path.exists() and not file_rows(gw, record["directory_path"], record["name"])
            and not rows_naming(gw, [hexid(record["id"]), record["id"]]))


# ---- the shared gateway run ----

# The upload cases: the record's flags, and which of (source, copy) leave.
UPLOAD_ROWS = {
    # every copy of the format on this storage goes
    "all_copies": (dict(only_from_source_folder=False), (True, True)),
    # the copy lies outside the record's asset paths: it stays
    "source_folder_only": (dict(only_from_source_folder=True), (True, False)),
    # no deletion asked: the archive is made, nothing leaves
    "keep_originals": (dict(delete_local=False), (False, False)),
}
# The local archive cases: the source storage's `delete` setting and the
# record's `delete_source_file_set_after_download`; the source goes only with both.
LOCAL_ROWS = {
    "delete_source": (True, True),
    "storage_keeps_sources": (False, True),
    "record_keeps_source": (True, False),
}
CLOUD_FILES = [("a.mov", 3000), ("b.mov", 5 * MIB + 777)]  # the second in two ranges

FORMAT = r"/files/v1/assets/{asset}/formats/[^/]+/$"
FILE_SETS = r"/files/v1/assets/{asset}/file_sets/"
ARCHIVING = r'"archive_status":\s*"ARCHIVING"'

# Where the agent is killed: the held cloud call of the job (in the order the
# job makes them, from the archive status to the last deletion of a source),
# and what each file is then: (at its source, at the target).
UPLOAD_CRASHES = {
    "1_archiving": (lambda p: dict(method="PATCH", path=FORMAT.format(asset=p.source["asset_id"]),
                                   match_body=ARCHIVING),
                    [(True, False), (True, False)]),
    # the archive set is made and whole; it is being linked to the source set
    "2_link": (lambda p: dict(method="PATCH", path=FILE_SETS.format(asset=p.source["asset_id"]) + r"[^/]+/$",
                              match_body=r'"archive_file_set_id"'),
               [(True, True), (True, True)]),
    # the source file is off the disk; its cloud record is being deleted
    "3_source_record": (lambda p: dict(method="DELETE", path=rf"/files/{p.source['id']}/$"),
                        [(False, True), (True, True)]),
    # the last deletion: the copy's cloud record
    "4_copy_record": (lambda p: dict(method="DELETE", path=rf"/files/{p.copy['id']}/$"),
                      [(False, True), (False, True)]),
}
DOWNLOAD_CRASHES = {
    "1_archiving": (lambda c: dict(method="PATCH", path=FORMAT.format(asset=c.asset), match_body=ARCHIVING),
                    [(True, False), (True, False)]),
    # the second file's record is made (its answer never comes), its bytes are not here
    "2_second_record": (lambda c: dict(method="POST", path=rf"/files/v1/assets/{c.asset}/files/$", after=1,
                                       act=True),
                        [(True, True), (True, False)]),
    # the ARCHIVED placeholder of the source is being made
    "3_placeholder": (lambda c: dict(method="POST", path=FILE_SETS.format(asset=c.asset) + "$",
                                     match_body=r'"status":\s*"ARCHIVED"'),
                      [(True, True), (True, True)]),
    # the source set is being deleted
    "4_source_delete": (lambda c: dict(method="DELETE", path=FILE_SETS.format(asset=c.asset) + rf"{c.file_set}/$"),
                        [(True, True), (True, True)]),
}
INTERRUPTED = "Transfer interrupted abruptly"


@pytest.fixture(scope="module")
def gateway_run(tmp_path_factory, brennick):
    """The gateway with the scanned pairs of every upload case and crash row."""
    tmp = tmp_path_factory.mktemp("archive")
    with s3rver_or_skip(tmp / "s3") as s3, Gateway(tmp / "gw", brennick, settings=SCAN_SETTINGS) as gw:
        start_gateway(gw, s3)
        rows = [("upload", row) for row in sorted(UPLOAD_ROWS)] + [("crash", row) for row in sorted(UPLOAD_CRASHES)]
        pairs = {key: LocalPair(f"{key[0]}{i}", payload(3000 + 1111 * i, "/".join(key)), f"take{i}.bin")
                 for i, key in enumerate(rows)}
        scan_pairs(gw, list(pairs.values()))
        yield types.SimpleNamespace(gw=gw, s3=s3, pairs=pairs, tmp=tmp)


@pytest.fixture(scope="module")
def run(gateway_run):
    """The upload cases and the local archive cases, side by side."""
    gw, s3, pairs = gateway_run.gw, gateway_run.s3, gateway_run.pairs
    uploads = {row: queue_upload_archive(gw, gw.archive_storage, pairs[("upload", row)].source, f"{row}-archive",
                                         [pairs[("upload", row)].source_folder], **UPLOAD_ROWS[row][0])
               for row in sorted(UPLOAD_ROWS)}
    clouds, locals_ = {}, {}
    for row, (storage_deletes, record_deletes) in sorted(LOCAL_ROWS.items()):
        clouds[row] = CloudSet(gw, s3, gw.cloud_source if storage_deletes else gw.keeping_source, row,
                               [(f"{row}_{name}", payload(size, row + name)) for name, size in CLOUD_FILES])
        locals_[row] = clouds[row].queue_archive(f"media/archive/{row}", delete_source=record_deletes)
    for transfer in [*uploads.values(), *locals_.values()]:
        wait_job_end(gw, transfer["job_id"])
    return types.SimpleNamespace(gw=gw, s3=s3, pairs={row: pairs[("upload", row)] for row in UPLOAD_ROWS},
                                 uploads=uploads, clouds=clouds, locals=locals_)


@pytest.mark.parametrize("row", sorted(UPLOAD_ROWS))
def test_an_upload_archive_moves_the_set_to_s3_and_removes_the_originals(run, row):
    gw, s3, pair, transfer = run.gw, run.s3, run.pairs[row], run.uploads[row]
    done = job(gw, transfer["job_id"])
    assert done["status"] == "FINISHED", (done, gw.output()[-3000:])
    assert done["steps"][0]["status"] == "DONE"
    state = gw.cloud.state()
    asset_id = pair.source["asset_id"]
    assert by_id(state, "assets", asset_id)["archive_status"] == "ARCHIVED"
    assert by_id(state, "formats", transfer["format_id"])["archive_status"] == "ARCHIVED"

    # The bucket holds the bytes once, under a CLOSED record of an archive set,
    # linked to the source set when the source went.
    (archive,) = archive_sets(gw, asset_id)
    assert archive["is_archive"] is True and archive["status"] == "ACTIVE"
    source_leaves = UPLOAD_ROWS[row][1][0]
    assert archive.get("archive_file_set_id") == (pair.source["file_set_id"] if source_leaves else None)
    (copy,) = [f for f in records(state, "files") if f.get("file_set_id") == archive["id"]]
    assert copy["status"] == "CLOSED" and copy["size"] == len(pair.data)
    assert copy["checksum"] == md5(pair.data)
    assert s3.object_md5(f"files/{copy['id']}") == md5(pair.data)

    leaves = dict(zip(("source", "copy"), UPLOAD_ROWS[row][1]))
    for kind, record in (("source", pair.source), ("copy", pair.copy)):
        file_set = by_id(state, "file_sets", record["file_set_id"])
        if leaves[kind]:
            # its cloud record deleted, its set ARCHIVED; off the disk and out
            # of every local database (a scan pass that listed the file just
            # before it went may add a row for it, which the scanner drops
            # again once it finds the file missing)
            assert by_id(state, "files", record["id"])["status"] == "DELETED", kind
            assert file_set["status"] == "ARCHIVED", kind
            wait_for(lambda: gone_locally(gw, record), timeout=300, what=f"{kind} gone from disk and databases")
        else:
            assert at_source(gw, record, pair.data), kind
            assert by_id(state, "files", record["id"])["status"] == "CLOSED", kind
            assert file_set["status"] == "ACTIVE", kind


@pytest.mark.parametrize("row", sorted(LOCAL_ROWS))
def test_a_local_archive_brings_the_set_here_and_replaces_the_source_by_a_placeholder(run, row):
    gw, s3, cloud = run.gw, run.s3, run.clouds[row]
    done = job(gw, run.locals[row]["job_id"])
    assert done["status"] == "FINISHED", (done, gw.output()[-3000:])
    assert done["steps"][0]["status"] == "DONE"
    state = gw.cloud.state()
    assert by_id(state, "assets", cloud.asset)["archive_status"] == "ARCHIVED"
    assert by_id(state, "formats", cloud.format)["archive_status"] == "ARCHIVED"

    # The archive set here: every source file under its name, with its bytes, CLOSED.
    (archive,) = [s for s in cloud.local_sets() if s.get("is_archive")]
    folder_path = f"media/archive/{row}"
    assert archive["status"] == "ACTIVE" and archive["base_dir"] == folder_path
    files = {f["name"]: f for f in cloud.local_files(archive["id"])}
    folder = gw.mount.joinpath(*folder_path.split("/"))
    assert sorted(p.name for p in folder.iterdir()) == sorted(files)  # no side file
    assert sorted(files) == sorted(record["name"] for record, _data in cloud.files)
    for record, data in cloud.files:
        local = files[record["name"]]
        assert md5((folder / record["name"]).read_bytes()) == md5(data)
        assert local["status"] == "CLOSED" and local["directory_path"] == folder_path
        assert (local["size"], local["checksum"]) == (len(data), md5(data))

    sets_there = [s for s in records(state, "file_sets") if s.get("asset_id") == cloud.asset
                  and s.get("storage_id") == cloud.storage]
    if all(LOCAL_ROWS[row]):
        # An ARCHIVED placeholder keeps the source's place and name; the
        # source set and its objects are gone.
        (placeholder,) = sets_there
        assert placeholder["id"] != cloud.file_set
        assert placeholder["status"] == "ARCHIVED" and placeholder.get("is_archive") is False
        assert (placeholder["base_dir"], placeholder["name"]) == (cloud.base_dir, cloud.name)
        assert archive["archive_file_set_id"] == placeholder["id"]
        assert all(s3.object_bytes(key) is None for key in cloud.keys())
    else:
        # The source stays as it was, with its objects.
        assert [(s["id"], s["status"]) for s in sets_there] == [(cloud.file_set, "ACTIVE")]
        assert archive.get("archive_file_set_id") is None
        assert all(by_id(state, "files", r["id"])["status"] == "CLOSED" for r, _data in cloud.files)
        assert [s3.object_md5(key) for key in cloud.keys()] == [md5(data) for _r, data in cloud.files]


# ---- agents killed mid-archive ----

def file_inode(path):
    st = path.stat()
    return st.st_ino, st.st_mtime_ns


def local_archive_files(gw, cloud):
    """path -> CLOSED record of this storage's archive sets of the cloud set's format."""
    sets = {s["id"] for s in cloud.local_sets() if s.get("is_archive")}
    return {gw.mount.joinpath(*f["directory_path"].split("/"), f["name"]): f
            for f in records(gw.cloud.state(), "files")
            if f.get("file_set_id") in sets and f.get("status") == "CLOSED" and f.get("type") == "FILE"}


def upload_sides(gw, s3, pair):
    """(at its source, at the target) of the pair's source file and of its copy."""
    target = bool(archived_copies(gw, s3, pair.source["asset_id"], pair.data))
    return [(at_source(gw, record, pair.data), target) for record in (pair.source, pair.copy)]


def download_sides(gw, s3, cloud):
    """(at its source, at the target) of each file of the cloud set."""
    state = gw.cloud.state()
    source_set = by_id(state, "file_sets", cloud.file_set)
    here = [path for path in local_archive_files(gw, cloud) if path.is_file()]
    sides = []
    for record, data in cloud.files:
        live = by_id(state, "files", record["id"])
        at_src = (source_set is not None and source_set.get("status") == "ACTIVE" and live is not None
                  and live.get("status") != "DELETED" and s3.object_md5(record["object_key"]) == md5(data))
        sides.append((at_src, any(md5(path.read_bytes()) == md5(data) for path in here)))
    return sides


def failed_updates(gw, job_id):
    """The answered updates that set the job FAILED."""
    return len([r for r in gw.cloud.requests(rf"jobs/v1/jobs/{job_id}/$")
                if r["method"] == "PATCH" and isinstance(r.get("body"), dict)
                and r["body"].get("status") == "FAILED" and r.get("status") == 200])


def archive_statuses(gw, transfer):
    """(asset, format) archive_status of the transfer's asset."""
    state = gw.cloud.state()
    return (by_id(state, "assets", transfer["asset_id"]).get("archive_status"),
            by_id(state, "formats", transfer["format_id"]).get("archive_status"))


def placeholders_of(gw, cloud):
    """The cloud set's storage's sets of its asset other than itself, and the
    sets that this storage's archive sets of the format are linked to."""
    state = gw.cloud.state()
    there = [(s["status"], s.get("base_dir"), s.get("name")) for s in records(state, "file_sets")
             if s.get("asset_id") == cloud.asset and s.get("storage_id") == cloud.storage
             and s["id"] != cloud.file_set]
    linked = [(by_id(state, "file_sets", s.get("archive_file_set_id")) or {}).get("storage_id")
              for s in cloud.local_sets() if s.get("is_archive")]
    return dict(there=there, linked=linked)


def kill_when_held(gw, faults):
    """`faults`: agent name -> its held fault. Each agent is killed (SIGKILL)
    as soon as the fake holds its call (so that no call is held long enough
    for the agent to give up on it); returns once the supervisor runs a new
    one of each."""
    pending, old = dict(faults), {}

    def kill_held():
        held = gw.cloud.held()
        for name, fault in list(pending.items()):
            if any(re.search(fault["path"], h["path"]) and h["method"] == fault["method"] for h in held):
                old[name] = gw.agents()[name]
                os.kill(old[name], signal.SIGKILL)
                del pending[name]
        return not pending

    wait_for(kill_held, timeout=300, step=0.05, what=f"held calls of {sorted(pending)}")
    for name, pid in old.items():
        wait_for(lambda: gw.agents().get(name) not in (None, pid), timeout=300, what=f"{name} restart")


@pytest.fixture(scope="module")
def crashes(gateway_run):
    """Row i of both tables at once: an upload archive and a local archive,
    each with one cloud call held; each agent is killed once its call is
    held, both jobs fail, and the local archive is queued again."""
    gw, s3 = gateway_run.gw, gateway_run.s3
    results = {}
    for i, (up_row, down_row) in enumerate(zip(sorted(UPLOAD_CRASHES), sorted(DOWNLOAD_CRASHES))):
        pair = gateway_run.pairs[("crash", up_row)]
        try:
            cloud = CloudSet(gw, s3, gw.cloud_source, f"vault{i}",
                             [(f"v{i}_a.mov", payload(2500 + i, f"{down_row}-a")),
                              (f"v{i}_b.mov", payload(4100 + i, f"{down_row}-b"))])
            faults = [UPLOAD_CRASHES[up_row][0](pair), DOWNLOAD_CRASHES[down_row][0](cloud)]
            for fault in faults:
                gw.cloud.add_fault(hold=300, times=1, **fault)
            up = queue_upload_archive(gw, gw.archive_storage, pair.source, f"{pair.key}-archive",
                                      [pair.source_folder])
            down = cloud.queue_archive(f"media/restored/vault{i}")
            kill_when_held(gw, dict(zip(["file_set_uploader", "file_set_downloader"], faults)))
            for transfer in (up, down):
                wait_for(lambda: job(gw, transfer["job_id"])["status"] == "FAILED", timeout=300,
                         what="interrupted job failed")
            gw.cloud.clear_faults()
            results[("upload", up_row)] = dict(error=job(gw, up["job_id"]).get("error_message"),
                                               failed=failed_updates(gw, up["job_id"]),
                                               sides=upload_sides(gw, s3, pair),
                                               archive_status=archive_statuses(gw, up))
            outcome = dict(error=job(gw, down["job_id"]).get("error_message"),
                           failed=failed_updates(gw, down["job_id"]), sides=download_sides(gw, s3, cloud),
                           archive_status=archive_statuses(gw, down))
            kept = {path: file_inode(path) for path in local_archive_files(gw, cloud) if path.is_file()}

            gw.cloud.restart_job(down["job_id"])
            outcome["again"] = wait_job_end(gw, down["job_id"])
            outcome.update(
                kept=kept, unchanged={p for p, ino in kept.items() if p.is_file() and file_inode(p) == ino},
                here=sorted(md5(p.read_bytes()) for p in local_archive_files(gw, cloud) if p.is_file()),
                expected=sorted(md5(data) for _r, data in cloud.files),
                source_set=by_id(gw.cloud.state(), "file_sets", cloud.file_set),
                objects=[s3.object_bytes(key) for key in cloud.keys()],
                placeholders=placeholders_of(gw, cloud), source_storage=cloud.storage,
                source_place=(cloud.base_dir, cloud.name))
            results[("download", down_row)] = outcome
        except Exception as e:  # the rows' tests report it
            results.setdefault(("upload", up_row), e)
            results.setdefault(("download", down_row), e)
    # What each row saw, for the reader of a failure.
    shown = ("error", "failed", "sides", "archive_status", "placeholders")
    (gateway_run.tmp / "crash_outcomes.json").write_text(json.dumps(
        {"/".join(key): repr(value) if isinstance(value, Exception) else {k: value.get(k) for k in shown}
         for key, value in results.items()}, indent=1, default=str))
    return results


def outcome_of(crashes, kind, row):
    outcome = crashes[(kind, row)]
    if isinstance(outcome, Exception):
        raise outcome
    return outcome


@pytest.mark.parametrize("row", sorted(UPLOAD_CRASHES))
def test_an_uploader_killed_mid_archive_leaves_each_file_at_its_source_or_in_the_archive(crashes, row):
    outcome = outcome_of(crashes, "upload", row)
    assert (outcome["error"], outcome["failed"]) == (INTERRUPTED, 1)
    # never neither
    assert all(at_src or at_target for at_src, at_target in outcome["sides"]), outcome["sides"]
    assert outcome["sides"] == UPLOAD_CRASHES[row][1]


@pytest.mark.parametrize("row", sorted(DOWNLOAD_CRASHES))
def test_a_downloader_killed_mid_archive_keeps_each_file_and_the_archive_queued_again_fetches_what_is_missing(
        crashes, row):
    outcome = outcome_of(crashes, "download", row)
    assert (outcome["error"], outcome["failed"]) == (INTERRUPTED, 1)
    assert all(at_src or at_target for at_src, at_target in outcome["sides"]), outcome["sides"]
    assert outcome["sides"] == DOWNLOAD_CRASHES[row][1]

    # Queued again: the files already here stay as they are (not fetched
    # again), the rest come, and the source goes.
    assert outcome["again"]["status"] == "FINISHED", outcome["again"]
    assert len(outcome["kept"]) == sum(at_target for _s, at_target in DOWNLOAD_CRASHES[row][1])
    assert outcome["unchanged"] == set(outcome["kept"])
    assert outcome["here"] == outcome["expected"]
    assert outcome["source_set"] is None
    assert outcome["objects"] == [None] * len(outcome["expected"])
    # One ARCHIVED placeholder at the source's place (a run killed after
    # making it does not leave a second one), linked from the archive set.
    assert outcome["placeholders"]["there"] == [("ARCHIVED", *outcome["source_place"])]
    assert outcome["placeholders"]["linked"] == [outcome["source_storage"]]


def test_an_azure_file_set_deleted_immediately_loses_its_blobs(tmp_path):
    """The fake alone: an AZURE set deleted `immediately` deletes its blobs in
    azurite, and the object check of its storage reads azurite."""
    az = Azurite(tmp_path / "az")
    if not az.available():
        pytest.skip("azurite is not installed (scripts/install-deps)")
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "fakes" / "cloud"))
    from harness import CloudFake, default_seed
    with az, CloudFake(seed=default_seed(str(uuid.uuid1()), mount_point=str(tmp_path)),
                       log_dir=str(tmp_path)) as fake:
        az.create_container("tsg")
        storage, asset, fmt, file_set = (str(uuid.uuid4()) for _ in range(4))
        fake.seed({"azure_peers": [az.peer_row("tsg")],
                   "storages": [{"id": storage, "name": "blobs", "method": "AZURE", "purpose": "FILES",
                                 "settings": {}}],
                   "assets": [{"id": asset, "status": "ACTIVE"}],
                   "formats": [{"id": fmt, "asset_id": asset, "name": "ORIGINAL", "status": "ACTIVE"}],
                   "file_sets": [{"id": file_set, "asset_id": asset, "format_id": fmt, "storage_id": storage,
                                  "status": "ACTIVE", "name": "clip", "base_dir": "src"}]})
        names = {"kept.mov": b"K" * 700, "gone.mov": b"G" * 1300}
        for name, data in names.items():
            az.put_blob("tsg", f"src/{name}", data)
        fake.seed({"files": [{"asset_id": asset, "file_set_id": file_set, "format_id": fmt, "storage_id": storage,
                              "name": "gone.mov", "directory_path": "src", "type": "FILE", "status": "CLOSED",
                              "size": 9999, "object_key": "src/gone.mov"}]})

        def check(name):
            return fake.call("POST", f"/API/files/v1/files/storages/{storage}/?get_file_size=True",
                             body={"directory_path": "src", "file_name": name})

        status, body, _ = check("gone.mov")
        assert (status, body) == (200, {"exists": True, "size": 1300})  # the blob's size, not the record's
        status, _, _ = fake.call("DELETE", f"/API/files/v1/assets/{asset}/file_sets/{file_set}/?immediately=True")
        assert status == 204
        assert az.blob_bytes("tsg", "src/gone.mov") is None
        assert az.blob_bytes("tsg", "src/kept.mov") == names["kept.mov"]  # no record, not touched
        # The record is gone with its set... and a record whose blob is gone is not found.
        fake.seed({"files": [{"asset_id": asset, "storage_id": storage, "name": "gone.mov", "directory_path": "src",
                              "type": "FILE", "status": "CLOSED", "object_key": "src/gone.mov"}]})
        assert check("gone.mov")[0] == 404
