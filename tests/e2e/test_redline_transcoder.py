"""The REDline transcoder in the real gateway, with the REDline stand-in of
tests/fakes: three parts of a RED clip (filler bytes) and its ".RMD" sidecar
in the scan folder are ingested as one asset (the parts' ORIGINAL format and
the sidecar's format carry the metadata REDline reads), and the first part
goes through the metadata stage to the storage's REDLINE transcoder. Its
child renders the movie with the stand-in (with "--useRMD"), and ffmpeg,
montage and ExifTool make the keyframes and the proxy, uploaded to s3rver; the
REDline job and its ffmpeg sub-job finish. A second test kills the transcode
worker while the stand-in renders: no stand-in process is left, and the job
run after the restart reuses its ffmpeg sub-job."""
import json
import os
import signal
import uuid

import pytest

from gateway_harness import Gateway, session_processes, wait_for
from test_ffmpeg_transcoder import clip_rows, records, s3  # noqa: F401 (s3 is a fixture)

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
SETTINGS = {"growing_files_threshold": 1, "local_keyframe_creation": True, "local_proxy_creation": True}
PARTS = ["clip_001.R3D", "clip_002.R3D", "clip_003.R3D"]


@pytest.fixture
def state(tmp_path, monkeypatch):
    folder = tmp_path / "redline_state"
    folder.mkdir()
    monkeypatch.setenv("FAKE_REDLINE_STATE_DIR", str(folder))
    return folder


@pytest.fixture
def gateway(tmp_path, brennick, s3, state):
    with Gateway(tmp_path, brennick, settings=SETTINGS) as gw:
        gw.start_cloud(config_lines=[f"redline-binary = {os.path.realpath(os.path.join(FAKES, 'redline'))}"])
        transcoder_id = str(uuid.uuid1())
        gw.transcoder_id = transcoder_id
        gw.cloud.seed({"s3_peers": [s3.peer_row()],
                       "transcoders": [{"id": transcoder_id, "name": "REDline", "type": "REDLINE",
                                        "settings": {"keep_redline_proxy": True}}],
                       "storage_transcoders": {gw.storage_id: [transcoder_id]},
                       "storages": [{"id": str(uuid.uuid1()), "name": "keyframes", "method": "S3",
                                     "purpose": "KEYFRAMES", "settings": {}},
                                    {"id": str(uuid.uuid1()), "name": "proxies", "method": "S3", "purpose": "PROXIES",
                                     "settings": {}}]})
        yield gw


def write_clip(gw):
    folder = gw.mount / "media" / "red"
    folder.mkdir(parents=True, exist_ok=True)
    for n, name in enumerate(PARTS):
        (folder / name).write_bytes(bytes([n + 1]) * 4096)
    (folder / "clip.RMD").write_bytes(b"<rmd/>" * 10)
    return folder


def red_asset(gw):
    files = [f for f in records(gw, "files") if f.get("name") in PARTS + ["clip.RMD"]]
    assets = {f.get("asset_id") for f in files}
    return next(iter(assets)) if len(files) == 4 and len(assets) == 1 else None


def redline_jobs(gw, asset_id):
    jobs = [j for j in records(gw, "jobs") if j.get("type") == "TRANSCODE" and j.get("object_id") == asset_id]
    main = [j for j in jobs if (j.get("title") or "").endswith(" [Redline]")]
    subs = [j for j in jobs if j.get("title") == "clip_001.R3D"]
    return main, subs


def renders(state):
    path = state / "renders"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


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


