"""Schema patches and data migrations of the initialisation process, run by
the real brennick against fresh and legacy database sets.

The agents change queue, cache and file rows as soon as they run, so the sets
are read at the one moment when nothing else holds them: the supervisor is
stopped (SIGSTOP) while its init process runs, the init process ends on its
own, the set is read, and the supervisor continues (SIGCONT) to start the
agents. Every read of a set right "after the init" below happens there."""
import collections
import contextlib
import json
import os
import pathlib
import re
import signal
import sqlite3
import time

import pytest

import legacy_sets
from gateway_harness import DEFAULT_AGENTS, Gateway, session_processes, wait_for
from legacy_sets import FILES_TABLES, MAIN_TABLES, OLD_TIME, build_legacy_set, dump_database, query, schema_shape

DATABASES = ["files.db", "files_cache.db", "main.db", "cache.db", "pr.db"]
PARTIAL = ".main.db.partial"
MARKERS = ["init_files_cache_db", "init_main_db"]

# The patches of each database, in the order they run; those of pr.db are
# recorded in main.db.
FILES_PATCHES = ["patch_002", "patch_003", "patch_004", "patch_006", "patch_007", "patch_008", "patch_011",
                 "patch_014", "patch_015", "patch_016", "patch_017", "patch_019B", "patch_022", "patch_024",
                 "patch_026", "patch_027", "patch_031", "patch_035", "patch_040", "patch_042", "patch_047",
                 "patch_050"]
MAIN_PATCHES = ["patch_001", "patch_009", "patch_010", "patch_012", "patch_018", "patch_019", "patch_020",
                "patch_021", "patch_023", "patch_032", "patch_033", "patch_034", "patch_036", "patch_037",
                "patch_038", "patch_039", "patch_041", "patch_043", "patch_044", "patch_045", "patch_046",
                "patch_048", "patch_049", "patch_051", "patch_052", "patch_053"]
PR_PATCHES = ["patch_005", "patch_029", "patch_030", "patch_054"]
# What a fresh set's patches find still to do: the indexes that the table
# definitions leave to them, and the data patches that cannot fail.
FRESH_DONE = {"patch_005", "patch_007", "patch_024", "patch_027", "patch_029", "patch_030", "patch_031",
              "patch_049", "patch_052", "patch_053", "patch_054"}

MAIN_DB_TABLES = set(MAIN_TABLES) | {"checksumqueuemodel", "migrationmodel"}
# main.db begins as a copy of the legacy files.db: its old journal table
# (dropped from files.db by patch 047) comes along and stays, unread.
LEGACY_MAIN_DB_EXTRA = {"progressrecord"}
# Tables the init process fills from the legacy queues; the agents empty them later.
QUEUE_TABLES = ["uploadrequestmodel", "downloadrequestmodel", "filesetrequestuploadmodel",
                "filesetrequestdownloadmodel", "checksumqueuemodel", "collectionmaprequestmodel", "fileuploadmodel",
                "handlemissingfilequeuemodel", "taskmodel"]

POLL = 0.005


def storage(gw):
    return gw.data_dir / gw.storage_id


# ---------------------------------------------------------------------------
# Processes
# ---------------------------------------------------------------------------

def proc_fields(pid):
    """The fields of /proc/<pid>/stat after the command name, or None."""
    try:
        text = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return text[text.rindex(")") + 2:].split()


def init_children(gw):
    return [pid for pid, (ppid, name) in session_processes(gw.proc.pid).items()
            if ppid == gw.proc.pid and name == "init"]


def is_init_child(gw, pid):
    fields = proc_fields(pid)
    if not fields or fields[0] == "Z" or int(fields[1]) != gw.proc.pid:
        return False
    try:
        argv = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
    except OSError:
        return False
    return b"--tsg-name" in argv and argv[argv.index(b"--tsg-name") + 1] == b"init"


def init_lines(text, pid=None):
    who = str(pid) if pid else r"\d+"
    return re.findall(rf"(?m)^\[[^\]]*\]:\w+:init:{who}:\d+:(.*)$", text)


