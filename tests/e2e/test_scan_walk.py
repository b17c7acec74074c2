"""The running gateway's scanner inserts the rows of its scanned folder into files.db."""
import sqlite3

from gateway_harness import Gateway, wait_for


def files_rows(gw):
    path = gw.data_dir / gw.storage_id / "files.db"
    if not path.exists():
        return None
    conn = sqlite3.connect(str(path), timeout=30)
    try:
        return conn.execute("SELECT directory_path, filename, file_type, transferring, transferring_agent_name "
                            "FROM filemodel ORDER BY id").fetchall()
    except sqlite3.OperationalError:
        return None
    finally:
        conn.close()


def test_scanner_inserts_the_rows_of_the_scan_directory(tmp_path, brennick):
    gw = Gateway(tmp_path / "gw", brennick).start_cloud()
    (gw.mount / "media" / "day1").mkdir()
    (gw.mount / "media" / "day1" / "clip.mov").write_bytes(b"\0" * 10)
    (gw.mount / "outside.txt").write_text("not in a scan directory")
    expected = {("", "media", "DIRECTORY"), ("media", "a.txt", "FILE"), ("media", "b.txt", "FILE"),
                ("media", "day1", "DIRECTORY"), ("media/day1", "clip.mov", "FILE")}
    try:
        gw.start()
        gw.wait_output(r"Initialization successful")

        def scanned():
            rows = files_rows(gw)
            if rows and {r[:3] for r in rows} >= expected:
                return rows
            return None

        rows = wait_for(scanned, timeout=90, what="rows of the scanned folder")
        assert {r[:3] for r in rows} == expected
        # The ingest and checksum workers may have taken rows by now: what
        # stays of the scanner's writing is that its pass found these five
        # rows, and that a row still in transfer is held by the scanner (a
        # worker that takes a row releases it: transferring 0, no agent).
        gw.wait_output(r"scanner:5 new files and folders found in the scan")
        assert all(row[4] == "scanner" for row in rows if row[3]), rows
        assert all(not row[4] for row in rows if not row[3]), rows
    finally:
        gw.kill_everything()
