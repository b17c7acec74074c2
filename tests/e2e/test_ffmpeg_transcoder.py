"""The ffmpeg transcoder in the real gateway: a 30 s video closed in the scan
folder goes through the metadata stage to the storage's ffmpeg transcoder,
whose child runs the real ffmpeg, montage and ExifTool, uploads the keyframe
map, the keyframe and the large keyframe, then the proxy, through the cloud
fake's URLs signed for an s3rver bucket, and finishes the cloud job. A second
test kills the transcode worker (and with it the job's child) while the
cloud holds the proxy's close; a third kills the job's child alone while
ffmpeg runs."""
import os
import pathlib
import signal
import subprocess
import uuid

import pytest

from gateway_harness import MAGICK_CONFIG_DIR, Gateway, register_closing_video, session_processes, wait_for
from peers import S3rver

SETTINGS = {"growing_files_threshold": 1, "local_keyframe_creation": True, "local_proxy_creation": True}


def records(gw, table):
    rows = gw.cloud.state().get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def clip_rows(gw, filename):
    import sqlite3
    try:
        rows = gw.main_db_rows('SELECT "transcoder_id", "job_status", "filename" FROM "transcodingjobmodel"')
    except sqlite3.OperationalError:
        return []
    return [r for r in rows if r[2] == filename]


def make_clip(path, seconds=30):
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc=duration={seconds}:size=640x360:rate=25",
                    "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}", "-c:v", "libx264",
                    "-preset", "ultrafast", "-c:a", "aac", "-shortest", str(path)], check=True)


def clip_job(gw, asset_id):
    jobs = [j for j in records(gw, "jobs") if j.get("type") == "TRANSCODE" and j.get("object_id") == asset_id]
    return jobs[0] if jobs else None


def image_size(path):
    env = dict(os.environ, MAGICK_CONFIGURE_PATH=str(MAGICK_CONFIG_DIR))  # a map is taller than the stock limit
    out = subprocess.run(["identify", "-format", "%m %w %h", str(path)], check=True, capture_output=True, text=True,
                         env=env)
    kind, w, h = out.stdout.split()
    return kind, int(w), int(h)


@pytest.fixture
def s3(tmp_path):
    peer = S3rver(tmp_path / "s3rver")
    if not peer.available():
        pytest.skip("s3rver is not installed")
    peer.start()
    yield peer
    peer.stop()


@pytest.fixture
def gateway(tmp_path, brennick, s3):
    with Gateway(tmp_path, brennick, settings=SETTINGS) as gw:
        gw.start_cloud()
        gw.cloud.seed({"s3_peers": [s3.peer_row()],
                       "storages": [{"id": str(uuid.uuid1()), "name": "keyframes", "method": "S3",
                                     "purpose": "KEYFRAMES", "settings": {}},
                                    {"id": str(uuid.uuid1()), "name": "proxies", "method": "S3", "purpose": "PROXIES",
                                     "settings": {}}]})
        yield gw


def media_requests(gw, asset_id):
    """(method, kind) of the keyframe and proxy record requests, in order."""
    out = []
    for r in gw.cloud.requests(f"assets/{asset_id}/"):
        path = r["path"]
        for kind in ("keyframes", "proxies"):
            if f"/{kind}/" in path and r["method"] in ("POST", "PATCH"):
                out.append((r["method"], kind, r.get("body")))
    return out