def finished_init_lines(gw, pid):
    """The lines of an init process that ended normally, once the log
    listener has written the last of them (it sends "<pid> stop sending logs"
    after its records)."""
    gw.wait_output(rf"(?m)^logging: {pid} stop sending logs$", timeout=30)
    return init_lines(gw.output(), pid)


@contextlib.contextmanager
def init_held(gw, skip=(), timeout=120):
    """Holds the supervisor while its next init process (not one of `skip`)
    runs to its end; inside, nothing but the test touches the set. Yields the
    init's pid."""
    pid = wait_for(lambda: next((p for p in init_children(gw) if p not in skip), None), timeout, step=POLL,
                   what="an init process")
    os.kill(gw.proc.pid, signal.SIGSTOP)
    try:
        started = [n for _p, (ppid, n) in session_processes(gw.proc.pid).items()
                   if ppid == gw.proc.pid and n in DEFAULT_AGENTS]
        assert not started, f"the init process ended before the supervisor was held: {started} run"

        def ended():
            fields = proc_fields(pid)
            return fields is None or fields[0] == "Z"

        wait_for(ended, timeout, step=0.02, what="the end of the init process")
        fields = proc_fields(pid)
        assert fields, "the init process was reaped before the supervisor was held"
        # The exit code field of a zombie: its wait status.
        status = int(fields[49])
        assert status == 0, (f"init process {pid} ended with wait status {status}:\n"
                             + "\n".join(init_lines(gw.output(), pid)[-25:]))
        yield pid
    finally:
        os.kill(gw.proc.pid, signal.SIGCONT)


class OutputWatch:
    """Reads the lines that reach the supervisor's output file since the last call."""

    def __init__(self, proc):
        self.path = proc.log_path
        self.offset = 0
        self.pending = b""

    def lines(self):
        with open(self.path, "rb") as handle:
            handle.seek(self.offset)
            data = handle.read()
        self.offset += len(data)
        pieces = (self.pending + data).split(b"\n")
        self.pending = pieces.pop()
        return [p.decode(errors="replace") for p in pieces]


def kill_init_on(gw, message, wait_for_file=None, timeout=120):
    """SIGKILLs the init process as soon as its line `message` is out (and,
    with `wait_for_file`, that file of the set exists). Returns its pid."""
    line = re.compile(r"\]:\w+:init:(\d+):\d+:[^:]*:" + re.escape(message))
    watch = OutputWatch(gw.proc)
    deadline = time.monotonic() + timeout
    pid = None
    while pid is None:
        for text in watch.lines():
            found = line.search(text)
            if found:
                pid = int(found.group(1))
                break
            if "Initialization successful" in text:
                raise AssertionError(f"the init process never logged {message!r}: this legacy set does not reach "
                                     "the kill point")
        if pid is None:
            assert gw.proc.poll() is None, "the gateway ended before the kill point"
            assert time.monotonic() < deadline, f"no {message!r} from the init process"
            time.sleep(POLL)
    if wait_for_file:
        target = storage(gw) / wait_for_file
        while not target.exists():
            assert is_init_child(gw, pid), f"the init process ended before {wait_for_file} appeared"
            time.sleep(0.001)
    assert is_init_child(gw, pid), f"process {pid} is no longer the init process: too late for the kill"
    os.kill(pid, signal.SIGKILL)
    return pid


def stop(gw):
    """Stops the supervisor and waits until every process of its session is gone."""
    gw.stop()
    wait_for(lambda: not session_processes(gw.proc.pid), 60, what="the end of every gateway process")


def wait_live(gw):
    gw.wait_agents()
    wait_for(lambda: any((r.get("body") or {}).get("status") == "LIVE"
                         for r in gw.cloud.requests(r"/gateway/report/$")), 60, what="a LIVE report")


# ---------------------------------------------------------------------------
# Sets
# ---------------------------------------------------------------------------

def snapshot(gw):
    folder = storage(gw)
    return {name: dump_database(folder / name) for name in DATABASES if (folder / name).exists()}


def records(path):
    return query(path, 'SELECT "version", "status" FROM "migrationmodel" ORDER BY "id"')


