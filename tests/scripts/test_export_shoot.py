import hashlib
import json
import os
import unittest

import cv2
import numpy as np

import fixtures
import qc_common
from fixtures import lines

COLLECTION = "12 Elm Road (front)"

SIDECAR = """<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="%d"/></rdf:RDF></x:xmpmeta>"""


class ExportShoot(fixtures.ScriptTest):
    def setUp(self):
        super().setUp()
        self.dropbox = self.path("Dropbox")
        self.env["PALOMEX_DROPBOX_DIR"] = self.dropbox
        fused = self.path("Dropbox", "12 Elm Road", "Fused")
        picture = fixtures.exposed(fixtures.scene(), 0)
        self.four = fixtures.write_image(os.path.join(fused, "IMG_0001_fused.tif"),
                                         (picture.astype(np.uint16) * 257))
        self.write_sidecar(self.four, 4)
        self.five = fixtures.write_image(os.path.join(fused, "IMG_0005.jpg"), picture)
        self.two = fixtures.write_image(os.path.join(fused, "IMG_0007.jpg"), picture)
        # A sidecar's rating wins over the one in the file.
        self.overruled = fixtures.write_image(os.path.join(fused, "IMG_0009.jpg"), picture)
        self.write_sidecar(self.overruled, 1)
        fixtures.exif((self.five, {"XMP:Rating": 5, "DateTimeOriginal": "2025:01:14 09:30:00"}),
                      (self.two, {"XMP:Rating": 2}), (self.overruled, {"XMP:Rating": 5}))
        self.gone = os.path.join(fused, "IMG_0011_fused.tif")
        self.write_catalog({COLLECTION: [self.four, self.five, self.two, self.overruled, self.gone],
                            "Other shoot": []})
        self.destination = self.path("Dropbox", "12 Elm Road", "Photos")

    def write_sidecar(self, photo, rating):
        with open(os.path.splitext(photo)[0] + ".xmp", "w") as f:
            f.write(SIDECAR % rating)

    def export(self, stars, *extra):
        return self.run_script("export-shoot.py", "--min-stars", str(stars), *extra)

    def test_the_picks_are_exported_as_jpegs_into_the_shoots_photos_folder(self):
        ran = self.export(3, "--collection", COLLECTION)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        out = lines(ran.stdout)
        self.assertIn("active source: %s (2 of 5 rated 3 stars or more)" % COLLECTION, out)
        self.assertIn("destination: %s" % self.destination, out)
        self.assertEqual(out[-1], "2 photos to %s" % self.destination)
        self.assertEqual(sorted(n for n in os.listdir(self.destination) if not n.startswith(".")),
                         ["IMG_0001_fused.jpg", "IMG_0005.jpg"])
        exported = cv2.imread(os.path.join(self.destination, "IMG_0001_fused.jpg"))
        self.assertEqual(exported.shape, (120, 160, 3))
        self.assertLess(np.abs(exported.astype(int) - cv2.imread(self.five).astype(int)).mean(), 3)
        # A JPEG keeps its metadata.
        self.assertEqual(qc_common.photo_rating(os.path.join(self.destination, "IMG_0005.jpg")), 5)

        # A later export with fewer picks takes away what it exported before, and only that.
        mine = fixtures.write_image(os.path.join(self.destination, "cover.jpg"), cv2.imread(self.five))
        again = self.export(5, "--collection", COLLECTION)
        self.assertEqual(lines(again.stdout)[-1], "1 photos to %s" % self.destination)
        self.assertEqual(sorted(n for n in os.listdir(self.destination) if not n.startswith(".")),
                         ["IMG_0005.jpg", "cover.jpg"])
        self.assertTrue(os.path.exists(mine))

    def exported(self):
        return sorted(n for n in os.listdir(self.destination) if not n.startswith("."))

    def record(self):
        with open(os.path.join(self.destination, ".palomex-export.json")) as f:
            return json.load(f)

    def test_an_earlier_export_is_taken_away_only_while_it_holds_the_bytes_written(self):
        ran = self.export(2, "--collection", COLLECTION)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertEqual(self.exported(), ["IMG_0001_fused.jpg", "IMG_0005.jpg", "IMG_0007.jpg"])
        record = self.record()
        self.assertEqual(record["collection"], COLLECTION)
        self.assertEqual(record["files"], ["IMG_0001_fused.jpg", "IMG_0005.jpg", "IMG_0007.jpg"])
        for name in record["files"]:
            with open(os.path.join(self.destination, name), "rb") as f:
                self.assertEqual(record["sha256"][name], hashlib.sha256(f.read()).hexdigest())

        # Someone puts a photo of their own there under an exported name.
        replaced = os.path.join(self.destination, "IMG_0007.jpg")
        fixtures.write_image(replaced, cv2.imread(self.five)[::-1].copy())
        with open(replaced, "rb") as f:
            theirs = f.read()
        ran = self.export(5, "--collection", COLLECTION)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertEqual(self.exported(), ["IMG_0005.jpg", "IMG_0007.jpg"])
        with open(replaced, "rb") as f:
            self.assertEqual(f.read(), theirs)
        self.assertEqual(self.record()["files"], ["IMG_0005.jpg"])
        self.assertEqual(list(self.record()["sha256"]), ["IMG_0005.jpg"])

    def test_an_earlier_export_the_record_gives_no_digest_for_is_left_alone(self):
        os.makedirs(self.destination)
        earlier = fixtures.write_image(os.path.join(self.destination, "IMG_0001_fused.jpg"),
                                       cv2.imread(self.five))
        with open(earlier, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        record = os.path.join(self.destination, ".palomex-export.json")
        cases = [
            ("no digests", {"collection": COLLECTION, "files": ["IMG_0001_fused.jpg"]}),
            ("another file's digest", {"collection": COLLECTION, "files": ["IMG_0001_fused.jpg"],
                                       "sha256": {"IMG_0005.jpg": digest}}),
            ("a record that is a FIFO", None),
            ("a record nested too deeply", "[" * 100000),
        ]
        for title, planted in cases:
            with self.subTest(title):
                if os.path.lexists(record):
                    os.unlink(record)
                if planted is None:
                    os.mkfifo(record)
                else:
                    with open(record, "w") as f:
                        f.write(planted if isinstance(planted, str) else json.dumps(planted))
                ran = self.export(5, "--collection", COLLECTION)
                self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
                self.assertEqual(self.exported(), ["IMG_0001_fused.jpg", "IMG_0005.jpg"])
                self.assertEqual(lines(ran.stdout)[-1], "1 photos to %s" % self.destination)
        self.assertIn("couldn't read .palomex-export.json (it is nested too deeply); "
                      "earlier exports stay where they are", lines(ran.stdout))

    def test_only_photos_inside_the_dropbox_folder_are_exported(self):
        # The catalog is the machine's own file: it may name any file, in Dropbox or not.
        elsewhere = self.path("elsewhere")
        outside = fixtures.write_image(os.path.join(elsewhere, "Fused", "IMG_0020.jpg"), cv2.imread(self.five))
        fixtures.exif((outside, {"XMP:Rating": 5}))
        os.symlink(elsewhere, os.path.join(self.dropbox, "Linked"))
        through_a_link = os.path.join(self.dropbox, "Linked", "Fused", "IMG_0020.jpg")
        climbing = os.path.join(self.dropbox, "..", "elsewhere", "Fused", "IMG_0020.jpg")
        system_file = "/etc/hostname"
        self.write_catalog({COLLECTION: [self.five, outside, through_a_link, climbing, system_file],
                            "Away": [outside, through_a_link]})

        ran = self.export(0, "--collection", COLLECTION)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        out = lines(ran.stdout)
        self.assertIn("active source: %s (1 of 5 rated 0 stars or more)" % COLLECTION, out)
        self.assertIn("4 photos of the collection aren't inside the Dropbox folder %s; they are left out"
                      % self.dropbox, out)
        self.assertIn("destination: %s" % self.destination, out)
        self.assertEqual(self.exported(), ["IMG_0005.jpg"])
        self.assertEqual(sorted(os.listdir(elsewhere)), ["Fused"])
        self.assertEqual(sorted(os.listdir(self.path())), ["Dropbox", "data", "elsewhere"])

        cases = [
            ("a collection only outside Dropbox", {"Away": [outside, through_a_link]}, ["--collection", "Away"],
             "No photo of Away is inside the Dropbox folder %s" % self.dropbox),
            ("no Dropbox folder given", None, ["--collection", COLLECTION],
             "Couldn't tell where the Dropbox folder is, so nothing is exported"),
        ]
        for title, catalog, args, message in cases:
            with self.subTest(title):
                env = dict(self.env)
                if catalog is None:
                    del env["PALOMEX_DROPBOX_DIR"]
                for dry in ([], ["--dry-run"]):
                    ran = self.run_script("export-shoot.py", "--min-stars", "0", *args, *dry, env=env)
                    self.assertEqual(ran.returncode, 1, ran.stdout)
                    self.assertEqual(lines(ran.stdout)[-1], message)
                self.assertEqual(sorted(os.listdir(elsewhere)), ["Fused"])

    def test_a_photos_folder_that_leads_out_of_the_shoot_is_refused(self):
        # Someone's link at Photos to a folder of this machine that holds a file and a record
        # saying an earlier export wrote it.
        elsewhere = self.path("elsewhere")
        os.makedirs(elsewhere)
        victim = os.path.join(elsewhere, "IMG_0003.jpg")
        with open(victim, "wb") as f:
            f.write(b"someone's photo")
        with open(os.path.join(elsewhere, ".palomex-export.json"), "w") as f:
            json.dump({"collection": COLLECTION, "files": ["IMG_0003.jpg"],
                       "sha256": {"IMG_0003.jpg": hashlib.sha256(b"someone's photo").hexdigest()}}, f)
        other_shoot = self.path("Dropbox", "14 Oak Lane")
        os.makedirs(other_shoot)
        cases = [("a link out of Dropbox", elsewhere, elsewhere),
                 ("a link into another shoot", other_shoot, other_shoot),
                 ("a link that leads nowhere yet", self.path("not-made-yet"), self.path())]
        for title, target, watched in cases:
            with self.subTest(title):
                if os.path.lexists(self.destination):
                    os.unlink(self.destination)
                os.symlink(target, self.destination)
                before = sorted(os.listdir(watched))
                for dry in ([], ["--dry-run"]):
                    ran = self.export(3, "--collection", COLLECTION, *dry)
                    self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
                    self.assertTrue(lines(ran.stdout)[-1].startswith(
                        "The folder %s leads out of " % self.destination), ran.stdout)
                    self.assertFalse(any(" photos to " in line for line in lines(ran.stdout)))
                self.assertEqual(sorted(os.listdir(watched)), before)
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"someone's photo")

    def test_a_dry_run_counts_and_writes_nothing(self):
        ran = self.export(2, "--dry-run", "--collection", COLLECTION)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        out = lines(ran.stdout)
        self.assertIn("active source: %s (3 of 5 rated 2 stars or more)" % COLLECTION, out)
        self.assertIn("destination: %s" % self.destination, out)
        self.assertFalse(any(" photos to " in line for line in out))
        self.assertEqual(out[-1], "dry run: 3 photos would be exported")
        self.assertFalse(os.path.exists(self.destination))

    def test_which_collection_and_when_there_is_nothing_to_export(self):
        cases = [
            (["--min-stars", "3"], "Say which collection to export: the catalog holds 2"),
            (["--min-stars", "3", "--collection", "Nowhere"], "There is no collection called \"Nowhere\" in the catalog"),
            (["--min-stars", "6", "--collection", COLLECTION], "No photo of %s is rated 6 stars or more" % COLLECTION),
            (["--min-stars", "3", "--collection", "Other shoot"], "No photo of Other shoot is on disk"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                ran = self.run_script("export-shoot.py", *args)
                self.assertEqual(ran.returncode, 1, ran.stdout)
                self.assertEqual(lines(ran.stdout)[-1], message)
        self.assertEqual(self.export(-1).returncode, 2)

        # The catalog's only collection needs no name.
        self.write_catalog({COLLECTION: [self.five]})
        ran = self.export(0, "--dry-run")
        self.assertIn("active source: %s (1 of 1 rated 0 stars or more)" % COLLECTION, lines(ran.stdout))


if __name__ == "__main__":
    unittest.main()
