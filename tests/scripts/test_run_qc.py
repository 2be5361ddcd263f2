import json
import os
import stat
import unittest

import cv2
import numpy as np

import fixtures
import qc_common
import tilt
from fixtures import lines


class RunQc(fixtures.ScriptTest):
    def setUp(self):
        super().setUp()
        self.folder = self.path("Photos")
        self.tilted = fixtures.write_image(os.path.join(self.folder, "a-tilted.jpg"), fixtures.facade(tilt=3))
        self.level = fixtures.write_image(os.path.join(self.folder, "b-level.JPG"), fixtures.facade())
        plain = np.tile(np.linspace(60, 200, 320, dtype=np.uint8)[None, :, None], (240, 1, 3))
        self.plain = fixtures.write_image(os.path.join(self.folder, "c-plain.jpeg"), plain)
        fixtures.write_image(os.path.join(self.folder, "not-a-jpeg.png"), plain)
        fixtures.exif((self.tilted, {"XMP:Rating": 4, "DateTimeOriginal": "2025:01:14 09:30:00"}))
        self.progress = self.path("qc-progress", "run.txt")

    def check(self, *extra):
        return self.run_script("run-qc.py", self.folder, "--progress", self.progress, *extra)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_a_tilted_photo_is_straightened_and_the_counts_are_reported(self):
        before = {p: self.read(p) for p in (self.tilted, self.level, self.plain)}
        self.assertGreater(fixtures.post_lean_degrees(cv2.imread(self.tilted)), 2.5)
        os.chmod(self.tilted, 0o640)
        ran = self.check("--collection", "12 Elm Road")
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        out = lines(ran.stdout)
        self.assertEqual(out[0], "scanned: 3 photos")
        self.assertIn("1 of 3 need correction", out)
        self.assertEqual(json.loads(out[-1]),
                         {"photos": 3, "corrected": 1, "upright_reverted": 0, "collection": "12 Elm Road"})

        straight = cv2.imread(self.tilted)
        self.assertEqual(straight.shape, (360, 480, 3))
        self.assertLess(abs(fixtures.post_lean_degrees(straight)), 1.0)
        # The untouched photo is kept; the others are not rewritten; the metadata stays.
        self.assertEqual(self.read(os.path.join(self.folder, "Originals", "a-tilted.jpg")), before[self.tilted])
        self.assertEqual(self.read(self.level), before[self.level])
        self.assertEqual(self.read(self.plain), before[self.plain])
        self.assertEqual(qc_common.photo_rating(self.tilted), 4)
        # Rewritten in the shared folder, it keeps the permissions it had.
        self.assertEqual(stat.S_IMODE(os.stat(self.tilted).st_mode), 0o640)
        with open(self.progress) as f:
            self.assertEqual(f.read(), "1.000 checked 3 photos\n")
        # The photos checked, straightened or not, are the shoot's collection.
        self.assertEqual(self.catalog(), {"12 Elm Road": [self.tilted, self.level, self.plain]})

        # Checked again, nothing needs correcting and the first original stays; without a
        # collection the catalog is left as it was.
        again = self.check()
        self.assertIn("0 of 3 need correction", lines(again.stdout))
        self.assertEqual(self.read(os.path.join(self.folder, "Originals", "a-tilted.jpg")), before[self.tilted])
        self.assertEqual(self.catalog(), {"12 Elm Road": [self.tilted, self.level, self.plain]})

    def test_a_room_of_lines_leaning_every_way_is_straightened_by_its_verticals_not_turned_further(self):
        room = fixtures.write_image(os.path.join(self.folder, "d-cellar.jpg"), fixtures.room_with_wine_rack(tilt=2.5))
        ran = self.check()
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        # Read by its verticals or by the counter below them, never by the rack's bars.
        line = next(t for t in lines(ran.stdout) if t.startswith("d-cellar.jpg: "))
        self.assertTrue(line.startswith("d-cellar.jpg: roll 2.5°") and line.endswith("straightened"), line)
        after = tilt.measure(cv2.imread(room))
        self.assertLess(abs(after.roll), 0.3)

    def test_a_room_without_verticals_is_straightened_by_its_skirting_board(self):
        room = fixtures.write_image(os.path.join(self.folder, "d-skirting.jpg"), fixtures.wall_with_skirting(tilt=-2.5))
        ran = self.check()
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertIn("d-skirting.jpg: roll -2.5° by the horizon, straightened", lines(ran.stdout))
        after = tilt.measure(cv2.imread(room))
        self.assertLess(abs(after.roll), 0.3)

    def test_a_dry_run_only_measures(self):
        before = self.read(self.tilted)
        ran = self.check("--dry-run")
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        out = lines(ran.stdout)
        self.assertIn("a-tilted.jpg: roll 3.0°, verticals converge 0.0°, needs straightening", out)
        self.assertIn("b-level.JPG: level (roll 0.0°, verticals converge 0.0°)", out)
        self.assertIn("1 of 3 need correction", out)
        self.assertEqual(json.loads(out[-1]), {"photos": 3, "corrected": 0, "upright_reverted": 0})
        self.assertEqual(self.read(self.tilted), before)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "Originals")))
        dry = self.check("--dry-run", "--collection", "12 Elm Road")
        self.assertEqual(json.loads(lines(dry.stdout)[-1])["collection"], "12 Elm Road")
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "collections.json")))

    def test_converging_verticals_are_made_parallel_and_a_small_roll_is_left_alone(self):
        folder = self.path("Upward")
        photo = fixtures.write_image(os.path.join(folder, "up.jpg"),
                                     fixtures.looking_up(fixtures.facade(), 8, roll=0.3))
        leans = fixtures.post_leans(cv2.imread(photo))
        self.assertGreater(max(leans) - min(leans), 2.5)
        dry = self.run_script("run-qc.py", folder, "--progress", self.progress, "--dry-run")
        self.assertIn("up.jpg: roll 0.3°, verticals converge 6.5°, needs straightening", lines(dry.stdout))

        ran = self.run_script("run-qc.py", folder, "--progress", self.progress)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertIn("up.jpg: roll 0.3°, verticals converge 6.5°, straightened", lines(ran.stdout))
        after = fixtures.post_leans(cv2.imread(photo))
        self.assertLess(max(after) - min(after), 0.6)
        self.assertLess(abs(sum(after) / len(after)), 0.6)
        self.assertTrue(os.path.exists(os.path.join(folder, "Originals", "up.jpg")))

    def test_verticals_too_steep_to_make_parallel_are_left_converging(self):
        steep = "the verticals converge too steeply to correct"
        cases = (
            # photo, pitch, roll, the dry run's ending, the run's ending, rewritten
            ("a-within-limit.jpg", 15, 1.5, "needs straightening", "straightened", True),
            ("b-steep-turned.jpg", 30, 2.0, "needs straightening (the roll only: %s)" % steep,
             "levelled only: " + steep, True),
            ("c-steep-level.jpg", 30, 0.0, "left as it was: " + steep, "left as it was: " + steep, False),
        )
        folder = self.path("Upward")
        before = {}
        for name, pitch, roll, *_ in cases:
            photo = fixtures.write_image(os.path.join(folder, name), fixtures.shot_upward(pitch, roll=roll))
            before[name] = self.read(photo), fixtures.post_leans(cv2.imread(photo))
        dry = lines(self.run_script("run-qc.py", folder, "--progress", self.progress, "--dry-run").stdout)
        self.assertIn("2 of 3 need correction", dry)
        ran = self.run_script("run-qc.py", folder, "--progress", self.progress)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertEqual(json.loads(lines(ran.stdout)[-1])["corrected"], 2)
        for name, pitch, roll, dry_end, run_end, rewritten in cases:
            with self.subTest(name):
                line = next(l for l in dry if l.startswith(name + ": "))
                self.assertTrue(line.endswith(", " + dry_end), line)
                line = next(l for l in lines(ran.stdout) if l.startswith(name + ": "))
                self.assertTrue(line.endswith(", " + run_end), line)
                photo = os.path.join(folder, name)
                self.assertEqual(os.path.exists(os.path.join(folder, "Originals", name)), rewritten)
                if not rewritten:
                    self.assertEqual(self.read(photo), before[name][0])
                    continue
                fixed = cv2.imread(photo)
                self.assertLess(abs(tilt.measure(fixed).roll), 0.3)
                leans, after = before[name][1], fixtures.post_leans(fixed)
                if pitch < tilt.MAX_PITCH_DEGREES:
                    self.assertLess(max(after) - min(after), 0.8, after)
                else:
                    # Levelled, not stretched: the posts converge as they did.
                    self.assertGreater(max(after) - min(after), 0.9 * (max(leans) - min(leans)), (leans, after))

    def test_a_photo_that_cannot_be_read_fails_the_run_after_the_others(self):
        with open(os.path.join(self.folder, "d-broken.jpg"), "wb") as f:
            f.write(b"not a photo")
        # Left in the shared folder by someone else: neither waited on nor read through.
        os.mkfifo(os.path.join(self.folder, "e-fifo.jpg"))
        os.symlink(self.tilted, os.path.join(self.folder, "f-link.jpg"))
        ran = self.check("--collection", "12 Elm Road")
        self.assertEqual(ran.returncode, 1)
        out = lines(ran.stdout)
        self.assertIn("e-fifo.jpg: Couldn't read e-fifo.jpg: it isn't a regular file", out)
        self.assertIn("f-link.jpg: Couldn't read f-link.jpg: it is a link", out)
        self.assertEqual(json.loads(out[-2])["corrected"], 1)
        self.assertEqual(out[-1], "3 of 6 photos couldn't be checked")
        self.assertEqual(self.catalog(), {"12 Elm Road": [self.tilted, self.level, self.plain]})

    def test_no_original_is_kept_through_an_originals_folder_that_leads_out_of_the_shoot(self):
        before = self.read(self.tilted)
        elsewhere = self.path("elsewhere")
        os.makedirs(elsewhere)
        originals = os.path.join(self.folder, "Originals")
        cases = [("a link out of the folder", elsewhere),
                 ("a link that leads nowhere yet", self.path("not-made-yet"))]
        for title, target in cases:
            with self.subTest(title):
                if os.path.lexists(originals):
                    os.unlink(originals)
                os.symlink(target, originals)
                ran = self.check()
                self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
                out = lines(ran.stdout)
                self.assertIn("a-tilted.jpg: The folder %s leads out of %s, so nothing is written there"
                              % (originals, self.folder), out)
                self.assertEqual(out[-1], "1 of 3 photos couldn't be checked")
                # Not straightened either, since its original could not be kept.
                self.assertEqual(self.read(self.tilted), before)
                self.assertEqual(os.listdir(elsewhere), [])
                self.assertFalse(os.path.exists(self.path("not-made-yet")))

    def test_a_folder_that_cannot_be_read(self):
        ran = self.run_script("run-qc.py", self.path("nowhere"), "--progress", self.progress)
        self.assertEqual(ran.returncode, 1)
        self.assertTrue(lines(ran.stdout)[-1].startswith("Couldn't read %s: " % self.path("nowhere")))
        self.assertEqual(self.run_script("run-qc.py", self.folder).returncode, 2)


if __name__ == "__main__":
    unittest.main()