def tables(path):
    return {r[0] for r in query(path, "SELECT name FROM sqlite_master WHERE type = 'table'")}


def folder_names(folder):
    return sorted(p.name for p in pathlib.Path(folder).iterdir())


DATETIME = re.compile(r"^\d{4}-\d\d-\d\d[ T]\d\d:\d\d:\d\d(\.\d+)?$")
# The default of a date-time column a patch adds is the time of the patch.
DEFAULT_TIME = re.compile(r"DEFAULT '\d{4}-\d\d-\d\d[ T][0-9:.]+'")


def comparable(snap, gw):
    """A snapshot without what differs between two gateways and two runs: the
    storage id and folders (each gateway has its own), and the times the
    gateway's clock wrote (the seeds write OLD_TIME only). cache.db's rows go
    by key: the init process writes its own keys anew on each start."""
    hexed = gw.storage_id.replace("-", "")

    def value(v):
        if isinstance(v, str):
            if DATETIME.match(v) and v != OLD_TIME:
                return "<now>"
            return v.replace(gw.storage_id, "<storage>").replace(hexed, "<storage>").replace(str(gw.tmp), "<tmp>")
        return v

    out = {}
    for db, dump in snap.items():
        schema = [tuple(DEFAULT_TIME.sub("DEFAULT '<now>'", v) if isinstance(v, str) else v for v in row)
                  for row in dump["schema"]]
        out[db] = {"schema": schema, "tables": {
            name: sorted((tuple(value(v) for v in row[(1 if (db, name) == ("cache.db", "cache") else 0):])
                          for row in table["rows"]), key=legacy_sets.row_sort_key)
            for name, table in dump["tables"].items()}}
    return out


def short(row):
    return tuple(v[:60] + "..." if isinstance(v, str) and len(v) > 60 else v for v in row)


def assert_same_set(actual, reference, what):
    problems = set_differences(actual, reference)
    if problems:
        raise AssertionError(f"{what}:\n" + "\n".join(problems))


def set_differences(actual, reference):
    problems = []
    for db in sorted(set(actual) | set(reference)):
        if db not in actual or db not in reference:
            problems.append(f"{db}: in one set only")
            continue
        a, r = actual[db], reference[db]
        if a["schema"] != r["schema"]:
            more = sorted(x[:2] for x in set(a["schema"]) - set(r["schema"]))
            fewer = sorted(x[:2] for x in set(r["schema"]) - set(a["schema"]))
            problems.append(f"{db}: schema differs: more {more}, fewer {fewer}")
        for table in sorted(set(a["tables"]) | set(r["tables"])):
            rows_a = collections.Counter(a["tables"].get(table, []))
            rows_r = collections.Counter(r["tables"].get(table, []))
            more, fewer = rows_a - rows_r, rows_r - rows_a
            if more or fewer:
                problems.append(f"{db}.{table}: {sum(more.values())} rows more, {sum(fewer.values())} fewer; "
                                f"more {[short(x) for x in list(more)[:3]]}, "
                                f"fewer {[short(x) for x in list(fewer)[:3]]}")
    return problems


class Checks:
    """Collects failed checks, so one run reports every difference at once."""

    def __init__(self):
        self.failed = []

    def equal(self, what, actual, expected):
        if actual != expected:
            self.failed.append(f"{what}:\n    seen     {actual!r}\n    expected {expected!r}")

    def true(self, what, condition):
        if not condition:
            self.failed.append(what)

    def done(self):
        if self.failed:
            raise AssertionError("\n".join(self.failed))


def check_patch_records(checks, folder, done_in_fresh=None, skipped=None):
    """One record per patch, each in its database; status as given."""
    for db, patches in (("files.db", FILES_PATCHES), ("main.db", MAIN_PATCHES + PR_PATCHES)):
        rows = [r for r in records(folder / db) if r[0].startswith("patch_")]
        checks.equal(f"{db}: patch records", sorted(v for v, _s in rows), sorted(patches))
        if done_in_fresh is not None:
            expected = {p: ("done" if p in done_in_fresh else "skip") for p in patches}
        else:
            expected = {p: ("skip" if p in skipped else "done") for p in patches}
        checks.equal(f"{db}: patch statuses", dict(rows), expected)


