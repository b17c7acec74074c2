"""Database sets of the releases before the split of files.db, written with
sqlite3 for the migration tests.

A legacy set is one files.db that holds every table (its own four and the 23
that now live in main.db) with the columns they had before the first schema
patch, the old `filemissingmodel` and `progressrecord` tables, and an empty
`migrationmodel`; pr.db, when there is one, holds the progress journal. The
seed functions add the rows that each data migration and schema patch has to
handle and return what the migrated set must then hold, so a test can check a
set against explicit expectations as well as against another run.

Every value is fixed (no clock, no random ids): two sets built with the same
arguments are equal byte for byte in their rows."""
import dataclasses
import json
import pathlib
import sqlite3
import uuid

TEXT = "VARCHAR(255)"
INT = "INTEGER"
DATETIME = "DATETIME"
UUID = "TEXT"
JSON = "JSON"
NN = " NOT NULL"

OLD_TIME = "2019-03-01 10:00:00"

# The tables that moved from files.db to main.db.
MAIN_TABLES = [
    "fileuploadmodel", "filesetrequestuploadmodel", "uploadrequestmodel", "filesetrequestdownloadmodel",
    "downloadrequestmodel", "transcodingjobmodel", "faultyfilemodel", "collectionmodel", "collectionmaprequestmodel",
    "collectionunmaprequestmodel", "objectunmaprequestmodel", "nonlocalcollectionunmaprequestmodel",
    "deletecollectionmodel", "sidecarfilemapmodel", "googlestorageparalleluploadchunk", "filereingestcountmodel",
    "skippedfilepathmodel", "taskmodel", "filesetdeleteontransferfailuremodel", "queuecursormodel",
    "handlemissingfilequeuemodel", "requesttranscodemodel", "agentactionmodel",
]
# What files.db keeps after the split.
FILES_TABLES = ["filemodel", "migrationmodel", "dbbackupmodel", "cachemodel"]

