"""The Elemental Server transcoder in the real gateway, against the cloud
fake, an s3rver bucket and the Elemental stand-in (which writes its outputs
with the real ffmpeg into the storage folder it mounts): a clip closed in the
scan folder is submitted as a signed job document, polled to completion, and
its keyframe, keyframe map and proxy are uploaded; the job ends FINISHED, the
row and the job's output folders are gone and every other file is as it was.
A second test kills the status updater while the cloud holds the keyframe's
record creation: after its restart the job is polled again and each output
arrives once."""
import hashlib
import os
import signal
import uuid

import pytest

from elemental_standin import ElementalStandIn
from gateway_harness import Gateway, register_closing_video, wait_for
from harness import elemental_transcoder
from test_ffmpeg_transcoder import clip_job, clip_rows, image_size, make_clip, records, s3  # noqa: F401

SETTINGS = {"growing_files_threshold": 1, "local_keyframe_creation": True, "local_proxy_creation": True}
SERVER_MOUNT = "/data/mnt/share"
USER, KEY = "gateway-user", "e2e-api-key-4d1c9a"


def destinations():
    return [f"{SERVER_MOUNT}/.elemental/o{i}" for i in (1, 2, 3)]


def snapshot(root):
    """path -> md5 of every file below `root` (the job's outputs left out)."""
    out = {}
    for p in root.rglob("*"):
        if p.is_file() and ".elemental" not in p.parts:
            out[str(p.relative_to(root))] = hashlib.md5(p.read_bytes()).hexdigest()
    return out


@pytest.fixture
def gateway(tmp_path, brennick, s3):
    with Gateway(tmp_path, brennick, settings=SETTINGS) as gw:
        server = ElementalStandIn(tmp_path / "elemental", share=gw.mount, mount_point=SERVER_MOUNT,
                                  username=USER, api_key=KEY)
        server.start()
        try:
            server.profile("p1", destinations())
            server.script(["pending", "running:25", "running:75", "complete"])
            gw.start_cloud()
            record = elemental_transcoder(server.url, "p1", mount_point=SERVER_MOUNT, username=USER, api_key=KEY)
            gw.cloud.seed({"s3_peers": [s3.peer_row()],
                           "transcoders": [record],
                           "storage_transcoders": {gw.storage_id: [record["id"]]},
                           "storages": [{"id": str(uuid.uuid1()), "name": "keyframes", "method": "S3",
                                         "purpose": "KEYFRAMES", "settings": {}},
                                        {"id": str(uuid.uuid1()), "name": "proxies", "method": "S3",
                                         "purpose": "PROXIES", "settings": {}}]})
            gw.elemental = server
            yield gw
        finally:
            server.stop()


def live_media(gw, asset_id):
    return sorted((r.get("type") or table, r["status"]) for table in ("keyframes", "proxies")
                  for r in records(gw, table) if r.get("asset_id") == asset_id and r.get("status") != "DELETED")


