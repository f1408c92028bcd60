"""The catalog of a folder of tiles: ``catalog.json``, one entry per Tlx file.

Its layout is documented in docs/catalog.md, with the JSON schema
docs/catalog.schema.json. It is written last, once every tile has ended,
under a temporary name that is renamed over the old catalog once it is on
disk: a reader sees the old catalog or the new one, never a part.
"""

from __future__ import annotations

import json
import math
import os
import re
import tempfile
import uuid
from dataclasses import dataclass
from typing import Dict, Iterator, Sequence, Tuple

from ._native import Error

CATALOG_NAME = "catalog.json"
CATALOG_FORMAT = "varo-tlx-catalog"
CATALOG_VERSION = 1

# A tile's file: a plain name in the catalog's folder, not hidden, ending .tlx.
_FILE_NAME = re.compile(r"^[^./\\][^/\\]*\.tlx$")
_ENTRY_KEYS = ("name", "file", "points", "blocks", "bytes", "box", "cloud_type", "identifier", "inputs")


@dataclass(frozen=True)
class CatalogEntry:
    """One Tlx file of a catalog.

    name: the tile's name (the group's); file: the Tlx file's path (as read by
    :func:`open_catalog`: beside the catalog); points, blocks: what the file
    holds; bytes: its size; box: ((min x, min y, min z), (max x, max y, max z))
    in the writing host's frame, as :attr:`TlxFile.box`; cloud_type: 0 to 3;
    identifier: the file's identifier (uuid.UUID); inputs: the point files it
    was converted from, in reading order.
    """

    name: str
    file: str
    points: int
    blocks: int
    bytes: int
    box: Tuple[Tuple[float, float, float], Tuple[float, float, float]]
    cloud_type: int
    identifier: uuid.UUID
    inputs: Tuple[str, ...]


@dataclass(frozen=True)
class Catalog:
    """A catalog as :func:`open_catalog` reads it.

    path: the catalog file; files: its entries in order; failed: the tiles
    that could not be written by the run that wrote it, name -> error.
    Iterating gives the entries; ``catalog["name"]`` one by its name.
    """

    path: str
    files: Tuple[CatalogEntry, ...]
    failed: Dict[str, str]

    @property
    def points(self) -> int:
        return sum(entry.points for entry in self.files)

    @property
    def box(self):
        """The box around every file's box, None for a catalog without files."""
        if not self.files:
            return None
        low = tuple(min(entry.box[0][axis] for entry in self.files) for axis in range(3))
        high = tuple(max(entry.box[1][axis] for entry in self.files) for axis in range(3))
        return low, high

    def open(self, name: str):
        """The Tlx file of the tile ``name``, opened for reading (:func:`varo_tlx.open`)."""
        from . import open as open_tlx
        return open_tlx(self[name].file)

    def __getitem__(self, name: str) -> CatalogEntry:
        for entry in self.files:
            if entry.name == name:
                return entry
        raise KeyError(name)

    def __iter__(self) -> Iterator[CatalogEntry]:
        return iter(self.files)

    def __len__(self) -> int:
        return len(self.files)


# ------------------------------------------------------------ writing

def catalog_document(entries: Sequence[dict], failed: Sequence[dict]) -> dict:
    return {
        "format": CATALOG_FORMAT,
        "version": CATALOG_VERSION,
        "files": [{key: entry[key] for key in _ENTRY_KEYS} for entry in entries],
        "failed": [{"name": f["name"], "inputs": list(f["inputs"]), "error": f["error"]} for f in failed],
    }


def write_catalog(folder: str, document: dict) -> str:
    """Writes the catalog into folder by the safe path; its path."""
    path = os.path.join(folder, CATALOG_NAME)
    fd, temporary = tempfile.mkstemp(prefix=".catalog-", suffix=".part", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            out.write(_layout(document))
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, path)
    except BaseException:
        _unlink_quietly(temporary)
        raise
    _sync_folder(folder)
    return path


def _layout(document: dict) -> str:
    """The document with one line per file: readable, and short for many files."""
    def line(value) -> str:
        return json.dumps(value, ensure_ascii=False, allow_nan=False)

    def listed(values) -> str:
        return "[]" if not values else "[\n  " + ",\n  ".join(line(value) for value in values) + "\n ]"

    return (f'{{\n "format": {line(document["format"])},\n "version": {line(document["version"])},\n'
            f' "files": {listed(document["files"])},\n "failed": {listed(document["failed"])}\n}}\n')


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _unlink_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _sync_folder(folder: str) -> None:
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    except OSError:  # a file system that cannot sync a folder still holds the file
        pass
    finally:
        os.close(fd)


# ------------------------------------------------------------ reading

class _Fault(Exception):
    pass


def _require(condition: bool, text: str) -> None:
    if not condition:
        raise _Fault(text)


def _whole(value, what: str) -> int:
    _require(type(value) is int and value >= 0, f"{what} is not a whole number of at least 0")
    return value


