"""The running gateway reports its scanner status and the storage scan report to the cloud fake."""
import os
import signal

from gateway_harness import DEFAULT_AGENTS, Gateway, wait_for

# The report category of each agent that has one.
CATEGORIES = {
    "scanner": "SCANNING", "priority_scanner": "SCANNING", "scanner_ingest_worker": "FILE INGEST",
    "scanner_missing_files_worker": "FILE VERIFICATION", "file_monitor": "FILE VERIFICATION",
    "file_worker": "FILE VERIFICATION", "transcode_worker": "TRANSCODING", "transcode_status_updater": "TRANSCODING",
    "file_set_deleter": "FILE DELETION", "file_set_downloader": "DOWNLOADS", "file_set_uploader": "UPLOADS",
    "file_server": "FILE SERVER",
}


def storage_record(gw):
    storages = gw.cloud.state().get("storages", {})
    records = storages.values() if isinstance(storages, dict) else storages
    return next(s for s in records if s["id"] == gw.storage_id)


def reports(gw):
    return [r["body"] for r in gw.cloud.requests(r"gateway/report/")
            if r["method"] == "PUT" and isinstance(r.get("body"), dict) and "total_files_number" in r["body"]]


def test_scan_report_and_scanner_status(tmp_path, brennick):
    gw = Gateway(tmp_path / "gw", brennick, settings={"scan_interval_seconds": 1}).start_cloud()
    # A missing file stays queued: its threshold is far away.
    with open(gw.config_path, "a") as f:
        f.write("missing-files-time-threshold = 100000\n")
    media = gw.mount / "media"
    (media / "day1").mkdir()
    (media / "day1" / "clip.mov").write_bytes(b"\0" * 10)
    (media / "day1" / "gone.mov").write_bytes(b"\0" * 10)
    (media / "empty1.txt").write_bytes(b"")
    (media / "empty2.txt").write_bytes(b"")
    try:
        gw.start()
        gw.wait_output(r"Initialization successful")
        wait_for(lambda: storage_record(gw).get("scanner_status") == "ACTIVE", timeout=90,
                 what="scanner status ACTIVE after the first pass")
        wait_for(lambda: any(r.get("total_files_number") == 6 for r in reports(gw)), timeout=90,
                 what="a report of the whole tree")
        (media / "day1" / "gone.mov").unlink()

        def settled():
            for r in reversed(reports(gw)):
                if r.get("missing_files_number") == 1:
                    return r
            return None

        report = wait_for(settled, timeout=120, what="a report with the missing file")
        assert report["total_files_number"] == 5, report        # the missing file's row is revoked
        assert report["total_folders_number"] == 2, report      # media, media/day1
        assert report["empty_files_number"] == 2, report
        assert report["scanned_files_number"] >= 5, report
        assert report["last_scan_time"] >= 1, report
        # Every running agent with a category is listed, OK while it has not restarted.
        healthy = [{"worker_name": name, "status": "OK", "category": CATEGORIES[name], "error_message": ""}
                   for name in sorted(gw.agents()) if name in CATEGORIES]
        assert len(healthy) == len(DEFAULT_AGENTS), gw.agents()
        assert report["worker_process_status"] == healthy, report
        assert "host_name" in report and "version" in report

        ingest = gw.wait_agents()["scanner_ingest_worker"]
        os.kill(ingest, signal.SIGKILL)

        def warned():
            for r in reversed(reports(gw)):
                for w in r.get("worker_process_status", []):
                    if w["worker_name"] == "scanner_ingest_worker" and w["status"] == "WARNING":
                        return w
            return None

        entry = wait_for(warned, timeout=120, what="the ingest worker's WARNING")
        assert entry == {"worker_name": "scanner_ingest_worker", "status": "WARNING", "category": "FILE INGEST",
                         "error_message": "scanner_ingest_worker restarted in the last 5 minutes"}
        warned_report = next(r for r in reversed(reports(gw)) if entry in r.get("worker_process_status", []))
        assert warned_report["worker_process_status"] == [entry if w["worker_name"] == "scanner_ingest_worker" else w
                                                          for w in healthy], warned_report

        gw.stop()
        assert storage_record(gw)["scanner_status"] == "INACTIVE"
        assert (gw.data_dir / gw.storage_id / "main.db.backup").exists()
        # The storage copy of files.db sits in the hidden folder of the scan directory.
        assert (media / ".kdn" / gw.storage_id / "files.db").exists()
    finally:
        gw.kill_everything()
