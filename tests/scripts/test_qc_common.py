import contextlib
import json
import os
import stat
import subprocess
import threading
import time
import unittest
import unittest.mock

import cv2
import numpy as np

import fixtures
import qc_common

XMP = '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">%s</rdf:RDF></x:xmpmeta>'
NS = 'xmlns:xmp="http://ns.adobe.com/xap/1.0/"'


def within_deadline(test, call, seconds=30):
    """What call returns or raises, from a thread of its own: a call that blocks fails the test
    instead of hanging it."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as e:
            outcome["error"] = e
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    test.assertFalse(thread.is_alive(), "still blocked after %d s" % seconds)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


class SharedFiles(fixtures.ScriptTest):
    CAP = 1 << 20

    def plant(self, kind):
        """A file named record.json of the given kind, as someone else may have left it."""
        path = self.path("record.json")
        if os.path.isdir(path) and not os.path.islink(path):
            os.rmdir(path)
        elif os.path.lexists(path):
            os.unlink(path)
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "link":
            with open(self.path("elsewhere.json"), "w") as f:
                f.write('{"runs": []}')
            os.symlink(self.path("elsewhere.json"), path)
        elif kind == "oversized":
            # Sparse: one byte past the cap costs no disk.
            with open(path, "wb") as f:
                f.truncate(self.CAP + 1)
        elif kind == "folder":
            os.mkdir(path)
        else:
            with open(path, "wb") as f:
                f.write(kind)
        return path

    def test_a_record_someone_else_left_is_read_only_when_it_is_a_plain_json_file(self):
        cases = [
            ("fifo", "it isn't a regular file"),
            ("link", "it is a link"),
            ("oversized", "it is larger than 1048576 bytes"),
            ("folder", "it isn't a regular file"),
            (b"[" * 200000, "it is nested too deeply"),
            (b'{"a":' * 100000 + b"1" + b"}" * 100000, "it is nested too deeply"),
            (b'{"runs": [], "runs": []}', "it isn't valid JSON: the key \"runs\" is given twice"),
            (b'{"runs": [', "it isn't valid JSON: "),
            (b'{"runs": "\xff"}', "it isn't UTF-8 text"),
        ]
        for kind, reason in cases:
            with self.subTest(kind=kind[:12]):
                path = self.plant(kind)
                with self.assertRaises(qc_common.Unreadable) as raised:
                    within_deadline(self, lambda: qc_common.read_shared_record(path, self.CAP))
                self.assertTrue(str(raised.exception).startswith(reason), str(raised.exception))
        os.unlink(self.path("record.json"))
        self.assertIsNone(qc_common.read_shared_record(self.path("record.json"), self.CAP))
        self.plant(b'{"runs": [{"pid": 12}]}')
        self.assertEqual(qc_common.read_shared_record(self.path("record.json"), self.CAP),
                         {"runs": [{"pid": 12}]})

    def test_a_photo_or_sidecar_that_is_a_link_or_a_fifo_is_not_read(self):
        outside = fixtures.write_image(self.path("private", "mine.jpg"), np.full((8, 8, 3), 90, np.uint8))
        os.symlink(outside, self.path("linked.jpg"))
        os.mkfifo(self.path("fifo.jpg"))
        for name, reason in (("linked.jpg", "it is a link"), ("fifo.jpg", "it isn't a regular file")):
            with self.subTest(name):
                with self.assertRaises(qc_common.Failure) as raised:
                    within_deadline(self, lambda: qc_common.read_photo(self.path(name)))
                self.assertEqual(str(raised.exception), "Couldn't read %s: %s" % (name, reason))
        # A FIFO for a sidecar is passed over for the rating in the photo itself.
        photo = fixtures.write_image(self.path("rated.jpg"), np.zeros((8, 8, 3), np.uint8))
        with open(photo, "ab") as f:
            f.write((XMP % ('<rdf:Description %s xmp:Rating="4"/>' % NS)).encode())
        os.mkfifo(self.path("rated.xmp"))
        self.assertEqual(within_deadline(self, lambda: qc_common.photo_rating(photo)), 4)


class WhereAPathLeads(fixtures.ScriptTest):
    def test_a_path_leads_inside_only_where_its_links_followed_end_up_inside(self):
        root = self.path("Dropbox")
        shoot = os.path.join(root, "12 Elm Road")
        os.makedirs(os.path.join(shoot, "RAW"))
        os.makedirs(self.path("elsewhere"))
        os.symlink(self.path("elsewhere"), os.path.join(shoot, "Fused"))
        os.symlink(os.path.join(shoot, "RAW"), os.path.join(shoot, "Photos"))
        os.symlink(self.path("not-made-yet"), os.path.join(shoot, "Originals"))
        os.symlink(root, self.path("Dropbox-link"))
        cases = [
            ("a folder inside", os.path.join(shoot, "RAW"), root, True),
            ("a folder not made yet", os.path.join(shoot, "Edited", "Sky"), root, True),
            ("a link to a folder inside", os.path.join(shoot, "Photos", "a.jpg"), root, True),
            ("reached through a link to the root", self.path("Dropbox-link", "12 Elm Road"), root, True),
            ("a root given through a link", os.path.join(shoot, "RAW"), self.path("Dropbox-link"), True),
            ("the root itself", root, root, False),
            ("the root, climbed back to", os.path.join(shoot, ".."), root, False),
            ("climbing out", os.path.join(shoot, "..", "..", "elsewhere"), root, False),
            ("a link to a folder outside", os.path.join(shoot, "Fused"), root, False),
            ("below a link to a folder outside", os.path.join(shoot, "Fused", "a_fused.tif"), root, False),
            ("a link that leads nowhere yet", os.path.join(shoot, "Originals", "a.jpg"), root, False),
            ("a shoot's own folder against the shoot", os.path.join(shoot, "Fused"), shoot, False),
            ("no root", os.path.join(shoot, "RAW"), "", False),
        ]
        for title, path, against, inside in cases:
            with self.subTest(title):
                self.assertEqual(qc_common.leads_inside(path, against), inside)

        # A folder is checked again once made: one made through a link is refused after all.
        with self.assertRaises(qc_common.Failure) as refused:
            qc_common.folder_leading_inside(os.path.join(shoot, "Fused", "new"), shoot, made=True)
        self.assertIn("leads out of %s" % shoot, str(refused.exception))
        self.assertEqual(os.listdir(self.path("elsewhere")), [])
        made = qc_common.folder_leading_inside(os.path.join(shoot, "Edited"), shoot, made=True)
        self.assertTrue(os.path.isdir(made))


class WholeFiles(fixtures.ScriptTest):
    def test_a_rewritten_file_keeps_its_mode_and_a_new_one_follows_the_umask(self):
        cases = [
            (0o644, 0o077, 0o644),
            (0o640, 0o022, 0o640),
            (0o664, 0o022, 0o664),
            (None, 0o022, 0o644),
            (None, 0o027, 0o640),
            (None, 0o002, 0o664),
        ]
        for before, umask, expected in cases:
            with self.subTest(before=before, umask=oct(umask)):
                path = self.path("photo.jpg")
                if before is not None:
                    with open(path, "wb") as f:
                        f.write(b"old")
                    os.chmod(path, before)
                old_umask = os.umask(umask)
                try:
                    qc_common.write_file_atomically(path, b"new")
                finally:
                    os.umask(old_umask)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), expected)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), b"new")
                os.unlink(path)
        self.assertEqual(os.listdir(self.scratch), ["data"])


    @staticmethod
    def process_state(pid):
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0].decode()

    def test_only_leftovers_of_this_machines_processes_that_are_gone_are_taken_away(self):
        dead = subprocess.Popen(["true"])
        dead.wait()
        live = subprocess.Popen(["sleep", "60"])
        self.addCleanup(live.wait)
        self.addCleanup(live.kill)
        # Ended but not yet reaped, as a program killed hard can be for a while.
        unreaped = subprocess.Popen(["true"])
        self.addCleanup(unreaped.wait)
        deadline = time.time() + 10
        while self.process_state(unreaped.pid) != "Z" and time.time() < deadline:
            time.sleep(0.01)
        self.assertEqual(self.process_state(unreaped.pid), "Z")
        host = qc_common.host_tag()
        hour_ago = time.time() - 3600
        cases = [
            # name, what it is, last written, removed
            (".palomex-run.json.%s-%d-0.tmp" % (host, dead.pid), "file", None, True),
            (".IMG_0001_fused.tif.%s-%d-3.part.tif" % (host, dead.pid), "file", None, True),
            (".palomex-run.json.%s-%d-1.tmp" % (host, live.pid), "file", None, False),
            (".IMG_0006_fused.tif.%s-%d-6.part.tif" % (host, unreaped.pid), "file", None, True),
            # That id now names a process started after the file was written: its writer is gone.
            (".palomex-run.json.%s-%d-2.tmp" % (host, live.pid), "file", hour_ago, True),
            (".palomex-run.json.other_mac-%d-0.tmp" % dead.pid, "file", None, False),
            (".IMG_0002_fused.tif.%s-%d-0.part.tif" % (host, dead.pid), "link", None, False),
            (".IMG_0003_fused.tif.%s-%d-0.part.tif" % (host, dead.pid), "folder", None, False),
            (".IMG_0004_fused.tif.part.tif", "file", None, False),
            ("IMG_0005.%s-%d-0.jpg" % (host, dead.pid), "file", None, False),
        ]
        folder = self.path("Fused")
        os.makedirs(folder)
        target = self.path("elsewhere.tif")
        open(target, "w").close()
        for name, kind, written, _ in cases:
            path = os.path.join(folder, name)
            if kind == "file":
                open(path, "w").close()
                if written:
                    os.utime(path, (written, written))
            elif kind == "link":
                os.symlink(target, path)
            else:
                os.mkdir(path)
        qc_common.remove_own_leftovers(folder)
        left = set(os.listdir(folder))
        for name, kind, _, removed in cases:
            with self.subTest(name):
                self.assertEqual(name not in left, removed)
        self.assertTrue(os.path.exists(target))
        # A temporary file of ours is named so.
        fd, path = qc_common.create_own_temporary(folder, ".x.tif.", ".part.tif")
        os.close(fd)
        self.assertTrue(os.path.basename(path).startswith(".x.tif.%s-%d-" % (host, os.getpid())))


class Ratings(fixtures.ScriptTest):
    def test_ratings_from_sidecars_and_packets(self):
        photo = fixtures.write_image(self.path("a.jpg"), np.zeros((8, 8, 3), np.uint8))
        cases = [
            ("nothing", None, None, 0),
            ("packet attribute", None, '<rdf:Description %s xmp:Rating="3"/>' % NS, 3),
            ("packet element", None, '<rdf:Description %s><xmp:Rating>4</xmp:Rating></rdf:Description>' % NS, 4),
            ("rejected", None, '<rdf:Description %s xmp:Rating="-1"/>' % NS, -1),
            ("sidecar wins", '<rdf:Description %s xmp:Rating="1"/>' % NS, '<rdf:Description %s xmp:Rating="5"/>' % NS, 1),
            ("sidecar without a rating", '<rdf:Description %s/>' % NS, '<rdf:Description %s xmp:Rating="2"/>' % NS, 2),
        ]
        with open(photo, "rb") as f:
            plain = f.read()
        for title, sidecar, packet, expected in cases:
            with self.subTest(title):
                body = plain if packet is None else plain + (XMP % packet).encode()
                with open(photo, "wb") as f:
                    f.write(body)
                if sidecar is None:
                    if os.path.exists(self.path("a.xmp")):
                        os.unlink(self.path("a.xmp"))
                else:
                    with open(self.path("a.xmp"), "w") as f:
                        f.write(XMP % sidecar)
                self.assertEqual(qc_common.photo_rating(photo), expected)


class JpegMetadata(fixtures.ScriptTest):
    def test_a_rewritten_jpeg_keeps_its_metadata_and_is_upright(self):
        # Stored on its side (orientation 6: turn clockwise to view).
        stored = np.zeros((40, 60, 3), np.uint8)
        stored[:, :10] = 255
        photo = fixtures.write_image(self.path("side.jpg"), stored)
        fixtures.exif((photo, {"Orientation#": 6, "XMP:Rating": 3, "Artist": "Palomex"}))
        seen = qc_common.read_photo(photo)
        self.assertEqual(seen.shape, (60, 40, 3))
        copy = self.path("copy.jpg")
        qc_common.write_jpeg(copy, seen, 90, metadata_from=photo)
        again = qc_common.read_photo(copy)
        self.assertEqual(again.shape, (60, 40, 3))
        self.assertGreater(again[:10].mean(), 200)
        self.assertEqual(qc_common.photo_rating(copy), 3)
        tags = fixtures.subprocess.run(["exiftool", "-j", "-n", "-Orientation", "-Artist", copy], capture_output=True)
        self.assertEqual(json.loads(tags.stdout)[0], {"SourceFile": copy, "Orientation": 1, "Artist": "Palomex"})


class JpegHeader(unittest.TestCase):
    def jpeg(self, header=b""):
        ok, encoded = cv2.imencode(".jpg", np.zeros((8, 8, 3), np.uint8))
        exif = b"\xff\xe1\x00\x10Exif\0\0II*\0\x08\0\0\0"
        return b"\xff\xd8" + header + exif + encoded.tobytes()[2:]

    def test_the_segments_before_the_picture_are_found_within_a_cameras_count(self):
        exif = b"\xff\xe1\x00\x10Exif\0\0II*\0\x08\0\0\0"
        comment = b"\xff\xfe\x00\x06abcd"
        cases = [
            ("a plain header", b"", [exif]),
            # Fill bytes may stand before any marker.
            ("fill bytes after the start marker", b"\xff\xff\xff", [exif]),
            ("a hundred comments first", comment * 100, [exif]),
            # A header of tiny segments is looked at no further than a camera's could run.
            ("seventy thousand comments first", comment * 70000, []),
        ]
        for title, header, expected in cases:
            with self.subTest(title):
                self.assertEqual(qc_common.jpeg_metadata(self.jpeg(header)), expected)
        self.assertEqual(qc_common.jpeg_metadata(b"\x89PNG\r\n\x1a\n"), [])


class Programs(fixtures.ScriptTest):
    def test_a_program_is_found_only_on_the_absolute_entries_of_the_path(self):
        here, there = self.path("here"), self.path("there")
        for folder in (here, there):
            os.makedirs(folder)
            with open(os.path.join(folder, "tool"), "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(os.path.join(folder, "tool"), 0o755)
        old = os.getcwd()
        os.chdir(here)
        self.addCleanup(os.chdir, old)
        cases = [(".:" + there, os.path.join(there, "tool")), (":" + there, os.path.join(there, "tool")),
                 (there + ":", os.path.join(there, "tool")), ("here:" + there, os.path.join(there, "tool")),
                 (".", None), ("", None)]
        for path, expected in cases:
            with self.subTest(PATH=path):
                with unittest.mock.patch.dict(os.environ, {"PATH": path}):
                    self.assertEqual(qc_common.which("tool"), expected)
                    if expected is None:
                        with self.assertRaises(qc_common.Failure):
                            qc_common.tool("tool")


class Developing(fixtures.ScriptTest):
    def stand_in(self, body):
        """A dcraw_emu of the given shell body first on the PATH."""
        folder = self.path("bin")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "dcraw_emu"), "w") as f:
            f.write("#!/bin/sh\n%s\n" % body)
        os.chmod(os.path.join(folder, "dcraw_emu"), 0o755)
        patcher = unittest.mock.patch.dict(os.environ, {"PATH": folder + os.pathsep + os.environ["PATH"]})
        patcher.start()
        self.addCleanup(patcher.stop)

    def test_the_developer_is_given_the_memory_file_size_and_time_a_raw_of_its_size_needs(self):
        raw = fixtures.write_dng(self.path("DSC_0001.DNG"), fixtures.exposed(fixtures.scene(64, 48), 0, bits=16))
        tiff = self.path("developed.tif")
        # The real one develops the raw file within what its size gives it.
        qc_common.develop_raw(raw, tiff, pixels=64 * 48)
        self.assertEqual(cv2.imread(tiff, cv2.IMREAD_UNCHANGED).shape, (48, 64, 3))
        # Its output file is the sixth argument, as dcraw_emu's -Z takes it.
        allocate = "exec %s -c 'import sys; b = bytearray(%d); open(sys.argv[1], \"wb\").write(b\"II*\\0\")' \"$6\""
        cases = [
            ("a developer that asks for a gigabyte", allocate % (fixtures.PYTHON, 1 << 30),
             "dcraw_emu couldn't develop DSC_0001.DNG"),
            ("one that writes 20 MB", "exec head -c 20000000 /dev/zero > \"$6\"",
             "dcraw_emu couldn't develop DSC_0001.DNG: it was stopped (signal 25), past the memory or file size a "
             "photo of its size needs"),
            ("one that takes its time", "exec sleep 30", "dcraw_emu took more than 2 s to develop DSC_0001.DNG"),
        ]
        for title, body, reason in cases:
            with self.subTest(title):
                self.stand_in(body)
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(tiff)
                with unittest.mock.patch.multiple(qc_common, DEVELOP_SECONDS=2, DEVELOP_SECONDS_PER_MEGAPIXEL=0):
                    started = time.monotonic()
                    with self.assertRaises(qc_common.Failure) as raised:
                        qc_common.develop_raw(raw, tiff, pixels=64 * 48)
                    self.assertLess(time.monotonic() - started, 20)
                self.assertTrue(str(raised.exception).startswith(reason), str(raised.exception))


if __name__ == "__main__":
    unittest.main()