# Columns of the old releases: every column of today's tables except the ones
# the schema patches add (the "id" primary key comes first in each table).
LEGACY_COLUMNS = {
    # files.db's own tables
    "filemodel": [
        ("directory_path", TEXT + NN), ("filename", TEXT + NN), ("file_type", TEXT + NN), ("subtitle", INT + NN),
        ("directory_asset", INT + NN), ("directory_asset_content", INT + NN), ("growing", INT + NN),
        ("possibly_rediscovered", INT + NN), ("rediscovered_status", TEXT), ("transferring", INT + NN),
        ("checksuming", INT + NN), ("size", INT), ("modification_date", DATETIME + NN), ("checksum", TEXT),
        ("metadata", JSON), ("local_file_id", UUID), ("local_file_set_id", UUID), ("asset_id", UUID),
        ("format_id", UUID), ("component_ids", TEXT), ("collection_id", UUID),
    ],
    "migrationmodel": [("version", TEXT + NN), ("status", TEXT + NN)],
    "dbbackupmodel": [("storage_id", UUID + NN), ("path", TEXT + NN), ("modification_date", DATETIME + NN)],
    "cachemodel": [("key", TEXT + NN), ("value", TEXT + NN), ("created_at", DATETIME + NN)],
    # gone from today's files.db
    "filemissingmodel": [
        ("directory_path", TEXT + NN), ("filename", TEXT + NN), ("file_type", TEXT + NN), ("size", INT),
        ("checksum", TEXT), ("asset_id", UUID), ("created_at", DATETIME + NN),
    ],
    "progressrecord": [
        ("type", TEXT + NN), ("status", TEXT + NN), ("entity_key", TEXT + NN), ("data_type", TEXT),
        ("data_value", TEXT), ("call_count", INT + NN), ("created_at", DATETIME + NN),
    ],
    # the tables of today's main.db
    "fileuploadmodel": [
        ("directory_path", TEXT + NN), ("filename", TEXT + NN), ("retry_num", INT + NN), ("delay_time", DATETIME + NN),
    ],
    "uploadrequestmodel": [
        ("status", TEXT + NN), ("priority", INT + NN), ("transfer_id", UUID + NN), ("transfer_data", JSON + NN),
    ],
    "downloadrequestmodel": [
        ("status", TEXT + NN), ("priority", INT + NN), ("transfer_id", UUID + NN), ("transfer_data", JSON + NN),
    ],
    "filesetrequestuploadmodel": [("file_set_id", UUID + NN), ("status", TEXT + NN), ("transfer_data", JSON + NN)],
    "filesetrequestdownloadmodel": [("file_set_id", UUID + NN), ("status", TEXT + NN), ("transfer_data", JSON + NN)],
    "transcodingjobmodel": [
        ("storage_id", UUID + NN), ("file_id", UUID + NN), ("asset_id", UUID + NN), ("transcoder_id", UUID),
        ("transcoder_job_id", TEXT), ("tarnel_job_id", UUID), ("directory_path", TEXT + NN), ("filename", TEXT + NN),
        ("preview_created", INT + NN), ("job_status", TEXT + NN), ("created_at", DATETIME + NN),
        ("modified_at", DATETIME + NN),
    ],
    "requesttranscodemodel": [
        ("tarnel_queue_record_id", UUID + NN), ("tarnel_job_id", UUID + NN), ("created_at", DATETIME + NN),
        ("priority", INT + NN), ("transcode_data", JSON + NN),
    ],
    "agentactionmodel": [
        ("type", TEXT + NN), ("event_id", UUID + NN), ("reason", TEXT + NN), ("payload", JSON + NN),
        ("created_at", DATETIME + NN),
    ],
    "taskmodel": [
        ("task_id", UUID + NN), ("created_at", DATETIME + NN), ("worker_name", TEXT + NN), ("key", TEXT + NN),
        ("aborted", INT + NN), ("retries_number", INT + NN), ("name", TEXT + NN), ("payload", JSON + NN),
    ],
    "queuecursormodel": [("queue_name", TEXT + NN), ("storage_id", UUID + NN), ("last_id", UUID + NN)],
    "handlemissingfilequeuemodel": [("directory_path", TEXT + NN), ("filename", TEXT + NN), ("file_type", TEXT + NN)],
    "faultyfilemodel": [
        ("directory_path", TEXT + NN), ("filename", TEXT + NN), ("crashed_progress_type", TEXT + NN),
        ("crashed_progress_data", TEXT + NN), ("created_at", DATETIME + NN), ("updated_at", DATETIME + NN),
    ],
    "collectionmodel": [("collection_id", UUID + NN), ("external_id", TEXT + NN), ("local_storage_id", UUID)],
    "collectionmaprequestmodel": [("directory_path", TEXT + NN), ("filename", TEXT + NN), ("file_type", TEXT + NN)],
    "collectionunmaprequestmodel": [("collection_id", UUID + NN), ("re_map", INT + NN)],
    "nonlocalcollectionunmaprequestmodel": [
        ("file_type", TEXT + NN), ("directory_path", TEXT + NN), ("filename", TEXT + NN), ("collection_id", UUID),
        ("job_id", UUID), ("current_page", INT + NN),
    ],
    "deletecollectionmodel": [
        ("file_type", TEXT + NN), ("directory_path", TEXT + NN), ("filename", TEXT + NN),
        ("collection_id", UUID + NN), ("asset_id", UUID), ("delete_collection_content", INT + NN),
        ("retry_count", INT + NN),
    ],
    "objectunmaprequestmodel": [
        ("collection_id", UUID + NN), ("object_id", UUID + NN), ("object_type", TEXT + NN), ("job_id", UUID + NN),
        ("re_map", INT + NN),
    ],
    "sidecarfilemapmodel": [
        ("original_directory_path", TEXT + NN), ("original_filename", TEXT + NN), ("original_file_type", TEXT + NN),
        ("sidecar_type", TEXT + NN), ("sidecar_directory_path", TEXT + NN), ("sidecar_filename", TEXT + NN),
        ("sidecar_file_type", TEXT + NN),
    ],
    "skippedfilepathmodel": [
        ("directory_path", TEXT + NN), ("filename", TEXT + NN), ("reason", INT + NN), ("skipped_at", DATETIME + NN),
    ],
    "filereingestcountmodel": [("directory_path", TEXT + NN), ("filename", TEXT + NN), ("count", INT + NN)],
    "googlestorageparalleluploadchunk": [
        ("asset_id", UUID + NN), ("file_id", UUID + NN), ("temporary", INT + NN), ("composed", INT + NN),
        ("number", INT + NN), ("key", TEXT + NN), ("delete_url", TEXT), ("crc32c", TEXT), ("generation", TEXT),
        ("created_at", DATETIME + NN),
    ],
    "filesetdeleteontransferfailuremodel": [
        ("transfer_id", UUID + NN), ("asset_id", UUID + NN), ("file_set_id", UUID + NN), ("created_at", DATETIME + NN),
    ],
}

