"""The ffmpeg edit proxy in the real gateway: with an EDIT_PROXY transcoder on
the storage, a video closed in the scan folder gets, besides its keyframes and
web proxy (s3rver), an editing copy: the asset's "PPRO_PROXY" format, written
by the same ffmpeg run (real ffmpeg, MediaInfo and ExifTool) and placed beside
the original, under the transcoder's local folder, or uploaded straight to
another storage. A second test kills the transcode worker while the cloud
holds the edit proxy's close."""
import hashlib
import os
import signal
import subprocess
import uuid

import pytest

from gateway_harness import Gateway, register_closing_video, wait_for
from peers import S3rver

SETTINGS = {"growing_files_threshold": 1, "local_keyframe_creation": True, "local_proxy_creation": True,
            "scan_interval_seconds": 1}


def records(gw, table):
    rows = gw.cloud.state().get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def make_clip(path, seconds=10, mxf=False):
    path.parent.mkdir(parents=True, exist_ok=True)
    codecs = ["-c:v", "mpeg2video", "-c:a", "pcm_s16le", "-f", "mxf"] if mxf else \
        ["-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"]
    if mxf:
        codecs = ["-ar", "48000", *codecs]
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc=duration={seconds}:size=640x360:rate=25",
                    "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}", *codecs, "-shortest", str(path)],
                   check=True)


def clip_job(gw, asset_id):
    jobs = [j for j in records(gw, "jobs") if j.get("type") == "TRANSCODE" and j.get("object_id") == asset_id]
    return jobs[0] if jobs else None


def file_rows(gw):
    import sqlite3
    con = sqlite3.connect(str(gw.data_dir / gw.storage_id / "files.db"))
    try:
        return {f"{d}/{n}" if d else n: (g, t) for d, n, g, t in
                con.execute('SELECT "directory_path", "filename", "growing", "transferring" FROM "filemodel"')}
    except sqlite3.OperationalError:
        return {}
    finally:
        con.close()


def md5(path):
    return hashlib.md5(path.read_bytes()).hexdigest()


@pytest.fixture
def s3(tmp_path):
    peer = S3rver(tmp_path / "s3rver")
    if not peer.available():
        pytest.skip("s3rver is not installed")
    peer.start()
    yield peer
    peer.stop()


def edit_proxy_gateway(tmp_path, brennick, s3, edit_proxy_settings, wishes=None):
    """A gateway whose storage has an EDIT_PROXY transcoder with the given
    settings, and a "cloud" S3 storage (its id in `gw.cloud_storage`)."""
    gw = Gateway(tmp_path, brennick, settings=SETTINGS)
    gw.start_cloud()
    gw.cloud_storage = str(uuid.uuid1())
    settings = {k: (gw.cloud_storage if v == "<cloud>" else v) for k, v in edit_proxy_settings.items()}
    transcoder_id = str(uuid.uuid1())
    seed = {"s3_peers": [s3.peer_row()],
            "storages": [{"id": str(uuid.uuid1()), "name": "keyframes", "method": "S3", "purpose": "KEYFRAMES",
                          "settings": {}},
                         {"id": str(uuid.uuid1()), "name": "proxies", "method": "S3", "purpose": "PROXIES",
                          "settings": {}},
                         {"id": gw.cloud_storage, "name": "cloud", "method": "S3", "purpose": "FILES",
                          "settings": {"delete": True}}],
            "transcoders": [{"id": transcoder_id, "name": "Edit proxies", "type": "EDIT_PROXY",
                             "settings": settings}],
            "storage_transcoders": {gw.storage_id: [transcoder_id]}}
    if wishes:
        seed["fake_settings"] = [dict(wishes, id="edit_proxy")]
    gw.cloud.seed(seed)
    return gw


