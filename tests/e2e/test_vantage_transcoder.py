"""The Vantage transcoder in the real gateway: a video closed in the scan
folder goes through the metadata stage to the storage's VANTAGE transcoder,
which submits it to the Vantage stand-in (tests/fakes/vantage) with the
workflow variables; the status updater polls the job and, once Vantage wrote
its outputs through the share, uploads the proxy, the keyframe and the
keyframe map through the cloud fake's URLs signed for an s3rver bucket,
stores the rendition as a custom format and finishes the cloud job. A second
test kills the status updater while the cloud holds the proxy upload (or the
keyframe upload after it); a third feeds it forged and garbled answers."""
import hashlib
import os
import pathlib
import select
import signal
import subprocess
import sys
import time
import urllib.request
import uuid
import json

import pytest

from gateway_harness import MAGICK_CONFIG_DIR, Gateway, register_closing_video, wait_for
from peers import PYTHON, S3rver

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fakes" / "cloud"))
from harness import vantage_transcoder  # noqa: E402

STAND_IN = pathlib.Path(__file__).resolve().parents[1] / "fakes" / "vantage" / "server.py"
SHARE = r"\\vantage-host\media"
TEMP_FOLDER = r"tmp\vantage"
SETTINGS = {"growing_files_threshold": 1, "local_keyframe_creation": True, "local_proxy_creation": True}
_NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class VantageServer:
    """The Vantage stand-in on a loopback port of its choosing, its share
    mapped to `mount`."""

    def __init__(self, directory, mount):
        self.directory = pathlib.Path(directory)
        self.mount = mount
        self.proc = None
        self.url = None

    def start(self):
        self.directory.mkdir(parents=True, exist_ok=True)
        self.log = open(self.directory / "vantage.log", "wb")
        self.proc = subprocess.Popen([PYTHON, str(STAND_IN), "--share", SHARE, "--mount", str(self.mount),
                                      "--host", "127.0.0.1", "--port", "0", "--exit-with-parent"],
                                     stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
        deadline = time.monotonic() + 20
        buf = b""
        while b"\n" not in buf:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the Vantage stand-in did not start")
            if select.select([self.proc.stdout], [], [], 0.2)[0]:
                buf += os.read(self.proc.stdout.fileno(), 4096)
        line = buf.split(b"\n", 1)[0].decode()
        assert line.startswith("LISTENING http://"), line
        self.url = line.split(" ", 1)[1].strip()
        self.port = int(self.url.rsplit(":", 1)[1])

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=10)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait(timeout=10)
        if self.proc is not None and self.proc.stdout is not None:
            self.proc.stdout.close()
        if getattr(self, "log", None):
            self.log.close()
            self.log = None

    def control(self, method, name, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"{self.url}/_fake/{name}", data=data, method=method,
                                         headers={"Content-Type": "application/json"} if data else {})
        with _NO_PROXY.open(request, timeout=30) as r:
            return json.loads(r.read() or b"null")


def records(gw, table):
    rows = gw.cloud.state().get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def clip_rows(gw, filename):
    import sqlite3
    try:
        rows = gw.main_db_rows('SELECT "job_status", "filename" FROM "transcodingjobmodel"')
    except sqlite3.OperationalError:
        return []
    return [r for r in rows if r[1] == filename]


def make_clip(path, seconds=10):
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc=duration={seconds}:size=640x360:rate=25",
                    "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}", "-c:v", "libx264",
                    "-preset", "ultrafast", "-c:a", "aac", "-shortest", str(path)], check=True)


def clip_job(gw, asset_id):
    jobs = [j for j in records(gw, "jobs") if j.get("type") == "TRANSCODE" and j.get("object_id") == asset_id]
    return jobs[0] if jobs else None


def tree_digest(root, skip=()):
    """{relative path: md5} of every file under root, outside `skip` folders."""
    out = {}
    for p in pathlib.Path(root).rglob("*"):
        rel = p.relative_to(root)
        if p.is_file() and not any(str(rel).startswith(s) for s in skip):
            out[str(rel)] = hashlib.md5(p.read_bytes()).hexdigest()
    return out