# The indexes the tables were created with, named like today's
# ("<table>_<col>_..."). The ones that schema patches add are left out: the
# unique keys of filemodel, collectionmaprequestmodel and collectionmodel, and
# the plain indexes of filemodel(filename), filemodel(checksum) and
# cachemodel(key).
LEGACY_INDEXES = [
    ("dbbackupmodel", ["storage_id"], False),
    ("dbbackupmodel", ["path"], False),
    ("uploadrequestmodel", ["transfer_id"], True),
    ("downloadrequestmodel", ["transfer_id"], True),
    ("transcodingjobmodel", ["filename"], False),
    ("requesttranscodemodel", ["tarnel_queue_record_id"], True),
    ("agentactionmodel", ["event_id"], True),
    ("taskmodel", ["key"], False),
    ("queuecursormodel", ["queue_name", "storage_id"], True),
    ("handlemissingfilequeuemodel", ["directory_path", "filename", "file_type"], True),
    ("faultyfilemodel", ["crashed_progress_type"], False),
    ("faultyfilemodel", ["directory_path", "filename", "crashed_progress_type"], True),
    ("collectionunmaprequestmodel", ["collection_id"], True),
    ("nonlocalcollectionunmaprequestmodel", ["file_type", "directory_path", "filename", "collection_id"], True),
    ("deletecollectionmodel", ["file_type", "directory_path", "filename", "collection_id"], True),
    ("objectunmaprequestmodel", ["collection_id"], False),
    ("objectunmaprequestmodel", ["object_id"], False),
    ("objectunmaprequestmodel", ["collection_id", "object_id"], True),
    ("sidecarfilemapmodel", ["original_directory_path", "original_filename", "original_file_type"], False),
    ("sidecarfilemapmodel", ["sidecar_directory_path", "sidecar_filename", "sidecar_file_type"], False),
    ("skippedfilepathmodel", ["directory_path", "filename"], True),
    ("googlestorageparalleluploadchunk", ["asset_id", "file_id"], False),
    ("filesetdeleteontransferfailuremodel", ["transfer_id"], False),
]

# pr.db's journal as the releases before patch 005 wrote it: today's columns
# and unique key, without the (type, entity_key) index.
PR_COLUMNS = LEGACY_COLUMNS["progressrecord"]
PR_INDEXES = [("progressrecord", ["type", "entity_key", "status"], True)]

# cache.db's table, as today's release creates it.
CACHE_DB_COLUMNS = [("key", TEXT + NN), ("value", TEXT + NN), ("created_at", DATETIME + NN)]
CACHE_DB_INDEXES = [("cache", ["key"], False)]

# Where the seeded file rows live: outside the storage's scan folder
# ("media"), so that no scan pass finds or drops them.
SEED_FOLDER = "legacy"


def create_table_sql(table, columns):
    cols = ", ".join(['"id" INTEGER NOT NULL PRIMARY KEY'] + [f'"{name}" {decl}' for name, decl in columns])
    return f'CREATE TABLE "{table}" ({cols})'


def create_index_sql(table, columns, unique):
    name = "_".join([table, *columns])
    cols = ", ".join(f'"{c}"' for c in columns)
    return f'CREATE {"UNIQUE " if unique else ""}INDEX "{name}" ON "{table}" ({cols})'


def hex_id(kind, number):
    """A fixed cloud id (32 hex digits) for the `number`th object of `kind`."""
    return uuid.uuid5(uuid.NAMESPACE_URL, f"legacy/{kind}/{number}").hex


def dashed(hex_text):
    return str(uuid.UUID(hex_text))


def insert(conn, table, row):
    names = ", ".join(f'"{n}"' for n in row)
    marks = ", ".join("?" for _ in row)
    cur = conn.execute(f'INSERT INTO "{table}" ({names}) VALUES ({marks})', list(row.values()))
    return cur.lastrowid


