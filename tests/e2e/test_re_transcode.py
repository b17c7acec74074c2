"""A transcode a user asks for again in the cloud, in the real gateway: a
closed video gets its proxy, then a re-transcode record of priority 9 and a
TRANSCODE event send it through the metadata stage and the ffmpeg transcoder
again; a new proxy lands in s3rver, the cloud job ends FINISHED and the
record leaves the cloud's queue, and the cursor stays at it."""
import pytest

from gateway_harness import register_closing_video, wait_for
from test_ffmpeg_transcoder import clip_rows, gateway, make_clip, records, s3  # noqa: F401 (fixtures)


def test_re_transcode_record_makes_a_new_proxy(gateway, s3):  # noqa: F811
    gw = gateway
    gw.start_and_wait()
    ids = register_closing_video(gw, "clip.mp4", lambda p: make_clip(p, seconds=4))

    def proxies():
        return [p for p in records(gw, "proxies") if p.get("asset_id") == ids["asset"]]

    def first_job_done():
        jobs = [j for j in records(gw, "jobs") if j.get("type") == "TRANSCODE" and j.get("object_id") == ids["asset"]]
        return jobs and all(j.get("status") == "FINISHED" for j in jobs)

    wait_for(first_job_done, timeout=300, what="first transcode FINISHED")
    wait_for(lambda: clip_rows(gw, "clip.mp4") == [], timeout=60, what="transcoding rows gone")
    assert len(proxies()) == 1

    record = gw.cloud.request_re_transcode(gw.storage_id, ids["file"], priority=9)
    wait_for(lambda: not [r for r in records(gw, "transcode_requests") if r.get("id") == record["id"]],
             timeout=120, what="re-transcode record removed")
    job = lambda: next(j for j in records(gw, "jobs") if j.get("id") == record["job_id"])  # noqa: E731
    wait_for(lambda: job().get("status") in ("FINISHED", "FAILED"), timeout=300, what="re-transcode job ended")
    assert job()["status"] == "FINISHED", job()
    wait_for(lambda: len(proxies()) == 2, timeout=60, what="second proxy")
    newest = proxies()[-1]
    assert newest["status"] == "CLOSED"
    assert s3.object_bytes(f"proxies/{newest['id']}/{newest['name']}")
    # The next page is read after the record: the cursor is at it.
    wait_for(lambda: any(r["method"] == "GET" and (r.get("query") or {}).get("last_id") == record["id"]
                         for r in gw.cloud.requests(r"/transcode/$")), timeout=60, what="cursor at the record")
    assert gw.stop() == 0