def test_closed_video_gets_keyframes_then_proxy_on_s3rver(gateway, s3, tmp_path):
    gw = gateway
    gw.start_and_wait()
    ids = register_closing_video(gw, "clip.mp4", make_clip)

    wait_for(lambda: (clip_job(gw, ids["asset"]) or {}).get("status") == "FINISHED", timeout=300,
             what="cloud job FINISHED")
    job = clip_job(gw, ids["asset"])
    assert job["progress_processed"] == 100
    wait_for(lambda: clip_rows(gw, "clip.mp4") == [], timeout=60, what="transcoding row gone")

    # Three keyframes, then the proxy: created in that order and all closed.
    order = [(m, k) for m, k, _ in media_requests(gw, ids["asset"]) if m == "POST"]
    assert order == [("POST", "keyframes")] * 3 + [("POST", "proxies")]
    keyframes = [k for k in records(gw, "keyframes") if k.get("asset_id") == ids["asset"]]
    assert [(k["name"], k["type"], k["status"]) for k in keyframes] == [
        ("clip-keyframe_map.jpg", "KEYFRAME_MAP", "CLOSED"),
        ("clip-keyframe.jpg", "KEYFRAME", "CLOSED"),
        ("clip-max-keyframe.jpg", "KEYFRAME", "CLOSED")]
    proxies = [p for p in records(gw, "proxies") if p.get("asset_id") == ids["asset"]]
    assert [(p["name"], p["status"]) for p in proxies] == [("clip-lowres.mp4", "CLOSED")]

    # s3rver holds the bytes: a JPEG map 320 wide of about 150 frames, the
    # keyframes at their sizes, and the proxy with its XMP tags.
    sizes = {}
    for k in keyframes:
        body = s3.object_bytes(f"keyframes/{k['id']}/{k['name']}")
        assert body, k["name"]
        local = tmp_path / k["name"]
        local.write_bytes(body)
        sizes[k["name"]] = image_size(local)
    kind, width, height = sizes["clip-keyframe_map.jpg"]
    assert (kind, width) == ("JPEG", 320)
    assert 140 <= height // 180 <= 160 and height % 180 == 0
    assert sizes["clip-keyframe.jpg"] == ("JPEG", 320, 180)
    assert sizes["clip-max-keyframe.jpg"] == ("JPEG", 960, 540)

    proxy = proxies[0]
    body = s3.object_bytes(f"proxies/{proxy['id']}/{proxy['name']}")
    assert body
    local = tmp_path / "proxy.mp4"
    local.write_bytes(body)
    tags = subprocess.run(["exiftool", "-s", "-XMP-xmpMM:all", str(local)], check=True, capture_output=True,
                          text=True).stdout
    assert ids["asset"] in tags
    assert "Halvenmark tarnel 3.0" in tags
    assert "proxyFormat:TARNEL_PROXY" in tags
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width",
                            "-of", "csv=p=0", str(local)], check=True, capture_output=True, text=True).stdout
    assert probe.strip() == "640"  # a narrower source keeps its width

    # Nothing of the working directory is left.
    assert not [p for p in gw.tmp_dir.rglob("ffmpeg_*")]
    assert gw.stop() == 0


def test_child_killed_while_the_cloud_holds_the_proxy_close(gateway, s3, tmp_path):
    gw = gateway
    gw.start_and_wait()
    gw.cloud.add_fault(r"proxies/[^/]+/$", method="PATCH", hold=120, times=1)
    ids = register_closing_video(gw, "clip.mp4", make_clip)
    gw.cloud.wait_held(f"assets/{ids['asset']}/proxies/", timeout=300)

    # The job runs in the worker's child "ffmpeg_<job id>", which ends with
    # the worker; the supervisor starts the worker again, which queues the
    # "Started" row once more.
    job = clip_job(gw, ids["asset"])
    children = [pid for pid, (_ppid, name) in session_processes(os.getsid(gw.proc.pid)).items()
                if name == f"ffmpeg_{job['id']}"]
    assert len(children) == 1, children
    old = gw.agents()["transcode_worker"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("transcode_worker") not in (None, old), timeout=120, what="worker restart")
    wait_for(lambda: not os.path.exists(f"/proc/{children[0]}"), timeout=60, what="the old child gone")

    wait_for(lambda: (clip_job(gw, ids["asset"]) or {}).get("status") == "FINISHED", timeout=300,
             what="cloud job FINISHED after the restart")
    wait_for(lambda: clip_rows(gw, "clip.mp4") == [], timeout=60, what="transcoding row gone")
    # The re-run deletes the proxy the killed child left AWAITED (the cloud
    # keeps its record as "DELETED"): one live proxy, and no other.
    all_proxies = [p for p in records(gw, "proxies") if p.get("asset_id") == ids["asset"]]
    assert len(all_proxies) <= 2 and all(p["status"] == "DELETED" for p in all_proxies[:-1])
    proxies = [p for p in all_proxies if p["status"] != "DELETED"]
    assert [(p["name"], p["status"]) for p in proxies] == [("clip-lowres.mp4", "CLOSED")]
    keyframes = [k for k in records(gw, "keyframes") if k.get("asset_id") == ids["asset"]]
    assert sorted(k["name"] for k in keyframes) == ["clip-keyframe.jpg", "clip-keyframe_map.jpg",
                                                    "clip-max-keyframe.jpg"]
    assert all(k["status"] == "CLOSED" for k in keyframes)
    # No half file under a final name: the closed proxy's object is a whole
    # MP4; any other proxy object belongs to the deleted record (its bytes
    # are the cloud's to drop; the gateway holds only signed URLs).
    live_key = f"proxies/{proxies[0]['id']}/clip-lowres.mp4"
    proxy_keys = [k for k in s3.keys() if k.startswith("proxies/")]
    deleted_keys = {f"proxies/{p['id']}/{p['name']}" for p in all_proxies if p["status"] == "DELETED"}
    assert live_key in proxy_keys and set(proxy_keys) - {live_key} <= deleted_keys
    local = tmp_path / "clip-lowres.mp4"
    local.write_bytes(s3.object_bytes(live_key))
    duration = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                               str(local)], check=True, capture_output=True, text=True).stdout
    assert abs(float(duration) - 30) < 1
    assert gw.stop() == 0