def check_migrated_set(checks, folder, expected, fresh_shape):
    """A legacy set right after its init, against what its seed promises."""
    files, main, cache, pr = (folder / n for n in ("files.db", "main.db", "cache.db", "pr.db"))
    checks.equal("files of the set", folder_names(folder), sorted(DATABASES))
    for name in DATABASES:
        checks.equal(f"{name} integrity", query(folder / name, "PRAGMA integrity_check"), [("ok",)])

    # The split.
    checks.equal("files.db tables", tables(files), set(FILES_TABLES))
    checks.equal("main.db tables", tables(main), MAIN_DB_TABLES | LEGACY_MAIN_DB_EXTRA)
    checks.equal("markers in files.db",
                 [r for r in records(files) if not r[0].startswith("patch_")], [(m, "done") for m in MARKERS])
    check_patch_records(checks, folder, skipped=expected.skipped_patches)
    # Every table as a fresh set has it: columns, types, NOT NULL and indexes.
    for name in DATABASES:
        shape = schema_shape(folder / name)
        for table in sorted(set(shape) | set(fresh_shape[name])):
            if name == "main.db" and table in LEGACY_MAIN_DB_EXTRA:
                continue
            checks.equal(f"{name}.{table} columns and indexes", shape.get(table), fresh_shape[name].get(table))

    # Patch 015: the newest row of each path stays.
    dups = query(files, 'SELECT directory_path, filename, file_type, id, size FROM filemodel WHERE directory_path = ?',
                 (legacy_sets.SEED_FOLDER + "/dups",))
    checks.equal("filemodel rows left of the duplicates", {r[:3]: r[3] for r in dups}, expected.kept_files)
    checks.equal("sizes of the filemodel rows left", {r[:3]: r[4] for r in dups}, expected.kept_file_sizes)
    # Patch 021: the oldest map request of each path stays.
    maps = query(main, "SELECT file_type, directory_path, filename, id FROM collectionmaprequestmodel")
    checks.equal("map requests left", {r[:3]: r[3] for r in maps}, expected.kept_map_requests)
    # Patch 034: one row per collection.
    counts = dict(query(main, "SELECT collection_id, COUNT(*) FROM collectionmodel GROUP BY collection_id"))
    checks.equal("rows per collection", counts, {c: 1 for c in expected.collections})
    # Patch 049: the jobs of the preview transcoders are gone.
    checks.equal("transcoding jobs left", query(main, "SELECT filename FROM transcodingjobmodel"), [("t2.mov",)])
    # Patch 052: every pending checksum is queued once, none left pending.
    queued = query(main, "SELECT directory_path, filename FROM checksumqueuemodel")
    checks.equal("checksum queue", sorted(queued), sorted(expected.pending_checksums))
    checks.equal("rows still checksuming", query(files, "SELECT COUNT(*) FROM filemodel WHERE checksuming = 1"),
                 [(0,)])
    # Patches 029 and 030: the files of the unfinished journal passes.
    flags = {(r[0], r[1]): tuple(r[2:]) for r in query(
        files, "SELECT directory_path, filename, growing, transferring, transferring_agent_name FROM filemodel")}
    checks.equal("files of the journal", {k: flags.get(k) for k in expected.journal_files}, expected.journal_files)
    checks.equal("journal rows left", set(query(pr, "SELECT type, status, entity_key FROM progressrecord")),
                 expected.journal_kept)
    # The request queues: moved once each with status and data, the rest gone.
    for table, moved in (("uploadrequestmodel", expected.uploads), ("downloadrequestmodel", expected.downloads)):
        rows = query(main, f'SELECT transfer_id, status, transfer_data FROM "{table}"')
        checks.equal(f"{table} transfer ids", sorted(r[0] for r in rows), sorted(moved))
        checks.equal(f"{table} rows", {r[0]: (r[1], json.loads(r[2])) for r in rows}, moved)
    for table in ("filesetrequestuploadmodel", "filesetrequestdownloadmodel"):
        checks.equal(f"{table} rows left", query(main, f'SELECT COUNT(*) FROM "{table}"'), [(0,)])
    # The cache: every key once in cache.db, none left in files.db.
    checks.equal("keys twice in cache.db",
                 query(cache, 'SELECT "key" FROM "cache" GROUP BY "key" HAVING COUNT(*) > 1'), [])
    values = dict(query(cache, 'SELECT "key", "value" FROM "cache"'))
    checks.equal("seeded keys in cache.db", {k: values.get(k) for k in expected.cache}, expected.cache)
    checks.equal("rows left in files.db's cachemodel", query(files, "SELECT COUNT(*) FROM cachemodel"), [(0,)])
    # A table no migration changes comes over whole.
    checks.equal("fileuploadmodel", query(main, "SELECT directory_path, filename, status FROM fileuploadmodel"),
                 [(legacy_sets.SEED_FOLDER, "up.mov", "QUEUED")])