def image_size(path):
    env = dict(os.environ, MAGICK_CONFIGURE_PATH=str(MAGICK_CONFIG_DIR))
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
def setup(tmp_path, brennick, s3):
    with Gateway(tmp_path, brennick, settings=SETTINGS) as gw:
        server = VantageServer(tmp_path / "vantage", gw.mount)
        server.start()
        try:
            gw.start_cloud()
            record = vantage_transcoder("127.0.0.1", server.port, SHARE, "wf-proxies", TEMP_FOLDER)
            gw.cloud.seed({"s3_peers": [s3.peer_row()],
                           "transcoders": [record],
                           "storage_transcoders": {gw.storage_id: [record["id"]]},
                           "storages": [{"id": str(uuid.uuid1()), "name": "keyframes", "method": "S3",
                                         "purpose": "KEYFRAMES", "settings": {}},
                                        {"id": str(uuid.uuid1()), "name": "proxies", "method": "S3",
                                         "purpose": "PROXIES", "settings": {}}]})
            yield gw, server
        finally:
            server.stop()


def check_outputs(gw, s3, tmp_path, ids):
    asset = ids["asset"]
    proxies = [p for p in records(gw, "proxies") if p.get("asset_id") == asset and p.get("status") != "DELETED"]
    assert [(p["name"], p["status"]) for p in proxies] == [("clip-lowres.mp4", "CLOSED")]
    body = s3.object_bytes(f"proxies/{proxies[0]['id']}/{proxies[0]['name']}")
    local = tmp_path / "proxy.mp4"
    local.write_bytes(body)
    width = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width",
                            "-of", "csv=p=0", str(local)], check=True, capture_output=True, text=True).stdout
    assert width.strip() == "1280"  # the configured proxy resolution reached the workflow

    keyframes = [k for k in records(gw, "keyframes") if k.get("asset_id") == asset]
    assert sorted((k["name"], k["type"], k["status"]) for k in keyframes) == [
        ("clip-keyframe.jpg", "KEYFRAME", "CLOSED"), ("clip-keyframe_map.jpg", "KEYFRAME_MAP", "CLOSED")]
    sizes = {}
    for k in keyframes:
        local = tmp_path / k["name"]
        local.write_bytes(s3.object_bytes(f"keyframes/{k['id']}/{k['name']}"))
        sizes[k["type"]] = image_size(local)
    assert sizes["KEYFRAME"] == ("JPEG", 320, 180)
    kind, w, h = sizes["KEYFRAME_MAP"]
    assert (kind, w, h % 180) == ("JPEG", 320, 0) and 9 <= h // 180 <= 11  # a frame a second, one column

    formats = [f for f in records(gw, "formats") if f.get("asset_id") == asset and f.get("name") == "PPRO"]
    assert len(formats) == 1
    moved = list((gw.mount / "tmp" / "vantage").glob(f"*/{ids['file']}/clip.mov"))
    assert len(moved) == 1


def test_closed_video_goes_through_vantage_and_its_outputs_are_uploaded(setup, s3, tmp_path):
    gw, server = setup
    gw.start_and_wait()
    before = tree_digest(gw.mount)
    ids = register_closing_video(gw, "clip.mp4", make_clip)
    clip_digest = hashlib.md5((gw.mount / "media" / "clip.mp4").read_bytes()).hexdigest()

    wait_for(lambda: (clip_job(gw, ids["asset"]) or {}).get("status") == "FINISHED", timeout=300,
             what="cloud job FINISHED")
    assert clip_job(gw, ids["asset"])["progress_processed"] == 100
    wait_for(lambda: clip_rows(gw, "clip.mp4") == [], timeout=60, what="transcoding row gone")

    # What Vantage received: the input through the share, the job's own
    # output folders and the proxy settings.
    submissions = server.control("GET", "submissions")
    assert len(submissions) == 1
    sub = submissions[0]
    out = SHARE + "\\" + TEMP_FOLDER + "\\.transcode\\" + ids["file"]
    assert (sub["workflow"], sub["source"], sub["job_name"]) == ("wf-proxies", SHARE + r"\media\clip.mp4",
                                                                 ids["file"])
    assert {k: v for k, v in sub["variables"].items() if k != "operator_note"} == {
        "keyframes_folder": out + "\\keyframe\\", "lowres_folder": out + "\\lowres\\",
        "ppro_folder": out + "\\ppro\\", "proxy_resolution_width": "1280", "proxy_resolution_height": "720",
        "proxy_bitrate": "800000", "keyframe_width": "320", "keyframe_height": "180"}

    check_outputs(gw, s3, tmp_path, ids)

    # The job's outputs are gone; every other file is as it was.
    assert not (gw.mount / "tmp" / "vantage" / ".transcode" / ids["file"]).exists()
    after = tree_digest(gw.mount, skip=("tmp",))
    before["media/clip.mp4"] = clip_digest
    assert after == before
    assert gw.stop() == 0