def test_clip_is_submitted_polled_and_its_outputs_uploaded(gateway, s3, tmp_path):
    gw = gateway
    gw.start_and_wait()
    ids = register_closing_video(gw, "clip.mp4", lambda p: make_clip(p, seconds=6))
    wait_for(lambda: gw.elemental.jobs(), timeout=180, what="the Elemental job submitted")
    job = gw.elemental.jobs()[0]
    before = snapshot(gw.mount)

    wait_for(lambda: (clip_job(gw, ids["asset"]) or {}).get("status") == "FINISHED", timeout=240,
             what="cloud job FINISHED")
    cloud_job = clip_job(gw, ids["asset"])
    assert cloud_job["progress_processed"] == 100
    wait_for(lambda: clip_rows(gw, "clip.mp4") == [], timeout=60, what="transcoding row gone")

    # The signed job document as received: the input under the server's
    # mount point, the first three output groups redirected per file.
    file_id = ids["file"]
    assert job["input"] == f"{SERVER_MOUNT}/media/clip.mp4"
    assert job["profile"] == "p1"
    assert job["destinations"] == {"1": f"{SERVER_MOUNT}/.elemental/o1/proxy/{file_id}/",
                                   "2": f"{SERVER_MOUNT}/.elemental/o2/keyframe/{file_id}/",
                                   "3": f"{SERVER_MOUNT}/.elemental/o3/keyframe_map/{file_id}/"}
    signed = [r for r in gw.elemental.requests() if r["path"] == "/api/jobs" and r["method"] == "POST"]
    assert len(signed) == 1 and signed[0]["headers"]["X-Auth-User"] == USER

    # Progress reached the cloud while the job ran.
    patches = [r.get("body") or {} for r in gw.cloud.requests(f"jobs/{cloud_job['id']}/")
               if r["method"] == "PATCH"]
    assert any(p.get("progress_processed") == 25 for p in patches), patches

    assert live_media(gw, ids["asset"]) == [("KEYFRAME", "CLOSED"), ("KEYFRAME_MAP", "CLOSED"), ("proxies", "CLOSED")]
    keyframes = [k for k in records(gw, "keyframes") if k.get("asset_id") == ids["asset"]]
    for k in keyframes:
        local = tmp_path / k["name"]
        local.write_bytes(s3.object_bytes(f"keyframes/{k['id']}/{k['name']}"))
        kind, width, height = image_size(local)
        assert kind == "JPEG"
        if k["type"] == "KEYFRAME_MAP":
            assert height > width  # the map frames stacked in one column
    proxy = [p for p in records(gw, "proxies") if p.get("asset_id") == ids["asset"]][0]
    assert s3.object_bytes(f"proxies/{proxy['id']}/{proxy['name']}")

    # The job's own folders go right after the row; the profile's folders and every other file stay.
    for i, word in ((1, "proxy"), (2, "keyframe"), (3, "keyframe_map")):
        wait_for(lambda: not (gw.mount / ".elemental" / f"o{i}" / word / file_id).exists(), timeout=60,
                 what=f"the {word} folder removed")
        assert (gw.mount / ".elemental" / f"o{i}" / word).is_dir()
    assert snapshot(gw.mount) == before
    # The API key and the signatures reach no log.
    text = gw.output() + "".join(p.read_text(errors="replace") for p in gw.log_dir.rglob("*.log"))
    assert KEY not in text
    for r in gw.elemental.requests():
        assert r["headers"]["X-Auth-Key"] not in text
    assert gw.stop() == 0


@pytest.mark.parametrize("act", [False, True], ids=["unmade", "made-answer-lost"])
def test_status_updater_killed_while_the_cloud_holds_the_keyframe(gateway, act):
    """act: the cloud makes the keyframe record before the kill and only its
    answer is lost; without, the request is never carried out."""
    gw = gateway
    gw.elemental.script(["running:50", "complete"])
    gw.start_and_wait()
    gw.cloud.add_fault(r"assets/[^/]+/method/S3/keyframes/$", method="POST", hold=120, times=1, act=act)
    ids = register_closing_video(gw, "clip.mp4", lambda p: make_clip(p, seconds=4))
    gw.cloud.wait_held(f"assets/{ids['asset']}/method/S3/keyframes/", timeout=240)

    old = gw.agents()["transcode_status_updater"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("transcode_status_updater") not in (None, old), timeout=120,
             what="status updater restart")

    wait_for(lambda: (clip_job(gw, ids["asset"]) or {}).get("status") == "FINISHED", timeout=240,
             what="cloud job FINISHED after the restart")
    wait_for(lambda: clip_rows(gw, "clip.mp4") == [], timeout=60, what="transcoding row gone")
    # Each output once, all closed.
    all_media = sorted((r.get("type") or table, r["status"]) for table in ("keyframes", "proxies")
                       for r in records(gw, table) if r.get("asset_id") == ids["asset"])
    assert all_media == [("KEYFRAME", "CLOSED"), ("KEYFRAME_MAP", "CLOSED"), ("proxies", "CLOSED")]
    assert len(gw.elemental.jobs()) == 1
    # The folders go right after the row.
    wait_for(lambda: not (gw.mount / ".elemental" / "o2" / "keyframe" / ids["file"]).exists(), timeout=60,
             what="the keyframe folder removed")
    assert gw.stop() == 0
