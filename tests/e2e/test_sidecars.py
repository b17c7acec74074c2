"""Sidecar files in the running gateway: a subtitle and a metadata sidecar
join the asset of their main file instead of becoming assets of their own; a
sidecar scanned while its main file cannot be registered yet is parked and
taken up again once the main file is ingested."""
import os
import signal
import sqlite3

from gateway_harness import Gateway, wait_for

VIEW_ID = "5a1f0c2e-9d3b-4c7a-8e21-0f6b3d9a7c11"
SUBRIP = "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n2\n00:00:01,000 --> 00:00:02,000\nWorld\n"
VALUES = '{"metadata_values": {"title": {"field_values": [{"value": "Clip title"}]}}}'
FILES = {
    "media/sub/clip.mov": "main file bytes",
    "media/sub/clip.mov.srt": SUBRIP,
    "media/meta/clip.json": VALUES,
    "media/meta/clip.mov": "main file bytes",
}


def records(state, table):
    rows = state.get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def file_rows(gw):
    path = gw.data_dir / gw.storage_id / "files.db"
    if not path.exists():
        return {}
    conn = sqlite3.connect(str(path), timeout=30)
    try:
        rows = conn.execute("SELECT directory_path, filename, transferring, asset_id FROM filemodel "
                            "WHERE file_type = 'FILE'").fetchall()
    except sqlite3.OperationalError:
        return {}
    finally:
        conn.close()
    return {f"{d}/{n}": (t, a) for d, n, t, a in rows}


def plain(uuid_text):
    return (uuid_text or "").replace("-", "").lower()


def parked(gw):
    try:
        return gw.main_db_rows("SELECT original_directory_path, original_filename, sidecar_filename, sidecar_type "
                               "FROM sidecarfilemapmodel")
    except sqlite3.OperationalError:
        return []


def make_gateway(tmp_path, brennick, files):
    gw = Gateway(tmp_path, brennick, settings={"growing_files_threshold": 1, "metadata_view_id": VIEW_ID})
    for relative in files:
        path = gw.mount / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(FILES[relative])
    return gw


def all_ingested(gw, files):
    expected = set(files) | {"media/a.txt", "media/b.txt"}
    rows = file_rows(gw)
    if set(rows) >= expected and all(v[0] == 0 for v in rows.values()) and all(rows[p][1] for p in files):
        return rows
    return None


def test_subtitle_and_parked_metadata_sidecar_join_their_main_files(tmp_path, brennick):
    gw = make_gateway(tmp_path, brennick, FILES)
    try:
        gw.start_cloud()
        gw.cloud.seed({"metadata_views": [{"id": VIEW_ID, "name": "Sidecar values", "fields": ["title"]}]})
        # No asset can be created at first: clip.json is scanned while its
        # main file cannot be registered, and must wait for it.
        gw.cloud.add_fault(r"/assets/v1/assets/$", method="POST", status=500, times=-1)
        with open(gw.config_path, "a") as handle:
            handle.write("enable-checksum-calculation = false\n")
        gw.start()
        gw.wait_agents()
        wait_for(lambda: ("media/meta", "clip.mov", "clip.json", "METADATA") in parked(gw), timeout=120,
                 what="clip.json parked")
        wait_for(lambda: file_rows(gw)["media/meta/clip.json"] == (0, None), timeout=30,
                 what="parked clip.json closed without asset")
        gw.cloud.clear_faults()

        rows = wait_for(lambda: all_ingested(gw, FILES), timeout=180, what="every row ingested")
        assert not parked(gw)
        state = gw.cloud.state()
        files = {f"{f['directory_path']}/{f['name']}": f for f in records(state, "files") if f.get("type") == "FILE"}
        formats = records(state, "formats")

        def format_names(asset_id):
            return sorted(f["name"] for f in formats if f.get("asset_id") == asset_id)

        for folder, sidecar, kind in (("media/sub", "clip.mov.srt", "SUBTITLES"), ("media/meta", "clip.json", "METADATA")):
            main = files[f"{folder}/clip.mov"]
            assert files[f"{folder}/{sidecar}"]["asset_id"] == main["asset_id"], sidecar
            assert format_names(main["asset_id"]) == sorted(["ORIGINAL", kind]), (sidecar, format_names(main["asset_id"]))
            assert rows[f"{folder}/{sidecar}"][1].replace("-", "") == main["asset_id"].replace("-", "")
        # Four assets: a.txt, b.txt and the two clips.
        assert len(records(state, "assets")) == 4, [a.get("title") for a in records(state, "assets")]

        main = files["media/meta/clip.mov"]
        views = [v for v in records(state, "asset_metadata_views") if v.get("view_id") == VIEW_ID]
        assert len(views) == 1, views
        assert plain(views[0]["asset_id"]) == plain(main["asset_id"])
        assert views[0]["metadata_values"] == {"title": {"field_values": [{"value": "Clip title"}]}}
        assert main.get("version_id") and plain(views[0]["version_id"]) == plain(main["version_id"])
    finally:
        gw.kill_everything()


