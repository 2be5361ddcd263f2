"""The capture tags of a JPEG frame, read without ExifTool, and the fused photo's TIFF written
with its frame's Exif.

ExifTool takes a tenth of a second and more to start and four tenths more before its first
write, more than enfuse takes on a small bracket. A JPEG's Exif is a small TIFF structure of its
own (at most 64 KB, its offsets counted from its own start), so the fused photo is written as
that structure unchanged, the image's strips after it and a new first directory after them:
every offset in the Exif, those inside a camera's maker notes too, still leads where it did.
The strips are deflated here, on as many threads as the bracket is given, from the PackBits
TIFF enfuse wrote: deflating is a good share of enfuse's time, done there on one core while
its memory is held.
"""

import array
import concurrent.futures
import ctypes
import ctypes.util
import os
import struct
import threading
import zlib

import qc_common

# Bytes a value of each TIFF field type takes.
TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8, 13: 4}
# The unit each type is swapped in when the byte order changes (rationals are two longs).
SWAP_UNITS = {1: 1, 2: 1, 3: 2, 4: 4, 5: 4, 6: 1, 7: 1, 8: 2, 9: 4, 10: 4, 11: 4, 12: 8, 13: 4}
SHORT, LONG = 3, 4

EXIF_IFD, MAKER_NOTE = 34665, 37500
MAKE = 271
STRIP_OFFSETS, STRIP_BYTE_COUNTS, COMPRESSION = 273, 279, 259
BITS_PER_SAMPLE, PREDICTOR = 258, 317
ADOBE_DEFLATE = 8
# The decoded strips deflated at once, at most, for each thread (one, when a strip is larger).
IN_FLIGHT_BYTES_PER_THREAD = 2 << 20
# How the image itself is laid out: taken from enfuse's file, never from the frame's Exif.
STRUCTURE = {254, 255, 256, 257, 258, 259, 262, 263, 266, 273, 277, 278, 279, 284, 317, 320,
             322, 323, 324, 325, 330, 338, 339, 513, 514, 529, 530, 531, 532, 34675}

# The frame's tags, by ExifTool's names, as `exiftool -n` gives them.
ASCII_TAGS = {"DateTimeOriginal": 0x9003, "SubSecTimeOriginal": 0x9291}
NUMBER_TAGS = {"ExposureTime": 0x829A, "FNumber": 0x829D, "ISO": 0x8827,
               "ExposureCompensation": 0x9204}
# Canon's maker notes: the shot's settings (16-bit words, the first their length in bytes) and
# the file's.
CANON_SHOT_INFO, CANON_FILE_INFO = 0x0004, 0x0093
CANON_EXPOSURE_COMPENSATION, CANON_AEB_BRACKET_VALUE, CANON_BRACKET_MODE = 6, 17, 3
SOF_MARKERS = {0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF}


class Malformed(ValueError):
    pass


class Tiff:
    """A TIFF structure read through `read(offset, size)`."""

    def __init__(self, read):
        self.read = read
        head = read(0, 8)
        if len(head) != 8 or head[:2] not in (b"II", b"MM"):
            raise Malformed("not a TIFF structure")
        self.order = "<" if head[:2] == b"II" else ">"
        if self.unpack("H", head[2:4]) != 42:
            raise Malformed("not a TIFF structure")
        self.first = self.unpack("I", head[4:8])

    def unpack(self, form, data):
        return struct.unpack(self.order + form, data)[0]

    def directory(self, offset):
        """{tag: (type, count, where its value starts, where its entry starts)}."""
        count_bytes = self.read(offset, 2)
        if offset <= 0 or len(count_bytes) != 2:
            raise Malformed("a directory lies outside the structure")
        count = self.unpack("H", count_bytes)
        data = self.read(offset + 2, 12 * count)
        if len(data) != 12 * count:
            raise Malformed("a directory lies outside the structure")
        entries = {}
        for i in range(count):
            tag, kind, n = struct.unpack(self.order + "HHI", data[12 * i:12 * i + 8])
            size = TYPE_SIZES.get(kind, 1) * n
            field = offset + 2 + 12 * i
            entries[tag] = (kind, n, field + 8 if size <= 4 else
                            self.unpack("I", data[12 * i + 8:12 * i + 12]), field)
        return entries

    def raw(self, entry):
        kind, n, at = entry[:3]
        size = TYPE_SIZES.get(kind, 1) * n
        data = self.read(at, size)
        if len(data) != size:
            raise Malformed("a value lies outside the structure")
        return data

    def values(self, entry):
        """Numbers (rationals divided out, None for a zero denominator) or, for ASCII, text."""
        kind, n = entry[:2]
        data = self.raw(entry)
        if kind == 2:
            return data.split(b"\0", 1)[0].decode("latin-1")
        if kind in (5, 10):
            pairs = struct.unpack(self.order + ("I" if kind == 5 else "i") * (2 * n), data)
            return [a / b if b else None for a, b in zip(pairs[0::2], pairs[1::2])]
        forms = {1: "B", 3: "H", 4: "I", 6: "b", 7: "B", 8: "h", 9: "i", 11: "f", 12: "d"}
        if kind not in forms:
            return []
        return list(struct.unpack(self.order + forms[kind] * n, data))


