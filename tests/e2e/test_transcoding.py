"""The transcoding queue in the real gateway: a closed video of the scan folder
gets a metadata-stage row, a child reads it with the real MediaInfo and
refreshes its format in the cloud, and the storage's ffmpeg transcoder gets a
queued row under the same WAITING cloud job (no ffmpeg transcoder runs it yet).
A video on a storage whose transcoders take no video ends its cloud job
SKIPPED."""
import os
import signal
import sqlite3
import subprocess

import pytest

from gateway_harness import Gateway, hexid, register_closing_video, wait_for

MEDIAINFO_TRANSCODER_ID = "0e512736-8818-11ec-a2e7-acde48001122"
SETTINGS = {"growing_files_threshold": 1, "local_keyframe_creation": True, "local_proxy_creation": True}


def transcoding_rows(gw, filename="clip.mp4"):
    """The transcoding rows of one file (the gateway's own sample files go
    through the metadata stage as well)."""
    try:
        rows = gw.main_db_rows('SELECT "transcoder_id", "job_status", "tarnel_job_id", "filename" '
                               'FROM "transcodingjobmodel" ORDER BY "id"')
    except sqlite3.OperationalError:
        return []
    return [r for r in rows if r[3] == filename]


def records(gw, table):
    rows = gw.cloud.state().get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def make_video(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=25",
                    "-c:v", "libx264", str(path)], check=True)


@pytest.fixture
def gateway(tmp_path, brennick):
    with Gateway(tmp_path, brennick, settings=SETTINGS) as gw:
        yield gw


@pytest.fixture
def image_only_gateway(tmp_path, brennick):
    with Gateway(tmp_path, brennick, settings=SETTINGS) as gw:
        # Only an ImageMagick transcoder: none of the video types.
        gw.cloud._seed["transcoders"][0].update({"type": "IMAGEMAGICK", "name": "Local ImageMagick"})
        yield gw


def test_closed_video_goes_through_the_metadata_stage_to_a_queued_ffmpeg_row(gateway):
    gw = gateway.start_cloud().start_and_wait()
    ids = register_closing_video(gw, "clip.mp4", make_video)
    ffmpeg_id = next(t["id"] for t in records(gw, "transcoders") if t["type"] == "FFMPEG")

    # The file monitor queues the metadata stage with a WAITING cloud job.
    gw.wait_output(r"extract mediainfo job queued", timeout=90)
    jobs = [j for j in records(gw, "jobs") if j.get("type") == "TRANSCODE" and j.get("object_id") == ids["asset"]]
    assert len(jobs) == 1
    job = jobs[0]
    assert job["object_id"] == ids["asset"]
    assert job["metadata"]["transcoder_id"] == MEDIAINFO_TRANSCODER_ID
    assert job["title"] == "clip"

    # Its child reads the video and hands it to ffmpeg under the same job.
    wait_for(lambda: any(r[0] == hexid(ffmpeg_id) for r in transcoding_rows(gw)), timeout=90,
             what="ffmpeg row queued")
    # The metadata stage's own row goes once the ffmpeg row is queued. The
    # storage's FFMPEG transcoder may take the row up at once (its status then
    # moves on from "Queued", and so does the job's from WAITING): only the
    # row's transcoder, job and file are fixed.
    expected = [(hexid(ffmpeg_id), hexid(job["id"]), "clip.mp4")]
    wait_for(lambda: [(r[0], r[2], r[3]) for r in transcoding_rows(gw)] == expected, timeout=60,
             what="only the ffmpeg row left")
    rows = transcoding_rows(gw)
    if rows[0][1] == "Queued":
        assert next(j for j in records(gw, "jobs") if j["id"] == job["id"])["status"] == "WAITING"

    # The format was refreshed with what MediaInfo read, and the proxy is in the history.
    fmt = next(f for f in records(gw, "formats") if f["id"] == ids["format"])
    assert any(c.get("metadata") for c in fmt["components"])
    patches = [r for r in gw.cloud.requests("formats/" + ids["format"]) if r["method"] == "PATCH"]
    assert patches and patches[-1]["status"] == 200
    history = [h for h in records(gw, "asset_history") if h.get("asset_id") == ids["asset"]]
    assert [h.get("operation_description") for h in history] == ["Generated proxy"]
    wait_for(lambda: next(v for v in records(gw, "versions") if v["id"] == ids["version"])["status"] == "ACTIVE",
             timeout=30, what="asset version ACTIVE")

    # No other row was queued for the clip; the FFMPEG transcoder may have
    # started (or finished) the queued one meanwhile.
    same_row = lambda r: r[:1] + r[2:]  # noqa: E731
    assert {same_row(r) for r in transcoding_rows(gw)} <= {same_row(r) for r in rows}
    assert gw.stop() == 0


def test_a_video_no_transcoder_takes_ends_its_cloud_job_skipped(image_only_gateway):
    gw = image_only_gateway.start_cloud().start_and_wait()
    ids = register_closing_video(gw, "clip.mp4", make_video)
    gw.wait_output(r"extract mediainfo job queued", timeout=90)
    job = next(j for j in records(gw, "jobs") if j.get("type") == "TRANSCODE" and j.get("object_id") == ids["asset"])
    wait_for(lambda: next(j for j in records(gw, "jobs") if j["id"] == job["id"])["status"] == "SKIPPED",
             timeout=90, what="cloud job SKIPPED")
    ended = next(j for j in records(gw, "jobs") if j["id"] == job["id"])
    assert ended["error_message"] == 'No matching transcoder found for file "media/clip.mp4"'
    wait_for(lambda: transcoding_rows(gw) == [], timeout=30, what="metadata-stage row gone")


def test_worker_killed_while_the_cloud_holds_the_format_update(gateway):
    gw = gateway.start_cloud().start_and_wait()
    ffmpeg_id = next(t["id"] for t in records(gw, "transcoders") if t["type"] == "FFMPEG")
    gw.cloud.add_fault("formats/[^/]+/$", method="PATCH", hold=60, times=1)
    ids = register_closing_video(gw, "clip.mp4", make_video)
    gw.cloud.wait_held("formats/" + ids["format"], timeout=90)
    old = gw.agents()["transcode_worker"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("transcode_worker") not in (None, old), timeout=120, what="restart")

    # The restarted worker queues the metadata stage again and finishes it.
    wait_for(lambda: any(r[0] == hexid(ffmpeg_id) for r in transcoding_rows(gw)), timeout=120,
             what="ffmpeg row queued")
    jobs = [j for j in records(gw, "jobs") if j.get("type") == "TRANSCODE" and j.get("object_id") == ids["asset"]]
    assert len(jobs) == 1
    expected = [(hexid(ffmpeg_id), "Queued", hexid(jobs[0]["id"]), "clip.mp4")]
    wait_for(lambda: transcoding_rows(gw) == expected, timeout=60, what="only the ffmpeg row left")
    assert jobs[0]["status"] == "WAITING"
    fmt = next(f for f in records(gw, "formats") if f["id"] == ids["format"])
    assert any(c.get("metadata") for c in fmt["components"])
    history = [h for h in records(gw, "asset_history") if h.get("asset_id") == ids["asset"]]
    assert len(history) == 1
