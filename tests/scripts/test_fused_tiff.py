import json
import os
import struct
import subprocess
import unittest

import cv2
import numpy as np

import fixtures

import fused_tiff

TAGS = ("DateTimeOriginal", "SubSecTimeOriginal", "BracketMode", "AEBBracketValue", "ExposureTime",
        "FNumber", "ISO", "ExposureCompensation", "ImageSize", "BitsPerSample")


def canon_exif(order, aeb=-64, mode=1, compensation=-0x14, make="Canon", length_word=None, subsec="25",
               orientation=6):
    """(IFD0, Exif IFD, maker note, GPS IFD) of a frame as a Canon camera writes them: the
    shot's settings (its exposure compensation and its bracket offset in Canon's 32nds of a
    stop) and the file's (its bracket mode) in the maker note."""
    shot = [0] * 30
    shot[0], shot[6], shot[17] = 60 if length_word is None else length_word, compensation, aeb
    info = [0] * 10
    info[0], info[3] = 20, mode
    first = [(271, 2, make), (272, 2, "EOS R5"), (274, 3, [orientation]), (306, 2, "2025:01:14 09:30:12")]
    exif = [(0x829A, 5, [(1, 60)]), (0x829D, 5, [(8, 1)]), (0x8827, 3, [200]), (0x9000, 7, b"0232"),
            (0x9003, 2, "2025:01:14 09:30:12"), (0x9101, 7, b"\1\2\3\0"), (0x9204, 10, [(-2, 3)]),
            (0xA000, 7, b"0100"), (0xA001, 3, [1])]
    if subsec:
        exif.append((0x9291, 2, subsec))
    maker = [(0x0004, 3, [v & 0xFFFF for v in shot]), (0x0093, 3, [v & 0xFFFF for v in info])]
    gps = [(0, 1, [2, 3, 0, 0]), (1, 2, "N"), (2, 5, [(51, 1), (30, 1), (0, 1)])]
    return first, exif, maker, gps


def exiftool_tags(path, *args):
    out = subprocess.run(["exiftool", "-j", "-n"] + list(args) + [path], capture_output=True, check=True)
    tags = json.loads(out.stdout)[0]
    tags.pop("SourceFile")
    return tags


class CaptureTags(fixtures.ScriptTest):
    def assertSameTags(self, mine, theirs):
        self.assertEqual(set(mine), set(theirs))
        for name, value in theirs.items():
            if isinstance(value, str) or name == "SubSecTimeOriginal":
                self.assertEqual(str(mine[name]), str(value), name)
            else:
                self.assertAlmostEqual(float(mine[name]), float(value), 9, name)

    def test_a_jpeg_frames_tags_are_read_as_exiftool_reads_them(self):
        image = fixtures.exposed(fixtures.scene(), 0)
        cases = [
            ("Canon, little-endian, two stops under", "<", {}),
            ("Canon, big-endian", ">", {}),
            ("a third of a stop over", "<", {"aeb": 0x2C}),
            ("two thirds under", ">", {"aeb": -0x14, "compensation": 0}),
            ("not bracketed", "<", {"aeb": 0, "mode": 0}),
            ("a note whose length word disagrees", "<", {"length_word": 58}),
            ("another maker's note", ">", {"make": "NIKON CORPORATION"}),
            ("no fraction of a second", "<", {"subsec": None}),
        ]
        for title, order, canon in cases:
            with self.subTest(title):
                path = fixtures.write_exif_jpeg(self.path("frame.jpg"), image, order, *canon_exif(order, **canon))
                self.assertSameTags(fused_tiff.capture_tags(path),
                                    exiftool_tags(path, *("-" + t for t in TAGS)))

    def test_a_jpeg_without_a_capture_time_of_its_own_is_left_to_exiftool(self):
        image = fixtures.exposed(fixtures.scene(), 0)
        first, exif, _, _ = canon_exif("<")
        undated = fixtures.write_exif_jpeg(self.path("undated.jpg"), image, "<", first,
                                           [e for e in exif if e[0] != 0x9003])
        bare = fixtures.write_image(self.path("bare.jpg"), image)
        with open(self.path("not-a-jpeg.jpg"), "wb") as f:
            f.write(b"\xff\xd8\xff\xe1\x00\x10Exif\0\0MM\0*\0\0")
        # A maker note's list that says it runs on for gigabytes.
        overlong = fixtures.write_exif_jpeg(self.path("overlong.jpg"), image, "<", *canon_exif("<"))
        with open(overlong, "rb") as f:
            data = f.read()
        entry = struct.pack("<HHI", 0x0004, 3, 30)
        self.assertEqual(data.count(entry), 1)
        with open(overlong, "wb") as f:
            f.write(data.replace(entry, struct.pack("<HHI", 0x0004, 3, 0x7FFFFFFF)))
        for path in (undated, bare, self.path("not-a-jpeg.jpg"), overlong):
            with self.subTest(os.path.basename(path)):
                self.assertIsNone(fused_tiff.capture_tags(path))


