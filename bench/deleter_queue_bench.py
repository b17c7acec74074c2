#!/usr/bin/python3
"""The running deleter (sleep-time 1) on a deletion queue of 100,000 records
seeded at once in the cloud fake (``POST /_fake/bulk``), each with its own
READY job and naming a file the storage does not have (so that the run
measures the queue: the page read, the job lookups, STARTED, acknowledgement
and FINISHED of each record). Timed from the DELETE event to the empty queue;
prints records per second and cloud requests per record.

    TSG_BINARY_DIR=build/bench bench/deleter_queue_bench.py [--records 100000]

Uses the end-to-end harness in a temporary folder that is removed afterwards.
"""
import argparse
import pathlib
import shutil
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from gateway_harness import Gateway  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=100000)
    args = parser.parse_args()
    import os
    binary = pathlib.Path(os.environ.get("TSG_BINARY_DIR", HERE.parent / "build" / "test")) / "brennick"
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tsg_deleter_bench_", dir="/var/tmp"))
    try:
        with Gateway(tmp, binary, settings={"scan_directories": ["media"]}, sleep_time=1) as gw:
            gw.start_cloud()
            gw.start_and_wait()
            n = args.records
            gw.cloud.bulk("jobs", n, {"id": "10000000-0000-1000-8000-{n:012d}", "status": "READY"})
            gw.cloud.bulk("deletions", n, {
                "id": "20000000-0000-1000-8000-{n:012d}", "storage_id": gw.storage_id,
                "job_id": "10000000-0000-1000-8000-{n:012d}", "file_id": "30000000-0000-1000-8000-{n:012d}",
                "asset_id": "40000000-0000-1000-8000-{n:012d}", "format_id": None, "version_id": None,
                "filename": "clip_{n:06d}.mov", "directory_path": "media/day_{n}", "keep_source": False})
            path = f"/API/files/v1/storages/{gw.storage_id}/deletions/"

            polls = [0]

            def left():
                polls[0] += 1
                _, page, _ = gw.cloud.call("GET", path + "?per_page=1")
                return page["total"]
            requests_before = gw.cloud.request_count()
            start = time.monotonic()
            gw.cloud.bulk("events", 1, {"storage_id": gw.storage_id, "type": "DELETE", "data": {}})
            last_report = start
            while left():
                time.sleep(2)
                gw.cloud.clear_requests()  # keeps the fake's memory flat; the count stays
                if time.monotonic() - last_report > 30:
                    last_report = time.monotonic()
                    print(f"{left()} records left after {last_report - start:.0f} s", flush=True)
            took = time.monotonic() - start
            requests = gw.cloud.request_count() - requests_before - polls[0]
            print(f"{n} deletion records in {took:.1f} s: {n / took:.1f} records/s, "
                  f"{requests / n:.2f} cloud requests per record")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
