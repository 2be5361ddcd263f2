import json
import os
import shutil
import struct
import subprocess
import types
import unittest

import cv2
import numpy as np
from PIL import Image

import fixtures
from fixtures import patched, with_header
import qc_common
from test_qc_common import within_deadline

import exiftool_session
import frame_file
import fusing
import fusing_pool
import shoot_brackets

TAGS = ("DateTimeOriginal", "SubSecTimeOriginal", "BracketMode", "AEBBracketValue", "ExposureTime",
        "FNumber", "ISO", "ExposureCompensation", "ImageSize", "BitsPerSample")


def exiftool_tags(path, *args):
    out = subprocess.run(["exiftool", "-j", "-n"] + list(args) + [path], capture_output=True, check=True)
    tags = json.loads(out.stdout)[0]
    tags.pop("SourceFile")
    return tags


def read(path):
    fd, _ = frame_file.open_frame(path)
    try:
        return frame_file.read_jpeg(fd)
    finally:
        os.close(fd)


class OpenFrame(fixtures.ScriptTest):
    def test_a_frame_is_opened_only_as_the_regular_file_first_read(self):
        image = fixtures.exposed(fixtures.scene(), 0)
        outside = fixtures.write_image(self.path("outside", "private.jpg"), fixtures.exposed(fixtures.scene(seed=3), 2))

        def link(path):
            os.symlink(outside, path)

        def fifo(path):
            os.mkfifo(path)

        def another(path):
            shutil.copy(outside, path + ".new")
            os.replace(path + ".new", path)

        def rewritten(path):
            with open(path, "ab") as f:
                f.write(b"\0")
        cases = [("a link in its place", link, qc_common.Unreadable, "it is a link"),
                 ("a FIFO in its place", fifo, qc_common.Unreadable, "it isn't a regular file"),
                 ("another photo in its place", another, frame_file.Replaced, "it was replaced"),
                 ("the photo rewritten where it is", rewritten, frame_file.Replaced, "it was replaced")]
        for title, swap, error, reason in cases:
            with self.subTest(title):
                frame = fixtures.write_image(self.path("IMG_0001.JPG"), image)
                fd, seen = frame_file.open_frame(frame)
                with open(frame, "rb") as f:
                    first = f.read()
                if swap in (link, fifo):
                    os.unlink(frame)
                swap(frame)
                if swap is not rewritten:
                    # What the descriptor opened still reads as the frame first read, for the run
                    # and for its tools.
                    with open(frame_file.opened_path(fd), "rb") as f:
                        self.assertEqual(f.read(), first)
                os.close(fd)
                with self.assertRaises(error) as raised:
                    within_deadline(self, lambda: frame_file.open_frame(frame, seen))
                self.assertIn(reason, str(raised.exception))
                os.unlink(frame)
        # The same file opens again.
        frame = fixtures.write_image(self.path("IMG_0001.JPG"), image)
        fd, seen = frame_file.open_frame(frame)
        os.close(fd)
        fd, again = frame_file.open_frame(frame, seen)
        os.close(fd)
        self.assertEqual(again, seen)