def cached_camera_jpegs():
    """The cameras' own JPEGs among the real photographs the benchmarks keep (wallpapers and
    documentation examples, most with their maker notes): those whose Exif names a maker; none
    when the cache holds none."""
    root = os.path.join(os.environ.get("PALOMEX_BENCH_CACHE") or os.path.join(os.path.expanduser("~"), ".cache",
                                                                           "palomex-bench"), "packages")
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            if os.path.splitext(name)[1].lower() in (".jpg", ".jpeg"):
                exif = fused_tiff.exif_of(os.path.join(folder, name))
                if exif is not None:
                    tiff = fused_tiff.Tiff(fused_tiff.bytes_reader(exif))
                    if fused_tiff.MAKE in tiff.directory(tiff.first):
                        found.append(os.path.join(folder, name))
    return sorted(found)


def listing(paths):
    """Every tag of each photo, by group, as ExifTool reads it."""
    out = subprocess.run(["exiftool", "-j", "-n", "-a", "-G1", "-s"] + paths, capture_output=True, check=True)
    return {e.pop("SourceFile"): e for e in json.loads(out.stdout)}


class CameraJpegs(fixtures.ScriptTest):
    @classmethod
    def setUpClass(cls):
        cls.photos = cached_camera_jpegs()

    def setUp(self):
        super().setUp()
        if len(self.photos) < 10:
            self.skipTest("the benchmarks' cache holds no cameras' JPEGs here")

    def test_their_tags_are_read_as_exiftool_reads_them(self):
        out = subprocess.run(["exiftool", "-j", "-n"] + ["-" + t for t in TAGS] + self.photos,
                             capture_output=True, check=True)
        theirs = {e.pop("SourceFile"): e for e in json.loads(out.stdout)}
        left = 0
        for photo in self.photos:
            mine = fused_tiff.capture_tags(photo)
            if mine is None:
                left += 1
                continue
            with self.subTest(os.path.basename(photo)):
                CaptureTags.assertSameTags(self, mine, theirs[photo])
        # Left to ExifTool only where their own Exif lacks a tag their maker notes may hold.
        self.assertLess(left, len(self.photos) / 4)

    def test_their_exif_and_maker_notes_read_the_same_from_the_fused_photo(self):
        enfused = FusedPhoto.enfused(self, 8)
        written = []
        for i, photo in enumerate(self.photos):
            written.append(self.path("fused-%d.tif" % i))
            with open(written[-1], "w+b") as out:
                fused_tiff.write_fused(enfused, out, fused_tiff.exif_of(photo))
        before, after = listing(self.photos), listing(written)
        # Not the Exif's: the JPEG's other segments, its thumbnail and how each picture is stored
        # (a phone's tile size, never carried onto strips); a maker note's pointer to a preview
        # elsewhere in the JPEG leads nowhere in either.
        others = ("File", "System", "Composite", "ExifTool", "IFD1", "JFIF", "XMP", "ICC", "Photoshop", "IPTC", "APP",
                  "MPF", "MPImage", "FlashPix", "Ducky", "Adobe", "PrintIM")
        stored = {"ImageWidth", "ImageHeight", "BitsPerSample", "Compression", "PhotometricInterpretation",
                  "StripOffsets", "SamplesPerPixel", "RowsPerStrip", "StripByteCounts", "PlanarConfiguration",
                  "YCbCrPositioning", "YCbCrSubSampling", "TileWidth", "TileLength", "PreviewImageStart"}
        for photo, fused in zip(self.photos, written):
            with self.subTest(os.path.basename(photo)):
                exif = {k: v for k, v in before[photo].items()
                        if not k.split(":")[0].startswith(others) and k.split(":")[1] not in stored}
                self.assertGreater(len(exif), 5)
                self.assertEqual({k: after[fused].get(k) for k in exif}, exif)


