"""A Tlx reader written from docs/tlx-format.md alone, with numpy and nothing of
the library, so that the page is proven complete: the tests read every file they
make with it and with the library's reader and compare the two."""

import numpy as np

FILE_START = 4205
FIRST_BLOCK = 4328
RESERVED = 123
ENTRY_SIZE = 60
MOST_POINTS_PER_BLOCK = 1_250_000
FIELDS = (("x", "y", "z"), ("x", "y", "z", "i"), ("x", "y", "z", "r", "g", "b"),
          ("x", "y", "z", "i", "r", "g", "b"))
ENTRY = np.dtype([("seek", "<u8"), ("count", "<u4"), ("start", "<f8", 3), ("index", "<i4", 3),
                  ("dim", "<f4", 3)])
assert ENTRY.itemsize == ENTRY_SIZE


class DamagedFile(ValueError):
    pass


def record_dtype(cloud_type):
    return np.dtype([(name, "<f4") for name in FIELDS[cloud_type]])


class TlxFile:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = np.frombuffer(f.read(), dtype=np.uint8)
        size = self.data.size
        if size < FILE_START:
            raise DamagedFile("shorter than the file start")
        self.version = int(self._at(0, "<u4"))
        self.identifier = bytes(self.data[4:20])
        self.total_points = int(self._at(20, "<u8"))
        self.cloud_type = int(self.data[28])
        self.min_stored = self._vector(29)
        self.max_stored = self._vector(53)
        self.translation = self._vector(77)
        toc_pos, entries = int(self._at(4193, "<u8")), int(self._at(4201, "<u4"))
        if self.version != 10:
            raise DamagedFile("version %d" % self.version)
        if self.cloud_type > 3:
            raise DamagedFile("cloud type %d" % self.cloud_type)
        self.record = record_dtype(self.cloud_type)
        if toc_pos == 0:
            raise DamagedFile("unfinished")
        if toc_pos > size or entries * ENTRY_SIZE != size - toc_pos:
            raise DamagedFile("the table of contents does not end the file")
        self.toc = np.frombuffer(self.data[toc_pos:].tobytes(), dtype=ENTRY, count=entries)
        self._check_blocks(toc_pos)
        frame = np.concatenate([self.translation, self.min_stored, self.max_stored,
                                self.min_stored - self.translation, self.max_stored - self.translation])
        if not np.all(np.isfinite(frame)):
            raise DamagedFile("box or translation not finite")

    def _at(self, offset, dtype):
        dtype = np.dtype(dtype)
        return self.data[offset:offset + dtype.itemsize].view(dtype)[0]

    def _vector(self, offset):
        return self.data[offset:offset + 24].view("<f8").copy()

    def _check_blocks(self, toc_pos):
        if self.toc.size == 0:
            if toc_pos != FIRST_BLOCK + RESERVED or self.total_points != 0:
                raise DamagedFile("empty file laid out wrongly")
            return
        expected = FIRST_BLOCK
        for entry in self.toc:
            count = int(entry["count"])
            if int(entry["seek"]) != expected or not 1 <= count <= MOST_POINTS_PER_BLOCK:
                raise DamagedFile("block out of place")
            expected += count * self.record.itemsize
        if toc_pos != expected + RESERVED:
            raise DamagedFile("table of contents out of place")
        if int(self.toc["count"].sum()) != self.total_points:
            raise DamagedFile("point total")

    @property
    def blocks(self):
        return len(self.toc)

    def stored(self, block, first=0, stop=None):
        entry = self.toc[block]
        count = int(entry["count"])
        stop = count if stop is None else min(stop, count)
        begin = int(entry["seek"]) + first * self.record.itemsize
        raw = self.data[begin:begin + (stop - first) * self.record.itemsize]
        return raw.view(self.record)

    def host(self, block, first=0, stop=None):
        """The records in the host's frame: positions widened, minus the translation."""
        stored = self.stored(block, first, stop)
        names = FIELDS[self.cloud_type]
        out = np.empty(stored.size, dtype=[(n, "<f8" if n in "xyz" else "<f4") for n in names])
        for axis, name in enumerate("xyz"):
            out[name] = stored[name].astype(np.float64) - self.translation[axis]
        for name in names[3:]:
            out[name] = stored[name]
        return out
