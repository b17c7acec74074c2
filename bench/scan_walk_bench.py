#!/usr/bin/python3
"""The running gateway scanning new empty files, against find and a plain
SQLite copy of the same rows.

    TSG_BINARY_DIR=build/release bench/scan_walk_bench.py [--files 200000] [--folders 200] [--runs 3]
        [--work /var/tmp] [--memory-files 1000000] [--memory-folders 1000]

Builds `files` empty files in `folders` folders under a temporary folder of
`work` (a real disk: not tmpfs), then, for each run, starts the whole gateway
(every default agent, the cloud fake) on a fresh data folder with that tree as
its scan directory, and times from its start until files.db holds every file
and folder row. Beside it, on the same warm tree and disk:
  - find over the tree (-printf of each path, read through a pipe);
  - a plain sqlite3 copy of the gateway's rows in transactions of 100 into a
    fresh database of the same schema and journal mode.
Prints each run's ratios (gateway / (find + copy), gateway / find) and their
minimum, median and maximum.

With --memory-files (0: skipped) one more gateway run over a tree of that many
files gives the scanner process's peak resident memory (VmHWM of
/proc/<pid>/status, read once its pass has reported its new rows).

Build the gateway for it apart from the test build:
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSG_SANITIZE=OFF
    cmake --build build/release --target brennick
"""
import argparse
import os
import pathlib
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from gateway_harness import Gateway, wait_for  # noqa: E402


def on_tmpfs(path):
    out = subprocess.run(["df", "--output=fstype", str(path)], capture_output=True, text=True).stdout.split()
    return bool(out) and out[-1] == "tmpfs"


def make_tree(root, files, folders):
    per_folder, extra = divmod(files, folders)
    for d in range(folders):
        folder = root / f"d{d:04d}"
        folder.mkdir(parents=True)
        for i in range(per_folder + (1 if d < extra else 0)):
            os.close(os.open(folder / f"f{i:06d}.mov", os.O_CREAT | os.O_WRONLY, 0o644))


def counts(db_path):
    try:
        conn = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=30)
    except sqlite3.OperationalError:
        return None
    try:
        return dict(conn.execute("SELECT file_type, count(*) FROM filemodel GROUP BY file_type").fetchall())
    except sqlite3.OperationalError:
        return None
    finally:
        conn.close()


def vm_hwm_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return None


def gateway_run(base, name, binary, tree, files, folders, memory=False):
    """Seconds from the gateway's start until files.db holds every row (and
    the scanner's VmHWM in KiB when `memory`)."""
    gw = Gateway(base / name, binary)
    media = gw.mount / "media"
    shutil.rmtree(media)
    tree.rename(media)
    db_path = gw.data_dir / gw.storage_id / "files.db"
    try:
        gw.start_cloud()
        began = time.monotonic()
        gw.start()

        def all_rows():
            c = counts(db_path) if db_path.exists() else None
            # The folder rows: the tree's folders and media itself.
            return c and c.get("FILE", 0) >= files and c.get("DIRECTORY", 0) >= folders + 1
        wait_for(all_rows, timeout=7200, step=0.1, what="every row in files.db")
        elapsed = time.monotonic() - began
        hwm = None
        if memory:
            gw.wait_output(r"new files and folders found in the scan", timeout=600)
            hwm = vm_hwm_kib(gw.agents()["scanner"])
        return elapsed, hwm, db_path
    finally:
        gw.kill_everything()
        # The tree goes back for the next run, without what the gateway put in it.
        media.rename(tree)
        for entry in tree.iterdir():
            if entry.name.startswith("."):
                shutil.rmtree(entry) if entry.is_dir() else entry.unlink()


def find_seconds(tree):
    began = time.monotonic()
    out = subprocess.run(["find", str(tree), "-printf", "%h/%f\n"], stdout=subprocess.PIPE, check=True).stdout
    elapsed = time.monotonic() - began
    return elapsed, out.count(b"\n")


