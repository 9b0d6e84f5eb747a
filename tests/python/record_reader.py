"""A small reader of the checkpoint record format, for the tests: the 137-byte metadata header
(five length-prefixed texts), then the module's item. Unsigned integers are one byte below 251,
else 0xFB/0xFC/0xFD followed by 2/4/8 little-endian bytes; a parameter is its identity text (13
lower-case base32hex characters), its float64 values as a byte string, its shape as a list and its
element-type index (0 = float64); an optional value is a 0/1 tag; a constant is one zero byte."""
import numpy as np

HEADER_SIZE = 137
BASE32HEX = "0123456789abcdefghijklmnopqrstuv"


class Reader:
    def __init__(self, data, offset=0):
        self.data = bytes(data)
        self.pos = offset

    def byte(self):
        b = self.data[self.pos]
        self.pos += 1
        return b

    def uint(self):
        b = self.byte()
        if b < 251:
            return b
        width = {0xFB: 2, 0xFC: 4, 0xFD: 8}[b]
        v = int.from_bytes(self.data[self.pos : self.pos + width], "little")
        self.pos += width
        return v

    def raw(self):
        n = self.uint()
        out = self.data[self.pos : self.pos + n]
        assert len(out) == n, "record ends inside a byte string"
        self.pos += n
        return out

    def text(self):
        return self.raw().decode("utf-8")

    def header(self):
        texts = [self.text() for _ in range(5)]
        assert self.pos == HEADER_SIZE
        return texts

    def param(self):
        """(identity text, values as a float64 array of the stored shape)."""
        ident = self.text()
        values = np.frombuffer(self.raw(), dtype="<f8")
        shape = tuple(self.uint() for _ in range(self.uint()))
        assert self.uint() == 0, "element type other than float64"
        return ident, values.reshape(shape)

    def option(self):
        tag = self.byte()
        assert tag in (0, 1)
        return tag == 1

    def linear(self):
        """(weight, bias or None) of a linear layer."""
        weight = self.param()
        return weight, (self.param() if self.option() else None)

    def constant(self):
        assert self.byte() == 0

    def at_end(self):
        return self.pos == len(self.data)


def identity_value(text):
    """The 64-bit identity an identity text encodes (little-endian bytes, most significant bit first)."""
    bits = "".join(format(BASE32HEX.index(ch), "05b") for ch in text)
    raw = int(bits[:64], 2).to_bytes(8, "big")
    return int.from_bytes(raw, "little")


def write_uint(v):
    """An unsigned integer in the record's variable-length form."""
    if v < 251:
        return bytes([v])
    for tag, width in ((0xFB, 2), (0xFC, 4), (0xFD, 8)):
        if v < 1 << (8 * width):
            return bytes([tag]) + v.to_bytes(width, "little")
    raise ValueError(v)


def param_item(ident, values):
    """A parameter item: the identity text, the float64 values of `values` and their shape."""
    raw = np.ascontiguousarray(values, dtype="<f8")
    t = ident.encode()
    return (write_uint(len(t)) + t + write_uint(raw.nbytes) + raw.tobytes() + write_uint(raw.ndim)
            + b"".join(write_uint(n) for n in raw.shape) + b"\x00")