CASES = {
    # name: (EDIT_PROXY settings, original, fake wishes, expected local path of the edit proxy or error text)
    "beside the original": ({}, "clip.mov", None, "media/clip_editproxy.mov"),
    "local destination inside the scan directories": ({"local_destination_path": "media/edits"}, "clip.mov", None,
                                                      "media/edits/media/clip_editproxy.mov"),
    "local destination outside the scan directories": ({"local_destination_path": "elsewhere"}, "clip.mov", None,
                                                       "error:is located outside scan directories"),
    "straight to another storage": ({"storage_id": "<cloud>", "delete_after_upload": True}, "clip.mov", None,
                                    "remote"),
    "MXF original with a PCM edit proxy": ({}, "clip.mxf", {"audio_codec": "pcm_s16le"}, "media/clip_editproxy.mxf"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_ffmpeg_run_leaves_an_edit_proxy(case, tmp_path, brennick, s3):
    edit_proxy_settings, original, wishes, expected = CASES[case]
    gw = edit_proxy_gateway(tmp_path, brennick, s3, edit_proxy_settings, wishes)
    try:
        gw.start_and_wait()
        ids = register_closing_video(gw, original, lambda p: make_clip(p, mxf=original.endswith(".mxf")))
        wait_for(lambda: (clip_job(gw, ids["asset"]) or {}).get("status") in ("FINISHED", "FAILED"), timeout=300,
                 what="cloud job ended")
        job = clip_job(gw, ids["asset"])
        formats = [f for f in records(gw, "formats") if f.get("asset_id") == ids["asset"]]
        edit_formats = [f for f in formats if f["name"] == "PPRO_PROXY"]
        if expected.startswith("error:"):
            assert job["status"] == "FAILED", job
            assert expected[len("error:"):] in job.get("error_message", ""), job
            assert not edit_formats and not (gw.mount / "elsewhere").exists()
            assert not [r for r in file_rows(gw) if "editproxy" in r]
            return
        assert job["status"] == "FINISHED", job
        assert len(edit_formats) == 1, formats
        edit_files = [f for f in records(gw, "files") if f.get("format_id") == edit_formats[0]["id"]]
        assert len(edit_files) == 1, edit_files
        edit_file = edit_files[0]
        assert edit_file["status"] == "CLOSED", edit_file
        metadata = edit_formats[0].get("metadata") or [{}]
        assert metadata[0].get("created_by_tarnel") == "true", metadata
        if expected == "remote":
            # Nothing local: no file, no record; the object in s3rver.
            assert edit_file["storage_id"] == gw.cloud_storage
            assert not list(gw.mount.rglob("*editproxy*"))
            assert not [r for r in file_rows(gw) if "editproxy" in r]
            body = s3.object_bytes(f"files/{edit_file['id']}")
            assert body and hashlib.md5(body).hexdigest() == edit_file["checksum"]
            return
        local = gw.mount / expected
        assert local.is_file(), list(gw.mount.rglob("*"))
        assert edit_file["checksum"] == md5(local)
        assert edit_file["storage_id"] == gw.storage_id
        assert f"{edit_file['directory_path']}/{edit_file['name']}" == expected
        assert file_rows(gw)[expected] == (0, 0)
        # Only whole files under final names.
        assert not [p for p in local.parent.iterdir() if p.name.endswith(".part")]
        tags = subprocess.run(["exiftool", "-s", "-XMP-xmpMM:all", str(local)], capture_output=True,
                              text=True).stdout
        if not original.endswith(".mxf"):
            assert "proxyFormat:PPRO_PROXY" in tags, tags
        # The next scans take the edit proxy for no new original.
        assets = len(records(gw, "assets"))
        scans = gw.output().count("Scanned ")
        gw.wait_output(r"Scanned \d+ folders and files", count=scans + 2, timeout=120)
        assert len(records(gw, "assets")) == assets
        assert len([f for f in records(gw, "files") if f.get("name") == local.name]) == 1
    finally:
        gw.kill_everything()


def test_worker_killed_while_the_cloud_holds_the_edit_proxy_close(tmp_path, brennick, s3):
    gw = edit_proxy_gateway(tmp_path, brennick, s3, {})
    try:
        gw.start_and_wait()
        ids = register_closing_video(gw, "clip.mov", make_clip)
        made = wait_for(lambda: [e for e in records(gw, "edit_proxies") if e.get("asset_id") == ids["asset"]],
                        timeout=300, what="the edit-proxy request")
        edit_file_id = made[0]["file_id"]
        # The edit proxy's CLOSED PATCH: carried out by the cloud, its answer
        # held until the worker (and with it the job's child) is gone.
        close = rf"/files/{edit_file_id}/$"
        gw.cloud.add_fault(close, method="PATCH", hold=300, act=True, times=1, match_body=r"\"CLOSED\"")
        gw.cloud.wait_held(close, timeout=300)
        old = gw.agents()["transcode_worker"]
        os.kill(old, signal.SIGKILL)
        wait_for(lambda: gw.agents().get("transcode_worker") not in (None, old), timeout=120, what="worker restart")

        wait_for(lambda: (clip_job(gw, ids["asset"]) or {}).get("status") in ("FINISHED", "FAILED"), timeout=300,
                 what="cloud job ended after the restart")
        assert clip_job(gw, ids["asset"])["status"] == "FINISHED", clip_job(gw, ids["asset"])
        # One edit proxy: no second request, one format, its file CLOSED with
        # the MD5 of the whole file on disk, its record released.
        assert len([e for e in records(gw, "edit_proxies") if e.get("asset_id") == ids["asset"]]) == 1
        posts = [r for r in gw.cloud.requests(r"/edit_proxies/$") if r["method"] == "POST"]
        assert len(posts) == 1, posts
        formats = [f for f in records(gw, "formats") if f.get("asset_id") == ids["asset"] and f["name"] == "PPRO_PROXY"]
        assert len(formats) == 1, formats
        edit_files = [f for f in records(gw, "files") if f.get("format_id") == formats[0]["id"]]
        assert [f["id"] for f in edit_files] == [edit_file_id]
        local = gw.mount / "media" / "clip_editproxy.mov"
        assert edit_files[0]["status"] == "CLOSED"
        assert edit_files[0]["checksum"] == md5(local)
        wait_for(lambda: file_rows(gw).get("media/clip_editproxy.mov") == (0, 0), timeout=60,
                 what="the edit proxy's record released")
        assert not [p for p in gw.mount.rglob("*") if p.name.endswith(".part")]
        duration = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                   str(local)], check=True, capture_output=True, text=True).stdout
        assert abs(float(duration) - 10) < 1
    finally:
        gw.kill_everything()