def migration_state(gw):
    """The migration records and the queue tables of the set."""
    folder = storage(gw)
    state = {"files.db records": records(folder / "files.db"), "main.db records": records(folder / "main.db")}
    for table in QUEUE_TABLES:
        state[table] = sorted(query(folder / "main.db", f'SELECT * FROM "{table}"'), key=legacy_sets.row_sort_key)
    return state


@pytest.fixture(scope="module")
def fresh_shape(tmp_path_factory, brennick):
    """table -> (columns, indexes) of each database of a fresh set."""
    with Gateway(tmp_path_factory.mktemp("fresh_shape"), brennick) as gw:
        gw.start_cloud()
        gw.start()
        with init_held(gw):
            return {name: schema_shape(storage(gw) / name) for name in DATABASES}


# ---------------------------------------------------------------------------
# A fresh set
# ---------------------------------------------------------------------------

def test_fresh_set_records_each_patch_once_and_a_restart_changes_nothing(tmp_path, brennick):
    with Gateway(tmp_path / "gw", brennick) as gw:
        gw.start_cloud()
        gw.start()
        wait_live(gw)
        folder = storage(gw)
        checks = Checks()
        check_patch_records(checks, folder, done_in_fresh=FRESH_DONE)
        checks.equal("files.db records besides patches",
                     [r for r in records(folder / "files.db") if not r[0].startswith("patch_")], [])
        checks.equal("main.db records besides patches",
                     [r for r in records(folder / "main.db") if not r[0].startswith("patch_")], [])
        checks.equal("files_cache.db records", records(folder / "files_cache.db"), [])
        checks.equal("files.db tables", tables(folder / "files.db"), set(FILES_TABLES))
        checks.equal("main.db tables", tables(folder / "main.db"), MAIN_DB_TABLES)
        # Without files.db there is nothing to split, and nothing to move.
        checks.equal("data migrations of a fresh set",
                     [x for x in init_lines(gw.output()) if x.startswith("data_migrations:")], [])
        checks.done()

        stop(gw)
        first = snapshot(gw)
        gw.proc = gw.start("second")
        with init_held(gw) as second_init:
            after_init = snapshot(gw)
        assert_same_set(comparable(after_init, gw), comparable(first, gw), "the set after a second init")
        lines = finished_init_lines(gw, second_init)
        assert [x for x in lines if "Patch already applied or failed" in x or "data_migrations:" in x] == []

        # The agents change rows, never the schema or the records.
        wait_live(gw)
        stop(gw)
        again = snapshot(gw)
        for db in DATABASES:
            assert again[db]["schema"] == first[db]["schema"], db
        for db in ("files.db", "main.db", "files_cache.db"):
            assert again[db]["tables"]["migrationmodel"] == first[db]["tables"]["migrationmodel"], db


# ---------------------------------------------------------------------------
# A legacy set
# ---------------------------------------------------------------------------