def file_row(directory_path, filename, file_type="FILE", **values):
    row = {
        "directory_path": directory_path, "filename": filename, "file_type": file_type, "subtitle": 0,
        "directory_asset": 0, "directory_asset_content": 0, "growing": 0, "possibly_rediscovered": 0,
        "rediscovered_status": None, "transferring": 0, "checksuming": 0, "size": 1, "modification_date": OLD_TIME,
        "checksum": None, "metadata": None, "local_file_id": None, "local_file_set_id": None, "asset_id": None,
        "format_id": None, "component_ids": None, "collection_id": None,
    }
    row.update(values)
    return row


def insert_file(conn, directory_path, filename, file_type="FILE", **values):
    return insert(conn, "filemodel", file_row(directory_path, filename, file_type, **values))


def entity_key(directory_path, filename):
    """The journal's key of a file: "<folder>/<name>", "/<name>" in the root."""
    return f"{directory_path}/{filename}"


@dataclasses.dataclass
class Expected:
    """What a migrated set holds for the seeded rows."""
    # (directory_path, filename, file_type) -> the id of the row that stays
    kept_files: dict = dataclasses.field(default_factory=dict)
    # the same key -> the size of that row (duplicates differ in size)
    kept_file_sizes: dict = dataclasses.field(default_factory=dict)
    # (file_type, directory_path, filename) -> the id of the map request that stays
    kept_map_requests: dict = dataclasses.field(default_factory=dict)
    # collection_id -> the number of rows seeded (one must stay of each)
    collections: dict = dataclasses.field(default_factory=dict)
    # (directory_path, filename) of the rows waiting for a checksum
    pending_checksums: set = dataclasses.field(default_factory=set)
    # (directory_path, filename) -> (growing, transferring, transferring_agent_name) after the journal patches
    journal_files: dict = dataclasses.field(default_factory=dict)
    # (type, status, entity_key) of the journal rows that stay in pr.db
    journal_kept: set = dataclasses.field(default_factory=set)
    # transfer id (hex) -> (status, transfer_data dict) of the moved requests
    uploads: dict = dataclasses.field(default_factory=dict)
    downloads: dict = dataclasses.field(default_factory=dict)
    # how many legacy requests of each kind had no usable transfer id
    uploads_dropped: int = 0
    downloads_dropped: int = 0
    # key -> value that cache.db's `cache` holds afterwards
    cache: dict = dataclasses.field(default_factory=dict)
    # rows of files.db's cachemodel
    cache_rows: int = 0
    # the patches whose change a legacy set already has ("skip")
    skipped_patches: set = dataclasses.field(default_factory=set)


# ---------------------------------------------------------------------------
# The files
# ---------------------------------------------------------------------------

def create_db(path, tables, indexes):
    """A database of `tables` (name -> columns) and `indexes`, left open."""
    conn = sqlite3.connect(str(path))
    for table, columns in tables.items():
        conn.execute(create_table_sql(table, columns))
    for table, columns, unique in indexes:
        conn.execute(create_index_sql(table, columns, unique))
    conn.commit()
    return conn


def create_legacy_files_db(path):
    return create_db(path, LEGACY_COLUMNS, LEGACY_INDEXES)


def create_pr_db(path):
    return create_db(path, {"progressrecord": PR_COLUMNS}, PR_INDEXES)


def create_cache_db(path):
    return create_db(path, {"cache": CACHE_DB_COLUMNS}, CACHE_DB_INDEXES)


# ---------------------------------------------------------------------------
# Seeds (each in the caller's transaction)
# ---------------------------------------------------------------------------

def seed_duplicate_files(conn, expected, groups=3, copies=3, folder=SEED_FOLDER + "/dups"):
    """`groups` paths with `copies` rows each, interleaved; the highest id of
    each path stays. A row of the same path with another file type is no
    duplicate."""
    last = {}
    for copy in range(copies):
        for g in range(groups):
            key = (folder, f"dup{g:04d}.mov", "FILE")
            size = 1000 * (copy + 1) + g
            last[key] = (insert_file(conn, *key, size=size), size)
    other = (folder, "dup0000.mov", "DIRECTORY")
    last[other] = (insert_file(conn, *other, size=None), None)
    for key, (row_id, size) in last.items():
        expected.kept_files[key] = row_id
        expected.kept_file_sizes[key] = size


