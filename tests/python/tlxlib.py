"""The library's C interface through ctypes: its reader, and a host of array mode
through InitTlxConverter_ArrayInto, whose callback fills a result in place (ctypes
cannot return the 16-byte result of InitTlxConverter_Array's callback)."""

import ctypes
import os
import threading

import numpy as np

LIBRARY = ctypes.CDLL(os.environ["TLX_LIBRARY"])


class Vector(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("X", ctypes.c_double), ("Y", ctypes.c_double), ("Z", ctypes.c_double)]


class FileInfo(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("Translation", Vector), ("MinPoint", Vector), ("MaxPoint", Vector),
                ("PointCount", ctypes.c_uint64), ("BlockCount", ctypes.c_uint64),
                ("FileVersion", ctypes.c_uint32), ("RecordSize", ctypes.c_uint32),
                ("Identifier", ctypes.c_uint8 * 16), ("CloudType", ctypes.c_uint8),
                ("Reserved", ctypes.c_uint8 * 7)]


class BlockInfo(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("FileOffset", ctypes.c_uint64), ("PointCount", ctypes.c_uint64),
                ("BoxMin", Vector), ("BoxSize", Vector)]


assert ctypes.sizeof(FileInfo) == 120 and ctypes.sizeof(BlockInfo) == 64


class BatchResult(ctypes.Structure):
    _fields_ = [("PointerToArray", ctypes.c_void_p), ("DataCount", ctypes.c_uint64)]


ARRAY_INTO = ctypes.CFUNCTYPE(None, ctypes.POINTER(BatchResult), ctypes.c_void_p)
COMMUNICATION = ctypes.CFUNCTYPE(ctypes.c_uint8, ctypes.c_uint8, ctypes.c_float, ctypes.c_void_p)


def _declare(name, result, *arguments):
    function = getattr(LIBRARY, name)
    function.restype = result
    function.argtypes = list(arguments)
    return function


_open = _declare("TlxReaderOpen", ctypes.c_void_p, ctypes.c_char_p)
_open_error = _declare("TlxReaderOpenError", ctypes.c_char_p)
_close = _declare("TlxReaderClose", None, ctypes.c_void_p)
_info = _declare("TlxReaderGetInfo", ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(FileInfo))
_block = _declare("TlxReaderGetBlock", ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64, ctypes.POINTER(BlockInfo))
_read_arguments = (ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_void_p,
                   ctypes.c_uint64)
_records = _declare("TlxReaderReadRecords", ctypes.c_int64, *_read_arguments)
_points = _declare("TlxReaderReadPointsD", ctypes.c_int64, *_read_arguments)
_error = _declare("TlxReaderError", ctypes.c_char_p, ctypes.c_void_p)
_init = _declare("InitTlxConverter_ArrayInto", None, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint8,
                 ctypes.c_uint64, ctypes.POINTER(Vector), ctypes.POINTER(Vector), ARRAY_INTO, COMMUNICATION,
                 ctypes.c_void_p)
_run = _declare("RunTlxConverter", None)
_deinit = _declare("DeInitTlxConverter", None)
_last_error = _declare("GetTlxConverterLastError", ctypes.c_char_p)

ATTRIBUTES = ((), ("I",), ("R", "G", "B"), ("I", "R", "G", "B"))


def host_dtype(cloud_type):
    """The D record of a cloud type, packed like the header's."""
    return np.dtype([(n, "<f8") for n in "XYZ"] + [(n, "<f4") for n in ATTRIBUTES[cloud_type]])


class ReaderError(RuntimeError):
    pass


class Reader:
    def __init__(self, path):
        self.handle = _open(os.fsencode(path))
        if not self.handle:
            raise ReaderError(_open_error().decode())

    def close(self):
        _close(self.handle)
        self.handle = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def _check(self, result):
        if result < 0:
            raise ReaderError(_error(self.handle).decode())
        return result

    def info(self):
        info = FileInfo()
        self._check(_info(self.handle, ctypes.byref(info)))
        return info

    def block(self, index):
        block = BlockInfo()
        self._check(_block(self.handle, index, ctypes.byref(block)))
        return block

    def records(self, block, first, count, record_size):
        buffer = np.zeros(count * record_size, dtype=np.uint8)
        got = self._check(_records(self.handle, block, first, count, buffer.ctypes.data, buffer.size))
        return buffer[:got * record_size]

    def points(self, block, first, count, cloud_type):
        out = np.zeros(count, dtype=host_dtype(cloud_type))
        got = self._check(_points(self.handle, block, first, count, out.ctypes.data, out.nbytes))
        return out[:got]


def _utf16(text):
    return text.encode("utf-16-le") + b"\0\0"


class ArrayHost:
    """Hands a numpy array of D records over in batches and records every code."""

    def __init__(self, points, batch, answer=None):
        self.points = np.ascontiguousarray(points)
        self.batch = batch
        # answer(code, how often the code came before) -> the byte to answer
        self.answer = answer or (lambda code, _occurrence: 0 if code == 9 else 1)
        self.next = 0
        self.codes = []
        self.finished = threading.Event()
        self.array_callback = ARRAY_INTO(self._array)
        self.communication_callback = COMMUNICATION(self._communicate)

    def _array(self, result, _user):
        count = min(self.batch, len(self.points) - self.next)
        if count > 0:
            result.contents.PointerToArray = self.points.ctypes.data + self.next * self.points.itemsize
            result.contents.DataCount = count
        self.next += count

    def _communicate(self, code, _value, _user):
        occurrence = self.codes.count(code)
        self.codes.append(code)
        if code in (8, 10):
            self.finished.set()
        return self.answer(code, occurrence)

    def convert(self, output, temp, cloud_type, minimum, maximum):
        low, high = Vector(*minimum), Vector(*maximum)
        _init(_utf16(output), _utf16(temp), cloud_type, len(self.points), ctypes.byref(low), ctypes.byref(high),
              self.array_callback, self.communication_callback, None)
        _run()
        if not self.finished.wait(120):
            raise RuntimeError("the job did not end")
        error = _last_error().decode()
        _deinit()
        return self.codes[-1], error
