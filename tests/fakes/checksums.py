"""CRC-32C (Castagnoli), as object storages state it, for the stand-ins.
Python standard library only."""
import base64


def _crc32c_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


_CRC32C_TABLE = _crc32c_table()


def crc32c(data, crc=0):
    """CRC-32C of `data`, continuing from an earlier `crc`."""
    table = _CRC32C_TABLE
    crc ^= 0xFFFFFFFF
    for byte in data:
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def crc32c_base64(value):
    """The Base64 form of a CRC-32C value (its four bytes, big-endian)."""
    return base64.b64encode(value.to_bytes(4, "big")).decode("ascii")
