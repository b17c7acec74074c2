#!/usr/bin/python3
"""The running gateway restoring its folder-to-collection mirror: a files.db of
10,000 folders and 100,000 closed files (all with assets), mapping switched on.

    TSG_BINARY_DIR=build/release bench/collection_map_bench.py [--folders 10000] [--files 100000]
        [--work /var/tmp]

The gateway first starts once with mapping off on an empty scan folder (which
makes its databases) and stops. Then the tree is made on disk under the scan
folder (`groups` folders of 99 sub-folders each, the files spread over the
sub-folders) and its rows go into files.db as the scanner and the ingest
would have left them (closed, each file with its asset). Mapping is switched
on in the cloud fake's storage settings and the gateway starts again: the
root collection is new, so the file worker restores the whole mirror (every
row queued) and its collection sync thread maps it, a pass after a pass.
Timed from that start until every row has its collection, the map-request
queue is empty and the restore is over. The gateway runs with
`--profile`: `debug-performance` (its profiler times every database statement)
and `debug` with `debug-stats-filter-time = 0` (each timing is logged); the
figures come from its log:

- wall time, and the map passes (the "Map folders to collections finished"
  lines) with their busy time (the seconds those lines give);
- pauses: wall time outside the passes;
- time in cloud requests: the sync threads' timed calls ("call to ...");
- time in queue queries: the SELECTs of the sync threads on the queue tables
  (map requests, deletions, unmap requests, agent actions) and on files.db
  (the rows of requests, a folder's children), beside every statement of
  those threads (reads and writes, lock waits included), and how many took
  over 100 ms.

Goal: queries under 10 % of the busy time, none over 100 ms.

Build the gateway for it apart from the test build:
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSG_BUILD_BENCH=ON
    cmake --build build/release --target brennick
Files and databases stay on a real disk under --work (not tmpfs); the temporary
folder is removed afterwards (kept with --keep).
"""
import argparse
import datetime
import os
import pathlib
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from gateway_harness import Gateway, wait_for  # noqa: E402

LINE = re.compile(r"^\[(?P<ts>[^\]]+)\]:(?P<level>[A-Z]+):(?P<proc>[^:]*):(?P<pid>\d+):(?P<tid>\d+):"
                  r"(?P<logger>[^:]*):(?P<msg>.*)$")
PASS = re.compile(r"^(?P<secs>[0-9.]+):Map folders to collections finished (?P<seen>\d+):(?P<mapped>\d+)$")
CALL = re.compile(r"^\S+ call to \S+ .*, (?P<secs>[0-9.]+(?:e-?\d+)?)$")
DB_SUMMARY = re.compile(r"^(?P<pid>\d+)_(?P<tid>\d+):db:(?P<calls>\d+) calls in (?P<secs>[0-9.]+) seconds")
SLOW = re.compile(r":db:stats:(?P<op>.*) took (?P<secs>[0-9.]+) seconds$")


def on_tmpfs(path):
    out = subprocess.run(["df", "--output=fstype", str(path)], capture_output=True, text=True).stdout.split()
    return bool(out) and out[-1] == "tmpfs"


def fill_values(conn, table):
    """Plain values for the NOT NULL columns without a default."""
    now = datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M:%S")
    fill = {}
    for _cid, name, ctype, notnull, default, pk in conn.execute(f'PRAGMA table_info("{table}")'):
        if pk or not notnull or default is not None:
            continue
        fill[name] = now if ctype.upper() == "DATETIME" else (0 if ctype.upper() == "INTEGER" else "")
    return fill