def seed_duplicate_map_requests(conn, expected, groups=3, copies=3, folder=SEED_FOLDER + "/maps"):
    """Map requests of `groups` paths, `copies` each: the lowest id stays."""
    for copy in range(copies):
        for g in range(groups):
            key = ("FILE", folder, f"map{g:02d}.mov")
            row_id = insert(conn, "collectionmaprequestmodel",
                            {"directory_path": key[1], "filename": key[2], "file_type": key[0]})
            expected.kept_map_requests.setdefault(key, row_id)
    single = ("DIRECTORY", folder, "single")
    expected.kept_map_requests[single] = insert(
        conn, "collectionmaprequestmodel", {"directory_path": single[1], "filename": single[2], "file_type": single[0]})


def seed_collections(conn, expected, count=3, duplicated=0):
    """`count` collections; the first `duplicated` of them have two rows."""
    for i in range(count):
        cid = hex_id("collection", i)
        copies = 2 if i < duplicated else 1
        for c in range(copies):
            insert(conn, "collectionmodel", {"collection_id": cid, "external_id": f"ext-{i}-{c}",
                                             "local_storage_id": None})
        expected.collections[cid] = copies


def seed_pending_checksums(conn, expected, count, folder=SEED_FOLDER + "/checksum"):
    """`count` file rows waiting for their checksum (checksuming = 1) and one
    row that is not."""
    for i in range(count):
        name = f"c{i:05d}.mov"
        insert_file(conn, folder, name, checksuming=1, size=10 + i)
        expected.pending_checksums.add((folder, name))
    insert_file(conn, folder, "done.mov", checksuming=0, checksum="0" * 32)


def seed_transfer_requests(conn, expected, count=3):
    """Legacy upload and download requests: `count` of each with a transfer id,
    one without and one whose data is not JSON."""
    for kind, table in (("upload", "filesetrequestuploadmodel"), ("download", "filesetrequestdownloadmodel")):
        moved = expected.uploads if kind == "upload" else expected.downloads
        for i in range(count):
            transfer = hex_id(f"{kind}-transfer", i)
            data = {"id": dashed(transfer), "files": [f"{SEED_FOLDER}/{kind}{i}.mov"], "number": i}
            status = "QUEUED" if i % 2 == 0 else "IN_PROGRESS"
            insert(conn, table, {"file_set_id": hex_id(f"{kind}-set", i), "status": status,
                                 "transfer_data": json.dumps(data)})
            moved[transfer] = (status, data)
        insert(conn, table, {"file_set_id": hex_id(f"{kind}-set", 900), "status": "QUEUED",
                             "transfer_data": json.dumps({"files": ["no-id.mov"]})})
        insert(conn, table, {"file_set_id": hex_id(f"{kind}-set", 901), "status": "QUEUED",
                             "transfer_data": "not json"})
        if kind == "upload":
            expected.uploads_dropped = 2
        else:
            expected.downloads_dropped = 2


def seed_cache(conn, expected, count=5, value_size=16, prefix="legacy_cache"):
    for i in range(count):
        key = f"{prefix}_{i:05d}"
        value = (f"value-{i}-" + "v" * value_size)[:max(value_size, 10)]
        insert(conn, "cachemodel", {"key": key, "value": value, "created_at": OLD_TIME})
        expected.cache[key] = value
        expected.cache_rows += 1


