"""A frame of a shoot as a file: opened only as the regular file it was when first read, and a
JPEG frame's size and Exif read by Pillow from no more of its header than a camera writes.

The shoot folders are shared: a frame may be swapped for a link, a FIFO or another photo while
a run works on it. Each use opens it again and checks it is the file first read; the tools are
then given that open file by its name under /proc, never the frame's name again.
"""

import io
import math
import numbers
import os
import struct
import warnings

import qc_common

# Far more than a camera writes before its picture (Exif, maker notes, ICC profiles, XMP; the
# largest seen 7.3 MB in 480 reads), a few reads a segment: a header of a million tiny
# segments, or a TIFF's tag that claims gigabytes, stops there.
HEADER_BYTES = 16 << 20
HEADER_READS = 8192

EXIF_IFD = 0x8769
MAKER_NOTE = 0x927C
# The frame's tags, by ExifTool's names, as `exiftool -n` gives them.
TEXT_TAGS = {"DateTimeOriginal": 0x9003, "SubSecTimeOriginal": 0x9291}
NUMBER_TAGS = {"ExposureTime": 0x829A, "FNumber": 0x829D, "ISO": 0x8827,
               "ExposureCompensation": 0x9204}
# What Pillow may raise on a file made to trip its parser, beside OSError.
PARSE_ERRORS = (SyntaxError, ValueError, struct.error, KeyError, TypeError, IndexError, EOFError,
                ZeroDivisionError, AssertionError)


class Replaced(qc_common.Unreadable):
    """The frame's name now leads to another file than the one first read."""


def identity(status):
    """What tells a file from another put in its place, or rewritten, under the same name."""
    return status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns


def open_frame(path, seen=None):
    """(a descriptor of the frame, its identity): a regular file (qc_common.open_shared
    refuses a link, a FIFO or a device at once) of at most qc_common.PHOTO_CAP bytes; with
    `seen`, the identity it had when first read, Replaced when it is another file now."""
    fd = qc_common.open_shared(path)
    try:
        status = os.fstat(fd)
        if status.st_size > qc_common.PHOTO_CAP:
            raise qc_common.Unreadable("it is larger than %d bytes" % qc_common.PHOTO_CAP)
        if seen is not None and identity(status) != seen:
            raise Replaced("it was replaced while the run worked on it")
    except BaseException:
        os.close(fd)
        raise
    return fd, identity(status)


def opened_path(fd):
    """The name under which this process's open file is opened again, by this process or any
    tool of the run: the file itself, whatever its name in the shoot leads to by then."""
    return "/proc/%d/fd/%d" % (os.getpid(), fd)


class Header(io.BufferedReader):
    """An open file as Pillow reads a header from it: at most HEADER_BYTES in at most
    HEADER_READS reads, else Unreadable."""

    def __init__(self, fd):
        super().__init__(io.FileIO(fd, closefd=False))
        self.reads = self.given = 0

    def read(self, size=-1):
        self.reads += 1
        if self.reads > HEADER_READS:
            raise qc_common.Unreadable("its header holds more segments than a camera writes")
        if size is None or size < 0 or self.given + size > HEADER_BYTES:
            raise qc_common.Unreadable("its header runs on past %d MB" % (HEADER_BYTES >> 20))
        data = super().read(size)
        self.given += len(data)
        return data


class JpegHeader:
    """What a JPEG frame's header tells: its size as stored, the tags brackets are told by
    (those of the type the Exif standard gives them; others are taken as absent), and
    whether ExifTool is to read its tags instead: when it holds no capture time of its own or
    holds a maker note, which only ExifTool reads (a camera's bracket marks, and an ISO some
    keep only there)."""

    def __init__(self, size, tags, asks_exiftool):
        self.size = size
        self.tags = tags
        self.asks_exiftool = asks_exiftool


def read_jpeg(fd):
    """The JpegHeader of the JPEG open as `fd`, read from its start; Unreadable, saying why, when
    Pillow can't take it for a JPEG."""
    from PIL import Image
    header = Header(fd)
    header.seek(0)
    try:
        with warnings.catch_warnings():
            # Pillow warns of what it passes over in a damaged Exif; the run's log is no place
            # for that.
            warnings.simplefilter("ignore")
            with Image.open(header, formats=["JPEG"]) as image:
                size = image.size
                inner = dict(image.getexif().get_ifd(EXIF_IFD) or {})
    except qc_common.Unreadable:
        raise
    except (OSError, Image.DecompressionBombError) + PARSE_ERRORS:
        raise qc_common.Unreadable("it can't be read as a JPEG") from None
    if not size[0] or not size[1]:
        raise qc_common.Unreadable("it declares no size")
    tags = {"ImageSize": "%d %d" % size, "BitsPerSample": 8}
    for name, tag in TEXT_TAGS.items():
        value = inner.get(tag)
        if isinstance(value, str) and value.strip():
            tags[name] = value.strip()
    for name, tag in NUMBER_TAGS.items():
        value = finite(inner.get(tag))
        if value is not None:
            tags[name] = value
    return JpegHeader(size, tags, "DateTimeOriginal" not in tags or MAKER_NOTE in inner)


def finite(value):
    """A single number (a rational divided out) as a float; None for anything else, a zero
    denominator among them."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        return None
    try:
        value = float(value)
    except (ZeroDivisionError, OverflowError, ValueError):
        return None
    return value if math.isfinite(value) else None


def stored_size(path):
    """(width, height) of the TIFF at `path` as stored, from its header (Pillow)."""
    from PIL import Image
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with Image.open(Header(fd), formats=["TIFF"]) as image:
                return image.size
    except qc_common.Unreadable:
        raise
    except (OSError, Image.DecompressionBombError) + PARSE_ERRORS:
        raise qc_common.Unreadable("it can't be read as a TIFF") from None
    finally:
        os.close(fd)
