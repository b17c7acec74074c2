"""The edge transcoder as a whole: brennick-edge against the cloud fake and
s3rver. Its worker takes the jobs of the storages attached to its transcoder,
reads each original through the URL the fake signs for s3rver (format
metadata from a sparse copy of its head and tail), makes keyframes and
proxies with the real ffmpeg and ImageMagick (once through the file-cache
proxy stand-in) and uploads the results through signed URLs; the supervisor
restarts the worker when its transcoder is gone, and a stop leaves the worker
records INACTIVE. A worker killed during a job runs it again after its
restart; a job whose third start is cut off fails. The first start creates
the worker transcoder, which --clear-transcoder-data forgets."""
import os
import signal
import subprocess

import pytest

from conftest import binary_dir
from edge_harness import EdgeWorker, FileCacheStandIn, add_edge_job, new_ids, record, records, seed_edge, video_spec
from gateway_harness import session_processes, wait_for
from peers import S3rver

MiB = 1 << 20


@pytest.fixture(scope="session")
def edge_binary():
    path = binary_dir() / "brennick-edge"
    if not path.exists():
        pytest.fail(f"brennick-edge binary not built at {path}")
    return path


@pytest.fixture
def s3(tmp_path):
    peer = S3rver(tmp_path / "s3rver")
    if not peer.available():
        pytest.skip("s3rver is not installed")
    peer.start()
    yield peer
    peer.stop()


@pytest.fixture
def make_worker(tmp_path, edge_binary):
    made = []

    def make(**kwargs):
        worker = EdgeWorker(tmp_path / f"edge{len(made)}", edge_binary, **kwargs)
        made.append(worker)
        return worker

    yield make
    for worker in made:
        worker.kill_everything()


def image(tmp_path, name, *args):
    path = tmp_path / name
    subprocess.run(["convert", *args, str(path)], check=True)
    return path.read_bytes()


def image_spec():
    return {"thumbnail": [{"max_number": 1, "width": 320, "height": 180, "file_suffix": "keyframe"}],
            "transcode": [{"width": 640, "height": 360}]}


def worker_statuses(cloud, storage_ids):
    return sorted((w["storage_id"], w["status"]) for w in records(cloud, "edge_transcode_workers")
                  if w.get("storage_id") in storage_ids)


def started_worker(make_worker, s3, max_jobs=2, extra_config=()):
    worker = make_worker(debug=True)
    worker.start_cloud()
    transcoder_id, storages = seed_edge(worker.cloud, s3, max_jobs=max_jobs)
    worker.transcoder_id = transcoder_id
    worker.extra_config = [f"extract-metadata-chunk-size = {MiB}", *extra_config]
    worker.write_config()
    worker.start()
    worker.wait_agents(["transcode_worker"])
    wait_for(lambda: len(worker_statuses(worker.cloud, storages)) == 2, 60, what="a worker record per storage")
    # The worker's loop runs: its first heartbeat.
    wait_for(lambda: [r for r in worker.cloud.requests(r"edge_transcode/workers/") if r["method"] == "PATCH"], 60,
             what="the first heartbeat")
    return worker, storages


def acknowledged(cloud, job_id):
    """Once, by the worker: the job ends with its acknowledgement."""
    acks = [r for r in cloud.requests(rf"edge_transcode/jobs/{job_id}/acknowledge/$") if r["status"] == 204]
    assert len(acks) <= 1, acks
    return (record(cloud, "edge_transcode_jobs", job_id) or {}).get("acknowledged")


def settled(cloud, job_id):
    return (record(cloud, "jobs", job_id) or {}).get("status") in ("FINISHED", "FINISHED_WITH_WARNING", "FAILED",
                                                                    "SKIPPED")


def clip(tmp_path, name, seconds=3):
    path = tmp_path / name
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc=duration={seconds}:size=640x360:rate=25",
                    "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}", "-c:v", "libx264",
                    "-preset", "ultrafast", "-c:a", "aac", "-shortest", str(path)], check=True)
    return path.read_bytes()


