"""Side files of download jobs in the real gateway: a download that asks for
the asset's metadata view (CSV, then JSON and XML exports), its transcript,
its posters and its proxies places them beside the media with `exported`
rows and reports each step; an upload job's local export writes its side
files too; a downloader killed while a poster's GET is held leaves no part of
the poster under its final name, and the job queued again finishes it."""
import base64
import csv
import io
import json
import os
import re
import signal
import sqlite3
import uuid

import pytest

from gateway_harness import Gateway, wait_for
from test_download_job import Catalogue, job, payload, start, status_updates

STEPS = ("transfer_file", "export_metadata", "export_transcription", "export_posters", "export_proxy")
TRANSCRIPT = "WEBVTT\n\n00:00.000 --> 00:01.500\nHall\u00e5 world\n"


@pytest.fixture
def gateway(tmp_path, brennick):
    gw = Gateway(tmp_path, brennick)
    yield gw
    gw.kill_everything()


def seed_side_data(gw, cat, posters=2):
    """A metadata view (fields of 3, 1 and 0 values, in an order that is not
    sorted), a vtt transcript, `posters` POSTER keyframes and a thumbnail, and
    one proxy; returns (view id, {poster name: bytes}, proxy bytes)."""
    view_id = str(uuid.uuid4())
    values = {"title": {"field_values": [{"value": "a, b"}, {"value": "caf\u00e9 \"x\""}, {"value": "two\nlines"}]},
              "_gcvi_tags": {"field_values": [{"value": "car", "score": 0.87}]},
              "empty": {"field_values": []}}
    keyframes = [{"id": str(uuid.uuid4()), "asset_id": cat.asset, "type": "POSTER", "name": "poster.jpg",
                  "content_b64": base64.b64encode(payload(1500 + i, f"poster{i}")).decode()} for i in range(posters)]
    keyframes.append({"id": str(uuid.uuid4()), "asset_id": cat.asset, "type": "THUMBNAIL", "name": "thumb.jpg",
                      "content": "thumbnail"})
    proxy = payload(4000, "proxy")
    gw.cloud.seed({
        "asset_metadata_views": [{"id": f"{cat.asset}:{view_id}", "asset_id": cat.asset, "view_id": view_id,
                                  "metadata_values": values}],
        "segments": [{"asset_id": cat.asset, "format": "vtt", "content": TRANSCRIPT}],
        "keyframes": keyframes,
        "proxies": [{"id": str(uuid.uuid4()), "asset_id": cat.asset, "name": "clip_proxy.mp4",
                     "content_b64": base64.b64encode(proxy).decode()}],
    })
    names = {"poster.jpg": base64.b64decode(keyframes[0]["content_b64"])} if posters == 1 else {
        f"poster_poster_{i + 1}.jpg": base64.b64decode(k["content_b64"]) for i, k in enumerate(keyframes[:posters])}
    return view_id, names, proxy


def queue(gw, cat, folder, extra, steps=STEPS):
    job_id = str(uuid.uuid4())
    step_ids = {name: str(uuid.uuid4()) for name in steps}
    gw.cloud.seed({"jobs": [{"id": job_id, "status": "WAITING", "type": "TRANSFER",
                             "steps": [{"id": i, "status": "WAITING"} for i in step_ids.values()]}]})
    transfer = {"id": str(uuid.uuid4()), "job_id": job_id, "priority": 5, "transfer_type": "GENERAL",
                "destination_storage_id": gw.storage_id, "original_storage_id": cat.source,
                "asset_id": cat.asset, "format_id": cat.format, "file_set_id": cat.file_set,
                "component_ids": [], "destination_directory_path": folder,
                "destination_filename": "clip.mov", "destination_file_set_name": "clip",
                "job_steps": step_ids}
    transfer.update(extra)
    gw.cloud.seed({"transfers_to": [transfer]})
    gw.cloud.add_event(gw.storage_id, "DOWNLOAD")
    return transfer


