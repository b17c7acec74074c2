"""TIFF-structured camera RAW files for the tests: "two.nef" holds a
160 x 120 JPEG in IFD0 and an 800 x 600 one as the JpgFromRaw of its SubIFD;
"thumb.nef" holds only a thumbnail in IFD1. Both name their maker in IFD0.

    python3 raw_files.py <folder>      writes both files into the folder
"""
import pathlib
import struct
import subprocess
import sys


def build(path, ifd0_jpg=None, sub_jpg=None, ifd1_jpg=None):
    make = b"NIKON CORPORATION\x00"

    def size(n):
        return 2 + 12 * n + 4
    n0 = 2 + (2 if ifd0_jpg else 0) + (1 if sub_jpg else 0)
    off_sub = 8 + size(n0)
    off_ifd1 = off_sub + (size(2) if sub_jpg else 0)
    off_make = off_ifd1 + (size(2) if ifd1_jpg else 0)
    blobs = bytearray()

    def place(b):
        o = off_make + len(make) + len(blobs)
        blobs.extend(b)
        return o

    def ifd(entries, nxt):
        b = struct.pack("<H", len(entries))
        for e in sorted(entries):
            b += struct.pack("<HHII", *e)
        return b + struct.pack("<I", nxt)
    e0 = [(0x010f, 2, len(make), off_make), (0x0110, 2, len(make), off_make)]
    if ifd0_jpg:
        e0 += [(0x0201, 4, 1, place(ifd0_jpg)), (0x0202, 4, 1, len(ifd0_jpg))]
    if sub_jpg:
        e0 += [(0x014a, 4, 1, off_sub)]
    out = bytearray(b"II*\x00\x08\x00\x00\x00") + ifd(e0, off_ifd1 if ifd1_jpg else 0)
    if sub_jpg:
        out += ifd([(0x0201, 4, 1, place(sub_jpg)), (0x0202, 4, 1, len(sub_jpg))], 0)
    if ifd1_jpg:
        out += ifd([(0x0201, 4, 1, place(ifd1_jpg)), (0x0202, 4, 1, len(ifd1_jpg))], 0)
    pathlib.Path(path).write_bytes(bytes(out + make + blobs))


def jpeg(size, colour):
    return subprocess.run(["convert", "-size", size, f"xc:{colour}", "jpeg:-"], check=True,
                          capture_output=True).stdout


def write_two(path):
    build(path, ifd0_jpg=jpeg("160x120", "blue"), sub_jpg=jpeg("800x600", "red"))


def write_thumb(path):
    build(path, ifd1_jpg=jpeg("160x120", "blue"))


if __name__ == "__main__":
    folder = pathlib.Path(sys.argv[1])
    write_two(folder / "two.nef")
    write_thumb(folder / "thumb.nef")
