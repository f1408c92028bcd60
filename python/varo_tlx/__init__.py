"""Tlx point files from Python: write them from numpy arrays or point files, read them into numpy.

Writing::

    import numpy as np, varo_tlx
    xyz = np.random.default_rng(1).uniform(0, 100, (1_000_000, 3))
    result = varo_tlx.convert("cloud.tlx", xyz, intensity=np.ones(len(xyz), np.float32))
    print(result.points, "points in", result.blocks, "blocks")

    varo_tlx.convert_files(["scan.las", "tiles/"], "area.tlx")   # what `tlx convert` does

Many tiles, one Tlx file each, one after the other or on a Dask cluster, and a
catalog of them (``python3 -m varo_tlx tiles`` is the command line)::

    groups = varo_tlx.group_files(["survey/"], grid=1000.0)     # one group per 1 km cell
    result = varo_tlx.convert_tiles(groups, "tiles", client=dask_client)
    catalog = varo_tlx.open_catalog("tiles")                    # tiles/catalog.json

The conversions run in the library Varo_TlxConverter, with the interpreter's
lock released; it is taken only to call a progress callback or to take the next
chunk of ``convert_batches``. A process runs one conversion at a time: a second
one started from another thread while one runs raises :class:`Error`.

Every output is written under a temporary name in its folder and renamed over
the output only once it is complete and on disk. A failed, cancelled (progress
callback returning False, or another false value but None: :class:`Cancelled`)
or interrupted (Ctrl-C, KeyboardInterrupt) conversion leaves the folder as it
was, an older output included.

Same bytes as ``tlx convert``: the library shuffles every block's points with
one random generator per process, which goes on from job to job. The first
conversion in a process writes the same file as ``tlx convert`` of the same
points (the file identifier apart); later conversions in the same process
hold the same blocks and points, in another order within each block. Where each
job's bytes matter (tiles converted by a pool of workers and compared), run each
conversion in a fresh process; :func:`convert_tiles` does.
"""

from __future__ import annotations

import operator
import os
import uuid
from dataclasses import dataclass
from typing import Callable, Iterable, Iterator, Optional, Sequence, Tuple, Union

import numpy as np

from . import _native
from ._native import Cancelled, Error

__all__ = [
    "BLOCK_DTYPE",
    "Cancelled",
    "Catalog",
    "CatalogEntry",
    "ConvertResult",
    "Error",
    "TilesResult",
    "TlxFile",
    "convert",
    "convert_batches",
    "convert_files",
    "convert_tiles",
    "group_files",
    "open",
    "open_catalog",
]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Box = Union[Sequence[Sequence[float]], np.ndarray]
Progress = Callable[[str, float], Optional[bool]]
Chunk = Tuple[np.ndarray, Optional[np.ndarray], Optional[np.ndarray]]

#: Cloud types: what a point holds besides its position.
CLOUD_POSITIONS, CLOUD_INTENSITY, CLOUD_COLOUR, CLOUD_INTENSITY_COLOUR = 0, 1, 2, 3

_MAX_BATCH = 100_000_000


@dataclass(frozen=True)
class ConvertResult:
    """What a conversion wrote.

    path: the output file.
    points: the points in the file. The library leaves out points at exactly
        (0, 0, 0) and points whose position, moved by the box's minimum corner,
        is not finite in single precision (NaN, infinite, or beyond 3.4e38).
    delivered: the points handed to the library (for files: the finite points
        read), so ``delivered - points`` were left out by it.
    blocks: the data blocks of the file.
    seconds: the wall time of the whole call, making the output durable included.
    durable_seconds: of which flushing the output to the disk and renaming it.
    cloud_type: 0 positions, 1 with intensity, 2 with colour, 3 with both.
    skipped: points of the files with non-finite coordinates (or that E57 marks
        invalid), not handed over; 0 for arrays.
    warnings: what the readers noticed but could read past (files only).
    format: the input format as the reader names it (files only).
    colour_scaling: how the readers brought colour to 0..255 (files only).
    """

    path: str
    points: int
    delivered: int
    blocks: int
    seconds: float
    durable_seconds: float
    cloud_type: int
    skipped: int = 0
    warnings: Tuple[str, ...] = ()
    format: str = ""
    colour_scaling: str = ""


def _path_bytes(path: PathLike) -> bytes:
    encoded = os.fsencode(os.fspath(path))
    # The library takes C strings: a name would end at its first NUL, and
    # another file (``notes`` for ``"notes\0.tlx"``) be read or replaced.
    if b"\0" in encoded:
        raise ValueError(f"embedded null byte in the path {os.fsdecode(encoded)!r}")
    return encoded


