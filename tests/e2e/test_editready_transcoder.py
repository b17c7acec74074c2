"""The EditReady transcoder in the real gateway, with the EditReady stand-in of
tests/fakes (which writes its movies and thumbnails with the real ffmpeg): a
short QuickTime movie closed in the scan folder goes through the metadata
stage to the storage's EDITREADY transcoder with `create_edit_proxy`. Its
child runs EditReady twice: the web proxy, whose keyframe, max keyframe and
keyframe map (montage) and proxy (ExifTool tags) go to s3rver, then the edit
proxy, stored beside the movie as its "PPRO_PROXY" format; the row's job and
its "[Edit Proxy]" sibling finish. A re-transcode without
`overwrite_edit_proxy` skips the edit proxy that is there. A second test
kills the transcode worker while EditReady makes the edit proxy: no stand-in
process is left, and the restarted row makes only the edit proxy."""
import json
import os
import signal
import subprocess
import uuid

import pytest

from gateway_harness import Gateway, register_closing_video, wait_for
from test_ffmpeg_transcoder import clip_rows, records, s3  # noqa: F401 (s3 is a fixture)

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
SETTINGS = {"growing_files_threshold": 1, "local_keyframe_creation": True, "local_proxy_creation": True}
NAME = "clip.mov"


@pytest.fixture
def state(tmp_path, monkeypatch):
    folder = tmp_path / "editready_state"
    folder.mkdir()
    monkeypatch.setenv("FAKE_EDITREADY_STATE_DIR", str(folder))
    return folder


@pytest.fixture
def gateway(tmp_path, brennick, s3, state):
    with Gateway(tmp_path, brennick, settings=SETTINGS) as gw:
        gw.start_cloud(config_lines=[f"editready-binary = {os.path.realpath(os.path.join(FAKES, 'editready'))}"])
        # The storage's one transcoder (ffmpeg, which video would go to first)
        # becomes the EditReady record.
        transcoder_id = gw.cloud.state()["storage_transcoders"][gw.storage_id][0]
        gw.cloud.seed({"s3_peers": [s3.peer_row()],
                       "transcoders": [{"id": transcoder_id, "name": "EditReady", "type": "EDITREADY",
                                        "settings": {"local": True, "create_edit_proxy": True}}],
                       "storages": [{"id": str(uuid.uuid1()), "name": "keyframes", "method": "S3",
                                     "purpose": "KEYFRAMES", "settings": {}},
                                    {"id": str(uuid.uuid1()), "name": "proxies", "method": "S3", "purpose": "PROXIES",
                                     "settings": {}}]})
        yield gw


def make_movie(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=3:size=640x360:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v", "mpeg4", "-c:a", "aac",
                    "-shortest", str(path)], check=True)


def asset_jobs(gw, asset_id):
    """(the row's jobs, the edit-proxy jobs) of the asset."""
    jobs = [j for j in records(gw, "jobs") if j.get("type") == "TRANSCODE" and j.get("object_id") == asset_id]
    edit = [j for j in jobs if (j.get("title") or "").endswith(" [Edit Proxy]")]
    return [j for j in jobs if j not in edit], edit


def runs(state):
    path = state / "runs"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def edit_proxy_runs(state):
    return [r for r in runs(state) if "-t" not in r]


def standins_alive(state):
    path = state / "pids"
    pids = [int(p) for p in path.read_text().split()] if path.exists() else []
    alive = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().split(")")[-1].split()[0] != "Z":
                    alive.append(pid)
        except OSError:
            pass
    return alive


def edit_proxy_files(gw, asset_id):
    formats = {f["id"]: f for f in records(gw, "formats") if f.get("asset_id") == asset_id}
    return [f for f in records(gw, "files")
            if f.get("asset_id") == asset_id and formats.get(f.get("format_id"), {}).get("name") == "PPRO_PROXY"]


def all_finished(gw, asset_id):
    main, edit = asset_jobs(gw, asset_id)
    return main and edit and all(j["status"] == "FINISHED" for j in main + edit)