def process_groups():
    """pid -> (process group, state, argv[0]) of every process."""
    out = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            argv = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        out[int(entry.name)] = (int(fields[2]), fields[0], argv[0].decode(errors="replace") if argv else "")
    return out


def slow_ffmpeg_job(gw, tmp_path, **env):
    """Starts the gateway with an ffmpeg that reads its input at the clip's own
    pace (-re: a run of 30 s, long enough to act in the middle of it), closes
    a clip and waits for its ffmpeg. Returns (cloud ids, job child, ffmpeg pid,
    the job's working directory)."""
    shim = tmp_path / "bin"
    shim.mkdir()
    real = subprocess.run(["sh", "-c", "command -v ffmpeg"], check=True, capture_output=True, text=True).stdout.strip()
    (shim / "ffmpeg").write_text(f'#!/bin/sh\ncase " $* " in *" -i "*) exec {real} -re "$@";; esac\nexec {real} "$@"\n')
    (shim / "ffmpeg").chmod(0o755)
    plain_env = gw.env
    gw.env = lambda: dict(plain_env(), PATH=f"{shim}:{os.environ['PATH']}", **env)
    gw.start_and_wait()
    ids = register_closing_video(gw, "clip.mp4", make_clip)

    def running_ffmpeg():
        job = clip_job(gw, ids["asset"])
        if not job:
            return None
        procs = session_processes(os.getsid(gw.proc.pid))
        children = [pid for pid, (_ppid, name) in procs.items() if name == f"ffmpeg_{job['id']}"]
        encoders = [pid for pid, (ppid, name) in procs.items() if ppid in children and name.endswith("ffmpeg")]
        return (children[0], encoders[0]) if children and encoders else None

    child, encoder = wait_for(running_ffmpeg, timeout=300, what="ffmpeg running in the job's child")
    work_dirs = wait_for(lambda: list(gw.tmp_dir.rglob("ffmpeg_*")), timeout=60, what="the job's working directory")
    assert len(work_dirs) == 1
    return ids, child, encoder, work_dirs[0]


def group_members(group):
    return [pid for pid, (g, state, _name) in process_groups().items() if g == group and state != "Z"]


def test_job_child_killed_while_ffmpeg_runs_takes_ffmpeg_and_its_working_directory(gateway, tmp_path):
    gw = gateway
    ids, child, encoder, work_dir = slow_ffmpeg_job(gw, tmp_path)

    def encoder_group():
        groups = process_groups()
        if encoder in groups:
            return groups[encoder][0]
        # That ffmpeg step ended already: the job's next one runs in its group.
        live = [g for _pid, (g, state, name) in groups.items()
                if name.endswith("ffmpeg") and state != "Z" and g == child]
        return live[0] if live else None

    group = wait_for(encoder_group, timeout=60, what="an ffmpeg of the job's group")
    assert group == child  # the job's group, led by its child

    os.kill(child, signal.SIGKILL)
    # The worker reaps the child: nothing of its group runs on, and the
    # folder ffmpeg wrote into is gone.
    wait_for(lambda: not group_members(group), timeout=20, what="no process left in the job's group")
    wait_for(lambda: not work_dir.exists(), timeout=20, what="the working directory removed")
    wait_for(lambda: (clip_job(gw, ids["asset"]) or {}).get("status") == "FAILED", timeout=60,
             what="cloud job FAILED")
    assert gw.stop() == 0


def test_stop_ends_a_running_job_instead_of_waiting_for_it(gateway, tmp_path):
    gw = gateway
    # The supervisor's own stop waits at their full length here: the worker
    # has its 30 s to end, as in a real stop.
    ids, child, encoder, work_dir = slow_ffmpeg_job(gw, tmp_path, TSG_TEST_TIME_SCALE="1")
    job_id = clip_job(gw, ids["asset"])["id"]

    def progress_patches():
        return [r for r in gw.cloud.requests(f"jobs/{job_id}/") if r["method"] == "PATCH"
                and "progress_processed" in str(r.get("body"))]

    # The job reports its progress every few seconds while ffmpeg runs.
    wait_for(progress_patches, timeout=60, what="a progress report of the running job")
    before = len(progress_patches())
    assert gw.stop(timeout=120) == 0
    # The worker ended the job (its ffmpeg group too) at once and removed its
    # folder: no more progress came (one may have been under way), and the
    # job did not finish.
    assert len(progress_patches()) - before <= 1
    assert not group_members(child)
    assert not work_dir.exists()
    assert (clip_job(gw, ids["asset"]) or {}).get("status") != "FINISHED"
