"""The watch-folder transcoder in the real gateway: a clip closed in the scan
folder is linked into <watch>/<asset id>/, the stand-in program writes its
proxy (and, in one case, keyframes) into the output folders, and the gateway
uploads what has closed through the cloud fake's URLs signed for an s3rver
bucket, finishes the job, removes the job folder and leaves the original as
it was. The crash tests kill the status updater while the cloud holds the
close of the proxy (or of ffmpeg's first keyframe), with the close lost or
carried out, and require the job finished with nothing made twice.

One gateway serves the module: each case has a watch-folder transcoder of its
own (its own watch folder and settings) that takes only its clip, by the
transcoder's include pattern."""
import contextlib
import hashlib
import os
import signal
import subprocess
import types
import uuid

import pytest

from gateway_harness import Gateway, register_closing_video, wait_for
from peers import S3rver
from test_ffmpeg_transcoder import clip_rows, image_size, make_clip, records
from watchfolder_standin import WatchFolderStandIn

SETTINGS = {"growing_files_threshold": 1, "local_keyframe_creation": True, "local_proxy_creation": True}
NO_EDIT_PROXY = {"keep_as_edit_proxy": False, "create_web_proxy_from_edit_proxy": False}

# clip name: (settings of its watch-folder transcoder, the stand-in writes Keyframe/ and KeyframeMap/)
CASES = {
    # The outside result is the edit proxy; the web proxy and the keyframes come from ffmpeg.
    "edit.mp4": ({"edit_proxy_local_storage_path": "media/edits"}, False),
    # The program's own keyframes go up; ffmpeg makes none. Boolean settings as texts.
    "own-keyframes.mp4": ({"keep_as_edit_proxy": "false", "create_web_proxy_from_edit_proxy": "no"}, True),
    # The output itself is the proxy; keyframes from ffmpeg.
    "plain.mp4": (NO_EDIT_PROXY, False),
}
PROXY_CLOSE = r"proxies/[^/]+/$"
KEYFRAME_CLOSE = r"keyframes/[^/]+/$"
# clip name: (settings, the stand-in writes keyframes, the close held, the held close is carried out)
CRASHES = {
    "crash-held.mp4": (NO_EDIT_PROXY, True, PROXY_CLOSE, False),
    "crash-acted.mp4": (NO_EDIT_PROXY, True, PROXY_CLOSE, True),
    # Edit proxy, ffmpeg keyframes and the web proxy under its sub-job, all made before the close.
    "crash-web-held.mp4": ({"edit_proxy_local_storage_path": "media/edits"}, False, PROXY_CLOSE, False),
    "crash-web-acted.mp4": ({"edit_proxy_local_storage_path": "media/edits"}, False, PROXY_CLOSE, True),
    # The first of ffmpeg's keyframes closed, the answer lost: the set is made once more, not twice.
    "crash-keyframe.mp4": (NO_EDIT_PROXY, False, KEYFRAME_CLOSE, True),
}


def stem(name):
    return name.rsplit(".", 1)[0]


def md5_bytes(data):
    return hashlib.md5(data).hexdigest()


def md5(path):
    return md5_bytes(path.read_bytes())


def live(gw, table, asset_id):
    return [r for r in records(gw, table) if r.get("asset_id") == asset_id and r.get("status") != "DELETED"]


def clip_job(gw, asset_id):
    """The clip's own cloud transcode job (not the "[FFmpeg]" sub-job)."""
    jobs = [j for j in records(gw, "jobs") if j.get("type") == "TRANSCODE" and j.get("object_id") == asset_id
            and not (j.get("title") or "").endswith(" [FFmpeg]")]
    return jobs[0] if jobs else None


def sub_jobs(gw, asset_id):
    return [j for j in records(gw, "jobs") if j.get("object_id") == asset_id
            and (j.get("title") or "").endswith(" [FFmpeg]")]


def job_ended(gw, asset_id):
    return (clip_job(gw, asset_id) or {}).get("status") in ("FINISHED", "FAILED")


def transcoder_record(watch, name, settings):
    base = {"local": True, "watch_folder_location": str(watch), "file_grow_threshold": 2,
            "include_patterns": [name]}
    return {"id": str(uuid.uuid1()), "name": stem(name), "type": "WATCH_FOLDER_VIDEO",
            "settings": dict(base, **settings)}


@contextlib.contextmanager
def start_gateway(tmp, brennick, transcoders):
    """A gateway whose only transcoders are watch-folder ones, one per clip
    name of `transcoders` (name: settings), with s3rver behind the keyframe and
    proxy storages. Whatever started is stopped again, also when the start
    fails half-way."""
    with contextlib.ExitStack() as stack:
        s3 = S3rver(tmp / "s3rver")
        if not s3.available():
            pytest.skip("s3rver is not installed")
        stack.callback(s3.stop)
        s3.start()
        gw = stack.enter_context(Gateway(tmp / "gw", brennick, settings=SETTINGS))
        gw.watches = {name: tmp / "watch" / stem(name) for name in transcoders}
        for watch in gw.watches.values():
            watch.mkdir(parents=True)
        records_ = [transcoder_record(gw.watches[name], name, settings) for name, settings in transcoders.items()]
        gw.start_cloud()
        gw.cloud.seed({"s3_peers": [s3.peer_row()],
                       "transcoders": records_,
                       "storage_transcoders": {gw.storage_id: [r["id"] for r in records_]},
                       "storages": [{"id": str(uuid.uuid1()), "name": "keyframes", "method": "S3",
                                     "purpose": "KEYFRAMES", "settings": {}},
                                    {"id": str(uuid.uuid1()), "name": "proxies", "method": "S3",
                                     "purpose": "PROXIES", "settings": {}}]})
        gw.start_and_wait()
        yield gw, s3


