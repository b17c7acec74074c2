"""CRC-32C (Castagnoli), as object storages state it, for the stand-ins.
Python standard library only.

A byte-by-byte table loop runs at a few MB/s in Python, too slow for the
gigabyte bodies of the benchmarks. Longer inputs are therefore reduced as one
polynomial over GF(2) held in a Python integer: the bits of each byte are
reversed (bytes.translate), the bytes read as one big-endian integer, and the
integer folded in halves, each half multiplied by x^k mod P with shifts and
XORs, all of which run in C over the whole integer. The two give the same
values (tests/e2e/test_gcs_standin.py compares them)."""
import base64

_POLY_REFLECTED = 0x82F63B78
_POLY = 0x11EDC6F41          # x^32 + 0x1EDC6F41, the unreflected generator
_TABLE_LIMIT = 64            # below this many bytes the table loop is quicker
_REVERSED_BYTE = bytes(int(f"{i:08b}"[::-1], 2) for i in range(256))
_X_POWERS = {}               # k -> set bit positions of x^k mod P


def _crc32c_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ _POLY_REFLECTED if c & 1 else c >> 1
        table.append(c)
    return table


_CRC32C_TABLE = _crc32c_table()


def crc32c_table(data, crc=0):
    """CRC-32C of `data` byte by byte, continuing from an earlier `crc`."""
    table = _CRC32C_TABLE
    crc ^= 0xFFFFFFFF
    for byte in data:
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def _reflect32(value):
    return int(f"{value:032b}"[::-1], 2)


def _times(value, bits):
    """`value` times the polynomial whose set bits are `bits`, over GF(2)."""
    product = 0
    for shift in bits:
        product ^= value << shift
    return product


def _reduce_small(value):
    length = value.bit_length()
    while length > 32:
        value ^= _POLY << (length - 33)
        length = value.bit_length()
    return value


def _set_bits(value):
    return [j for j in range(value.bit_length()) if value >> j & 1]


def _x_power(k):
    bits = _X_POWERS.get(k)
    if bits is None:
        result, square, exponent = 1, 2, k
        while exponent:
            if exponent & 1:
                result = _reduce_small(_times(result, _set_bits(square)))
            square = _reduce_small(_times(square, _set_bits(square)))
            exponent >>= 1
        bits = _X_POWERS[k] = _set_bits(result)
    return bits


def _reduce(value, length):
    """`value` (at most `length` bits) modulo P."""
    while length > 128:
        half = length // 2
        value = _times(value >> half, _x_power(half)) ^ (value & ((1 << half) - 1))
        length = max(half, length - half + 32)
    return _reduce_small(value)


def crc32c(data, crc=0):
    """CRC-32C of `data`, continuing from an earlier `crc`."""
    if len(data) < _TABLE_LIMIT:
        return crc32c_table(data, crc)
    bits = len(data) * 8
    message = int.from_bytes(bytes(data).translate(_REVERSED_BYTE), "big")
    register = (message << 32) ^ (_reflect32(crc ^ 0xFFFFFFFF) << bits)
    return _reflect32(_reduce(register, bits + 32)) ^ 0xFFFFFFFF


def crc32c_combine(first, second, second_length):
    """The CRC-32C of A followed by B from crc32c(A), crc32c(B) and len(B),
    without reading the bytes again."""
    if second_length == 0:
        return first
    # Unreflected registers: R(AB) = R(B) + (R(A) + init) * x^(8 len B) mod P.
    shifted = _reflect32(first ^ 0xFFFFFFFF) ^ 0xFFFFFFFF
    shifted = _reduce_small(_times(shifted, _x_power(8 * second_length)))
    return second ^ _reflect32(shifted)


def crc32c_of_file_range(path, offset, length):
    """CRC-32C of `length` bytes of the file at `path` from `offset` (for a
    worker process: the byte counts of a gigabyte body are shared out)."""
    crc = 0
    with open(path, "rb") as source:
        source.seek(offset)
        while length > 0:
            data = source.read(min(length, 1024 * 1024))
            if not data:
                raise OSError(f"{path} ended {length} bytes early")
            crc = crc32c(data, crc)
            length -= len(data)
    return crc


def crc32c_base64(value):
    """The Base64 form of a CRC-32C value (its four bytes, big-endian)."""
    return base64.b64encode(value.to_bytes(4, "big")).decode("ascii")