def bytes_reader(data):
    return lambda offset, size: data[offset:offset + size] if offset >= 0 else b""


def file_reader(f):
    def read(offset, size):
        if offset < 0:
            return b""
        f.seek(offset)
        return f.read(size)
    return read


# --- reading a JPEG frame ----------------------------------------------------------------------

def jpeg_exif(path):
    """(the Exif's TIFF structure or None, (width, height, bits a sample) or None) of a JPEG."""
    with open(path, "rb") as f:
        segments = qc_common.jpeg_header(f)
    exif = next((s[10:] for marker, s in segments if marker == 0xE1 and s[4:10] == b"Exif\0\0"), None)
    frame = next((s[4:9] for marker, s in segments if marker in SOF_MARKERS and len(s) >= 9), None)
    if frame is None:
        return exif, None
    bits, height, width = struct.unpack(">BHH", frame)
    return exif, (width, height, bits)


def canon_ev(value):
    """Canon's stops: 32 to a stop, with codes of their own for a third and two thirds."""
    sign = -1 if value < 0 else 1
    value = abs(value)
    fraction = value & 0x1F
    whole = value - fraction
    fraction = {0x0C: 32 / 3, 0x14: 64 / 3}.get(fraction, fraction)
    return sign * (whole + fraction) / 32


def canon_words(tiff, notes, tag):
    """One of Canon's setting lists (16-bit words); none when its length word disagrees (as
    ExifTool takes it then, not there)."""
    entry = notes.get(tag)
    if entry is None or entry[0] not in (SHORT, 8):
        return ()
    data = tiff.raw(entry)
    words = struct.unpack(tiff.order + "h" * entry[1], data)
    return words if words and words[0] & 0xFFFF == 2 * entry[1] else ()


def capture_tags(path):
    """The frame's tags brackets are told by, named and valued as `exiftool -n` gives them; None
    when a JPEG's own Exif doesn't hold its capture time, or its ISO beside a maker note
    (ExifTool looks further)."""
    try:
        exif, frame = jpeg_exif(path)
        if exif is None or frame is None:
            return None
        tiff = Tiff(bytes_reader(exif))
        first = tiff.directory(tiff.first)
        pointer = first.get(EXIF_IFD)
        if pointer is None:
            return None
        inner = tiff.directory(tiff.values(pointer)[0])
        tags = {"ImageSize": "%d %d" % frame[:2], "BitsPerSample": frame[2]}
        for name, tag in ASCII_TAGS.items():
            if tag in inner:
                tags[name] = tiff.values(inner[tag]).strip()
        for name, tag in NUMBER_TAGS.items():
            if tag in inner:
                numbers = tiff.values(inner[tag])
                if len(numbers) == 1 and numbers[0] is not None:
                    tags[name] = numbers[0]
                elif numbers and None not in numbers:
                    tags[name] = " ".join("%g" % n for n in numbers)
        if not tags.get("DateTimeOriginal"):
            return None
        if "ISO" not in tags and MAKER_NOTE in inner:
            # Some cameras keep it only in their maker notes, where ExifTool finds it.
            return None
        make = tiff.values(first[MAKE]) if MAKE in first else ""
        if make.startswith("Canon") and MAKER_NOTE in inner:
            notes = tiff.directory(inner[MAKER_NOTE][2])
            shot = canon_words(tiff, notes, CANON_SHOT_INFO)
            # Read after the Exif's own, the note's compensation is the one ExifTool gives.
            for name, index in (("ExposureCompensation", CANON_EXPOSURE_COMPENSATION),
                                ("AEBBracketValue", CANON_AEB_BRACKET_VALUE)):
                if len(shot) > index:
                    tags[name] = canon_ev(shot[index])
            mode = canon_words(tiff, notes, CANON_FILE_INFO)
            if len(mode) > CANON_BRACKET_MODE:
                tags["BracketMode"] = mode[CANON_BRACKET_MODE]
        return tags
    except (OSError, Malformed, struct.error, IndexError):
        return None


