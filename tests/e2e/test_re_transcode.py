"""Transcodes a user asks for again in the cloud, in the real gateway.

A closed video gets its proxy; then a re-transcode record of priority 9 and a
TRANSCODE event send it through the metadata stage and the ffmpeg transcoder
again: a new proxy lands in s3rver, the cloud job ends FINISHED, the record
leaves the cloud's queue and the cursor stays at it. The worker killed while
the cloud holds the record's DELETE finishes the same job after its restart,
with one metadata-stage row and one new proxy. A priority change of a record
beyond the first page of the queue takes it before its turn, and an abort of
a job waiting behind another removes it from the local queue."""
import os
import signal
import subprocess

import pytest

from gateway_harness import hexid, register_closing_video, wait_for
from test_ffmpeg_transcoder import clip_rows, gateway, make_clip, records, s3  # noqa: F401 (fixtures)

MEDIAINFO_TRANSCODER_ID = "0e512736-8818-11ec-a2e7-acde48001122"


def short_clip(path):
    make_clip(path, seconds=4)


def asset_proxies(gw, asset_id):
    return [p for p in records(gw, "proxies") if p.get("asset_id") == asset_id]


def job_of(gw, job_id):
    return next((j for j in records(gw, "jobs") if j.get("id") == job_id), {})


def queued_records(gw):
    return {r.get("id") for r in records(gw, "transcode_requests")}


def first_transcode_done(gw, name, ids):
    """Waits until the closed video's own transcode FINISHED and its rows left."""
    def done():
        jobs = [j for j in records(gw, "jobs") if j.get("type") == "TRANSCODE" and j.get("object_id") == ids["asset"]]
        return jobs and all(j.get("status") == "FINISHED" for j in jobs)

    wait_for(done, timeout=300, what=f"first transcode of {name} FINISHED")
    wait_for(lambda: clip_rows(gw, name) == [], timeout=60, what=f"transcoding rows of {name} gone")
    assert len(asset_proxies(gw, ids["asset"])) == 1


def job_rows(gw, job_id):
    """(transcoder id, status) of the local rows of a cloud job."""
    rows = gw.main_db_rows('SELECT "transcoder_id", "job_status" FROM "transcodingjobmodel" WHERE "tarnel_job_id" = ?',
                           (hexid(job_id),))
    return [(str(t), s) for t, s in rows]


def test_re_transcode_record_makes_a_new_proxy(gateway, s3):  # noqa: F811
    gw = gateway
    gw.start_and_wait()
    ids = register_closing_video(gw, "clip.mp4", short_clip)
    first_transcode_done(gw, "clip.mp4", ids)

    record = gw.cloud.request_re_transcode(gw.storage_id, ids["file"], priority=9)
    wait_for(lambda: record["id"] not in queued_records(gw), timeout=120, what="re-transcode record removed")
    job = lambda: job_of(gw, record["job_id"])  # noqa: E731
    wait_for(lambda: job().get("status") in ("FINISHED", "FAILED"), timeout=300, what="re-transcode job ended")
    assert job()["status"] == "FINISHED", job()
    wait_for(lambda: len(asset_proxies(gw, ids["asset"])) == 2, timeout=60, what="second proxy")
    newest = asset_proxies(gw, ids["asset"])[-1]
    assert newest["status"] == "CLOSED"
    assert s3.object_bytes(f"proxies/{newest['id']}/{newest['name']}")
    # The next page is read after the record: the cursor is at it.
    wait_for(lambda: any(r["method"] == "GET" and (r.get("query") or {}).get("last_id") == record["id"]
                         for r in gw.cloud.requests(r"/transcode/$")), timeout=60, what="cursor at the record")
    assert gw.stop() == 0


