"""Request bodies of the bucket stand-ins, read block by block."""

BLOCK = 64 * 1024


class Dropped(Exception):
    """The connection is to be closed without an answer (the client went
    away before its whole request arrived, or a fault drops it)."""


def body_blocks(rfile, headers, block=BLOCK):
    """The body of a request (Content-Length or chunked), block by block;
    Dropped when the connection ends early."""
    if "chunked" in (headers.get("Transfer-Encoding") or "").lower():
        while True:
            line = rfile.readline(1024)
            if not line:
                raise Dropped()
            size = int(line.split(b";", 1)[0].strip() or b"0", 16)
            if size == 0:
                while rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                return
            while size:
                data = rfile.read(min(size, block))
                if not data:
                    raise Dropped()
                size -= len(data)
                yield data
            rfile.readline(16)
    remaining = int(headers.get("Content-Length") or 0)
    while remaining:
        data = rfile.read(min(remaining, block))
        if not data:
            raise Dropped()
        remaining -= len(data)
        yield data