@pytest.fixture(scope="module")
def setup(tmp_path_factory, brennick):
    tmp = tmp_path_factory.mktemp("watch_folder")
    transcoders = {name: settings for name, (settings, _) in CASES.items()}
    transcoders.update({name: settings for name, (settings, *_) in CRASHES.items()})
    with start_gateway(tmp, brennick, transcoders) as (gw, s3):
        yield types.SimpleNamespace(gw=gw, s3=s3, tmp=tmp)


@pytest.fixture(scope="module")
def clips(setup):
    """Every case of CASES at once: the clip registered and closed, its stand-in
    running until every job has ended."""
    gw, tmp = setup.gw, setup.tmp
    out = {}
    with contextlib.ExitStack() as stack:
        for name, (_, keyframes) in CASES.items():
            watcher = stack.enter_context(WatchFolderStandIn(gw.watches[name], tmp / "watcher" / stem(name),
                                                             keyframes=keyframes))
            ids = register_closing_video(gw, name, lambda p: make_clip(p, seconds=4))
            original = gw.mount / "media" / name
            out[name] = types.SimpleNamespace(ids=ids, watcher=watcher, original=original,
                                              before=(md5(original), os.stat(original).st_ino))
        for name, clip in out.items():
            wait_for(lambda: job_ended(gw, clip.ids["asset"]), timeout=180, what=f"{name}: cloud job ended")
        for name, clip in out.items():
            wait_for(lambda: clip_rows(gw, name) == [], timeout=60, what=f"{name}: transcoding row gone")
    return out


@pytest.mark.parametrize("name", list(CASES))
def test_clip_goes_through_the_watch_folder(setup, clips, name):
    gw, s3 = setup.gw, setup.s3
    settings, own_keyframes = CASES[name]
    clip = clips[name]
    asset = clip.ids["asset"]
    job = clip_job(gw, asset)
    assert job["status"] == "FINISHED", job

    # The stand-in found the original linked into <watch>/<asset id>/; the
    # folder is gone and the original is as it was (bytes and inode).
    done = clip.watcher.done()
    assert [d["original"] for d in done] == [str(gw.watches[name] / asset / name)]
    assert not (gw.watches[name] / asset).exists()
    assert os.listdir(gw.watches[name]) == []
    assert (md5(clip.original), os.stat(clip.original).st_ino) == clip.before
    made = clip.watcher.work / f"{stem(name)}.mp4"  # what the stand-in wrote into Proxy/

    proxies = live(gw, "proxies", asset)
    assert [(p["name"], p["status"]) for p in proxies] == [(f"{stem(name)}-lowres.mp4", "CLOSED")]
    proxy_bytes = s3.object_bytes(f"proxies/{proxies[0]['id']}/{proxies[0]['name']}")
    web_proxy = settings.get("create_web_proxy_from_edit_proxy", True) is True
    if web_proxy:
        # Made by ffmpeg from the stored edit proxy, under a finished sub-job
        # beside the watch-folder job.
        assert md5_bytes(proxy_bytes) != md5(made)
        local = setup.tmp / f"{stem(name)}-web.mp4"
        local.write_bytes(proxy_bytes)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of", "csv=p=0",
                                str(local)], check=True, capture_output=True, text=True).stdout
        assert "mp4" in probe
        subs = sub_jobs(gw, asset)
        assert [(s["title"], s["status"], s.get("progress_processed")) for s in subs] == [
            (f"{name} [FFmpeg]", "FINISHED", 100)]
        assert subs[0].get("parent_id") == job.get("parent_id")
    else:
        assert md5_bytes(proxy_bytes) == md5(made)  # the output itself
        assert sub_jobs(gw, asset) == []

    edit_formats = [f for f in records(gw, "formats") if f.get("asset_id") == asset and f["name"] == "PPRO_PROXY"]
    if settings.get("keep_as_edit_proxy", True) is True:
        edit = gw.mount / "media" / "edits" / "media" / f"{stem(name)}_editproxy.mp4"
        assert md5(edit) == md5(made)
        assert len(edit_formats) == 1
        edit_files = [f for f in records(gw, "files") if f.get("format_id") == edit_formats[0]["id"]]
        assert [f["status"] for f in edit_files] == ["CLOSED"]
    else:
        assert edit_formats == []

    by_name = {k["name"]: k for k in live(gw, "keyframes", asset)}
    assert all(k["status"] == "CLOSED" for k in by_name.values()), by_name
    if own_keyframes:
        # The program's own files went up as they were; ffmpeg made none (no
        # "max" keyframe).
        assert sorted((n, k["type"]) for n, k in by_name.items()) == [
            (f"{stem(name)}-keyframe.jpg", "KEYFRAME"), (f"{stem(name)}-keyframe_map.jpg", "KEYFRAME_MAP")]
        for n, written in ((f"{stem(name)}-keyframe.jpg", "kf"), (f"{stem(name)}-keyframe_map.jpg", "map")):
            body = s3.object_bytes(f"keyframes/{by_name[n]['id']}/{n}")
            assert md5_bytes(body) == md5(clip.watcher.work / f"{stem(name)}-{written}.jpg")
    else:
        # ffmpeg's frames from the proxy, the map joined into one column by montage.
        assert sorted((n, k["type"]) for n, k in by_name.items()) == [
            (f"{stem(name)}-keyframe.jpg", "KEYFRAME"), (f"{stem(name)}-keyframe_map.jpg", "KEYFRAME_MAP"),
            (f"{stem(name)}-max-keyframe.jpg", "KEYFRAME")]
        sizes = {}
        for n, k in by_name.items():
            local = setup.tmp / n
            local.write_bytes(s3.object_bytes(f"keyframes/{k['id']}/{n}"))
            sizes[n] = image_size(local)
        frame, strip = sizes[f"{stem(name)}-keyframe.jpg"], sizes[f"{stem(name)}-keyframe_map.jpg"]
        assert frame[0] == strip[0] == "JPEG"
        assert strip[1] == frame[1] and strip[2] >= 2 * frame[2], (frame, strip)