@pytest.mark.parametrize("act", [True, False], ids=["delete-carried-out", "delete-not-carried-out"])
def test_worker_killed_at_the_record_delete_finishes_the_job_once(gateway, s3, act):  # noqa: F811
    gw = gateway
    gw.start_and_wait()
    ids = register_closing_video(gw, "clip.mp4", short_clip)
    first_transcode_done(gw, "clip.mp4", ids)

    gw.cloud.add_fault(r"/transcode/[0-9a-f-]+/$", method="DELETE", hold=120, times=1, act=act)
    record = gw.cloud.request_re_transcode(gw.storage_id, ids["file"], priority=9)
    gw.cloud.wait_held(f"/transcode/{record['id']}/$", timeout=120)
    # The metadata stage of the job is queued before the record's DELETE.
    assert job_rows(gw, record["job_id"]) == [(hexid(MEDIAINFO_TRANSCODER_ID), "Queued")]
    assert (record["id"] in queued_records(gw)) is not act

    old = gw.agents()["transcode_worker"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("transcode_worker") not in (None, old), timeout=120, what="worker restart")

    wait_for(lambda: record["id"] not in queued_records(gw), timeout=120, what="re-transcode record removed")
    job = lambda: job_of(gw, record["job_id"])  # noqa: E731
    wait_for(lambda: job().get("status") in ("FINISHED", "FAILED"), timeout=300, what="re-transcode job ended")
    assert job()["status"] == "FINISHED", job()
    wait_for(lambda: job_rows(gw, record["job_id"]) == [], timeout=60, what="the job's rows gone")
    # One new proxy (it replaces the first one), no duplicate in the cloud or
    # in s3rver.
    proxies = asset_proxies(gw, ids["asset"])
    assert len(proxies) == 2 and proxies[-1]["status"] == "CLOSED", proxies
    keys = {f"proxies/{p['id']}/{p['name']}" for p in proxies}
    assert s3.object_bytes(f"proxies/{proxies[-1]['id']}/{proxies[-1]['name']}")
    assert {k for k in s3.keys() if k.startswith("proxies/")} <= keys
    # The record was queued once: a record still in the cloud queue after the
    # restart is handled again and joins the queued row (same cloud job).
    lines = gw.output().splitlines()
    job_texts = (record["job_id"], hexid(record["job_id"]))

    def job_lines(text):
        return [line for line in lines if text in line and any(t in line for t in job_texts)]

    assert len(job_lines("extract mediainfo job queued")) == 1, job_lines("extract mediainfo job queued")
    deletes = [r for r in gw.cloud.requests(f"/transcode/{record['id']}/$") if r["method"] == "DELETE"]
    assert len(deletes) == (1 if act else 2)
    assert len(job_lines("Update transcode job priority to 9")) == (0 if act else 1)
    assert gw.stop() == 0


def test_priority_change_takes_a_record_beyond_the_first_page_before_its_turn(gateway, s3):  # noqa: F811
    gw = gateway
    gw.start_and_wait()
    ids = register_closing_video(gw, "clip.mp4", short_clip)
    first_transcode_done(gw, "clip.mp4", ids)

    # While the priority change is stored the queue's pages answer 404 (an
    # empty page), so no intake reads the records before it.
    gw.cloud.add_fault(r"/transcode/$", method="GET", status=404, times=-1)
    # 101 records of files that are gone, then the record of the clip: a
    # page holds 100 records, so the clip's would come on the third read.
    fillers = 101
    gw.cloud.bulk("jobs", fillers, {"id": "00000000-0000-4000-8000-{n:012d}", "type": "TRANSCODE",
                                    "status": "WAITING"})
    gw.cloud.bulk("transcode_requests", fillers, {
        "id": "10000000-0000-4000-8000-{n:012d}", "storage_id": gw.storage_id,
        "job_id": "00000000-0000-4000-8000-{n:012d}", "file_id": "20000000-0000-4000-8000-{n:012d}",
        "directory_path": "media", "filename": "gone-{n:03d}.mov"})
    filler_ids = [f"10000000-0000-4000-8000-{n:012d}" for n in range(fillers)]
    record = gw.cloud.request_re_transcode(gw.storage_id, ids["file"], priority=5, event=False)
    gw.cloud.seed({"transcode_requests": [{"id": record["id"], "priority": 8}]})
    gw.cloud.change_transcode_priority(gw.storage_id, record["job_id"], 8, record["id"])
    wait_for(lambda: gw.main_db_rows('SELECT "priority" FROM "requesttranscodemodel" WHERE "tarnel_queue_record_id" = ?',
                                     (hexid(record["id"]),)) == [(8,)], timeout=120, what="elevated request stored")

    gw.cloud.clear_faults()
    gw.cloud.add_event(gw.storage_id, "TRANSCODE")
    wait_for(lambda: not queued_records(gw), timeout=300, what="every re-transcode record removed")
    job = lambda: job_of(gw, record["job_id"])  # noqa: E731
    wait_for(lambda: job().get("status") in ("FINISHED", "FAILED"), timeout=300, what="re-transcode job ended")
    assert job()["status"] == "FINISHED", job()
    wait_for(lambda: len(asset_proxies(gw, ids["asset"])) == 2, timeout=60, what="second proxy")
    for n in (0, fillers - 1):
        filler = job_of(gw, f"00000000-0000-4000-8000-{n:012d}")
        assert (filler["status"], filler.get("error_message")) == ("FAILED", f"File not found \"media/gone-{n:03d}.mov\".")

    # The clip's record was taken before its turn (before the 101st record,
    # which precedes it in the queue), and once. It joins the first page read
    # after the change was stored: the page of the first 100 records, or the
    # empty one of a periodic read that met the change before the fault was
    # cleared.
    deletes = [r["path"] for r in gw.cloud.requests(r"/transcode/[0-9a-f-]+/$") if r["method"] == "DELETE"]
    order = [next((i for i, p in enumerate(deletes) if rid in p), None) for rid in filler_ids + [record["id"]]]
    assert None not in order, deletes
    mine = order[-1]
    assert mine < order[fillers - 1]
    assert [p for p in deletes if record["id"] in p] == [deletes[mine]]
    # The cursor never stood at the elevated record: the pages are read after
    # the 100th record, then after the 101st.
    pages = [(r.get("query") or {}).get("last_id") for r in gw.cloud.requests(r"/transcode/$") if r["method"] == "GET"]
    assert record["id"] not in pages
    wait_for(lambda: filler_ids[-1] in [(r.get("query") or {}).get("last_id")
                                        for r in gw.cloud.requests(r"/transcode/$")], timeout=60,
             what="cursor at the last record in turn")
    assert filler_ids[fillers - 2] in pages
    assert gw.main_db_rows('SELECT COUNT(*) FROM "requesttranscodemodel"') == [(0,)]
    assert gw.stop() == 0