def test_legacy_set_is_split_patched_and_moved(tmp_path, brennick, fresh_shape):
    with Gateway(tmp_path / "gw", brennick) as gw:
        gw.start_cloud()
        expected = build_legacy_set(storage(gw))
        gw.start()
        with init_held(gw) as first_init:
            checks = Checks()
            check_migrated_set(checks, storage(gw), expected, fresh_shape)
        wait_live(gw)

        lines = finished_init_lines(gw, first_init)
        steps = [x.split(":", 1)[1] for x in lines if x.startswith("data_migrations:")]
        steps = [x for x in steps if "migration" in x]
        checks.equal("pre-init steps", steps, ["files_cache.db migration check", "migration completed",
                                               "main.db migration check", "main.db migration completed"])
        for kind, moved in (("upload", expected.uploads), ("download", expected.downloads)):
            logged = sorted(re.findall(rf"Moved {kind} successfully: ([0-9a-f-]+)$", "\n".join(lines), re.M))
            checks.equal(f"moved {kind}s logged", logged, sorted(legacy_sets.dashed(t) for t in moved))
        checks.equal("requests logged as dropped",
                     sum("Transfer id not found. Removed from queue" in x for x in lines),
                     expected.uploads_dropped + expected.downloads_dropped)
        moved = [int(n) for n in re.findall(r"Moved cache records (\d+)$", "\n".join(lines), re.M)]
        checks.equal("cache rows logged as moved", sum(moved), expected.cache_rows)
        for needed in ("Apply index path 15 start", "Apply index path 15 success", "patch029:processed",
                       "patch030:processed"):
            checks.true(f"no {needed!r} line", any(needed in x for x in lines))

        # A second start changes nothing, also when files_cache.db has to be
        # made again: its marker in files.db says the old table is gone.
        stop(gw)
        before = migration_state(gw)
        (storage(gw) / "files_cache.db").unlink()
        gw.proc = gw.start("second")
        with init_held(gw) as second_init:
            after = migration_state(gw)
            for what in before:
                checks.equal(f"second start: {what}", after[what], before[what])
            checks.equal("second start: files_cache.db records", records(storage(gw) / "files_cache.db"), [])
        lines = finished_init_lines(gw, second_init)
        checks.equal("second start: data migrations",
                     [x.split(":", 1)[1] for x in lines if x.startswith("data_migrations:")],
                     ["files_cache.db migration check", "migration not required"])
        checks.equal("second start: patches run", [x for x in lines if "Patch already applied or failed" in x], [])
        wait_live(gw)
        checks.done()


def test_markers_keep_the_data_migrations_from_running_again(tmp_path, brennick):
    """A files.db with both markers is taken as migrated: nothing is dropped
    or moved out of it, and main.db starts empty."""
    with Gateway(tmp_path / "gw", brennick) as gw:
        gw.start_cloud()
        folder = storage(gw)
        build_legacy_set(folder, with_pr_db=False, cache_db_key=False)
        conn = sqlite3.connect(str(folder / "files.db"))
        with conn:
            for marker in MARKERS:
                conn.execute("INSERT INTO migrationmodel (version, status) VALUES (?, ?)", (marker, "done"))
        conn.close()
        legacy_rows = {t: query(folder / "files.db", f'SELECT COUNT(*) FROM "{t}"')[0][0]
                       for t in [*MAIN_TABLES, "filemissingmodel"]}
        gw.start()
        with init_held(gw) as pid:
            steps = [x.split(":", 1)[1] for x in finished_init_lines(gw, pid)
                     if x.startswith("data_migrations:")]
            assert steps[:4] == ["files_cache.db migration check", "migration not required",
                                 "main.db migration check", "main.db migration not required"]
            assert [r for r in records(folder / "files.db") if not r[0].startswith("patch_")] == \
                [(m, "done") for m in MARKERS]
            kept = {t: query(folder / "files.db", f'SELECT COUNT(*) FROM "{t}"')[0][0] for t in legacy_rows}
            assert kept == legacy_rows
            assert PARTIAL not in folder_names(folder)
            for table in ("filesetrequestuploadmodel", "uploadrequestmodel", "collectionmaprequestmodel",
                          "transcodingjobmodel"):
                assert query(folder / "main.db", f'SELECT COUNT(*) FROM "{table}"') == [(0,)], table