def copy_seconds(source_db, target_db):
    """A plain copy of every filemodel row of `source_db` into a fresh database
    of the same schema, 100 rows per transaction."""
    src = sqlite3.connect(str(source_db), timeout=60)
    schema = [r[0] for r in src.execute(
        "SELECT sql FROM sqlite_master WHERE tbl_name = 'filemodel' AND sql IS NOT NULL ORDER BY type DESC")]
    journal_mode = src.execute("PRAGMA journal_mode").fetchone()[0]
    columns = [r[1] for r in src.execute("PRAGMA table_info(filemodel)") if r[1] != "id"]
    rows = src.execute(f"SELECT {', '.join(columns)} FROM filemodel ORDER BY id").fetchall()
    src.close()
    dst = sqlite3.connect(str(target_db), isolation_level=None)
    dst.execute(f"PRAGMA journal_mode = {journal_mode}")
    for statement in schema:
        dst.execute(statement)
    insert = f"INSERT INTO filemodel ({', '.join(columns)}) VALUES ({', '.join('?' * len(columns))})"
    began = time.monotonic()
    for start in range(0, len(rows), 100):
        dst.execute("BEGIN IMMEDIATE")
        dst.executemany(insert, rows[start:start + 100])
        dst.execute("COMMIT")
    elapsed = time.monotonic() - began
    dst.close()
    return elapsed, len(rows)


def spread(values):
    return f"min {min(values):.2f} / median {statistics.median(values):.2f} / max {max(values):.2f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=200000)
    parser.add_argument("--folders", type=int, default=200)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", default="/var/tmp")
    parser.add_argument("--memory-files", type=int, default=1000000)
    parser.add_argument("--memory-folders", type=int, default=1000)
    parser.add_argument("--keep", action="store_true", help="keep the work folder (logs, databases)")
    args = parser.parse_args()
    binary = pathlib.Path(os.environ.get("TSG_BINARY_DIR", HERE.parent / "build" / "release")) / "brennick"
    if not binary.exists():
        sys.exit(f"no gateway binary at {binary} (set TSG_BINARY_DIR)")
    if on_tmpfs(args.work):
        sys.exit(f"{args.work} is on tmpfs: give a folder on a real disk (--work)")
    base = pathlib.Path(tempfile.mkdtemp(prefix="scan_walk_bench_", dir=args.work))
    try:
        tree = base / "tree"
        make_tree(tree, args.files, args.folders)
        find_seconds(tree)  # warms the tree like the runs that follow
        print(f"{args.files} new empty files in {args.folders} folders on {args.work}")
        to_reference, to_find = [], []
        for run in range(args.runs):
            gw_s, _, db_path = gateway_run(base, f"gw{run}", binary, tree, args.files, args.folders)
            find_s, found = find_seconds(tree)
            copy_s, copied = copy_seconds(db_path, base / f"copy{run}.db")
            if not args.keep:
                shutil.rmtree(base / f"gw{run}", ignore_errors=True)
                (base / f"copy{run}.db").unlink()
            to_reference.append(gw_s / (find_s + copy_s))
            to_find.append(gw_s / find_s)
            print(f"run {run + 1}: gateway {gw_s:.2f} s; find {find_s:.2f} s ({found} paths); "
                  f"sqlite3 copy {copy_s:.2f} s ({copied} rows); "
                  f"ratio to find+copy {to_reference[-1]:.2f}, to find {to_find[-1]:.1f}", flush=True)
        print(f"gateway / (find + sqlite3 copy): {spread(to_reference)}")
        print(f"gateway / find:                  {spread(to_find)}")
        shutil.rmtree(tree)

        if args.memory_files > 0:
            tree = base / "tree-memory"
            make_tree(tree, args.memory_files, args.memory_folders)
            gw_s, hwm, _ = gateway_run(base, "gw-memory", binary, tree, args.memory_files, args.memory_folders,
                                       memory=True)
            print(f"{args.memory_files} files in {args.memory_folders} folders: gateway {gw_s:.1f} s, "
                  f"scanner peak memory (VmHWM) {hwm / 1024:.1f} MiB", flush=True)
    finally:
        if args.keep:
            print(f"kept {base}")
        else:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