class ReadJpeg(fixtures.ScriptTest):
    def setUp(self):
        super().setUp()
        self.image = fixtures.exposed(fixtures.scene(), 0)

    def frame(self, order="<", **canon):
        return fixtures.write_exif_jpeg(self.path("frame.jpg"), self.image, order, *fixtures.canon_exif(order, **canon))

    def assertTags(self, mine, expected):
        self.assertEqual(set(mine), set(expected))
        for name, value in expected.items():
            if isinstance(value, (int, float)) and name != "SubSecTimeOriginal":
                self.assertAlmostEqual(float(mine[name]), value, 9, name)
            else:
                self.assertEqual(str(mine[name]), str(value), name)

    def test_a_jpegs_size_and_tags_are_read_from_its_header_as_the_exif_types_them(self):
        full = {"DateTimeOriginal": "2025:01:14 09:30:12", "SubSecTimeOriginal": "25", "ExposureTime": 1 / 60,
                "FNumber": 8.0, "ISO": 200.0, "ExposureCompensation": -2 / 3}
        but = lambda *names: {k: v for k, v in full.items() if k not in names}
        first, exif, _, _ = fixtures.canon_exif("<")
        written = lambda first=first, exif=exif: fixtures.write_exif_jpeg(self.path("frame.jpg"), self.image, "<",
                                                                        first, exif)
        swapped = lambda entries, tag, entry: [entry if e[0] == tag else e for e in entries]
        pointer = lambda order, kind: (struct.pack(order + "HHI", 34665, 4, 1), struct.pack(order + "HHI", 34665, kind, 1))
        cases = [
            # (what, the frame, the tags read besides its size and bits ("exiftool": as ExifTool
            # reads them), whether ExifTool is to read its tags)
            ("a dated frame without maker notes, little-endian", lambda: self.frame("<", maker=False), "exiftool",
             False),
            ("the same, big-endian", lambda: self.frame(">", maker=False), "exiftool", False),
            ("a Canon frame: its maker notes hold its bracket marks", lambda: self.frame(">"), full, True),
            ("no Exif at all", lambda: fixtures.write_image(self.path("frame.jpg"), self.image), {}, True),
            ("no capture time", lambda: written(exif=[e for e in exif if e[0] != 0x9003]), but("DateTimeOriginal"),
             True),
            # Written by no camera: a value of another type than the standard's is taken as absent.
            ("the Exif pointer as text", lambda: patched(self.frame("<", maker=False), *pointer("<", 2)), {}, True),
            ("the Exif pointer as a float", lambda: patched(self.frame(">", maker=False), *pointer(">", 11)), {}, True),
            ("the capture time as a number", lambda: written(exif=swapped(exif, 0x9003, (0x9003, 3, [2025]))),
             but("DateTimeOriginal"), True),
            ("the maker's name as a number, beside a maker note",
             lambda: fixtures.write_exif_jpeg(self.path("frame.jpg"), self.image, "<",
                                              swapped(first, 271, (271, 3, [5])), *fixtures.canon_exif("<")[1:]), full, True),
            ("an exposure time over zero", lambda: written(exif=swapped(exif, 0x829A, (0x829A, 5, [(1, 0)]))),
             but("ExposureTime"), False),
            # A maker note's list that says it runs on for gigabytes: the Exif holds no more.
            ("a maker note that claims gigabytes", lambda: patched(
                self.frame("<"), struct.pack("<HHI", 0x0004, 3, 30), struct.pack("<HHI", 0x0004, 3, 0x7FFFFFFF)),
             full, True),
            # Fill bytes may stand before any marker.
            ("fill bytes after the start marker", lambda: with_header(self.frame("<", maker=False), b"\xff" * 3),
             full, False),
        ]
        for title, make, expected, asks in cases:
            with self.subTest(title):
                header = read(make())
                self.assertEqual(header.size, (160, 120))
                self.assertEqual((header.tags["ImageSize"], header.tags["BitsPerSample"]), ("160 120", 8))
                self.assertEqual(header.asks_exiftool, asks)
                if expected == "exiftool":
                    self.assertTags(header.tags, exiftool_tags(self.path("frame.jpg"), *("-" + t for t in TAGS)))
                else:
                    self.assertTags({k: v for k, v in header.tags.items() if k not in ("ImageSize", "BitsPerSample")},
                                    expected)

    def test_what_pillow_cant_take_for_a_jpeg_within_a_cameras_header_is_refused_saying_why(self):
        comment = b"\xff\xfe\x00\x06abcd"
        large = b"\xff\xe2\xff\xff" + b"\0" * 65533
        cases = [
            ("not a JPEG", lambda: cv2.imwrite(self.path("frame.jpg.png"), self.image) and
             os.replace(self.path("frame.jpg.png"), self.path("frame.jpg")) or self.path("frame.jpg"),
             "it can't be read as a JPEG"),
            ("cut short in its header", lambda: self.cut(self.frame("<"), 300), "it can't be read as a JPEG"),
            # Tens of thousands of tiny segments (a million cost 2 GB and half a minute read whole).
            ("a header of 100,000 tiny comments", lambda: with_header(self.frame("<"), comment * 100000),
             "its header holds more segments than a camera writes"),
            ("a header of 17 MB", lambda: with_header(self.frame("<"), large * 260), "its header runs on past 16 MB"),
        ]
        for title, make, reason in cases:
            with self.subTest(title):
                with self.assertRaises(qc_common.Unreadable) as raised:
                    read(make())
                self.assertEqual(str(raised.exception), reason)
        # A real photograph's header of 7.3 MB is a header still.
        with open(with_header(self.frame("<"), large * 112), "rb"):
            self.assertEqual(read(self.path("frame.jpg")).size, (160, 120))

    def cut(self, path, size):
        with open(path, "r+b") as f:
            f.truncate(size)
        return path