def _text(value, what: str) -> str:
    _require(isinstance(value, str) and value != "", f"{what} is not a text")
    return value


def _corner(value, what: str) -> Tuple[float, float, float]:
    _require(isinstance(value, list) and len(value) == 3, f"{what} is not three numbers")
    for number in value:
        _require(type(number) in (int, float) and math.isfinite(number), f"{what} is not three finite numbers")
    return tuple(float(number) for number in value)


def _keys(record: dict, required: Sequence[str], what: str) -> None:
    _require(isinstance(record, dict), f"{what} is not an object")
    missing = [key for key in required if key not in record]
    _require(not missing, f"{what} lacks {', '.join(missing)}")
    unknown = sorted(set(record) - set(required))
    _require(not unknown, f"{what} has the unknown field {', '.join(unknown)}")


def _entry(record, number: int, folder: str) -> CatalogEntry:
    what = f"file {number}"
    _keys(record, _ENTRY_KEYS, what)
    name = _text(record["name"], f"{what}'s name")
    what = f"file {number} ({name})"
    file = _text(record["file"], f"{what}'s file")
    _require(_FILE_NAME.match(file) is not None, f"{what}'s file {file!r} is not a .tlx file beside the catalog")
    box = record["box"]
    _keys(box, ("min", "max"), f"{what}'s box")
    low, high = _corner(box["min"], f"{what}'s box min"), _corner(box["max"], f"{what}'s box max")
    _require(all(a <= b for a, b in zip(low, high)), f"{what}'s box has a min above its max")
    _require(record["cloud_type"] in (0, 1, 2, 3) and type(record["cloud_type"]) is int,
             f"{what}'s cloud type is not 0, 1, 2 or 3")
    try:
        identifier = uuid.UUID(_text(record["identifier"], f"{what}'s identifier"))
    except ValueError:
        raise _Fault(f"{what}'s identifier is not a UUID") from None
    inputs = record["inputs"]
    _require(isinstance(inputs, list), f"{what}'s inputs are not a list")
    return CatalogEntry(
        name=name, file=os.path.join(folder, file), points=_whole(record["points"], f"{what}'s points"),
        blocks=_whole(record["blocks"], f"{what}'s blocks"), bytes=_whole(record["bytes"], f"{what}'s bytes"),
        box=(low, high), cloud_type=record["cloud_type"], identifier=identifier,
        inputs=tuple(_text(path, f"{what}'s input") for path in inputs),
    )


def _failure(record, number: int) -> Tuple[str, str]:
    what = f"failed tile {number}"
    _keys(record, ("name", "inputs", "error"), what)
    _require(isinstance(record["inputs"], list), f"{what}'s inputs are not a list")
    return _text(record["name"], f"{what}'s name"), _text(record["error"], f"{what}'s error")


def _document(document, folder: str) -> Catalog:
    _keys(document, ("format", "version", "files", "failed"), "the catalog")
    _require(document["format"] == CATALOG_FORMAT, f"its format is not {CATALOG_FORMAT!r}")
    _require(document["version"] == CATALOG_VERSION,
             f"its version {document['version']!r} is not {CATALOG_VERSION}, the one this module reads")
    _require(isinstance(document["files"], list) and isinstance(document["failed"], list),
             "its files and failed are not lists")
    files = tuple(_entry(record, number, folder) for number, record in enumerate(document["files"]))
    names = [entry.name for entry in files]
    _require(len(set(names)) == len(names), "two files have the same name")
    failed = dict(_failure(record, number) for number, record in enumerate(document["failed"]))
    return Catalog(path="", files=files, failed=failed)


def open_catalog(path) -> Catalog:
    """Reads the catalog ``path`` (a catalog.json, or the folder holding one).

    The entries' ``file`` are the Tlx files' paths beside the catalog; open one
    with :meth:`Catalog.open` or :func:`varo_tlx.open`. A catalog that is not
    valid JSON or breaks its documented layout raises :class:`Error` naming the
    catalog and the fault; the Tlx files themselves are not opened.
    """
    path = os.fsdecode(os.fspath(path))
    if os.path.isdir(path):
        path = os.path.join(path, CATALOG_NAME)
    try:
        with open(path, encoding="utf-8") as source:
            document = json.load(source, parse_constant=_refuse_constant)
    except (OSError, UnicodeDecodeError) as failure:
        raise Error(f"{path}: cannot be read: {failure.strerror if isinstance(failure, OSError) else failure}") \
            from None
    except (ValueError, _Fault) as failure:
        raise Error(f"{path}: is not a catalog: {failure}") from None
    try:
        catalog = _document(document, os.path.dirname(os.path.abspath(path)))
    except _Fault as fault:
        raise Error(f"{path}: is not a valid catalog: {fault}") from None
    return Catalog(path=path, files=catalog.files, failed=catalog.failed)


def _refuse_constant(name: str):
    raise _Fault(f"{name} is not a number JSON allows")