def seed_filler(conn, expected, megabytes, row_size=32 * 1024):
    """Cache rows of `row_size` bytes, `megabytes` in all: a files.db large
    enough that copying it and moving its cache take a while."""
    rows = max(1, megabytes * 1024 * 1024 // row_size)
    for i in range(rows):
        key = f"filler_{i:06d}"
        value = f"{i:06d}" + "f" * (row_size - 6)
        insert(conn, "cachemodel", {"key": key, "value": value, "created_at": OLD_TIME})
        expected.cache[key] = value
        expected.cache_rows += 1


def seed_journal(files_conn, pr_conn, expected, extra_scanner_files=0, folder=SEED_FOLDER + "/journal"):
    """File rows and the unfinished journal passes of the scanner and the file
    monitor that name them."""
    def record(type_, status, key):
        insert(pr_conn, "progressrecord", {"type": type_, "status": status, "entity_key": key, "data_type": None,
                                           "data_value": None, "call_count": 1, "created_at": OLD_TIME})

    cases = [
        # (folder, name, growing, transferring, agent, journal type, status, expected after)
        (folder, "scan_idle.mov", 0, 0, "scanner", "scan_start", (1, 1, "scanner")),
        ("", "root_scan_idle.mov", 0, 0, "scanner", "scan_start", (1, 1, "scanner")),
        (folder, "scan_growing.mov", 1, 0, "scanner", "scan_start", (1, 0, None)),
        (folder, "monitor_idle.mov", 0, 0, "file_monitor", "start_file_monitor", (1, 0, None)),
        (folder, "monitor_growing.mov", 1, 0, "file_monitor", "start_file_monitor", (1, 0, None)),
        # another status of the same journal: neither the file nor the record changes
        (folder, "scan_finished.mov", 0, 0, "scanner", "scan_finish", (0, 0, None)),
        (folder, "monitor_finished.mov", 0, 0, "file_monitor", "finish_file_monitor", (0, 0, None)),
    ]
    for directory_path, name, growing, transferring, type_, status, after in cases:
        insert_file(files_conn, directory_path, name, growing=growing, transferring=transferring)
        record(type_, status, entity_key(directory_path, name))
        expected.journal_files[(directory_path, name)] = after
        if status not in ("scan_start", "start_file_monitor"):
            expected.journal_kept.add((type_, status, entity_key(directory_path, name)))
    # A started pass over a file that has no row any more.
    record("scanner", "scan_start", entity_key(folder, "gone.mov"))
    for i in range(extra_scanner_files):
        name = f"j{i:05d}.mov"
        insert_file(files_conn, folder + "/many", name)
        record("scanner", "scan_start", entity_key(folder + "/many", name))
        expected.journal_files[(folder + "/many", name)] = (1, 1, "scanner")


def seed_other_tables(conn):
    """One row in each moved table that no migration changes, to see it copied."""
    insert(conn, "fileuploadmodel", {"directory_path": SEED_FOLDER, "filename": "up.mov", "retry_num": 0,
                                     "delay_time": OLD_TIME})
    insert(conn, "taskmodel", {"task_id": hex_id("task", 0), "created_at": OLD_TIME, "worker_name": "default",
                               "key": "legacy-task", "aborted": 0, "retries_number": 0, "name": "noop",
                               "payload": "{}"})
    insert(conn, "skippedfilepathmodel", {"directory_path": SEED_FOLDER, "filename": "skipped.tmp", "reason": 1,
                                          "skipped_at": OLD_TIME})
    insert(conn, "handlemissingfilequeuemodel", {"directory_path": SEED_FOLDER, "filename": "missing.mov",
                                                 "file_type": "FILE"})
    insert(conn, "collectionunmaprequestmodel", {"collection_id": hex_id("unmap", 0), "re_map": 0})
    insert(conn, "deletecollectionmodel", {"file_type": "DIRECTORY", "directory_path": SEED_FOLDER,
                                           "filename": "old", "collection_id": hex_id("delete", 0),
                                           "asset_id": None, "delete_collection_content": 0, "retry_count": 0})
    insert(conn, "filemissingmodel", {"directory_path": SEED_FOLDER, "filename": "lost.mov", "file_type": "FILE",
                                      "size": 3, "checksum": None, "asset_id": None, "created_at": OLD_TIME})
    insert(conn, "progressrecord", {"type": "scanner", "status": "scan_start", "entity_key": "old/files.db/record",
                                    "data_type": None, "data_value": None, "call_count": 1,
                                    "created_at": OLD_TIME})
    insert(conn, "dbbackupmodel", {"storage_id": hex_id("storage", 0), "path": "/old/backup",
                                   "modification_date": OLD_TIME})
    # Transcoding jobs of the preview transcoders go; the others stay.
    for n, transcoder in enumerate(["8c73a0f6-70a4-11e8-b632-6a0001cea350", "913ad78a70a411e894ef6a0001cea350",
                                    hex_id("transcoder", 0)]):
        insert(conn, "transcodingjobmodel", {
            "storage_id": hex_id("storage", 0), "file_id": hex_id("file", n), "asset_id": hex_id("asset", n),
            "transcoder_id": transcoder, "transcoder_job_id": None, "tarnel_job_id": None,
            "directory_path": SEED_FOLDER, "filename": f"t{n}.mov", "preview_created": 0, "job_status": "Started",
            "created_at": OLD_TIME, "modified_at": OLD_TIME})


def build_legacy_set(storage_dir, *, pending_checksums=5, duplicate_groups=3, duplicate_copies=3,
                     collections_duplicated=0, journal_extra=0, cache_rows=5, filler_mb=0, with_pr_db=True,
                     cache_db_key=True):
    """Writes a legacy files.db (and pr.db, and a cache.db that holds one key
    of the old cache already) into `storage_dir`; returns the Expected."""
    storage_dir = pathlib.Path(storage_dir)
    storage_dir.mkdir(parents=True, exist_ok=True)
    expected = Expected()
    files = create_legacy_files_db(storage_dir / "files.db")
    pr = create_pr_db(storage_dir / "pr.db") if with_pr_db else None
    try:
        with files:
            seed_duplicate_files(files, expected, duplicate_groups, duplicate_copies)
            seed_duplicate_map_requests(files, expected)
            seed_collections(files, expected, duplicated=collections_duplicated)
            seed_pending_checksums(files, expected, pending_checksums)
            seed_transfer_requests(files, expected)
            seed_cache(files, expected, cache_rows)
            seed_other_tables(files)
            if pr is not None:
                with pr:
                    seed_journal(files, pr, expected, journal_extra)
        if filler_mb:
            with files:
                seed_filler(files, expected, filler_mb)
    finally:
        files.close()
        if pr is not None:
            pr.close()
    if cache_db_key:
        # A key that cache.db holds already keeps its value there.
        key = next(iter(sorted(k for k in expected.cache if k.startswith("legacy_cache"))))
        cache = create_cache_db(storage_dir / "cache.db")
        with cache:
            insert(cache, "cache", {"key": key, "value": "kept in cache.db", "created_at": OLD_TIME})
        cache.close()
        expected.cache[key] = "kept in cache.db"
    # Every patch finds its change still to do, but 037 and 038: the columns
    # they add came with 036.
    expected.skipped_patches = {"patch_037", "patch_038"}
    return expected


# ---------------------------------------------------------------------------
# Reading sets back
# ---------------------------------------------------------------------------

def connect_readonly(path):
    return sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)