class StoredSize(fixtures.ScriptTest):
    def test_a_tiffs_size_as_stored_is_read_from_its_header(self):
        for bits in (8, 16):
            with self.subTest(bits=bits):
                path = fixtures.write_image(self.path("frame-%d.tif" % bits),
                                            fixtures.exposed(fixtures.scene(width=70, height=40), 0, bits=bits))
                self.assertEqual(frame_file.stored_size(path), (70, 40))
        with open(self.path("broken.tif"), "wb") as f:
            f.write(b"II*\0\x08\0\0\0\xff")
        with self.assertRaises(qc_common.Unreadable):
            frame_file.stored_size(self.path("broken.tif"))


def cached_camera_jpegs():
    """The cameras' own JPEGs among the real photographs the benchmarks keep (wallpapers and
    documentation examples, most with their maker notes): those whose Exif names a maker; none
    when the cache holds none."""
    root = os.path.join(os.environ.get("PALOMEX_BENCH_CACHE") or os.path.join(os.path.expanduser("~"), ".cache",
                                                                           "palomex-bench"), "packages")
    candidates = []
    for folder, _, names in os.walk(root):
        for name in names:
            if os.path.splitext(name)[1].lower() in (".jpg", ".jpeg"):
                candidates.append(os.path.realpath(os.path.join(folder, name)))
    if not candidates:
        return []
    out = subprocess.run(["exiftool", "-j", "-Make", "-FileType"] + sorted(set(candidates)), capture_output=True)
    return sorted(e["SourceFile"] for e in json.loads(out.stdout or b"[]")
                  if e.get("Make") and e.get("FileType") == "JPEG")


def listing(paths):
    """Every tag of each photo, by group, as ExifTool reads it."""
    out = subprocess.run(["exiftool", "-j", "-n", "-a", "-G1", "-s"] + paths, capture_output=True, check=True)
    return {e.pop("SourceFile"): e for e in json.loads(out.stdout)}


def frame_values(frame):
    return (frame.time, frame.bracket_mode, frame.offset, frame.exposure, frame.size, frame.sample_bytes)