def exif_of(path):
    """The Exif structure of a JPEG to carry onto its fused photo; None when it has none."""
    try:
        exif, _ = jpeg_exif(path)
        if exif is not None:
            tiff = Tiff(bytes_reader(exif))
            tiff.directory(tiff.first)
        return exif
    except (OSError, Malformed, struct.error):
        return None


_LIBRARIES_LOCK = threading.Lock()
_LIBRARIES = {}


def library(soname, name, functions):
    """The library by the name Debian gives it, else wherever the linker finds it (asking
    costs a run of ldconfig), loaded once with its functions' {name: (result, arguments)}; None
    when it isn't installed."""
    with _LIBRARIES_LOCK:
        if soname not in _LIBRARIES:
            lib = None
            for candidate in (soname, None):
                try:
                    lib = ctypes.CDLL(candidate or ctypes.util.find_library(name) or soname)
                    break
                except OSError:
                    pass
            for function, (result, arguments) in functions.items() if lib else ():
                getattr(lib, function).restype = result
                getattr(lib, function).argtypes = arguments
            _LIBRARIES[soname] = lib
        return _LIBRARIES[soname]


VOID, SIZE, SSIZE = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_ssize_t
DEFLATE_FUNCTIONS = {
    "libdeflate_alloc_compressor": (VOID, [ctypes.c_int]),
    "libdeflate_zlib_compress_bound": (SIZE, [VOID, SIZE]),
    "libdeflate_zlib_compress": (SIZE, [VOID, ctypes.c_char_p, SIZE, VOID, SIZE]),
    "libdeflate_free_compressor": (None, [VOID]),
}
TIFF_FUNCTIONS = {
    "TIFFOpen": (VOID, [ctypes.c_char_p, ctypes.c_char_p]),
    "TIFFClose": (None, [VOID]),
    "TIFFNumberOfStrips": (ctypes.c_uint32, [VOID]),
    "TIFFStripSize": (SSIZE, [VOID]),
    "TIFFReadEncodedStrip": (SSIZE, [VOID, ctypes.c_uint32, VOID, SSIZE]),
    "TIFFSetWarningHandler": (VOID, [VOID]),
}


# --- deflating ---------------------------------------------------------------------------------

class Deflater:
    """zlib streams made by libdeflate when it is installed (enfuse's libtiff deflates with it,
    at level 6 as here), else by zlib; both let go of the interpreter while they work."""

    LEVEL = 6
    _lock = threading.Lock()

    def __init__(self):
        self.lib = library("libdeflate.so.0", "deflate", DEFLATE_FUNCTIONS)
        self.local = threading.local()
        self.made = []

    def compress(self, data):
        if not self.lib:
            return zlib.compress(data, self.LEVEL)
        compressor = getattr(self.local, "compressor", None)
        if compressor is None:
            compressor = self.lib.libdeflate_alloc_compressor(self.LEVEL)
            if not compressor:
                raise MemoryError("libdeflate couldn't make a compressor")
            self.local.compressor = compressor
            with self._lock:
                self.made.append(compressor)
        bound = self.lib.libdeflate_zlib_compress_bound(compressor, len(data))
        out = ctypes.create_string_buffer(bound)
        size = self.lib.libdeflate_zlib_compress(compressor, data, len(data), out, bound)
        if not size:
            raise MemoryError("libdeflate couldn't compress a strip")
        return ctypes.string_at(out, size)

    def close(self):
        if self.lib:
            for compressor in self.made:
                self.lib.libdeflate_free_compressor(compressor)
        self.made = []


# --- enfuse's strips ---------------------------------------------------------------------------

class Strips:
    """The decoded strips of a TIFF, through libtiff (enfuse's own), one at a time."""

    def __init__(self, path):
        self.lib = library("libtiff.so.6", "tiff", TIFF_FUNCTIONS)
        if self.lib is None:
            raise Malformed("libtiff isn't installed on this machine")
        # Its warnings (an unknown tag and the like) would only reach the run's log.
        self.lib.TIFFSetWarningHandler(None)
        # Read, not mapped: a mapped file's pages would count as this process's memory.
        self.handle = self.lib.TIFFOpen(os.fsencode(path), b"rm")
        if not self.handle:
            raise Malformed("libtiff couldn't open enfuse's output")
        self.count = self.lib.TIFFNumberOfStrips(self.handle)
        self.size = self.lib.TIFFStripSize(self.handle)
        self.lock = threading.Lock()

    def strip(self, index):
        buffer = ctypes.create_string_buffer(self.size)
        with self.lock:
            got = self.lib.TIFFReadEncodedStrip(self.handle, index, buffer, -1)
        if got < 0:
            raise Malformed("libtiff couldn't read strip %d of enfuse's output" % index)
        return ctypes.string_at(buffer, got)

    def close(self):
        if self.handle:
            self.lib.TIFFClose(self.handle)
            self.handle = None