def row_sort_key(row):
    return tuple((v is None, type(v).__name__, v if v is not None else 0) for v in row)


def dump_database(path, skip_tables=()):
    """The schema (sqlite_master rows, sorted) and every row of every table
    (sorted, with the column names) of one database file."""
    conn = connect_readonly(path)
    try:
        schema = sorted(conn.execute(
            "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'").fetchall(),
            key=row_sort_key)
        tables = {}
        for (name,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"):
            if name in skip_tables:
                continue
            cur = conn.execute(f'SELECT * FROM "{name}"')
            columns = [d[0] for d in cur.description]
            tables[name] = {"columns": columns, "rows": sorted(cur.fetchall(), key=row_sort_key)}
        return {"schema": schema, "tables": tables}
    finally:
        conn.close()


def schema_shape(path):
    """table -> ({column: (type, notnull)}, {index name: (unique, columns)}):
    the schema without column order and defaults, which differ between a
    patched set and a fresh one."""
    conn = connect_readonly(path)
    try:
        shape = {}
        names = [r[0] for r in conn.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")]
        for table in names:
            columns = {r[1]: (r[2].upper(), bool(r[3])) for r in conn.execute(f'PRAGMA table_info("{table}")')}
            indexes = {}
            for r in conn.execute(f'PRAGMA index_list("{table}")'):
                cols = tuple(c[2] for c in conn.execute(f'PRAGMA index_info("{r[1]}")'))
                indexes[r[1]] = (bool(r[2]), cols)
            shape[table] = (columns, indexes)
        return shape
    finally:
        conn.close()


def query(path, sql, args=()):
    conn = connect_readonly(path)
    try:
        return conn.execute(sql, args).fetchall()
    finally:
        conn.close()
