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
        assert all(row[4] == "scanner" for row in rows), rows
    finally:
        gw.kill_everything()