def swapped(data, unit):
    if unit == 1:
        return data
    values = array.array({2: "H", 4: "I", 8: "Q"}[unit])
    values.frombytes(data[:len(data) - len(data) % unit])
    values.byteswap()
    return values.tobytes() + data[len(data) - len(data) % unit:]


# --- the fused photo ---------------------------------------------------------------------------

def write_fused(enfused, out, exif=None, threads=1):
    """Writes into the open binary file `out` the photo of the TIFF enfuse wrote at `enfused`,
    its strips deflated on `threads` threads, carrying `exif` (a JPEG's Exif structure) when
    given."""
    with open(enfused, "rb") as f:
        source = Tiff(file_reader(f))
        own = source.directory(source.first)
        entries = {}
        for tag, entry in own.items():
            if tag not in (STRIP_OFFSETS, STRIP_BYTE_COUNTS, COMPRESSION, PREDICTOR):
                entries[tag] = (entry[0], entry[1], source.raw(entry), SWAP_UNITS.get(entry[0], 1),
                                source.order)
        wide = BITS_PER_SAMPLE in own and any(b > 8 for b in source.values(own[BITS_PER_SAMPLE]))
    order, carried = "<", {}
    if exif is not None:
        frame = Tiff(bytes_reader(exif))
        order = frame.order
        for tag, entry in frame.directory(frame.first).items():
            if tag not in STRUCTURE:
                # The entry as it stands: the Exif lies at the file's start, so a value in it
                # or an offset out of it still means what it did.
                carried[tag] = exif[entry[3]:entry[3] + 12]
    head = bytearray(exif if exif is not None else b"II*\0\0\0\0\0")
    if len(head) % 2:
        head += b"\0"
    out.write(head)
    at = len(head)

    # libtiff gives the samples in this machine's order; the file keeps its own.
    swap = 2 if wide and (order == "<") != (struct.pack("=H", 1) == b"\1\0") else 1
    strips = Strips(enfused)
    deflater = Deflater()
    offsets, counts = [], []
    threads = max(1, threads)
    try:
        def one(index):
            return deflater.compress(swapped(strips.strip(index), swap))
        with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
            # A few strips ahead of the one written, so that memory stays a few strips.
            ahead = max(1, min(2 * threads, threads * IN_FLIGHT_BYTES_PER_THREAD // max(1, strips.size)))
            pending = {}
            for index in range(strips.count):
                pending[index] = pool.submit(one, index)
                if len(pending) > ahead:
                    at = put_strip(out, pending.pop(min(pending)).result(), at, offsets, counts)
            for index in sorted(pending):
                at = put_strip(out, pending.pop(index).result(), at, offsets, counts)
    finally:
        strips.close()
        deflater.close()

    entries[COMPRESSION] = encoded(SHORT, [ADOBE_DEFLATE], order)
    entries[STRIP_OFFSETS] = encoded(LONG, offsets, order)
    entries[STRIP_BYTE_COUNTS] = encoded(LONG, counts, order)
    write_directory(out, at, entries, carried, order)
    # The first directory is the new one: the Exif's own is left where it was, unread.
    out.seek(4)
    out.write(struct.pack(order + "I", at))


def put_strip(out, data, at, offsets, counts):
    out.write(data)
    offsets.append(at)
    counts.append(len(data))
    at += len(data)
    if at % 2:
        out.write(b"\0")
        at += 1
    return at


def encoded(kind, numbers, order):
    form = {SHORT: "H", LONG: "I"}[kind]
    return (kind, len(numbers), struct.pack(order + form * len(numbers), *numbers),
            SWAP_UNITS[kind], order)


def write_directory(out, at, entries, carried, order):
    """The first directory at `at`: the image's entries (values in their own byte order,
    turned into the file's) and the Exif's, whose values stay where they are."""
    tags = sorted(set(entries) | set(carried))
    values_at = at + 2 + 12 * len(tags) + 4
    table, values = bytearray(), bytearray()
    for tag in tags:
        if tag in carried:
            table += carried[tag]
            continue
        kind, count, data, unit, own_order = entries[tag]
        if own_order != order:
            data = swapped(data, unit)
        table += struct.pack(order + "HHI", tag, kind, count)
        if len(data) <= 4:
            table += data + b"\0" * (4 - len(data))
        else:
            table += struct.pack(order + "I", values_at + len(values))
            values += data
            if len(values) % 2:
                values += b"\0"
    out.seek(at)
    out.write(struct.pack(order + "H", len(tags)) + table + b"\0\0\0\0" + values)