def make_tree_and_rows(gw, folders, files):
    """Folders media/gNNN/dNN (groups of 99) and the files spread over the
    sub-folders, on disk and in files.db."""
    groups = max(1, round(folders / 100))
    leaves = [f"media/g{g:03d}/d{d:02d}" for g in range(groups) for d in range(99)]
    dirs = [f"media/g{g:03d}" for g in range(groups)] + leaves
    for leaf in leaves:
        (gw.mount / leaf).mkdir(parents=True, exist_ok=True)
    file_rows = []
    for i in range(files):
        folder = leaves[i % len(leaves)]
        name = f"f{i:06d}.mov"
        os.close(os.open(gw.mount / folder / name, os.O_CREAT | os.O_WRONLY, 0o644))
        file_rows.append((folder, name))
    stamp = datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M:%S")
    conn = sqlite3.connect(str(gw.data_dir / gw.storage_id / "files.db"), timeout=60)
    try:
        base = fill_values(conn, "filemodel")
        known = {(d, n) for d, n in conn.execute("SELECT directory_path, filename FROM filemodel")}

        def row(directory, name, file_type, asset):
            values = dict(base)
            values.update({"directory_path": directory, "filename": name, "file_type": file_type,
                           "size": 0, "growing": 0, "transferring": 0, "checksuming": 0, "exported": 0,
                           "modification_date": stamp, "asset_id": asset,
                           # Validated already: the missing-files worker leaves them be.
                           "validated_count": 2})
            if file_type == "FILE":
                values["file_extension"] = "mov"
            return values

        rows = []
        if ("", "media") not in known:
            rows.append(row("", "media", "DIRECTORY", None))
        for path in dirs:
            directory, name = path.rsplit("/", 1)
            rows.append(row(directory, name, "DIRECTORY", None))
        for directory, name in file_rows:
            rows.append(row(directory, name, "FILE", uuid.uuid4().hex))
        names = list(rows[0])
        sql = 'INSERT INTO "filemodel" ({}) VALUES ({})'.format(", ".join(f'"{n}"' for n in names),
                                                               ", ".join("?" for _ in names))
        with conn:
            conn.executemany(sql, [[r[n] for n in names] for r in rows])
    finally:
        conn.close()
    return len(dirs) + 1, files


def query_one(path, sql, args=()):
    try:
        conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=30)
    except sqlite3.OperationalError:
        return None
    try:
        return conn.execute(sql, args).fetchone()
    except sqlite3.OperationalError:
        return None
    finally:
        conn.close()


def restored(gw):
    base = gw.data_dir / gw.storage_id
    toggle = query_one(base / "cache.db", "SELECT COUNT(*) FROM cache WHERE key = ?",
                       ("restore_storage_collection_map",))
    if toggle is None or toggle[0]:
        return False
    queued = query_one(base / "main.db", "SELECT COUNT(*) FROM collectionmaprequestmodel")
    if queued is None or queued[0]:
        return False
    unmapped = query_one(base / "files.db", "SELECT 1 FROM filemodel WHERE collection_id IS NULL "
                         "AND (directory_path LIKE 'media/%' OR (directory_path = '' AND filename = 'media')) LIMIT 1")
    return unmapped is None


def snapshot(gw, into):
    """Copies of main.db and files.db (SQLite's online backup)."""
    copies = []
    for name in ("main.db", "files.db"):
        source = sqlite3.connect(str(gw.data_dir / gw.storage_id / name), timeout=60)
        target = sqlite3.connect(str(into / name))
        try:
            source.backup(target)
        finally:
            source.close()
            target.close()
        copies.append(into / name)
    return copies


def time_queue_queries(main_db, files_db, runs=20):
    """Best and worst milliseconds of the map step's queue queries on quiet
    copies of the databases (no other writer): the inner figure beside the
    running gateway's."""
    m, f = sqlite3.connect(str(main_db)), sqlite3.connect(str(files_db))
    cols = '"id", "directory_path", "filename", "file_type", "retry_count", "job_id", "priority", "system_priority"'
    folder = m.execute("SELECT directory_path FROM collectionmaprequestmodel WHERE file_type = 'FILE' "
                       "ORDER BY id DESC LIMIT 1").fetchone()
    folder = folder[0] if folder else "media"
    parent, name = folder.rsplit("/", 1) if "/" in folder else ("", folder)
    by_priority = (f"SELECT {cols} FROM collectionmaprequestmodel ORDER BY priority DESC, system_priority ASC, "
                   "directory_path ASC, id ASC LIMIT 50 OFFSET ?")
    cases = [
        ("requests by priority, first page", m, by_priority, (0,)),
        ("requests by priority, page at offset 500", m, by_priority, (500,)),
        ("requests of one folder", m, f"SELECT {cols} FROM collectionmaprequestmodel WHERE directory_path = ? "
         "AND file_type = ? AND id > ? ORDER BY id LIMIT 500", (folder, "FILE", 0)),
        ("parent folder's request", m, f"SELECT {cols} FROM collectionmaprequestmodel WHERE directory_path = ? "
         "AND filename = ? AND file_type = ?", (parent, name, "DIRECTORY")),
        ("deletions", m, "SELECT * FROM deletecollectionmodel ORDER BY file_type ASC, system_priority ASC, id ASC "
         "LIMIT 10", ()),
        ("children of a folder", f, "SELECT * FROM filemodel WHERE directory_path = ? AND ((file_type = 'FILE' AND "
         "asset_id IS NOT NULL) OR file_type = 'DIRECTORY') AND transferring = 0 AND growing = 0 AND "
         "checksuming = 0 AND exported = 0 AND id > 0 ORDER BY id LIMIT 500", (folder,)),
        ("closed files below a folder", f, "SELECT COUNT(*) FROM filemodel WHERE file_type = 'FILE' AND "
         "transferring = 0 AND growing = 0 AND checksuming = 0 AND exported = 0 AND (directory_path = ? OR "
         "(directory_path >= ? AND directory_path < ?))", (parent, parent + "/", parent + "0")),
    ]
    queued = m.execute("SELECT COUNT(*) FROM collectionmaprequestmodel").fetchone()[0]
    out = []
    for label, conn, sql, params in cases:
        times = []
        for _ in range(runs):
            started = time.perf_counter()
            conn.execute(sql, params).fetchall()
            times.append((time.perf_counter() - started) * 1000)
        out.append((label, min(times), max(times)))
    m.close()
    f.close()
    return queued, out