def test_video_and_image_jobs_of_two_storages_are_made_from_signed_originals(make_worker, s3, tmp_path):
    worker, storages = started_worker(make_worker, s3)
    cloud = worker.cloud
    # Images above twice the 1 MiB chunk (a sparse copy of head and tail) and
    # below it (fetched whole); a video on each storage.
    big = image(tmp_path, "noise.png", "-size", "1200x1200", "xc:", "+noise", "Random")
    assert len(big) > 2 * MiB
    small = image(tmp_path, "small.jpg", "-size", "400x300", "xc:green")
    jobs = {}
    for storage, video, picture, data in ((storages[0], "clip.mp4", "noise.png", big),
                                          (storages[1], "clip.mov", "small.jpg", small)):
        ids = new_ids()
        jobs[video] = add_edge_job(cloud, s3, storage, video, clip(tmp_path, video),
                                   video_spec(ids, video.rsplit(".", 1)[0]), ids=ids)
        jobs[picture] = add_edge_job(cloud, s3, storage, picture, data, image_spec())

    for name, ids in jobs.items():
        wait_for(lambda: settled(cloud, ids["job"]), 300, what=f"{name} settled")
    for name, ids in jobs.items():
        job = record(cloud, "jobs", ids["job"])
        assert job["status"] == "FINISHED", (name, job)
        assert [s.get("status") for s in job["steps"]] == ["DONE", "DONE", "DONE"], (name, job["steps"])
        wait_for(lambda: acknowledged(cloud, ids["job"]), 60, what=f"{name} acknowledged")
        stem = name.rsplit(".", 1)[0]
        keyframes = [k for k in records(cloud, "keyframes") if k.get("asset_id") == ids["asset"]]
        proxies = [p for p in records(cloud, "proxies") if p.get("asset_id") == ids["asset"]]
        if "records" in ids:
            # The records the service made are the results.
            assert sorted((k["id"], k["status"]) for k in keyframes) == sorted(
                [(ids["keyframe"], "CLOSED"), (ids["keyframe_map"], "CLOSED")]), (name, keyframes)
            assert [(p["id"], p["status"]) for p in proxies] == [(ids["proxy"], "CLOSED")], (name, proxies)
        else:
            assert [(k["name"], k["status"]) for k in keyframes] == [(f"{stem}-keyframe.jpg", "CLOSED")], name
            assert [p["status"] for p in proxies] == ["CLOSED"], name
        for k in keyframes:
            assert s3.object_bytes(f"keyframes/{k['id']}/{k['name']}"), (name, k)
        assert s3.object_bytes(f"proxies/{proxies[0]['id']}/{proxies[0]['name']}"), name
        # Format metadata read from the local copy.
        fmt = record(cloud, "formats", ids["format"])
        assert fmt.get("metadata"), (name, fmt)
        wait_for(lambda: not [r for r in worker.job_rows() if r[0] == ids["job"].replace("-", "")], 60,
                 what=f"{name} row gone")

    out = worker.output()
    assert "Failed to create sparse file" not in out
    assert "?X-Amz" not in out and "Signature=" not in out

    # A stop leaves the worker records INACTIVE.
    assert worker.stop() == 0
    assert worker_statuses(cloud, storages) == sorted((s, "INACTIVE") for s in storages)
    assert session_processes(worker.proc.pid) == {}
    # No storage of its own: no storage report, no storage-gateway events.
    assert cloud.requests(r"/gateway/report/$") == []
    assert cloud.requests(r"/gateway/events/") == []


def test_originals_are_read_through_the_file_cache(make_worker, s3, tmp_path):
    with FileCacheStandIn(tmp_path / "filecache") as cache:
        worker, storages = started_worker(make_worker, s3, extra_config=[
            "use-file-cache-proxy = true", f"file-cache-url = {cache.url}/"])
        data = image(tmp_path, "photo.png", "-size", "900x900", "xc:", "+noise", "Random")
        assert len(data) > 2 * MiB
        ids = add_edge_job(worker.cloud, s3, storages[0], "photo.png", data, image_spec())
        wait_for(lambda: settled(worker.cloud, ids["job"]), 240, what="job settled")
        assert record(worker.cloud, "jobs", ids["job"])["status"] == "FINISHED"
        wait_for(lambda: acknowledged(worker.cloud, ids["job"]), 60, what="the edge job acknowledged")
        seen = cache.requests()
        # The probe and the clean-up of the start, then the original read
        # through the proxy: the sparse copy's two ranges among them, and the
        # copy released at the end.
        paths = [r["path"] for r in seen]
        assert "/health/" in paths and "/cleanup/all/" in paths
        proxied = [r for r in seen if r["path"] == "/proxy/"]
        assert proxied and all(r["url"].startswith(s3.object_url(f"files/{ids['file']}")) for r in proxied)
        assert [r["range"] for r in proxied if r["range"]] == [f"bytes=0-{MiB}", f"bytes={len(data) - MiB}-{len(data)}"]
        assert [r for r in seen if r["path"].startswith("/cleanup") and r["url"]]
        assert worker.stop() == 0


