#!/usr/bin/env python3
"""A stand-in for an outside transcoding program that watches a folder.

It polls the watch folder for placed originals and, for each one, writes a
proxy made with the real ffmpeg into the output folder beside it, in pieces
(so that the gateway sees it grow), optionally keyframe and keyframe-map
JPEGs. Standard library only; run by /usr/bin/python3:

    watcher.py --watch DIR --work DIR [--mode MODE] [--keyframes] [--exit-with-parent]

It prints "WATCHING" once it polls. What it did goes to <work>/done.json as a
list of {"original", "outputs"} records.

Layout: in the unique mode an original lies in its own sub-folder
(<watch>/<job>/<name>), its outputs go to <watch>/<job>/Proxy/ (and
Keyframe/, KeyframeMap/); in the shared mode (--mode shared) originals lie in
the watch folder itself and every proxy goes to <watch>/Proxy/. A folder
placed whole (a RED sequence) gets its outputs inside that folder.

Modes: "normal" (default), "shared", "none" (no output), "hidden" (only a
hidden output), "two" (a small and a large output), "link" (the output is a
symbolic link to a file outside the watch folder), "move" (the original is
moved into a sub-folder "done" once the proxy is written), "remove" (the job
folder is removed instead of writing anything).
"""
import argparse
import ctypes
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

VIDEO_EXTENSIONS = {".mov", ".mp4", ".mxf", ".r3d", ".m4v", ".avi", ".mkv"}
OUTPUT_FOLDERS = {"Proxy", "Keyframe", "KeyframeMap", "done"}
PIECE = 64 * 1024


def exit_with_parent():
    try:
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def ffmpeg(args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True, stdin=subprocess.DEVNULL)


def write_in_pieces(source, destination, pause):
    """Appends `source` to `destination` in pieces, with a pause between them."""
    destination.parent.mkdir(parents=True, exist_ok=True)
    with open(source, "rb") as src, open(destination, "wb") as out:
        first = True
        while True:
            block = src.read(PIECE)
            if not block:
                break
            out.write(block)
            out.flush()
            if first or len(block) == PIECE:
                time.sleep(pause)
            first = False


class Watcher:
    def __init__(self, watch, work, mode, keyframes, pause):
        self.watch = pathlib.Path(watch)
        self.work = pathlib.Path(work)
        self.mode = mode
        self.keyframes = keyframes
        self.pause = pause
        self.seen = set()
        self.done = []

    def originals(self):
        """(job folder, original path, name stem) of each placed original not yet handled."""
        found = []
        if self.mode == "shared":
            for p in sorted(self.watch.iterdir()):
                if p.is_file() and p.suffix.lower() in VIDEO_EXTENSIONS and not p.name.startswith("."):
                    found.append((self.watch, p))
            return found
        for folder in sorted(self.watch.iterdir()):
            if not folder.is_dir() or folder.name in OUTPUT_FOLDERS:
                continue
            for p in sorted(folder.iterdir()):
                if p.suffix.lower() in VIDEO_EXTENSIONS and not p.name.startswith("."):
                    found.append((folder, p))
                    break
        return found

    def record(self, original, outputs):
        self.done.append({"original": str(original), "outputs": [str(o) for o in outputs]})
        tmp = self.work / "done.json.tmp"
        tmp.write_text(json.dumps(self.done))
        os.replace(tmp, self.work / "done.json")

    def handle(self, folder, original):
        outputs = []
        stem = original.stem
        if self.mode == "remove":
            shutil.rmtree(folder, ignore_errors=True)
            self.record(original, outputs)
            return
        if self.mode == "none":
            self.record(original, outputs)
            return
        made = self.work / f"{stem}.mp4"
        ffmpeg(["-i", str(original), "-vf", "scale=320:-2", "-c:v", "libx264", "-preset", "ultrafast",
                "-c:a", "aac", "-movflags", "+faststart", str(made)])
        proxy_dir = folder / "Proxy"
        if self.mode == "link":
            target = self.work / f"outside-{stem}.mp4"
            shutil.copyfile(made, target)
            proxy_dir.mkdir(parents=True, exist_ok=True)
            os.symlink(target, proxy_dir / f"{stem}.mp4")
            outputs.append(proxy_dir / f"{stem}.mp4")
        elif self.mode == "hidden":
            write_in_pieces(made, proxy_dir / f".{stem}.mp4", self.pause)
            outputs.append(proxy_dir / f".{stem}.mp4")
        else:
            if self.mode == "two":
                small = self.work / f"{stem}-small.mp4"
                ffmpeg(["-i", str(original), "-t", "1", "-vf", "scale=160:-2", "-c:v", "libx264",
                        "-preset", "ultrafast", "-an", str(small)])
                write_in_pieces(small, proxy_dir / f"{stem}-small.mp4", self.pause)
                outputs.append(proxy_dir / f"{stem}-small.mp4")
            write_in_pieces(made, proxy_dir / f"{stem}.mp4", self.pause)
            outputs.append(proxy_dir / f"{stem}.mp4")
        if self.keyframes:
            kf = self.work / f"{stem}-kf.jpg"
            ffmpeg(["-i", str(original), "-frames:v", "1", "-vf", "scale=320:-2", str(kf)])
            write_in_pieces(kf, folder / "Keyframe" / f"{stem}.jpg", self.pause)
            outputs.append(folder / "Keyframe" / f"{stem}.jpg")
            km = self.work / f"{stem}-map.jpg"
            ffmpeg(["-i", str(original), "-frames:v", "1", "-vf", "fps=1,scale=160:-2,tile=1x4", str(km)])
            write_in_pieces(km, folder / "KeyframeMap" / f"{stem}.jpg", self.pause)
            outputs.append(folder / "KeyframeMap" / f"{stem}.jpg")
        if self.mode == "move":
            (folder / "done").mkdir(exist_ok=True)
            os.replace(original, folder / "done" / original.name)
        self.record(original, outputs)

    def run(self, interval):
        print("WATCHING", flush=True)
        while True:
            try:
                for folder, original in self.originals():
                    if str(original) in self.seen:
                        continue
                    self.seen.add(str(original))
                    self.handle(folder, original)
            except (OSError, subprocess.CalledProcessError) as exc:
                print(f"watcher: {exc}", file=sys.stderr, flush=True)
            time.sleep(interval)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--watch", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--mode", default="normal",
                        choices=["normal", "shared", "none", "hidden", "two", "link", "move", "remove"])
    parser.add_argument("--keyframes", action="store_true")
    parser.add_argument("--interval", type=float, default=0.5)
    parser.add_argument("--pause", type=float, default=0.3)
    parser.add_argument("--exit-with-parent", action="store_true")
    args = parser.parse_args()
    if args.exit_with_parent:
        exit_with_parent()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    pathlib.Path(args.work).mkdir(parents=True, exist_ok=True)
    pathlib.Path(args.watch).mkdir(parents=True, exist_ok=True)
    Watcher(args.watch, args.work, args.mode, args.keyframes, args.pause).run(args.interval)


if __name__ == "__main__":
    main()
