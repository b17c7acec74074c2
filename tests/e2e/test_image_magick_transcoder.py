"""The ImageMagick transcoder in the real gateway, with the shipped policy
folder: still images and a PDF closed in the scan folder go through the
metadata stage to the storage's IMAGEMAGICK transcoder, whose child renders
them with the real convert and pdftoppm and uploads the three keyframes and
the proxy through the cloud fake's URLs signed for an s3rver bucket; a RAW
file is rendered from its largest embedded JPEG. A PNG
that declares 20000 x 20000 pixels fails its job with ImageMagick's
resource error and leaves no record behind; the file after it is done. A
second test kills the transcode worker while the cloud holds the first
keyframe's close: the job runs again after the restart and leaves one record
of each kind."""
import os
import signal
import struct
import subprocess
import uuid
import zlib

import pytest

import raw_files

from gateway_harness import Gateway, register_closing_video, session_processes, wait_for
from test_ffmpeg_transcoder import clip_rows, image_size, records, s3  # noqa: F401 (s3 is a fixture)

SETTINGS = {"growing_files_threshold": 1, "local_keyframe_creation": True, "local_proxy_creation": True}


def declared_png(path, width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(b"\x00" * 64)) + chunk(b"IEND", b""))


def run(*cmd):
    subprocess.run(list(cmd), check=True)


def make(kind):
    def write(path):
        path.parent.mkdir(parents=True, exist_ok=True)
        if kind == "alpha":
            run("convert", "-size", "640x480", "xc:none", "-fill", "red", "-draw", "circle 320 240 320 40", str(path))
        elif kind == "photo":
            run("convert", "-size", "3000x2000", "plasma:fractal", "-seed", "1", str(path))
        elif kind == "small":
            run("convert", "-size", "100x50", "xc:green", str(path))
        elif kind == "pdf":
            run("gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-o", str(path), "-c",
                "/Helvetica findfont 40 scalefont setfont 72 700 moveto (One) show showpage "
                "72 700 moveto (Two) show showpage")
        elif kind == "bomb":
            declared_png(path, 20000, 20000)
        elif kind == "raw":
            raw_files.write_two(path)
    return write


def image_job(gw, asset_id):
    jobs = [j for j in records(gw, "jobs") if j.get("type") == "TRANSCODE" and j.get("object_id") == asset_id]
    return jobs[0] if jobs else None


@pytest.fixture
def gateway(tmp_path, brennick, s3):
    with Gateway(tmp_path, brennick, settings=SETTINGS) as gw:
        gw.start_cloud()
        transcoder_id = str(uuid.uuid1())
        gw.cloud.seed({"s3_peers": [s3.peer_row()],
                       "transcoders": [{"id": transcoder_id, "name": "Local ImageMagick", "type": "IMAGEMAGICK",
                                        "settings": {"local": True}}],
                       "storage_transcoders": {gw.storage_id: [transcoder_id]},
                       "storages": [{"id": str(uuid.uuid1()), "name": "keyframes", "method": "S3",
                                     "purpose": "KEYFRAMES", "settings": {}},
                                    {"id": str(uuid.uuid1()), "name": "proxies", "method": "S3", "purpose": "PROXIES",
                                     "settings": {}}]})
        yield gw