def test_abort_removes_a_job_waiting_behind_another(gateway, s3, tmp_path):  # noqa: F811
    gw = gateway
    # One job at a time, and an ffmpeg that reads its input at the clip's own
    # pace: the second clip's transcode waits while the first one runs.
    with open(gw.config_path, "a") as handle:
        handle.write("max-transcoding-jobs = 1\n")
    shim = tmp_path / "bin"
    shim.mkdir()
    real = subprocess.run(["sh", "-c", "command -v ffmpeg"], check=True, capture_output=True, text=True).stdout.strip()
    (shim / "ffmpeg").write_text(f'#!/bin/sh\ncase " $* " in *" -i "*) exec {real} -re "$@";; esac\nexec {real} "$@"\n')
    (shim / "ffmpeg").chmod(0o755)
    plain_env = gw.env
    gw.env = lambda: dict(plain_env(), PATH=f"{shim}:{os.environ['PATH']}")
    gw.start_and_wait()

    first = register_closing_video(gw, "first.mp4", make_clip)
    wait_for(lambda: any(s == "Started" and t != hexid(MEDIAINFO_TRANSCODER_ID) for t, s, _ in clip_rows(gw, "first.mp4")),
             timeout=300, what="the first clip's transcode running")
    second = register_closing_video(gw, "second.mp4", short_clip)

    def second_job():
        jobs = [j for j in records(gw, "jobs") if j.get("type") == "TRANSCODE" and j.get("object_id") == second["asset"]]
        return jobs[0] if jobs else None

    wait_for(lambda: any(s == "Queued" and t != hexid(MEDIAINFO_TRANSCODER_ID)
                         for t, s, _ in clip_rows(gw, "second.mp4")), timeout=300,
             what="the second clip's transcode waiting")
    job_id = second_job()["id"]
    assert any(s == "Started" for _t, s, _ in clip_rows(gw, "first.mp4"))

    gw.cloud.abort_transcode(gw.storage_id, job_id)
    wait_for(lambda: clip_rows(gw, "second.mp4") == [], timeout=120, what="the waiting job removed")
    wait_for(lambda: job_of(gw, job_id).get("status") == "ABORTED", timeout=120, what="the job ABORTED")
    assert job_of(gw, job_id).get("error_message") == "Transcode job aborted"
    aborted = [r for r in gw.cloud.requests(f"jobs/{job_id}/") if "ABORTED" in str(r.get("body"))]
    assert len(aborted) == 1, aborted

    # The running job goes on to its end; the aborted one never starts.
    first_jobs = [j for j in records(gw, "jobs") if j.get("type") == "TRANSCODE" and j.get("object_id") == first["asset"]]
    assert len(first_jobs) == 1
    wait_for(lambda: job_of(gw, first_jobs[0]["id"]).get("status") == "FINISHED", timeout=300,
             what="the first job FINISHED")
    wait_for(lambda: clip_rows(gw, "first.mp4") == [], timeout=60, what="the first clip's rows gone")
    assert len(asset_proxies(gw, first["asset"])) == 1
    assert asset_proxies(gw, second["asset"]) == []
    assert clip_rows(gw, "second.mp4") == []
    assert job_of(gw, job_id).get("status") == "ABORTED"
    assert gw.stop() == 0