def test_killed_while_the_cloud_holds_the_metadata_view_write(tmp_path, brennick):
    files = ["media/meta/clip.json", "media/meta/clip.mov"]
    gw = make_gateway(tmp_path, brennick, files)
    try:
        gw.start_cloud()
        gw.cloud.seed({"metadata_views": [{"id": VIEW_ID, "name": "Sidecar values", "fields": ["title"]}]})
        view_put = rf"/metadata/v1/assets/[^/]+/views/{VIEW_ID}/$"
        gw.cloud.add_fault(view_put, method="PUT", hold=300)
        with open(gw.config_path, "a") as handle:
            handle.write("enable-checksum-calculation = false\n")
        gw.start()
        gw.wait_agents()
        gw.cloud.wait_held(view_put, timeout=120)
        old = gw.agents()["scanner_ingest_worker"]
        os.kill(old, signal.SIGKILL)
        wait_for(lambda: gw.agents().get("scanner_ingest_worker") not in (None, old), timeout=120,
                 what="scanner_ingest_worker restart")
        wait_for(lambda: all_ingested(gw, files), timeout=180, what="every row ingested after the restart")
        state = gw.cloud.state()
        cloud_files = {f"{f['directory_path']}/{f['name']}": f for f in records(state, "files")
                       if f.get("type") == "FILE"}
        main = cloud_files["media/meta/clip.mov"]
        assert cloud_files["media/meta/clip.json"]["asset_id"] == main["asset_id"]
        names = sorted(f["name"] for f in records(state, "formats") if f.get("asset_id") == main["asset_id"])
        assert names == ["METADATA", "ORIGINAL"], names
        assert len([f for f in records(state, "files") if f.get("name") == "clip.json"]) == 1
        views = [v for v in records(state, "asset_metadata_views") if v.get("view_id") == VIEW_ID]
        assert len(views) == 1 and views[0]["metadata_values"]["title"]["field_values"] == [{"value": "Clip title"}]
    finally:
        gw.kill_everything()


def test_killed_while_the_cloud_holds_the_edit_proxy_file(tmp_path, brennick):
    gw = Gateway(tmp_path, brennick, settings={"growing_files_threshold": 1, "scan_interval_seconds": 1})
    main_path = gw.mount / "media/edit/clip.mov"
    main_path.parent.mkdir(parents=True)
    main_path.write_text("main file bytes")
    try:
        gw.start_cloud()
        with open(gw.config_path, "a") as handle:
            handle.write("enable-checksum-calculation = false\n")
        gw.start()
        gw.wait_agents()
        wait_for(lambda: all_ingested(gw, ["media/edit/clip.mov"]), timeout=180, what="clip.mov ingested")
        # Only the proxy's file POST comes after this: hold it, then kill the
        # worker that made its format and file set.
        file_post = r"/files/v1/assets/[^/]+/files/$"
        gw.cloud.add_fault(file_post, method="POST", hold=300)
        (gw.mount / "media/edit/clip_editproxy.mov").write_text("proxy bytes")
        gw.cloud.wait_held(file_post, timeout=120)
        old = gw.agents()["scanner_ingest_worker"]
        os.kill(old, signal.SIGKILL)
        wait_for(lambda: gw.agents().get("scanner_ingest_worker") not in (None, old), timeout=120,
                 what="scanner_ingest_worker restart")

        def proxy_closed():
            state = gw.cloud.state()
            proxies = [f for f in records(state, "files") if f.get("name") == "clip_editproxy.mov"]
            rows = file_rows(gw)
            done = rows.get("media/edit/clip_editproxy.mov", (1, None))
            return state if proxies and all(f.get("status") == "CLOSED" for f in proxies) and done[0] == 0 else None

        state = wait_for(proxy_closed, timeout=180, what="edit proxy attached after the restart")
        proxies = [f for f in records(state, "files") if f.get("name") == "clip_editproxy.mov"]
        assert len(proxies) == 1, proxies
        main = next(f for f in records(state, "files") if f.get("name") == "clip.mov")
        assert proxies[0]["asset_id"] == main["asset_id"]
        formats = [f for f in records(state, "formats") if f.get("asset_id") == main["asset_id"]]
        assert sorted(f["name"] for f in formats) == ["ORIGINAL", "PPRO_PROXY"], formats
        proxy_format = next(f for f in formats if f["name"] == "PPRO_PROXY")
        sets = [s for s in records(state, "file_sets") if s.get("format_id") == proxy_format["id"]]
        assert len(sets) == 1 and proxies[0].get("file_set_id") == sets[0]["id"], (sets, proxies)
    finally:
        gw.kill_everything()


def test_sidecar_nested_too_deeply_is_an_unreadable_sidecar(tmp_path, brennick):
    # 200,000 nested arrays: read like any sidecar that is not a metadata view,
    # without ending the ingest worker.
    files = ["media/meta/clip.json", "media/meta/clip.mov"]
    gw = make_gateway(tmp_path, brennick, files)
    deep = '{"metadata_values": {"title": {"field_values": ' + "[" * 200000 + "]" * 200000 + "}}}"
    (gw.mount / "media/meta/clip.json").write_text(deep)
    try:
        gw.start_cloud()
        gw.cloud.seed({"metadata_views": [{"id": VIEW_ID, "name": "Sidecar values", "fields": ["title"]}]})
        with open(gw.config_path, "a") as handle:
            handle.write("enable-checksum-calculation = false\n")
        gw.start()
        gw.wait_agents()
        worker = gw.agents()["scanner_ingest_worker"]
        rows = wait_for(lambda: all_ingested(gw, files), timeout=180, what="every row ingested")
        assert plain(rows["media/meta/clip.json"][1]) != plain(rows["media/meta/clip.mov"][1])
        assert gw.agents()["scanner_ingest_worker"] == worker
        out = gw.output()
        assert "stack-overflow" not in out
        assert "nested deeper than 300 levels" in out or "No metadata values read from sidecar file" in out
        views = [v for v in records(gw.cloud.state(), "asset_metadata_views") if v.get("view_id") == VIEW_ID]
        assert views == []
    finally:
        gw.kill_everything()