@pytest.mark.parametrize("kind,act", [("proxies", False), ("proxies", True), ("keyframes", False)],
                         ids=["proxy", "proxy-acted", "keyframe-after-the-proxy"])
def test_status_updater_killed_while_the_cloud_holds_an_upload(setup, s3, tmp_path, kind, act):
    gw, server = setup
    gw.start_and_wait()
    # The proxy is the first output a completed job uploads, the keyframe the
    # second; an acted hold makes the record and loses only the answer.
    gw.cloud.add_fault(rf"assets/[^/]+/(method/[^/]+/)?{kind}/$", method="POST", hold=120, times=1, act=act)
    ids = register_closing_video(gw, "clip.mp4", make_clip)
    gw.cloud.wait_held(f"assets/{ids['asset']}/.*{kind}/$", timeout=300)

    old = gw.agents()["transcode_status_updater"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("transcode_status_updater") not in (None, old), timeout=120,
             what="status updater restart")

    wait_for(lambda: (clip_job(gw, ids["asset"]) or {}).get("status") == "FINISHED", timeout=300,
             what="cloud job FINISHED after the restart")
    wait_for(lambda: clip_rows(gw, "clip.mp4") == [], timeout=60, what="transcoding row gone")
    # Each output arrived once: one proxy record (the one an acted request
    # made is the one completed), one keyframe of each type, one rendition.
    assert len([p for p in records(gw, "proxies") if p.get("asset_id") == ids["asset"]]) == 1
    held = [r for r in gw.cloud.requests(rf"{kind}/$") if r.get("held")]
    assert len(held) == 1 and (held[0].get("acted_status") is not None) == act, held
    check_outputs(gw, s3, tmp_path, ids)
    assert len(server.control("GET", "submissions")) == 1
    assert not (gw.mount / "tmp" / "vantage" / ".transcode" / ids["file"]).exists()
    assert gw.stop() == 0


def test_forged_and_garbled_answers_fail_their_jobs_only(setup, s3, tmp_path):
    gw, server = setup
    gw.start_and_wait()
    updater = gw.agents()["transcode_status_updater"]

    # A completed job whose proxy is "the original itself": nothing of the
    # storage is uploaded, moved or deleted.
    server.control("POST", "script", {"paths": "outside_folder"})
    forged = register_closing_video(gw, "forged.mp4", make_clip)
    original = hashlib.md5((gw.mount / "media" / "forged.mp4").read_bytes()).hexdigest()
    wait_for(lambda: (clip_job(gw, forged["asset"]) or {}).get("status") == "FAILED", timeout=300,
             what="forged job FAILED")
    job = clip_job(gw, forged["asset"])
    assert job["error_message"].startswith("Proxy output refused: Output path 'media/forged.mp4' lies outside")
    assert hashlib.md5((gw.mount / "media" / "forged.mp4").read_bytes()).hexdigest() == original
    assert not [p for p in records(gw, "proxies") if p.get("asset_id") == forged["asset"]]
    wait_for(lambda: clip_rows(gw, "forged.mp4") == [], timeout=60, what="forged row gone")

    # A poll answered with an HTML page fails that job; the updater goes on.
    server.control("POST", "script", {"states": ["Active", "Active", "Complete"]})
    server.control("POST", "mode", {"mode": "garbage", "call": "GetJobState"})
    garbled = register_closing_video(gw, "garbled.mp4", make_clip)
    wait_for(lambda: (clip_job(gw, garbled["asset"]) or {}).get("status") == "FAILED", timeout=300,
             what="garbled job FAILED")
    assert clip_job(gw, garbled["asset"])["error_message"].startswith("Vantage answer of GetJobState is not XML")
    assert gw.agents()["transcode_status_updater"] == updater
    assert (gw.mount / "media" / "garbled.mp4").exists()
    assert gw.stop() == 0