class FusedPhoto(fixtures.ScriptTest):
    maxDiff = None

    def enfused(self, bits, name="enfused.tif"):
        """enfuse's PackBits TIFF of a bracket of frames of 8 or 16 bits a sample."""
        light = fixtures.scene()
        kind = "jpg" if bits == 8 else "tif"
        frames = [fixtures.write_image(self.path("frame-%d.%s" % (i, kind)), fixtures.exposed(light, s, bits=bits))
                  for i, s in enumerate((-2, 0, 2))]
        out = self.path(name)
        subprocess.run(["enfuse", "--compression=packbits", "-o", out] + frames, check=True,
                       capture_output=True, env=dict(self.env, OMP_NUM_THREADS="1"))
        return out

    def written(self, enfused, exif=None, threads=1, name="fused.tif"):
        path = self.path(name)
        with open(path, "w+b") as out:
            fused_tiff.write_fused(enfused, out, exif, threads)
        return path

    def test_the_photo_holds_enfuses_pixels_whatever_the_byte_order_and_depth(self):
        for bits in (8, 16):
            enfused = self.enfused(bits)
            expected = cv2.imread(enfused, cv2.IMREAD_UNCHANGED)
            for order in (None, "<", ">"):
                with self.subTest(bits=bits, order=order):
                    exif = None
                    if order:
                        picture = (expected[..., :3] // (257 if bits == 16 else 1)).astype(np.uint8)
                        # Upright, so that the readers here don't turn it.
                        frame = fixtures.write_exif_jpeg(self.path("frame.jpg"), picture, order,
                                                         *canon_exif(order, orientation=1))
                        exif = fused_tiff.exif_of(frame)
                        self.assertIsNotNone(exif)
                    fused = cv2.imread(self.written(enfused, exif), cv2.IMREAD_UNCHANGED)
                    self.assertEqual(fused.dtype, expected.dtype)
                    self.assertTrue(np.array_equal(fused, expected))
                    tags = exiftool_tags(self.path("fused.tif"), "-Compression", "-BitsPerSample")
                    self.assertEqual(tags["Compression"], 8)
                    self.assertEqual(tags["BitsPerSample"], " ".join([str(bits)] * 4))

    def test_the_frames_exif_comes_out_as_exiftools_copy_of_it_makes_it(self):
        enfused = self.enfused(8)
        image = cv2.imread(enfused, cv2.IMREAD_COLOR)
        # Everything that isn't about how the picture itself is stored.
        listing = ["-a", "-G1", "-s", "-x", "File:all", "-x", "System:all", "-x", "Composite:all",
                   "-x", "ExifTool:all", "-x", "StripOffsets", "-x", "StripByteCounts", "-x", "Compression"]
        for order in ("<", ">"):
            with self.subTest(order=order):
                frame = fixtures.write_exif_jpeg(self.path("frame.jpg"), image, order, *canon_exif(order))
                fused = self.written(enfused, fused_tiff.exif_of(frame))
                copied = self.path("copied.tif")
                with open(enfused, "rb") as f, open(copied, "wb") as g:
                    g.write(f.read())
                subprocess.run(["exiftool", "-q", "-overwrite_original", "-TagsFromFile", frame, "-exif:all",
                                copied], check=True, capture_output=True)
                self.assertEqual(exiftool_tags(fused, *listing), exiftool_tags(copied, *listing))
                # The maker note still reads: its offsets lead where they did.
                self.assertEqual(exiftool_tags(fused, "-AEBBracketValue", "-BracketMode"),
                                 {"AEBBracketValue": -2, "BracketMode": 1})

    def test_strips_deflated_on_many_threads_come_out_as_on_one(self):
        enfused = self.enfused(8)
        with open(self.written(enfused, threads=1, name="one.tif"), "rb") as f:
            one = f.read()
        with open(self.written(enfused, threads=3, name="three.tif"), "rb") as f:
            self.assertEqual(f.read(), one)

    def test_a_file_that_is_not_enfuses_tiff_is_refused(self):
        with open(self.path("broken.tif"), "wb") as f:
            f.write(b"II*\0\x08\0\0\0\xff")
        with open(self.path("out.tif"), "w+b") as out:
            with self.assertRaises(fused_tiff.Malformed):
                fused_tiff.write_fused(self.path("broken.tif"), out)


if __name__ == "__main__":
    unittest.main()