def test_images_and_pdf_get_keyframes_and_proxy_and_the_bomb_fails(gateway, s3, tmp_path):
    gw = gateway
    gw.start_and_wait()
    # The bomb goes first: the files after it must still be done.
    files = [("bomb.png", "bomb"), ("alpha.png", "alpha"), ("photo.jpg", "photo"), ("small.jpg", "small"),
             ("doc.pdf", "pdf"), ("two.nef", "raw")]
    ids = {name: register_closing_video(gw, name, make(kind)) for name, kind in files}

    def settled():
        return all((image_job(gw, i["asset"]) or {}).get("status") in ("FINISHED", "FAILED") for i in ids.values())
    wait_for(settled, timeout=240, what="every image job settled")

    bomb = image_job(gw, ids["bomb.png"]["asset"])
    assert bomb["status"] == "FAILED"
    assert bomb["error_message"].startswith("imagemagick exited with code 1: ")
    assert "resources exhausted" in bomb["error_message"]

    # The RAW file is rendered from its larger embedded JPEG (800 wide).
    proxies_wide = {"alpha.png": 640, "photo.jpg": 2048, "small.jpg": 100, "doc.pdf": 1448, "two.nef": 800}
    for name, width in proxies_wide.items():
        asset = ids[name]["asset"]
        assert image_job(gw, asset)["status"] == "FINISHED", name
        stem = name.rsplit(".", 1)[0]
        keyframes = [k for k in records(gw, "keyframes") if k.get("asset_id") == asset]
        assert sorted((k["name"], k["type"], k["status"]) for k in keyframes) == [
            (f"{stem}-keyframe.jpg", "KEYFRAME", "CLOSED"),
            (f"{stem}-keyframe_map.jpg", "KEYFRAME_MAP", "CLOSED"),
            (f"{stem}-max-keyframe.jpg", "KEYFRAME", "CLOSED")], name
        proxies = [p for p in records(gw, "proxies") if p.get("asset_id") == asset]
        assert [(p["name"], p["status"]) for p in proxies] == [(f"{stem}-lowres.jpg", "CLOSED")], name
        local = tmp_path / f"{stem}-lowres.jpg"
        local.write_bytes(s3.object_bytes(f"proxies/{proxies[0]['id']}/{proxies[0]['name']}"))
        kind, w, h = image_size(local)
        assert (kind, w) == ("JPEG", width), name
        assert w <= 2048 and h <= 2048
        # Keyframes are enlarged to their box, the proxy is not.
        big = next(k for k in keyframes if k["name"].endswith("-max-keyframe.jpg"))
        local = tmp_path / big["name"]
        local.write_bytes(s3.object_bytes(f"keyframes/{big['id']}/{big['name']}"))
        _, bw, bh = image_size(local)
        assert bw == 960 or bh == 540, (name, bw, bh)

    # The bomb left no record (AWAITED or other), no row and no working folder.
    bomb_asset = ids["bomb.png"]["asset"]
    assert not [r for t in ("keyframes", "proxies") for r in records(gw, t) if r.get("asset_id") == bomb_asset]
    assert not [r for t in ("keyframes", "proxies") for r in records(gw, t) if r.get("status") == "AWAITED"]
    for name in ids:
        wait_for(lambda: clip_rows(gw, name) == [], timeout=60, what=f"transcoding row of {name} gone")
    assert not [p for p in gw.tmp_dir.rglob("image*")]
    assert gw.stop() == 0


def test_worker_killed_while_the_cloud_holds_the_first_keyframe_close(gateway):
    gw = gateway
    gw.start_and_wait()
    gw.cloud.add_fault(r"keyframes/[^/]+/$", method="PATCH", hold=120, times=1)
    ids = register_closing_video(gw, "alpha.png", make("alpha"))
    gw.cloud.wait_held(f"assets/{ids['asset']}/keyframes/", timeout=120)

    # The job's child "image" ends with its worker (parent-death tie); the
    # supervisor starts the worker again, which runs the "Started" row again.
    sid = os.getsid(gw.proc.pid)
    children = [pid for pid, (_ppid, name) in session_processes(sid).items() if name == "image"]
    assert len(children) == 1, children
    old = gw.agents()["transcode_worker"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("transcode_worker") not in (None, old), timeout=120, what="worker restart")
    wait_for(lambda: not os.path.exists(f"/proc/{children[0]}"), timeout=60, what="the old child gone")

    wait_for(lambda: (image_job(gw, ids["asset"]) or {}).get("status") == "FINISHED", timeout=120,
             what="cloud job FINISHED after the restart")
    wait_for(lambda: clip_rows(gw, "alpha.png") == [], timeout=60, what="transcoding row gone")
    assert not [pid for pid, (_ppid, name) in session_processes(sid).items() if name.endswith("convert")]
    # One live record of each kind: the re-run removed what the cut-off run made.
    live = sorted((r["name"], r["status"]) for t in ("keyframes", "proxies") for r in records(gw, t)
                  if r.get("asset_id") == ids["asset"] and r.get("status") != "DELETED")
    assert live == [("alpha-keyframe.jpg", "CLOSED"), ("alpha-keyframe_map.jpg", "CLOSED"),
                    ("alpha-lowres.jpg", "CLOSED"), ("alpha-max-keyframe.jpg", "CLOSED")]
    assert gw.stop() == 0


def test_system_policy_alone_stops_the_initialisation(tmp_path, brennick, monkeypatch):
    monkeypatch.delenv("MAGICK_CONFIGURE_PATH", raising=False)
    stock = subprocess.run(["identify", "-list", "resource"], capture_output=True, text=True).stdout
    if "Width: 16KP" not in stock:
        pytest.skip("the system policy is not Debian's 16KP")
    with Gateway(tmp_path, brennick, settings=SETTINGS) as gw:
        gw.start_cloud()
        # No policy folder: ImageMagick reads the system policy only.
        lines = [ln for ln in gw.config_path.read_text().splitlines() if not ln.startswith("image-magick-config")]
        gw.config_path.write_text("\n".join(lines) + "\n")
        gw.start()
        gw.wait_output(r"ImageMagick Width resource limit \(16000P\) should be above 30KP or 30000P! "
                       r"ImageMagick Height resource limit \(16000P\) should be above 30KP or 30000P!", timeout=120)
        assert not gw.agents().get("transcode_worker")