@pytest.mark.parametrize("name", list(CRASHES))
def test_status_updater_killed_while_the_proxy_close_is_held(setup, name):
    gw, tmp = setup.gw, setup.tmp
    settings, own_keyframes, held, act = CRASHES[name]
    watch = gw.watches[name]
    with WatchFolderStandIn(watch, tmp / "watcher" / stem(name), keyframes=own_keyframes) as watcher:
        gw.cloud.add_fault(held, method="PATCH", hold=120, times=1, match_body=r'"CLOSED"', act=act)
        ids = register_closing_video(gw, name, lambda p: make_clip(p, seconds=4))
        asset = ids["asset"]
        original = gw.mount / "media" / name
        before = (md5(original), os.stat(original).st_ino)
        # The stand-in and ffmpeg run first: minutes on a loaded 2-core machine.
        gw.cloud.wait_held(f"assets/{asset}/" + held, timeout=300)
        old = gw.agents()["transcode_status_updater"]
        os.kill(old, signal.SIGKILL)
        wait_for(lambda: gw.agents().get("transcode_status_updater") not in (None, old), timeout=120,
                 what="status updater restart")
        new = gw.agents()["transcode_status_updater"]
        wait_for(lambda: job_ended(gw, asset), timeout=120, what="cloud job ended")
        assert clip_job(gw, asset)["status"] == "FINISHED", clip_job(gw, asset)
        wait_for(lambda: clip_rows(gw, name) == [], timeout=60, what="transcoding row gone")
        # The restarted updater watched the row again (it was not dropped at its start).
        log = (gw.log_dir / gw.storage_id / "tarnel_storage_gateway.log").read_text(errors="replace")
        assert f"transcode_status_updater:{new}:{new}:watch_folder" in log
        assert not (watch / asset).exists()
        assert os.listdir(watch) == []
        assert (md5(original), os.stat(original).st_ino) == before
        assert [d["original"] for d in watcher.done()] == [str(watch / asset / name)]

        # Nothing made twice.
        assert [(p["name"], p["status"]) for p in live(gw, "proxies", asset)] == [(f"{stem(name)}-lowres.mp4", "CLOSED")]
        keyframes = sorted((k["name"], k["type"], k["status"]) for k in live(gw, "keyframes", asset))
        expected = [(f"{stem(name)}-keyframe.jpg", "KEYFRAME", "CLOSED"),
                    (f"{stem(name)}-keyframe_map.jpg", "KEYFRAME_MAP", "CLOSED")]
        if not own_keyframes:
            expected.append((f"{stem(name)}-max-keyframe.jpg", "KEYFRAME", "CLOSED"))
        assert keyframes == sorted(expected)
        edit_formats = [f for f in records(gw, "formats") if f.get("asset_id") == asset and f["name"] == "PPRO_PROXY"]
        if settings.get("create_web_proxy_from_edit_proxy", True) is True:
            assert [(s["title"], s["status"]) for s in sub_jobs(gw, asset)] == [(f"{name} [FFmpeg]", "FINISHED")]
            assert len(edit_formats) == 1
            edit_files = [f for f in records(gw, "files") if f.get("format_id") == edit_formats[0]["id"]
                          and f.get("status") != "DELETED"]
            assert [f["status"] for f in edit_files] == ["CLOSED"]
        else:
            assert sub_jobs(gw, asset) == [] and edit_formats == []
