"""The test suite's reader of checkpoint bytes: the 137-byte header, then items built from
variable-length unsigned integers, parameters (identity text, float64 values, shape, element
type), options and one-byte constants. Every read checks what it finds."""
import numpy as np

HEADER_SIZE = 137
BASE32HEX = "0123456789abcdefghijklmnopqrstuv"


class RecordReader:
    def __init__(self, blob: bytes, skip_header: bool = True):
        self.blob = bytes(blob)
        self.pos = HEADER_SIZE if skip_header else 0
        assert len(self.blob) >= self.pos

    def take(self, n: int) -> bytes:
        assert self.pos + n <= len(self.blob), f"record ends at {len(self.blob)}, wanted {n} bytes at {self.pos}"
        out = self.blob[self.pos : self.pos + n]
        self.pos += n
        return out

    def uint(self) -> int:
        b = self.take(1)[0]
        if b < 251:
            return b
        width = {0xFB: 2, 0xFC: 4, 0xFD: 8}[b]
        return int.from_bytes(self.take(width), "little")

    def byte_string(self) -> bytes:
        return self.take(self.uint())

    def identity(self) -> str:
        text = self.byte_string().decode("ascii")
        assert len(text) == 13 and all(c in BASE32HEX for c in text), text
        return text

    def param(self, rank: int | None = None):
        """(identity, values as an ndarray of the stored shape)."""
        ident = self.identity()
        raw = self.byte_string()
        shape = tuple(self.uint() for _ in range(self.uint()))
        assert self.uint() == 0, "element type float64"
        if rank is not None:
            assert len(shape) == rank, (shape, rank)
        values = np.frombuffer(raw, dtype="<f8").reshape(shape).copy()
        return ident, values

    def option(self) -> bool:
        tag = self.take(1)[0]
        assert tag in (0, 1)
        return tag == 1

    def linear(self):
        """(weight [in, out], bias [out] or None)."""
        _, w = self.param(2)
        b = self.param(1)[1] if self.option() else None
        return w, b

    def layer_norm(self):
        """(gamma, beta); the epsilon constant is consumed."""
        _, g = self.param(1)
        _, b = self.param(1)
        self.constant()
        return g, b

    def constant(self):
        assert self.take(1) == b"\x00"

    def at_end(self) -> bool:
        return self.pos == len(self.blob)