class CameraJpegs(fixtures.ScriptTest):
    @classmethod
    def setUpClass(cls):
        cls.photos = cached_camera_jpegs()

    def setUp(self):
        super().setUp()
        if len(self.photos) < 10:
            self.skipTest("the benchmarks' cache holds no cameras' JPEGs here")
        self.exiftool = exiftool_session.ExifTool()
        self.addCleanup(self.exiftool.close)

    def test_they_are_told_apart_as_by_exiftools_reading_of_them(self):
        frames = shoot_brackets.read_frames(self.photos, self.exiftool)
        self.assertEqual([f.path for f in frames], self.photos)
        out = subprocess.run(["exiftool", "-j", "-n"] + ["-" + t for t in TAGS] + self.photos,
                             capture_output=True, check=True)
        theirs = {e.pop("SourceFile"): e for e in json.loads(out.stdout)}
        alone = 0
        for frame in frames:
            with self.subTest(os.path.basename(frame.path)):
                header = read(frame.path)
                alone += not header.asks_exiftool
                expected = shoot_brackets.Frame(frame.path, theirs[frame.path])
                # ExifTool prints ten digits.
                for read_here, read_there in zip(frame_values(frame)[:4], frame_values(expected)[:4]):
                    if read_here is None or read_there is None:
                        self.assertEqual(read_here, read_there)
                    else:
                        self.assertAlmostEqual(read_here, read_there, 6)
                self.assertEqual(frame.size, header.size)
        # Pillow reads some of them alone, ExifTool those with maker notes.
        self.assertGreater(alone, 0)
        self.assertLess(alone, len(frames))

    def test_their_exif_and_maker_notes_read_the_same_from_the_fused_photo(self):
        enfused = FusedPhoto.enfused(self, 8)
        written = []
        for i, photo in enumerate(self.photos):
            written.append(self.path("fused-%d.tif" % i))
            shutil.copy(enfused, written[-1])
            fd, _ = frame_file.open_frame(photo)
            try:
                fusing.copy_capture_tags(self.exiftool, frame_file.opened_path(fd), written[-1], False)
            finally:
                os.close(fd)
        before, after = listing(self.photos), listing(written)
        # Not the Exif's: the JPEG's other segments, its thumbnail and how each picture is stored;
        # nor what ExifTool leaves behind as the JPEG's own: its interoperability index and its
        # compression; a maker note's pointer to a preview elsewhere in the JPEG leads nowhere.
        others = ("File", "System", "Composite", "ExifTool", "IFD1", "JFIF", "XMP", "ICC", "Photoshop", "IPTC", "APP",
                  "MPF", "MPImage", "FlashPix", "Ducky", "Adobe", "PrintIM", "InteropIFD")
        stored = {"ImageWidth", "ImageHeight", "BitsPerSample", "Compression", "PhotometricInterpretation",
                  "StripOffsets", "SamplesPerPixel", "RowsPerStrip", "StripByteCounts", "PlanarConfiguration",
                  "YCbCrPositioning", "YCbCrSubSampling", "TileWidth", "TileLength", "PreviewImageStart",
                  "PreviewImageLength", "PreviewImage", "XResolution", "YResolution", "ResolutionUnit",
                  "Orientation", "CompressedBitsPerPixel", "ComponentsConfiguration"}
        for photo, fused in zip(self.photos, written):
            with self.subTest(os.path.basename(photo)):
                exif = {k: v for k, v in before[photo].items()
                        if not k.split(":")[0].startswith(others) and k.split(":")[1] not in stored
                        and not written_by_no_camera(k, v, before[photo])}
                self.assertGreater(len(exif), 5)
                carried = {k: after[fused].get(k) for k in exif}
                # A rational ExifTool writes anew may come out in other terms, within a millionth.
                for name, value in exif.items():
                    theirs, mine = as_numbers(value), as_numbers(carried[name])
                    if theirs is not None and mine is not None and len(theirs) == len(mine):
                        for there, here in zip(theirs, mine):
                            self.assertAlmostEqual(here, there, delta=abs(there) * 1e-6, msg=name)
                        carried[name] = value
                self.assertEqual(carried, exif)


def as_numbers(value):
    """The numbers of a tag's value, one or several as a lens's range is listed; None for a text."""
    if isinstance(value, bool):
        return None
    try:
        return [float(value)] if not isinstance(value, str) else [float(v) for v in value.split()] or None
    except (TypeError, ValueError):
        return None


def written_by_no_camera(name, value, tags):
    """A tag as no camera writes it, which ExifTool doesn't carry: no text, no number, more
    values than the standard gives it, or a tag of the Exif IFD put in the first one."""
    group, tag = name.split(":")
    if value == "" or value in ("Inf", "-Inf", "inf", "undef"):
        return True
    if tag in ("Flash", "LightSource", "MeteringMode", "ExposureProgram") and isinstance(value, str):
        return True
    return group == "IFD0" and tag not in ("Make", "Model", "Software", "ModifyDate", "Artist", "Copyright",
                                           "HostComputer", "ImageDescription", "DocumentName")