# ---------------------------------------------------------------------------
# The init process killed inside a migration
# ---------------------------------------------------------------------------

# Large enough that each step takes a while: a 32 MB files.db to copy and a
# thousand cache rows of 32 KB to move, 600 duplicate file rows (one delete
# each) and two thousand journal records.
CRASH_SEED = dict(pending_checksums=250, duplicate_groups=200, duplicate_copies=4, collections_duplicated=2,
                  journal_extra=2000, filler_mb=32)


@pytest.fixture(scope="module")
def reference_set(tmp_path_factory, brennick, fresh_shape):
    """The crash seed's set after an uninterrupted init (checked against the
    seed's expectations too)."""
    with Gateway(tmp_path_factory.mktemp("reference"), brennick) as gw:
        gw.start_cloud()
        expected = build_legacy_set(storage(gw), **CRASH_SEED)
        gw.start()
        with init_held(gw):
            checks = Checks()
            check_migrated_set(checks, storage(gw), expected, fresh_shape)
            snap = comparable(snapshot(gw), gw)
        return {"snapshot": snap, "expected": expected, "checks": checks.failed}


def split_uncommitted(folder):
    """Right after a kill that followed the rename of the copy: whether the
    marker and the drops in files.db were still to be committed."""
    if (folder / "files.db-journal").exists():
        return True  # their transaction was open
    return ("init_main_db", "done") not in records(folder / "files.db")


# (line of the init process, file of the set that must exist too, how the
# test knows that the kill came inside the step). A journal file is there
# while its database has a write transaction open: the cache move and the
# journal patch are killed inside each of their two transactions of a round.
@pytest.mark.parametrize("message, wait_for_file, inside", [
    pytest.param("main.db migration check", None, "retried", id="split-starting"),
    pytest.param("main.db migration check", PARTIAL, "copying", id="split-copying"),
    pytest.param("main.db migration check", "main.db", "renamed", id="split-renamed"),
    pytest.param("Apply index path 15 start", None, "retried", id="patch015-removing-duplicates"),
    pytest.param("patch029:processed", "files.db-journal", "retried", id="patch029-updating-files"),
    pytest.param("patch029:processed", "pr.db-journal", "retried", id="patch029-deleting-records"),
    pytest.param("Moved cache records", "cache.db-journal", "retried", id="cache-inserting"),
    pytest.param("Moved cache records", "files.db-journal", "retried", id="cache-deleting"),
])
def test_init_killed_in_a_migration_ends_like_an_uninterrupted_one(tmp_path, brennick, reference_set, message,
                                                                    wait_for_file, inside):
    with Gateway(tmp_path / "gw", brennick) as gw:
        gw.start_cloud()
        folder = storage(gw)
        build_legacy_set(folder, **CRASH_SEED)
        gw.start()
        killed = kill_init_on(gw, message, wait_for_file)
        # The retry waits for its pause and the app data: the set is as the
        # kill left it.
        names = folder_names(folder)
        if inside == "copying":
            assert PARTIAL in names and "main.db" not in names, f"the kill missed the copy: {names}"
        elif inside == "renamed":
            assert split_uncommitted(folder), "the kill came after the end of the split"
        with init_held(gw, skip={killed}) as retried:
            names = folder_names(folder)
            sound = {name: query(folder / name, "PRAGMA integrity_check") for name in DATABASES}
            after = comparable(snapshot(gw), gw)
        if inside == "retried":
            # The retry did the killed step again: the kill came before its end.
            assert any(message in x for x in finished_init_lines(gw, retried)), \
                f"the retried init did not log {message!r}: the kill came after the step"
        assert names == sorted(DATABASES)
        assert sound == {name: [("ok",)] for name in DATABASES}
        assert_same_set(after, reference_set["snapshot"], "the set against the uninterrupted run's")
        # Checked after the comparison: a fault of the migration itself shows
        # in the reference run as well.
        if reference_set["checks"]:
            raise AssertionError("the uninterrupted run:\n" + "\n".join(reference_set["checks"]))
        wait_live(gw)