def test_a_missing_transcoder_restarts_the_worker(make_worker, s3):
    worker, storages = started_worker(make_worker, s3)
    old = worker.agents()["transcode_worker"]
    # The transcoder gone from the cloud service: its reads answer 404.
    worker.cloud.add_fault(rf"files/v1/transcoders/{worker.transcoder_id}/$", method="GET", status=404, times=-1)
    worker.wait_output(r"Transcoder is missing\. Application restart requested\.", timeout=120)
    worker.wait_output(r"Restart the application\. Reason: Transcoder is missing\.", timeout=60)
    # Back again: the initialisation runs again and the worker starts anew.
    worker.cloud.clear_faults()
    wait_for(lambda: worker.agents().get("transcode_worker") not in (None, old), 120, what="a new transcode_worker")
    assert worker.stop() == 0


def held_job_worker(make_worker, s3, tmp_path):
    worker, storages = started_worker(make_worker, s3)
    data = image(tmp_path, "alpha.png", "-size", "640x480", "xc:none", "-fill", "red", "-draw",
                 "circle 320 240 320 40")
    hold_keyframe_close(worker)  # before the job is there to be taken
    return worker, add_edge_job(worker.cloud, s3, storages[0], "alpha.png", data, image_spec())


def hold_keyframe_close(worker):
    worker.cloud.add_fault(r"keyframes/[^/]+/$", method="PATCH", hold=120, times=1)


def kill_worker_while_held(worker, ids, again=False):
    """Waits for the job's held keyframe close (`hold_keyframe_close`), kills
    transcode_worker (its child job goes with it) and waits for the
    supervisor's new worker. With `again` the next run's close is held too:
    armed before the kill, so that the new worker cannot get past first."""
    worker.cloud.wait_held(f"assets/{ids['asset']}/keyframes/", timeout=180)
    sid = os.getsid(worker.proc.pid)
    children = [pid for pid, (_ppid, name) in session_processes(sid).items() if name == "cloud_transcode"]
    assert len(children) == 1, children
    old = worker.agents()["transcode_worker"]
    if again:
        hold_keyframe_close(worker)
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: worker.agents().get("transcode_worker") not in (None, old), 120, what="worker restart")
    wait_for(lambda: not os.path.exists(f"/proc/{children[0]}"), 60, what="the old child gone")


def test_a_killed_worker_runs_its_job_again(make_worker, s3, tmp_path):
    worker, ids = held_job_worker(make_worker, s3, tmp_path)
    kill_worker_while_held(worker, ids)
    wait_for(lambda: settled(worker.cloud, ids["job"]), 240, what="job settled after the restart")
    job = record(worker.cloud, "jobs", ids["job"])
    assert job["status"] == "FINISHED", job
    wait_for(lambda: acknowledged(worker.cloud, ids["job"]), 60, what="the edge job acknowledged")
    live = [k for t in ("keyframes", "proxies") for k in records(worker.cloud, t)
            if k.get("asset_id") == ids["asset"] and k.get("status") == "CLOSED"]
    assert len(live) == 2, live
    assert worker.stop() == 0


def test_a_job_whose_third_start_is_cut_off_fails(make_worker, s3, tmp_path):
    worker, ids = held_job_worker(make_worker, s3, tmp_path)
    for n in range(3):
        kill_worker_while_held(worker, ids, again=n < 2)
    wait_for(lambda: settled(worker.cloud, ids["job"]), 120, what="job settled")
    job = record(worker.cloud, "jobs", ids["job"])
    assert (job["status"], job.get("error_message")) == ("FAILED", "Reached max retries: 2")
    wait_for(lambda: acknowledged(worker.cloud, ids["job"]), 60, what="the edge job acknowledged")
    assert worker.job_rows() == []
    assert worker.stop() == 0


def test_the_first_start_creates_the_transcoder_and_clear_transcoder_data_forgets_it(make_worker, s3):
    worker = make_worker()
    worker.start_cloud()
    seed_edge(worker.cloud, s3, storages=0)

    def edge_transcoders():
        return [t["id"] for t in records(worker.cloud, "transcoders") if t.get("type") == "TARNEL_EDGE_TRANSCODER"
                and t.get("name", "").startswith("Edge transcoder #") and t["name"] != "Edge transcoder #test"]

    worker.start()
    worker.wait_agents(["transcode_worker"])
    first = wait_for(edge_transcoders, 60, what="a new worker transcoder")
    assert worker.stop() == 0
    # The cached record is used again...
    worker.start("again")
    worker.wait_agents(["transcode_worker"])
    assert worker.stop() == 0
    assert edge_transcoders() == first
    # ... until it is forgotten.
    worker.start("cleared", args=["--clear-transcoder-data"])
    worker.wait_agents(["transcode_worker"])
    wait_for(lambda: len(edge_transcoders()) == 2, 60, what="a second worker transcoder")
    assert worker.stop() == 0
