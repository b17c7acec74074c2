"""Subtitles in the real gateway: four clips made with lavfi lie in the scan
folder, each with a SubRip, SCC, WebVTT or EBU STL file beside it. Each
subtitle file joins its clip's asset, goes through the metadata stage to the
SUBTITLES transcoder, which converts it in the transcode worker itself and
posts a WebVTT subtitle of the clip's asset; the jobs end FINISHED. A
malformed STL file's job ends FAILED "Failed to convert subtitles" with
nothing posted, and the worker goes on: a file written after it still
converts, in the same worker process. A WebVTT file that is not UTF-8 fails
in the conversion too; a subtitle the cloud refuses fails "Failed to upload
subtitles"; a TTML file, which the transcoder does not read, fails "Subtitle
format not supported". A second test kills the worker while the cloud holds
a subtitle POST: after the restart the job finishes with one subtitle."""
import os
import signal
import struct
import subprocess

from gateway_harness import Gateway, wait_for
from test_ffmpeg_transcoder import clip_rows

SUBTITLES_TRANSCODER_ID = "21ce91d2-f5ea-11e7-acd4-f45c89b15ba1"
SETTINGS = {"growing_files_threshold": 1, "local_keyframe_creation": True, "local_proxy_creation": True}

SUBRIP = "\ufeff1\r\n00:00:01,000 --> 00:00:02,500\r\nHello from SubRip\r\n\r\n" \
         "2\r\n00:00:03,000 --> 00:00:04,000\r\nTwo\r\nlines\r\n"
WEBVTT = "WEBVTT\n\n00:01.000 --> 00:02.000\nAlready <i>WebVTT</i>\n"


def parity(b):
    return b | 0x80 if bin(b).count("1") % 2 == 0 else b


def scc_words(text):
    data = [ord(c) for c in text] + ([0] if len(text) % 2 else [])
    return ["%02x%02x" % (parity(data[i]), parity(data[i + 1])) for i in range(0, len(data), 2)]


def scc_command(b1, b2):
    word = "%02x%02x" % (parity(b1), parity(b2))
    return [word, word]


def scc_file():
    caption = (scc_command(0x14, 0x20) + scc_command(0x14, 0x2E) + scc_command(0x14, 0x40) +
               scc_words("Hello from SCC") + scc_command(0x14, 0x2F))
    return "Scenarist_SCC V1.0\n\n00:00:01:00\t" + " ".join(caption) + "\n\n00:00:03:00\t" + \
        " ".join(scc_command(0x14, 0x2C)) + "\n"


def stl_file(blocks, cct=b"00", truncate=0):
    """An EBU STL file: the 1024-byte GSI, then one 128-byte TTI block per
    (start, end, text) with time codes (h, m, s, f) at 25 frames per second
    and the start of programme at 10:00:00:00."""
    gsi = bytearray(b" " * 1024)

    def put(at, value):
        gsi[at:at + len(value)] = value
    put(0, b"850")
    put(3, b"STL25.01")
    put(12, cct)
    put(14, b"0A")
    put(238, b"%05d" % len(blocks))
    put(255, b"1")
    put(256, b"10000000")
    out = bytes(gsi)
    for number, (tci, tco, text) in enumerate(blocks):
        tf = text[:112] + b"\x8f" * (112 - len(text[:112]))
        out += struct.pack("<BHBB4B4BBBB", 1, number, 255, 0, *tci, *tco, 20, 2, 0) + tf
    return out[:len(out) - truncate] if truncate else out


REFUSED = "1\n00:00:01,000 --> 00:00:02,000\nRefused by the cloud\n"
TTML = ('<?xml version="1.0" encoding="UTF-8"?>\n<tt xmlns="http://www.w3.org/ns/ttml" xml:lang="en"><body><div>'
        '<p begin="00:00:01.000" end="00:00:02.000">Timed text</p></div></body></tt>\n')
LATIN1_VTT = b"WEBVTT\n\n00:01.000 --> 00:02.000\nCaf\xe9\n"
GOOD_STL = stl_file([((10, 0, 5, 0), (10, 0, 7, 12), b"\x80Hello\x81 from\x8a\x8aEBU STL")])
BAD_STL = stl_file([((10, 0, 1, 0), (10, 0, 2, 0), b"Cut short")], truncate=60)

EXPECTED = {
    "srt": "WEBVTT\n\n00:01.000 --> 00:02.500\nHello from SubRip\n\n00:03.000 --> 00:04.000\nTwo\nlines\n\n",
    "scc": None,  # checked by its cue text
    "vtt": WEBVTT,
    "stl": "WEBVTT\n\n00:05.000 --> 00:07.480\n<i>Hello</i> from\nEBU STL\n",
}


def make_clip(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2:size=160x90:rate=25",
                    "-c:v", "libx264", "-preset", "ultrafast", str(path)], check=True)


def records(gw, table):
    rows = gw.cloud.state().get(table) or []
    return list(rows.values()) if isinstance(rows, dict) else list(rows)


def plain(text):
    return (text or "").replace("-", "").lower()


def cloud_files(gw):
    return {f["name"]: f for f in records(gw, "files") if f.get("type") == "FILE"}


def subtitle_jobs(gw, asset_id):
    return [j for j in records(gw, "jobs") if j.get("type") == "TRANSCODE" and plain(j.get("object_id")) == plain(asset_id)
            and (j.get("metadata") or {}).get("transcoder_id") == SUBTITLES_TRANSCODER_ID]