class FusedPhoto(fixtures.ScriptTest):
    maxDiff = None

    def enfused(self, bits, name="enfused.tif"):
        """enfuse's TIFF of a bracket of frames of 8 or 16 bits a sample, deflated as a run
        deflates it before its tags are copied."""
        light = fixtures.scene()
        kind = "jpg" if bits == 8 else "tif"
        frames = [fixtures.write_image(self.path("frame-%d.%s" % (i, kind)), fixtures.exposed(light, s, bits=bits))
                  for i, s in enumerate((-2, 0, 2))]
        packed = self.path("packed-" + name)
        subprocess.run(["enfuse", "--compression=packbits", "-o", packed] + frames, check=True,
                       capture_output=True, env=dict(self.env, OMP_NUM_THREADS="1"))
        out = self.path(name)
        fusing.deflate(types.SimpleNamespace(children=fusing_pool.Children()), packed, out)
        return out

    def tagged(self, enfused, frame, developed=False):
        path = self.path("fused.tif")
        shutil.copy(enfused, path)
        exiftool = exiftool_session.ExifTool()
        self.addCleanup(exiftool.close)
        fd, _ = frame_file.open_frame(frame)
        try:
            fusing.copy_capture_tags(exiftool, frame_file.opened_path(fd), path, developed)
        finally:
            os.close(fd)
        return path

    def test_the_photo_keeps_enfuses_pixels_whatever_the_byte_order_and_depth(self):
        for bits in (8, 16):
            enfused = self.enfused(bits)
            expected = cv2.imread(enfused, cv2.IMREAD_UNCHANGED)
            for order in ("<", ">"):
                with self.subTest(bits=bits, order=order):
                    picture = (expected[..., :3] // (257 if bits == 16 else 1)).astype(np.uint8)
                    frame = fixtures.write_exif_jpeg(self.path("frame.jpg"), picture, order,
                                                     *fixtures.canon_exif(order, orientation=1))
                    fused = self.tagged(enfused, frame)
                    self.assertTrue(np.array_equal(cv2.imread(fused, cv2.IMREAD_UNCHANGED), expected))
                    tags = exiftool_tags(fused, "-Compression", "-BitsPerSample", "-DateTimeOriginal")
                    self.assertEqual(tags, {"Compression": 8, "BitsPerSample": " ".join([str(bits)] * 4),
                                            "DateTimeOriginal": "2025:01:14 09:30:12"})

    def test_the_frames_exif_comes_out_with_its_values_as_the_camera_wrote_them(self):
        enfused = self.enfused(8)
        image = cv2.imread(enfused, cv2.IMREAD_COLOR)
        for order in ("<", ">"):
            with self.subTest(order=order):
                first, exif, notes, gps = fixtures.canon_exif(order)
                # A time no shorter printed form gives back exactly.
                exif = [e if e[0] != 0x829A else (0x829A, 5, [(10, 13)]) for e in exif]
                frame = fixtures.write_exif_jpeg(self.path("frame.jpg"), image, order, first, exif, notes, gps)
                fused = self.tagged(enfused, frame)
                names = ["-ExposureTime", "-FNumber", "-ISO", "-ExposureCompensation", "-DateTimeOriginal",
                         "-SubSecTimeOriginal", "-Make", "-Model", "-Orientation", "-GPSLatitude", "-AEBBracketValue",
                         "-BracketMode"]
                self.assertEqual(exiftool_tags(fused, *names), exiftool_tags(frame, *names))
                with Image.open(fused) as written:
                    time = written.getexif().get_ifd(0x8769)[0x829A]
                self.assertEqual((time.numerator, time.denominator), (10, 13))
                # The maker note still reads: its offsets lead where they did.
                self.assertEqual(exiftool_tags(fused, "-AEBBracketValue", "-BracketMode"),
                                 {"AEBBracketValue": -2, "BracketMode": 1})
        # A developed raw frame is upright already.
        fused = self.tagged(enfused, frame, developed=True)
        self.assertEqual(exiftool_tags(fused, "-Orientation"), {"Orientation": 1})


if __name__ == "__main__":
    unittest.main()