def steps_of(gw, transfer):
    done = job(gw, transfer["job_id"])
    by_id = {s["id"]: s for s in done["steps"]}
    return {name: (by_id[i]["status"], by_id[i].get("message")) for name, i in transfer["job_steps"].items()}


def wait_end(gw, transfer, timeout=150):
    wait_for(lambda: job(gw, transfer["job_id"])["status"] in ("FINISHED", "FAILED", "SKIPPED"),
             timeout=timeout, what="job end")
    return job(gw, transfer["job_id"])


def visible(folder):
    return sorted(p.name for p in folder.iterdir() if not p.name.startswith("."))


def hidden(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


def exported_rows(gw, folder):
    conn = sqlite3.connect(str(gw.data_dir / gw.storage_id / "files.db"), timeout=30)
    try:
        return {name: (exported, transferring, size) for name, exported, transferring, size in conn.execute(
            'SELECT "filename", "exported", "transferring", "size" FROM "filemodel" '
            'WHERE "file_type" = \'FILE\' AND "directory_path" = ?', (folder,))}
    finally:
        conn.close()


def answered_view(gw, cat, view_id):
    status, body, _headers = gw.cloud.call("GET", f"/API/metadata/v1/assets/{cat.asset}/views/{view_id}/")
    assert status == 200
    return json.loads(body) if isinstance(body, (bytes, str)) else body


def csv_text(view):
    """The reference CSV of a view: Python's own writer."""
    out = io.StringIO(newline="")
    writer = csv.writer(out)
    fields = list(view["metadata_values"])
    writer.writerow(fields)
    for k in range(max(len(f["field_values"]) for f in view["metadata_values"].values())):
        row = []
        for name in fields:
            values = view["metadata_values"][name]["field_values"]
            if k >= len(values):
                row.append("")
            elif name == "_gcvi_tags":
                row.append(f"{values[k]['value']} ({values[k]['score']})")
            else:
                row.append(values[k]["value"])
        writer.writerow(row)
    return out.getvalue()


def xml_of(tag, value):
    """The element tree of a map as the XML side file lays it out: a map's
    keys become children, a list's items' keys become children of one
    element, scalars their text (& < > escaped); no children and no text
    make an empty element."""
    if isinstance(value, dict):
        inner = "".join(xml_of(k, v) for k, v in value.items())
    elif isinstance(value, list):
        inner = "".join(xml_of(k, v) for item in value for k, v in item.items())
    else:
        text = {True: "True", False: "False", None: "None"}.get(value, value) if not isinstance(
            value, (int, float)) or isinstance(value, bool) else value
        inner = str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("\r", "&#13;")
    return f"<{tag}>{inner}</{tag}>" if inner else f"<{tag}/>"


def test_a_download_places_metadata_transcript_posters_and_proxies_beside_the_media(gateway):
    gw = start(gateway)
    cat = Catalogue(gw)
    cat.add_file("a.mov", payload(3000, "media"))
    view_id, posters, proxy = seed_side_data(gw, cat)
    view = answered_view(gw, cat, view_id)
    assert list(view["metadata_values"]) == ["title", "_gcvi_tags", "empty"]

    transfer = queue(gw, cat, "media/in", {"export_metadata_view": view_id, "export_metadata_format": "CSV",
                                           "export_transcription_format": "WEBVTT", "export_posters": True,
                                           "export_proxy": True})
    done = wait_end(gw, transfer)
    assert done["status"] == "FINISHED", done
    assert not done.get("error_message"), done
    assert {name: status for name, (status, _m) in steps_of(gw, transfer).items()} == {n: "DONE" for n in STEPS}

    folder = gw.mount / "media" / "in"
    side = ["clip.mov.csv", "clip.mov.webvtt", *sorted(posters), "clip_proxy.mp4"]
    assert visible(folder) == sorted(["clip.mov", *side])
    assert hidden(folder) == []
    assert (folder / "clip.mov.csv").read_bytes() == csv_text(view).encode("utf-8")
    assert (folder / "clip.mov.csv").read_bytes().startswith(b"title,_gcvi_tags,empty\r\n\"a, b\",car (0.87),\r\n")
    assert (folder / "clip.mov.webvtt").read_text(encoding="utf-8") == TRANSCRIPT
    for name, data in posters.items():
        assert (folder / name).read_bytes() == data
    assert (folder / "clip_proxy.mp4").read_bytes() == proxy
    rows = exported_rows(gw, "media/in")
    for name in side:
        assert rows[name] == (1, 0, (folder / name).stat().st_size), (name, rows)
    # The transcript is asked of the cloud as vtt.
    assert [r["path"] for r in gw.cloud.requests(r"/segments/")] == [
        f"/API/assets/v1/assets/{cat.asset}/segments/vtt/"]

    # The same view as JSON and as XML, exported without the originals.
    for fmt, folder_name in (("JSON", "json"), ("XML", "xml")):
        again = queue(gw, cat, f"media/{folder_name}",
                      {"transfer_type": "EXPORT", "export_original": False, "add_file_set": False,
                       "export_metadata_view": view_id, "export_metadata_format": fmt},
                      steps=("transfer_file", "export_metadata"))
        done = wait_end(gw, again)
        assert done["status"] == "FINISHED", done
        assert steps_of(gw, again) == {"transfer_file": ("SKIPPED", "Export original is turned off"),
                                       "export_metadata": ("DONE", "")}
        out = gw.mount / "media" / folder_name
        assert visible(out) == [f"clip.mov.{folder_name}"]
        body = (out / f"clip.mov.{folder_name}").read_bytes()
        if fmt == "JSON":
            assert body == json.dumps(view).encode("ascii")
        else:
            assert body == xml_of("metadata_view", view).encode("utf-8"), body
            assert b"<value>caf\xc3\xa9 \"x\"</value>" in body and b"<empty><field_values/></empty>" in body
        assert exported_rows(gw, f"media/{folder_name}")[f"clip.mov.{folder_name}"][0] == 1


def test_missing_side_data_is_skipped_and_a_failing_read_fails_only_its_step(gateway):
    gw = start(gateway)
    cat = Catalogue(gw)
    cat.add_file("a.mov", payload(3000, "media"))
    view_id, _posters, _proxy = seed_side_data(gw, cat)
    gw.cloud.add_fault(r"/segments/", method="GET", status=404)
    gw.cloud.add_fault(r"/proxies/$", method="GET", status=500)
    transfer = queue(gw, cat, "media/in", {"export_transcription_format": "srt", "export_proxy": True},
                     steps=("transfer_file", "export_transcription", "export_proxy"))
    done = wait_end(gw, transfer)
    # The files arrived, one export step failed.
    assert done["status"] == "FINISHED", done
    assert done.get("error_message") == "Some export steps were unsuccessful", done
    got = steps_of(gw, transfer)
    assert got["transfer_file"] == ("DONE", "")
    assert got["export_transcription"] == ("SKIPPED", "Asset has no transcriptions")
    assert got["export_proxy"][0] == "FAILED"
    assert visible(gw.mount / "media" / "in") == ["clip.mov"]


def test_an_upload_jobs_local_export_writes_its_side_files(gateway):
    gw = start(gateway)
    cat = Catalogue(gw)
    view_id, posters, _proxy = seed_side_data(gw, cat, posters=1)
    local_set = str(uuid.uuid4())
    gw.cloud.seed({"file_sets": [{"id": local_set, "asset_id": cat.asset, "format_id": cat.format,
                                  "storage_id": gw.storage_id, "status": "ACTIVE", "name": "clip",
                                  "base_dir": "media"}]})
    job_id, step_id, meta_step, poster_step = (str(uuid.uuid4()) for _ in range(4))
    gw.cloud.seed({"jobs": [{"id": job_id, "status": "WAITING", "type": "TRANSFER",
                             "steps": [{"id": i, "status": "WAITING"} for i in (step_id, meta_step, poster_step)]}]})
    gw.cloud.seed({"transfers_from": [{
        "id": str(uuid.uuid4()), "job_id": job_id, "priority": 5, "transfer_type": "EXPORT",
        "original_storage_id": gw.storage_id, "destination_storage_id": gw.storage_id,
        "asset_id": cat.asset, "format_id": cat.format, "original_file_set_id": local_set,
        "file_set_id": local_set, "component_ids": [], "add_file_set": False, "export_original": False,
        "destination_directory_path": "media/exported", "destination_file_set_name": "clip",
        "export_metadata_view": view_id, "export_metadata_format": "XML", "export_posters": True,
        "job_steps": {"transfer_file": step_id, "export_metadata": meta_step, "export_posters": poster_step}}]})
    gw.cloud.add_event(gw.storage_id, "UPLOAD")
    folder = gw.mount / "media" / "exported"
    wait_for(lambda: folder.is_dir() and len(visible(folder)) == 2, timeout=150, what="side files of the export")
    assert visible(folder) == ["clip.xml", "poster.jpg"]
    assert (folder / "poster.jpg").read_bytes() == posters["poster.jpg"]
    wait_for(lambda: {s["id"]: s["status"] for s in job(gw, job_id)["steps"]}.get(poster_step) == "DONE",
             timeout=60, what="poster step done")
    statuses = {s["id"]: s["status"] for s in job(gw, job_id)["steps"]}
    assert statuses[meta_step] == "DONE"
    rows = exported_rows(gw, "media/exported")
    assert rows["clip.xml"][0] == 1 and rows["poster.jpg"][0] == 1


def test_a_downloader_killed_during_a_poster_get_leaves_no_part_of_it_and_the_requeued_job_finishes(gateway):
    gw = start(gateway)
    cat = Catalogue(gw)
    cat.add_file("a.mov", payload(3000, "media"))
    _view_id, posters, _proxy = seed_side_data(gw, cat)
    gw.cloud.add_fault(r"/media/keyframes/", method="GET", hold=300, times=1)
    transfer = queue(gw, cat, "media/in", {"export_posters": True}, steps=("transfer_file", "export_posters"))
    folder = gw.mount / "media" / "in"

    gw.cloud.wait_held(r"/media/keyframes/", timeout=120)
    finals = [folder / name for name in posters]
    assert not any(p.exists() for p in finals)
    old = gw.agents()["file_set_downloader"]
    os.kill(old, signal.SIGKILL)
    wait_for(lambda: gw.agents().get("file_set_downloader") not in (None, old), timeout=120,
             what="downloader restart")
    wait_for(lambda: job(gw, transfer["job_id"])["status"] == "FAILED", timeout=120, what="interrupted job failed")
    assert job(gw, transfer["job_id"]).get("error_message") == "Transfer interrupted abruptly"
    assert not any(p.exists() for p in finals), visible(folder)
    assert not (folder / "clip.mov").exists()

    (again,) = gw.cloud.restart_job(transfer["job_id"])
    assert again["id"] == transfer["id"]
    wait_for(lambda: job(gw, transfer["job_id"])["status"] == "FINISHED", timeout=180, what="requeued job finished")
    assert not job(gw, transfer["job_id"]).get("error_message")
    for path in finals:
        assert path.read_bytes() == posters[path.name]
    assert visible(folder) == sorted(["clip.mov", *posters])
    # The killed GET's own part file may stay behind (the HTTP layer names it
    # at random, so no later run knows it); nothing else does.
    assert all(re.fullmatch(r"\.\.poster_poster_\d\.jpg\.kdndownloaddata\.[0-9a-f]+\.part", name)
               for name in hidden(folder)), hidden(folder)
    rows = exported_rows(gw, "media/in")
    assert all(rows[name][:2] == (1, 0) for name in posters), rows
    assert len(status_updates(gw, transfer["job_id"], "FINISHED")) == 1