def settled_job(gw, clip):
    files = cloud_files(gw)
    if clip not in files:
        return None
    jobs = subtitle_jobs(gw, files[clip]["asset_id"])
    return jobs[0] if jobs and jobs[0].get("status") in ("FINISHED", "FAILED") else None


def put_files(gw, names):
    for clip, subtitle, data in names:
        make_clip(gw.tmp / "staged" / clip)
        (gw.tmp / "staged" / clip).replace(gw.mount / "media" / clip)
        target = gw.mount / "media" / subtitle
        if isinstance(data, bytes):
            target.write_bytes(data)
        else:
            target.write_text(data, encoding="utf-8", newline="")


def test_subtitle_files_become_webvtt_subtitles_of_their_clips(tmp_path, brennick):
    with Gateway(tmp_path, brennick, settings=SETTINGS) as gw:
        files = [("srt.mp4", "srt.mp4.srt", SUBRIP), ("scc.mp4", "scc.mp4.scc", scc_file()),
                 ("vtt.mp4", "vtt.mp4.vtt", WEBVTT), ("stl.mp4", "stl.mp4.stl", GOOD_STL),
                 ("bad.mp4", "bad.mp4.stl", BAD_STL), ("latin1.mp4", "latin1.mp4.vtt", LATIN1_VTT),
                 ("refused.mp4", "refused.mp4.srt", REFUSED), ("ttml.mp4", "ttml.mp4.ttml", TTML)]
        failures = {"bad.mp4": "Failed to convert subtitles", "latin1.mp4": "Failed to convert subtitles",
                    "refused.mp4": "Failed to upload subtitles", "ttml.mp4": "Subtitle format not supported"}
        put_files(gw, files)
        gw.start_cloud(["enable-checksum-calculation = false"])
        gw.cloud.add_fault(r"/subtitles/$", method="POST", status=400, times=-1, match_body="Refused by the cloud")
        gw.start_and_wait()
        for clip, _, _ in files:
            wait_for(lambda: settled_job(gw, clip), timeout=240, what=f"subtitle job of {clip} settled")
        worker = gw.agents()["transcode_worker"]

        cloud = cloud_files(gw)
        subtitles = records(gw, "subtitles")
        for clip, subtitle, _ in files:
            asset = cloud[clip]["asset_id"]
            assert plain(cloud[subtitle]["asset_id"]) == plain(asset), subtitle
            job = subtitle_jobs(gw, asset)[0]
            posted = [s for s in subtitles if plain(s["asset_id"]) == plain(asset)]
            if clip in failures:
                assert (job["status"], job["error_message"]) == ("FAILED", failures[clip]), clip
                assert posted == [], clip
                continue
            assert job["status"] == "FINISHED", (clip, job)
            assert job["progress_processed"] == 100
            assert len(posted) == 1, (clip, posted)
            record = posted[0]
            formats = [f for f in records(gw, "formats") if plain(f.get("asset_id")) == plain(asset)
                       and f.get("name") == "SUBTITLES"]
            assert len(formats) == 1
            assert plain(record["format_id"]) == plain(formats[0]["id"])
            assert (record["name"], record["language"], record["closed_captions"]) == \
                ("Subtitle UNKNOWN", "UNKNOWN", False)
            kind = subtitle.rsplit(".", 1)[1]
            if EXPECTED[kind] is not None:
                assert record["content"] == EXPECTED[kind], (kind, record["content"])
            else:
                assert record["content"].startswith("WEBVTT\n\n00:01.0")
                assert "\nHello from SCC\n" in record["content"]
        for clip, subtitle, _ in files:
            wait_for(lambda: clip_rows(gw, subtitle) == [], timeout=60, what=f"row of {subtitle} gone")

        # The worker went on: a later file still converts in the same process.
        put_files(gw, [("later.mp4", "later.mp4.srt", SUBRIP)])
        wait_for(lambda: settled_job(gw, "later.mp4"), timeout=240, what="subtitle job of later.mp4 settled")
        assert settled_job(gw, "later.mp4")["status"] == "FINISHED"
        assert gw.agents()["transcode_worker"] == worker
        assert "Failed to convert subtitles" in gw.output()
        assert gw.stop() == 0


def test_worker_killed_while_the_cloud_holds_the_subtitle_post(tmp_path, brennick):
    with Gateway(tmp_path, brennick, settings=SETTINGS) as gw:
        put_files(gw, [("stl.mp4", "stl.mp4.stl", GOOD_STL)])
        gw.start_cloud(["enable-checksum-calculation = false"])
        gw.cloud.add_fault(r"/subtitles/$", method="POST", hold=300, times=1)
        gw.start_and_wait()
        gw.cloud.wait_held(r"/subtitles/$", timeout=240)
        old = gw.agents()["transcode_worker"]
        os.kill(old, signal.SIGKILL)
        wait_for(lambda: gw.agents().get("transcode_worker") not in (None, old), timeout=120,
                 what="transcode_worker restart")
        job = wait_for(lambda: settled_job(gw, "stl.mp4"), timeout=240, what="subtitle job settled after the restart")
        assert job["status"] == "FINISHED", job
        asset = cloud_files(gw)["stl.mp4"]["asset_id"]
        posted = [r for r in records(gw, "subtitles") if plain(r["asset_id"]) == plain(asset)]
        assert [r["content"] for r in posted] == [EXPECTED["stl"]]
        wait_for(lambda: clip_rows(gw, "stl.mp4.stl") == [], timeout=60, what="row gone")
        assert gw.stop() == 0