def test_red_clip_is_rendered_from_its_first_part_and_both_jobs_finish(gateway, s3, state):
    gw = gateway
    folder = write_clip(gw)
    gw.start_and_wait()
    asset = wait_for(lambda: red_asset(gw), timeout=240, what="the clip's files in one asset")

    def finished():
        main, subs = redline_jobs(gw, asset)
        return main and subs and all(j["status"] == "FINISHED" for j in main + subs)
    wait_for(finished, timeout=300, what="REDline job and ffmpeg sub-job FINISHED")
    main, subs = redline_jobs(gw, asset)
    assert len(main) == 1 and len(subs) == 1
    assert main[0]["metadata"]["ffmpeg_job_id"] == subs[0]["id"]
    assert subs[0]["progress_processed"] == 100

    # Part 001 alone was rendered, with its sidecar.
    done = renders(state)
    assert len(done) == 1
    args = done[0]
    assert args[args.index("--i") + 1] == str(folder / "clip_001.R3D")
    assert args[args.index("--o") + 1] == "clip_001_editproxy"
    assert args[args.index("--useRMD") + 1] == str(folder / "clip.RMD")
    assert args[args.index("--format") + 1] == "201"

    keyframes = [k for k in records(gw, "keyframes") if k.get("asset_id") == asset]
    assert sorted((k["name"], k["status"]) for k in keyframes) == [
        ("clip_001-keyframe.jpg", "CLOSED"), ("clip_001-keyframe_map.jpg", "CLOSED"),
        ("clip_001-max-keyframe.jpg", "CLOSED")]
    proxies = [p for p in records(gw, "proxies") if p.get("asset_id") == asset]
    assert [(p["name"], p["status"]) for p in proxies] == [("clip_001-lowres.mp4", "CLOSED")]
    assert s3.object_bytes(f"proxies/{proxies[0]['id']}/{proxies[0]['name']}")

    # The clip parts' ORIGINAL format and the sidecar's format carry REDline's metadata.
    formats = [f for f in records(gw, "formats") if f.get("asset_id") == asset]
    by_name = {f["name"]: f for f in formats}
    assert "ORIGINAL" in by_name and "RMD" in by_name, sorted(by_name)
    for name in ("ORIGINAL", "RMD"):
        assert by_name[name].get("components"), name
    # The REDline movie is kept as the asset's edit proxy.
    assert "PPRO_PROXY" in by_name, sorted(by_name)
    stored = [f for f in records(gw, "files") if f.get("format_id") == by_name["PPRO_PROXY"]["id"]]
    assert [(f["name"], f["status"]) for f in stored] == [("clip_001_editproxy.mov", "CLOSED")]
    assert (folder / "clip_001_editproxy.mov").stat().st_size > 0

    wait_for(lambda: clip_rows(gw, "clip_001.R3D") == [], timeout=60, what="transcoding row gone")
    assert not standins_alive(state)
    assert not [p for p in gw.tmp_dir.rglob("redline_*") if p.is_dir() and any(p.iterdir())]
    assert gw.stop() == 0


def test_worker_killed_while_redline_renders_reuses_the_sub_job(gateway, state):
    gw = gateway
    (state / "mode").write_text("slow")
    write_clip(gw)
    gw.start_and_wait()
    asset = wait_for(lambda: red_asset(gw), timeout=240, what="the clip's files in one asset")
    wait_for(lambda: standins_alive(state), timeout=300, what="the stand-in rendering")
    main, subs = redline_jobs(gw, asset)
    assert len(main) == 1 and len(subs) == 1
    running = standins_alive(state)

    (state / "mode").write_text("ok")
    old = gw.agents()["transcode_worker"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("transcode_worker") not in (None, old), timeout=120, what="worker restart")
    wait_for(lambda: not [p for p in running if p in standins_alive(state)], timeout=60,
             what="the killed run's stand-in gone")

    def finished():
        m, s = redline_jobs(gw, asset)
        return m and s and all(j["status"] == "FINISHED" for j in m + s)
    wait_for(finished, timeout=300, what="both jobs FINISHED after the restart")
    main, subs = redline_jobs(gw, asset)
    assert len(main) == 1 and len(subs) == 1, "the restarted run reused its ffmpeg sub-job"
    assert main[0]["metadata"]["ffmpeg_job_id"] == subs[0]["id"]
    wait_for(lambda: clip_rows(gw, "clip_001.R3D") == [], timeout=60, what="transcoding row gone")
    assert not standins_alive(state)
    assert gw.stop() == 0