def _path_text(path: PathLike) -> str:
    return os.fsdecode(os.fspath(path))


def _optional_path(path: Optional[PathLike]) -> Optional[bytes]:
    return None if path is None else _path_bytes(path)


_MAX_COUNT = 2**64 - 1


def _whole_number(value, name: str, low: int, high: int) -> int:
    """value as an int: an integer (int, numpy integer) from low to high, never a
    float, which int() would cut short unsaid (2.5 points)."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be a whole number (an int) from {low:,} to {high:,}, not {value!r}") from None
    if not low <= number <= high:
        raise ValueError(f"{name} must be a whole number from {low:,} to {high:,}, not {number:,}")
    return number


def _check_cloud_type(value, *, optional: bool = False) -> Optional[int]:
    """cloud_type as an int from 0 to 3 (or None where it may be chosen): a
    float such as 2.0, a bool or a text is refused, naming what is accepted,
    before it reaches the extension, whose refusal names neither."""
    accepted = ("None (chosen from the attributes), " if optional else "") + \
        "0 (positions only), 1 (with intensity), 2 (with colour) or 3 (with both)"
    if value is None and optional:
        return None
    try:
        number = None if isinstance(value, (bool, np.bool_)) else operator.index(value)
    except TypeError:
        number = None
    if number is None:
        raise TypeError(f"cloud_type must be {accepted}, as an int; not {value!r} ({type(value).__name__})")
    if not 0 <= number <= 3:
        raise ValueError(f"cloud_type must be {accepted}; not {number!r}")
    return number


def _check_batch(batch: int) -> int:
    return _whole_number(batch, "batch", 1, _MAX_BATCH)


def _positions(xyz) -> np.ndarray:
    positions = np.asarray(xyz, dtype=np.float64)
    if positions.ndim != 2 or positions.shape[1] != 3:
        raise ValueError(f"xyz must have the shape (N, 3), not {positions.shape}")
    return positions


def _intensities(intensity, rows: int) -> Optional[np.ndarray]:
    if intensity is None:
        return None
    values = np.asarray(intensity, dtype=np.float32)
    if values.shape != (rows,):
        raise ValueError(f"intensity must have the shape ({rows},), not {values.shape}")
    return values


_COLOUR_TYPES = (np.uint8, np.uint16, np.float32, np.float64)


def _colours(rgb, rows: int) -> Optional[np.ndarray]:
    if rgb is None:
        return None
    colours = np.asarray(rgb)
    if colours.dtype == np.float16:
        colours = colours.astype(np.float32)
    if not colours.dtype.isnative:
        colours = colours.astype(colours.dtype.newbyteorder("="))
    if colours.dtype.type not in _COLOUR_TYPES:
        raise TypeError(f"rgb must hold uint8, uint16 or floating-point values, not {colours.dtype}")
    if colours.shape != (rows, 3):
        raise ValueError(f"rgb must have the shape ({rows}, 3), not {colours.shape}")
    return colours


def _cloud_type(intensity, rgb) -> int:
    return (CLOUD_INTENSITY if intensity is not None else 0) + (CLOUD_COLOUR if rgb is not None else 0)


def _corners(box: Box) -> Tuple[Tuple[float, float, float], Tuple[float, float, float]]:
    corners = np.asarray(box, dtype=np.float64)
    if corners.shape != (2, 3):
        raise ValueError(f"box must be ((min x, min y, min z), (max x, max y, max z)), not of the shape {corners.shape}")
    return tuple(corners[0]), tuple(corners[1])


def _result(path: PathLike, values: dict) -> ConvertResult:
    values = dict(values)
    values["warnings"] = tuple(values["warnings"])
    return ConvertResult(path=_path_text(path), **values)


def convert(
    out: PathLike,
    xyz,
    intensity=None,
    rgb=None,
    *,
    temp: Optional[PathLike] = None,
    box: Optional[Box] = None,
    progress: Optional[Progress] = None,
    batch: int = 1_000_000,
    rgb_scale: Optional[float] = None,
) -> ConvertResult:
    """Write the points of numpy arrays into the Tlx file ``out``.

    out: the Tlx file to write (replaced when it exists, only once the new one
        is complete). A name ending in the extension of another format
        (``.las``, ``.laz``, ``.e57``, ``.ply``, ``.pcd``, ``.xyz``, ``.pts``,
        ``.csv``, ``.txt``, ``.asc`` or a picture's, any case) raises
        :class:`Error`: the file would be taken for one.
    xyz: the positions, float64 of the shape (N, 3), in any layout numpy
        allows (C or Fortran order, a slice, a view with steps); other numeric
        types are converted to float64 first (a copy).
    intensity: None, or (N,) values stored as float32 (converted when needed).
    rgb: None, or (N, 3) colour of uint8, uint16 or floating point, brought to
        the library's 0..255 by the tool's rule: 8-bit values as they are;
        uint16 scaled by 255/65535 unless every value is at most 255 (8-bit
        values kept in 16-bit fields); floats scaled by 255 when every value is
        at most 1.0, else taken as 0..255; then clamped to 0..255.
    temp: the folder of the library's buffer files (about the output's size);
        default the output's folder.
    box: ((min x, min y, min z), (max x, max y, max z)), the cloud's box; its
        minimum corner becomes the stored frame's origin. Default: the minimum
        and maximum of the rows whose coordinates are all finite.
    progress: None, or called as progress(phase, fraction) with phase "intake"
        or "writing blocks" and the fraction of the phase done. Returning
        None (no return value) or a true value goes on; returning any other
        false value (False, 0, ``np.False_``, an empty container) cancels the
        conversion (:class:`Cancelled` is raised). An exception it raises
        cancels too, and is raised again by convert. It runs on the library's
        conversion thread, holding the interpreter's lock.
    batch: points the library takes at a time, a whole number from 1 to
        100,000,000; the module holds two or three batches of records ahead of it.
    rgb_scale: None for the rule above, or the factor every colour value is
        multiplied by before clamping.

    The cloud type follows from what is given: 0 positions only, 1 with
    intensity, 2 with colour, 3 with both. Every row is handed to the library
    as it is; see :class:`ConvertResult` for the points it leaves out. Rows of
    which it would store none (all at (0, 0, 0), say) raise :class:`Error`,
    naming the causes, and the old output is kept, as ``tlx convert`` does;
    no rows at all (N = 0) write an empty cloud.

    Returns a :class:`ConvertResult`. Raises :class:`Error` with the library's
    (or the output's) reason when the conversion fails, :class:`Cancelled`
    when the progress callback cancels, and KeyboardInterrupt on Ctrl-C; in
    all three cases nothing is written.
    """
    positions = _positions(xyz)
    rows = positions.shape[0]
    intensities = _intensities(intensity, rows)
    colours = _colours(rgb, rows)
    batch = _check_batch(batch)
    # The colour rule needs the largest value, except for 8-bit colour.
    colour_unsettled = colours is not None and rgb_scale is None and colours.dtype != np.uint8
    if box is None or colour_unsettled:
        _, low, high, largest_colour = _native.survey(positions, colours if colour_unsettled else None)
    corners = _corners((low, high) if box is None else box)
    scale = 1.0
    if colours is not None:
        if rgb_scale is not None:
            scale = float(rgb_scale)
        elif colour_unsettled:
            scale = _native.colour_scale(colours, largest_colour)
    values = _native.convert_arrays(
        _path_bytes(out), _optional_path(temp), _cloud_type(intensities, colours), corners[0], corners[1], batch,
        positions, intensities, colours, scale, progress,
    )
    return _result(out, values)


def _default_colour_scale(colours: np.ndarray) -> float:
    """The tool's rule where the whole data cannot be seen: full-range values."""
    return 255.0 / 65535.0 if colours.dtype == np.uint16 else 1.0


def convert_batches(
    out: PathLike,
    batches: Iterable[Chunk],
    total: int,
    box: Box,
    cloud_type: int,
    *,
    temp: Optional[PathLike] = None,
    progress: Optional[Progress] = None,
    batch: int = 1_000_000,
    rgb_scale: Optional[float] = None,
) -> ConvertResult:
    """Write points that come in chunks (larger than memory) into the Tlx file ``out``.

    out: the Tlx file to write.
    batches: any iterable (a generator, a list, a reader) of
        (xyz, intensity, rgb) tuples; each chunk's arrays are as for
        :func:`convert`, of any number of rows. intensity is None or an (n,)
        array, rgb None or an (n, 3) array; what the cloud type needs must be
        there, the rest is ignored. Chunks are taken one after another under
        the interpreter's lock, while the library takes the points before.
    total: the number of rows all chunks hold, a whole number from 0 to
        2**64 - 1; fewer or more rows raise :class:`Error` and write nothing.
    box: ((min x, min y, min z), (max x, max y, max z)), the cloud's box.
    cloud_type: 0 positions only, 1 with intensity, 2 with colour, 3 with both,
        as an int (2.0 raises TypeError).
    temp, progress, batch: as for :func:`convert`; the library takes ``batch``
        points at a time, whatever the chunks' sizes.
    rgb_scale: the factor colour values are multiplied by before they are
        clamped to 0..255. The tool's rule looks at every value first, which a
        stream cannot, so the default is the rule for full-range values:
        uint16 scaled by 255/65535, uint8 and floats as they are (0..255). Give
        1.0 for 8-bit values kept in 16-bit fields, 255.0 for floats from 0 to 1.

    Returns a :class:`ConvertResult`; raises as :func:`convert` does, and
    raises again whatever the iterable raises (after cancelling the job).
    """
    cloud_type = _check_cloud_type(cloud_type)
    total = _whole_number(total, "total", 0, _MAX_COUNT)
    corners = _corners(box)
    wants_intensity = cloud_type in (CLOUD_INTENSITY, CLOUD_INTENSITY_COLOUR)
    wants_colour = cloud_type in (CLOUD_COLOUR, CLOUD_INTENSITY_COLOUR)

    def chunks():
        for number, chunk in enumerate(batches):
            try:
                xyz, intensity, rgb = chunk
            except (TypeError, ValueError):
                raise TypeError(f"chunk {number} is not a tuple (xyz, intensity, rgb)") from None
            positions = _positions(xyz)
            rows = positions.shape[0]
            if wants_intensity and intensity is None:
                raise ValueError(f"chunk {number} has no intensity, which cloud type {cloud_type} needs")
            if wants_colour and rgb is None:
                raise ValueError(f"chunk {number} has no rgb, which cloud type {cloud_type} needs")
            intensities = _intensities(intensity, rows) if wants_intensity else None
            colours = _colours(rgb, rows) if wants_colour else None
            scale = 1.0
            if colours is not None:
                scale = _default_colour_scale(colours) if rgb_scale is None else float(rgb_scale)
            yield positions, intensities, colours, scale

    values = _native.convert_chunks(
        _path_bytes(out), _optional_path(temp), cloud_type, total, corners[0], corners[1], _check_batch(batch),
        chunks(), progress,
    )
    return _result(out, values)


def convert_files(
    inputs: Union[PathLike, Sequence[PathLike]],
    out: PathLike,
    *,
    temp: Optional[PathLike] = None,
    cloud_type: Optional[int] = None,
    progress: Optional[Progress] = None,
    batch: int = 500_000,
    single_points: bool = False,
) -> ConvertResult:
    """Convert point files into the Tlx file ``out``, as ``tlx convert`` does.

    inputs: a file or folder, or a list of them, read as one cloud in the order
        given; a folder stands for its point files (.las .laz .ply .pcd .xyz
        .pts .csv .e57, any case, not recursive) in name order. LAS 1.0 to 1.4,
        LAZ and COPC, E57, PLY, PCD and text (XYZ/TXT/ASC, PTS, CSV) are read by
        the tool's own readers, with its rules for colour (to 0..255),
        intensity and points with non-finite coordinates (skipped, counted).
    out: the Tlx file to write.
    temp: the folder of the buffer files; default the output's folder.
    cloud_type: None chooses it from the attributes every file has
        (intensity and colour 3, colour 2, intensity 1, neither 0); 0 to 3
        force one (a missing attribute is stored as 0). Anything but None or
        an int (2.0, True, "2") raises TypeError.
    progress: as for :func:`convert`, with the phase "reading" (the first
        pass, which counts and bounds the points) before "intake" and
        "writing blocks".
    batch: points per batch, a whole number from 1 to 100,000,000
        (``tlx convert --batch``).
    single_points: the library pulls single points instead of batches
        (``tlx convert --mode point``).

    Returns a :class:`ConvertResult`; raises :class:`Error` naming the file
    and the cause when an input cannot be read or the conversion fails,
    :class:`Cancelled` and KeyboardInterrupt as :func:`convert` does.
    """
    if isinstance(inputs, (str, bytes, os.PathLike)):
        inputs = [inputs]
    cloud_type = _check_cloud_type(cloud_type, optional=True)
    values = _native.convert_files(
        [_path_bytes(path) for path in inputs], _path_bytes(out), _optional_path(temp),
        -1 if cloud_type is None else cloud_type, _check_batch(batch), bool(single_points), progress,
    )
    return _result(out, values)


# ---------------------------------------------------------------- reading

_FRAMES = ("host", "stored")


def _record_dtype(cloud_type: int, frame: str) -> np.dtype:
    position = "<f8" if frame == "host" else "<f4"
    fields = [("x", position), ("y", position), ("z", position)]
    if cloud_type in (CLOUD_INTENSITY, CLOUD_INTENSITY_COLOUR):
        fields.append(("intensity", "<f4"))
    if cloud_type in (CLOUD_COLOUR, CLOUD_INTENSITY_COLOUR):
        fields += [("red", "<f4"), ("green", "<f4"), ("blue", "<f4")]
    return np.dtype(fields)  # packed, as the library's records are


#: The table of contents as :attr:`TlxFile.blocks` gives it, the layout of the
#: library's TTlxBlockInfo: the block's first byte in the file, its point
#: count, and its box (minimum corner and side lengths) in the stored frame.
BLOCK_DTYPE = np.dtype([("offset", "<u8"), ("points", "<u8"), ("min", "<f8", (3,)), ("size", "<f8", (3,))])


class TlxFile:
    """A Tlx file opened for reading; see :func:`open`.

    cloud_type: 0 positions, 1 with intensity, 2 with colour, 3 with both.
    points: the points in the file; blocks.size the data blocks.
    box: ((min x, min y, min z), (max x, max y, max z)), the box the writing
        host declared, in its coordinates.
    translation: (x, y, z); a stored position minus the translation is the
        host's (computed in double precision): stored = host + translation.
    identifier: the file's identifier (uuid.UUID), as ``tlx info`` shows it.
    version: the file layout's version (10).
    blocks: the table of contents, a numpy structured array of
        :data:`BLOCK_DTYPE` (offset, points, min, size; boxes in the stored frame).

    Iterating gives each block's points in turn (``read(k)``). Reads release
    the interpreter's lock, and several threads may read one file at once.
    """

    def __init__(self, path: PathLike):
        self._path = _path_text(path)
        self._reader = _native.Reader(_path_bytes(path))
        info = self._reader.info()
        self.cloud_type: int = info["cloud_type"]
        self.points: int = info["points"]
        self.version: int = info["version"]
        self.translation: Tuple[float, float, float] = info["translation"]
        self.box = (info["min"], info["max"])
        self.identifier = uuid.UUID(bytes_le=info["identifier"])
        blocks = np.empty(info["block_count"], BLOCK_DTYPE)
        self._reader.blocks_into(blocks)
        blocks.flags.writeable = False
        self.blocks: np.ndarray = blocks

    @property
    def path(self) -> str:
        return self._path

    @property
    def closed(self) -> bool:
        return self._reader.closed

    def dtype(self, frame: str = "host") -> np.dtype:
        """The structured dtype of read's records in ``frame`` ("host" or "stored")."""
        return _record_dtype(self.cloud_type, _check_frame(frame))

    def read(self, block: int, start: int = 0, stop: Optional[int] = None, frame: str = "host",
             *, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Records [start, stop) of block ``block`` as a numpy structured array.

        Fields x, y, z, then intensity and red, green, blue as the cloud type
        has them (colour 0..255, intensity as the writer gave it). frame
        "host": positions in float64 in the writing host's coordinates;
        "stored": as the file holds them, float32 in the stored frame (the
        translated one, whose origin is the box's minimum corner). start and
        stop count within the block like a slice (stop None: the block's end;
        negative values from the end). The records are read straight into the
        array's memory; ``out``, an array of ``dtype(frame)`` with room for
        them, receives them instead of a new one (its first rows are returned).

        Points inside a block are in a uniformly random order, so any prefix of
        a block (start 0) is a uniform random sample of its points.
        """
        frame = _check_frame(frame)
        count = int(self.blocks["points"][self._block_index(block)])
        first, end, _ = slice(start, stop).indices(count)
        wanted = max(end - first, 0)
        target = _new_records(wanted, self.dtype(frame)) if out is None else _check_out(out, self.dtype(frame), wanted)
        read = self._reader.read_into(self._block_index(block), first, wanted, target, frame == "host")
        return target[:read]

    def sample(self, n: int, frame: str = "host") -> np.ndarray:
        """n points spread over the whole cloud (all of them when n is at least
        ``points``), as one structured array.

        Every block gives the prefix of its records in proportion to its share
        of the points: its exact share rounded down or up, the blocks with the
        largest remainders rounded up, so that the shares add up to n (an n
        below the number of blocks takes a point from each of the largest
        blocks, ``sample(1)`` one point). A prefix of a block is a uniform
        random sample of it, so the result is a uniform sample of the cloud.
        frame: "host" or "stored", as for :meth:`read`.
        """
        frame = _check_frame(frame)
        counts = self.blocks["points"].astype(np.int64)
        total = int(counts.sum())
        if total > 0:
            counts = _shares(counts, max(int(min(n, total)), 0), total)
        result = _new_records(int(counts.sum()), self.dtype(frame))
        at = 0
        for block, count in enumerate(counts):
            if count:
                at += self._reader.read_into(block, 0, int(count), result[at:at + count], frame == "host")
        return result[:at]

    def __iter__(self) -> Iterator[np.ndarray]:
        for block in range(self.blocks.size):
            yield self.read(block)

    def __len__(self) -> int:
        return int(self.blocks.size)

    def close(self) -> None:
        """Closes the file (waiting for reads of other threads); reading then raises :class:`Error`."""
        self._reader.close()

    def __enter__(self) -> "TlxFile":
        return self

    def __exit__(self, *exception) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed " if self.closed else ""
        return (f"<{state}varo_tlx.TlxFile {self._path!r}: cloud type {self.cloud_type}, {self.points} points "
                f"in {self.blocks.size} blocks>")

    def _block_index(self, block: int) -> int:
        index = operator.index(block)
        if not 0 <= index < self.blocks.size:
            raise IndexError(f"block {index} is not one of the file's {self.blocks.size} blocks")
        return index


def _shares(counts: np.ndarray, wanted: int, total: int) -> np.ndarray:
    """wanted of the total points, shared out over blocks of counts in
    proportion (largest remainders): each block the floor or the ceiling of its
    exact share, never more than it holds, together exactly wanted."""
    exact = counts.astype(object) * wanted  # in Python's integers: a file's points squared overflow int64
    shares = (exact // total).astype(np.int64)
    remainders = (exact % total).astype(np.int64)
    # The remainders add up to short * total, each below total: more than `short` blocks have one.
    short = wanted - int(shares.sum())
    shares[np.argsort(-remainders, kind="stable")[:short]] += 1
    return shares


_HUGE_PAGE = 1 << 21


def _new_records(count: int, dtype: np.dtype) -> np.ndarray:
    """An array for count records. numpy asks the kernel for huge pages for large
    arrays, which it grants only to whole aligned 2 MiB stretches: a large array
    starts at such a boundary and ends in a whole one, so that filling it costs
    a fault per 2 MiB instead of per 4 KiB (for at most 2 MiB more memory)."""
    size = count * dtype.itemsize
    if size < 2 * _HUGE_PAGE:
        return np.empty(count, dtype)
    raw = np.empty(-(-size // _HUGE_PAGE) * _HUGE_PAGE + _HUGE_PAGE, np.uint8)
    start = -raw.ctypes.data % _HUGE_PAGE
    return raw[start:start + size].view(dtype)


def _check_frame(frame: str) -> str:
    if frame not in _FRAMES:
        raise ValueError(f"frame must be 'host' or 'stored', not {frame!r}")
    return frame


def _check_out(out: np.ndarray, dtype: np.dtype, rows: int) -> np.ndarray:
    if not isinstance(out, np.ndarray) or out.dtype != dtype:
        raise TypeError(f"out must be a numpy array of the dtype {dtype}")
    if out.shape[0] < rows:
        raise ValueError(f"out holds {out.shape[0]} records, fewer than the {rows} to read")
    return out[:rows]


def open(path: PathLike) -> TlxFile:  # noqa: A001 (the module's reader, as io.open is Python's)
    """Opens the Tlx file at ``path`` for reading, as a context manager::

        with varo_tlx.open("cloud.tlx") as f:
            print(f.cloud_type, f.points, f.box)
            for k in range(len(f)):
                points = f.read(k)            # x, y, z (host frame), intensity, red, green, blue
            preview = f.sample(100_000)       # a uniform sample of the whole cloud

    Opening checks the file's structure (start, locator, table of contents,
    every block inside the file, a finite box) and reads no point; a damaged
    file raises :class:`Error` naming the fault, and a file of another kind
    (a LAS scan, a picture, an empty file) naming what it is, as ``tlx info`` does.
    """
    return TlxFile(path)


# ---------------------------------------------------------------- tiles

from ._catalog import Catalog, CatalogEntry, open_catalog  # noqa: E402 (they use the reader above)
from ._tiles import TilesResult, convert_tiles, group_files  # noqa: E402