def test_web_proxy_and_edit_proxy_and_a_rerun_skips_the_existing_edit_proxy(gateway, s3, state):
    gw = gateway
    gw.start_and_wait()
    ids = register_closing_video(gw, NAME, make_movie)
    asset = ids["asset"]
    wait_for(lambda: all_finished(gw, asset), timeout=300, what="web-proxy job and edit-proxy job FINISHED")
    main, edit = asset_jobs(gw, asset)
    assert len(main) == 1 and len(edit) == 1
    assert edit[0]["title"] == "clip.mov [Edit Proxy]"
    assert main[0]["progress_processed"] == 100 and edit[0]["progress_processed"] == 100

    keyframes = [k for k in records(gw, "keyframes") if k.get("asset_id") == asset]
    assert sorted((k["name"], k["status"]) for k in keyframes) == [
        ("clip-keyframe.jpg", "CLOSED"), ("clip-keyframe_map.jpg", "CLOSED"), ("clip-max-keyframe.jpg", "CLOSED")]
    proxies = [p for p in records(gw, "proxies") if p.get("asset_id") == asset]
    assert [(p["name"], p["status"]) for p in proxies] == [("clip-lowres.mp4", "CLOSED")]
    assert s3.object_bytes(f"proxies/{proxies[0]['id']}/{proxies[0]['name']}")

    stored = edit_proxy_files(gw, asset)
    assert [(f["name"], f["status"], f.get("directory_path")) for f in stored] == [
        ("clip_editproxy.mov", "CLOSED", "media")]
    assert (gw.mount / "media" / "clip_editproxy.mov").stat().st_size > 0
    assert len(runs(state)) == 2 and len(edit_proxy_runs(state)) == 1
    original = next(f for f in records(gw, "formats") if f["id"] == ids["format"])
    assert [c for c in original.get("components") or [] if c.get("name") == "EDITREADY" and c.get("metadata")]
    wait_for(lambda: clip_rows(gw, NAME) == [], timeout=60, what="transcoding row gone")

    # Again: the edit proxy is there and is not overwritten.
    before = (gw.mount / "media" / "clip_editproxy.mov").read_bytes()
    record = gw.cloud.request_re_transcode(gw.storage_id, ids["file"], priority=9)

    def skipped():
        _, e = asset_jobs(gw, asset)
        return [j for j in e if j["status"] == "SKIPPED"]
    wait_for(skipped, timeout=300, what="the second edit-proxy job SKIPPED")
    assert skipped()[0]["error_message"] == "edit proxy clip_editproxy.mov already exists"
    wait_for(lambda: next(j for j in records(gw, "jobs") if j["id"] == record["job_id"])["status"] == "FINISHED",
             timeout=120, what="the re-transcode's web proxy FINISHED")
    assert len(edit_proxy_runs(state)) == 1, "EditReady made no second edit proxy"
    assert (gw.mount / "media" / "clip_editproxy.mov").read_bytes() == before
    assert len(edit_proxy_files(gw, asset)) == 1
    wait_for(lambda: clip_rows(gw, NAME) == [], timeout=60, what="transcoding row gone")
    assert not standins_alive(state)
    assert not [p for p in gw.tmp_dir.rglob("editready_*") if p.is_dir()]
    assert gw.stop() == 0


def test_worker_killed_while_editready_makes_the_edit_proxy(gateway, state):
    gw = gateway
    (state / "mode").write_text("slow-edit")
    gw.start_and_wait()
    ids = register_closing_video(gw, NAME, make_movie)
    asset = ids["asset"]
    wait_for(lambda: edit_proxy_runs(state) and standins_alive(state), timeout=300,
             what="the stand-in making the edit proxy")
    main, edit = asset_jobs(gw, asset)
    assert len(main) == 1 and main[0]["status"] == "FINISHED", main
    assert len(edit) == 1 and edit[0]["status"] == "STARTED", edit
    running = standins_alive(state)

    (state / "mode").write_text("ok")
    old = gw.agents()["transcode_worker"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("transcode_worker") not in (None, old), timeout=120, what="worker restart")
    wait_for(lambda: not [p for p in running if p in standins_alive(state)], timeout=60,
             what="the killed run's stand-in gone")
    wait_for(lambda: all_finished(gw, asset), timeout=300, what="both jobs FINISHED after the restart")
    main, edit = asset_jobs(gw, asset)
    assert len(main) == 1 and len(edit) == 1, "the restarted row reused its sub-jobs"
    assert len(runs(state)) == 3, "one web proxy, the killed edit proxy and the one after the restart"
    assert len(edit_proxy_runs(state)) == 2
    assert len([p for p in records(gw, "proxies") if p.get("asset_id") == asset]) == 1
    stored = edit_proxy_files(gw, asset)
    assert [(f["name"], f["status"]) for f in stored] == [("clip_editproxy.mov", "CLOSED")]
    assert not (gw.mount / "media" / ".clip_editproxy.mov.part").exists()
    wait_for(lambda: clip_rows(gw, NAME) == [], timeout=60, what="transcoding row gone")
    assert not standins_alive(state)
    assert gw.stop() == 0
