"""The file server under load: a 1 GiB file of the scan folder pulled by 200
clients at once, each on a TLS connection of its own asking for one random
range of up to about 1 MiB. Every answer is 206 with exactly its bytes, and
the server's memory stays bounded (it streams through one buffer per worker,
whatever the file size or the number of waiting clients)."""
import hashlib
import random
import re
import struct
import threading

from test_file_server import serving_gateway, start_file_server

MIB = 1024 * 1024
FILE_MIBS = 1024  # 1 GiB
CLIENTS = 200
PEAK_LIMIT_KIB = 512 * 1024  # generous: the build runs under AddressSanitizer


class BigFile:
    """FILE_MIBS blocks of 1 MiB: one random block, rotated by a step of its
    own in each MiB and stamped with the MiB's number, so that a byte from
    the wrong place differs from the right one."""

    def __init__(self, seed="load"):
        self.base = random.Random(seed).randbytes(MIB)
        self.size = FILE_MIBS * MIB

    def block(self, n):
        turn = (n * 4099) % MIB
        data = self.base[turn:] + self.base[:turn]
        return struct.pack(">Q", n) + data[8:]

    def write(self, path):
        md5 = hashlib.md5()
        with open(path, "wb") as out:
            for n in range(FILE_MIBS):
                block = self.block(n)
                md5.update(block)
                out.write(block)
        return md5.hexdigest()

    def bytes(self, first, last):
        out = bytearray()
        for n in range(first // MIB, last // MIB + 1):
            out += self.block(n)
        start = first - (first // MIB) * MIB
        return bytes(out[start:start + last - first + 1])


def peak_kib(pid):
    status = open(f"/proc/{pid}/status").read()
    return int(re.search(r"^VmHWM:\s+(\d+) kB", status, re.M).group(1))


def test_two_hundred_clients_get_their_ranges_of_a_big_file_byte_exact(tmp_path, brennick):
    gw, port = serving_gateway(tmp_path / "gw", brennick)
    big = BigFile()
    path = gw.mount / "media" / "big.bin"
    try:
        checksum = big.write(path)
        with gw:
            server = start_file_server(gw, port)
            pid = gw.agents()["file_server"]
            offer = server.offer("media", "big.bin", data=b"", write=False,
                                 record={"size": big.size, "checksum": checksum})
            target = server.path(offer)
            # The first request goes through the cloud's checks; the others
            # are served from the signature cache.
            status, headers, _body = server.request("HEAD", target)
            assert status == 200 and headers["Content-Length"] == str(big.size)
            before = peak_kib(pid)

            rng = random.Random(2024)
            wanted = []
            for n in range(CLIENTS):
                length = rng.randint(1, MIB + 4096)
                first = rng.randrange(0, big.size - length + 1)
                wanted.append((first, first + length - 1))
            # The edges: the first and the last byte, a range over a MiB
            # border, an open end and a suffix.
            wanted[:5] = [(0, 0), (big.size - 1, big.size - 1), (5 * MIB - 10, 5 * MIB + 9),
                          (big.size - 1000, None), (None, 777)]

            results = [None] * CLIENTS
            start = threading.Barrier(CLIENTS)

            def client(i):
                first, last = wanted[i]
                if first is None:
                    header, first, last = f"bytes=-{last}", big.size - last, big.size - 1
                elif last is None:
                    header, last = f"bytes={first}-", big.size - 1
                else:
                    header = f"bytes={first}-{last}"
                try:
                    start.wait(60)
                    status, headers, body = server.request("GET", target, headers={"Range": header}, timeout=600)
                    results[i] = (status, headers.get("Content-Range"), len(body),
                                  body == big.bytes(first, last), (first, last))
                except Exception as e:  # noqa: BLE001 - reported with the other answers
                    results[i] = ("error", repr(e), 0, False, (first, last))

            threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(900)
            assert not any(t.is_alive() for t in threads)

            wrong = []
            for status, content_range, length, exact, (first, last) in results:
                if (status, content_range, length, exact) != (
                        206, f"bytes {first}-{last}/{big.size}", last - first + 1, True):
                    wrong.append((status, content_range, length, exact, first, last))
            assert wrong == [], wrong[:10]

            peak = peak_kib(pid)
            print(f"file_server peak memory (VmHWM): {peak} kB, {before} kB before the clients")
            assert peak < PEAK_LIMIT_KIB, peak
            assert gw.agents()["file_server"] == pid  # the same process served them all
    finally:
        path.unlink(missing_ok=True)
