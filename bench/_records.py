"""The parameters stored in a bridge's `state_dict` bytes, in record order, so that a peer can run
with the very weights of the bridge it is compared with. The record: a 137-byte header, then the
module's item; a parameter is its identity text, its float64 values as a byte string, its shape as
a list and its element type; an optional value is a 0/1 tag; a constant one zero byte. Unsigned
integers take one byte below 251, else 0xFB/0xFC/0xFD and 2/4/8 little-endian bytes."""
import numpy as np


def params(blob, layout):
    """The parameters of `blob` as float64 arrays, walking `layout`: "p" a parameter, "o" an
    optional parameter (None when absent), "c" a constant marker."""
    data, pos = bytes(blob), 137

    def uint():
        nonlocal pos
        b = data[pos]
        pos += 1
        if b < 251:
            return b
        width = {0xFB: 2, 0xFC: 4, 0xFD: 8}[b]
        pos += width
        return int.from_bytes(data[pos - width:pos], "little")

    def raw():
        nonlocal pos
        n = uint()
        pos += n
        return data[pos - n:pos]

    def param():
        raw()  # identity
        values = np.frombuffer(raw(), dtype="<f8")
        shape = tuple(uint() for _ in range(uint()))
        assert uint() == 0, "float64 parameters only"
        return values.reshape(shape).copy()

    out = []
    for kind in layout:
        if kind == "p":
            out.append(param())
        elif kind == "o":
            pos += 1
            out.append(param() if data[pos - 1] == 1 else None)
        else:
            pos += 1
    assert pos == len(data), "layout does not cover the record"
    return out