def settings_of(gw, **changes):
    storage = next(s for s in gw.cloud.state()["storages"] if s["id"] == gw.storage_id)
    settings = dict(storage.get("settings") or {})
    settings.update(changes)
    gw.cloud.seed({"storages": [{"id": gw.storage_id, "settings": settings}]})


QUEUE_TABLES = ("collectionmapreque", "deletecollectionmo", "nonlocalcollection", "agentactionmodel", "filemodel")


def read_log(log_path):
    """Figures of the file worker's collection sync threads from the log."""
    passes, busy, seen, mapped = 0, 0.0, 0, 0
    sync_threads = set()
    calls = {}            # (pid, tid) -> [count, seconds]
    records = []          # (pid, tid, op, seconds): every timed statement
    with open(log_path, errors="replace") as handle:
        for text in handle:
            m = LINE.match(text.rstrip("\n"))
            if not m:
                continue
            key = (m["pid"], m["tid"])
            msg = m["msg"]
            if m["logger"] == "agent.file_worker.collections":
                p = PASS.match(msg)
                if p:
                    passes += 1
                    busy += float(p["secs"])
                    seen += int(p["seen"])
                    mapped += int(p["mapped"])
                    sync_threads.add(key)
                continue
            c = CALL.match(msg)
            if c:
                entry = calls.setdefault(key, [0, 0.0])
                entry[0] += 1
                entry[1] += float(c["secs"])
                continue
            if m["logger"] == "profiler":
                s = SLOW.search(msg)
                if s:
                    records.append((m["pid"], m["tid"], s["op"], float(s["secs"])))
    # Statement timings are named "<table>:<statement>"; the timings of whole
    # model operations ("FileModel update/insert") contain their statements.
    statements = [r for r in records if (r[0], r[1]) in sync_threads and ":" in r[2]]
    queries = [r for r in statements if ":SELECT" in r[2] and r[2].strip().strip('"').startswith(QUEUE_TABLES)]
    cloud = [sum(calls.get(k, [0, 0.0])[i] for k in sync_threads) for i in (0, 1)]
    return {"passes": passes, "busy": busy, "seen": seen, "mapped": mapped, "cloud_calls": cloud[0],
            "cloud_seconds": cloud[1], "statements": len(statements),
            "statement_seconds": sum(r[3] for r in statements), "queries": len(queries),
            "query_seconds": sum(r[3] for r in queries), "slow_queries": [r for r in queries if r[3] > 0.1],
            "slow_statements": [r for r in statements if r[3] > 0.1]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--folders", type=int, default=10000)
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--work", default="/var/tmp")
    parser.add_argument("--duration", type=float, default=0,
                        help="stop after this many seconds (0: when done) and report the part done")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--profile", action="store_true",
                        help="time every database statement (debug-performance and debug); without it the "
                             "query figures are not taken")
    args = parser.parse_args()
    binary = pathlib.Path(os.environ.get("TSG_BINARY_DIR", HERE.parent / "build" / "release")) / "brennick"
    if on_tmpfs(args.work):
        sys.exit(f"{args.work} is tmpfs: give a real disk with --work")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tsg_collection_map_bench_", dir=args.work))
    try:
        with Gateway(tmp, binary, settings={"enable_collection_directory_mapping": False}, sleep_time=1) as gw:
            lines = ["enable-checksum-calculation = false"]
            if args.profile:
                lines += ["debug-performance = true", "debug = true", "debug-stats-filter-time = 0"]
            gw.start_cloud(lines)
            gw.start_and_wait()
            wait_for(lambda: query_one(gw.data_dir / gw.storage_id / "files.db",
                                       "SELECT COUNT(*) FROM filemodel WHERE asset_id IS NOT NULL")[0] >= 2,
                     timeout=300, what="the sample files ingested")
            assert gw.stop() == 0
            gw.procs.clear()
            built = time.monotonic()
            folder_count, file_count = make_tree_and_rows(gw, args.folders, args.files)
            print(f"tree and rows: {folder_count} folders, {file_count} files in "
                  f"{time.monotonic() - built:.1f} s", flush=True)
            settings_of(gw, enable_collection_directory_mapping=True)
            requests_before = gw.cloud.request_count()
            start = time.monotonic()
            proc = gw.start("restore")
            last = start
            partial = False
            inner = None
            while not restored(gw):
                if inner is None and query_one(gw.data_dir / gw.storage_id / "cache.db",
                                               "SELECT COUNT(*) FROM cache WHERE key = ?",
                                               ("restore_storage_collection_map",)) == (0,):
                    # Every row is queued: the queue is at its longest.
                    copies = tmp / "copies"
                    copies.mkdir(exist_ok=True)
                    inner = time_queue_queries(*snapshot(gw, copies))
                if args.duration and time.monotonic() - start > args.duration:
                    partial = True
                    break
                time.sleep(2)
                try:
                    gw.cloud.clear_requests()  # keeps the fake's memory flat; the count stays
                except OSError as e:  # a fake too busy to answer in time: next round
                    print(f"  (fake busy: {e})", flush=True)
                if time.monotonic() - last > 60:
                    last = time.monotonic()
                    print(f"  ... {last - start:.0f} s", flush=True)
            wall = time.monotonic() - start
            requests = gw.cloud.request_count() - requests_before
            done_rows = query_one(gw.data_dir / gw.storage_id / "files.db",
                                  "SELECT COUNT(*) FROM filemodel WHERE collection_id IS NOT NULL")[0]
            assert gw.stop() == 0
            figures = read_log(proc.log_path)
    finally:
        if args.keep:
            print(f"kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)

    f = figures
    busy = f["busy"] or float("nan")
    rows = folder_count + file_count
    print(f"rows: {folder_count} folders, {file_count} files; mapping switched on (whole-mirror restore)")
    if partial:
        print(f"PARTIAL: stopped after {wall:.0f} s with {done_rows} of {rows} rows mapped; at that rate the "
              f"whole restore takes about {wall * rows / max(1, done_rows):.0f} s")
    print(f"wall time: {wall:.1f} s ({done_rows / wall:.1f} rows/s); "
          f"cloud requests: {requests} ({requests / max(1, done_rows):.2f} per row mapped)")
    print(f"map passes: {f['passes']}; requests seen {f['seen']}, mapped {f['mapped']}")
    print(f"busy (map steps): {f['busy']:.1f} s; pauses: {wall - f['busy']:.1f} s")
    print(f"cloud requests of the sync threads: {f['cloud_calls']} in {f['cloud_seconds']:.1f} s "
          f"({100 * f['cloud_seconds'] / busy:.1f} % of busy)")
    if inner:
        print(f"queue queries alone, on quiet copies of the databases with {inner[0]} requests queued "
              "(best / worst of 20, ms):")
        for label, best, worst in inner[1]:
            print(f"  {label}: {best:.2f} / {worst:.2f}")
    if not args.profile:
        print("queue queries of the running gateway: not taken (run with --profile)")
        return
    print(f"queue queries (SELECTs of the sync threads on the queues and rows): {f['queries']} in "
          f"{f['query_seconds']:.1f} s ({100 * f['query_seconds'] / busy:.1f} % of busy); "
          f"over 100 ms: {len(f['slow_queries'])}")
    print(f"every statement of the sync threads: {f['statements']} in {f['statement_seconds']:.1f} s "
          f"({100 * f['statement_seconds'] / busy:.1f} % of busy); over 100 ms: {len(f['slow_statements'])}")
    for pid, tid, op, secs in sorted(f["slow_queries"], key=lambda s: -s[3])[:5]:
        print(f"  {secs * 1000:.0f} ms: {op[:120]}")
    ok = f["query_seconds"] < 0.1 * f["busy"] and not f["slow_queries"]
    print("goal (queries under 10 % of busy, none over 100 ms):", "met" if ok else "NOT met")


if __name__ == "__main__":
    main()
