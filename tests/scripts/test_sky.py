import json
import os
import unittest

import cv2
import numpy as np

import fixtures
import qc_common
import sky_mask


class Sky(fixtures.ScriptTest):
    def setUp(self):
        super().setUp()
        self.photo = fixtures.write_image(self.path("Shoot", "IMG_0042.JPG"), fixtures.sky_photo())
        fixtures.exif((self.photo, {"DateTimeOriginal": "2025:01:14 09:30:00"}))
        self.dest = self.path("Shoot", "Edited")
        self.previews = self.path("palomex-sky-render-abc")
        self.progress = self.path("palomex-sky-progress-abc.txt")

    def render(self, sky, photo=None):
        return self.run_script("sky.py", photo or self.photo, "--all", "--dest", self.dest, "--sky", sky,
                               "--preview-dir", self.previews, "--progress", self.progress)

    def test_the_blue_sky_replaces_the_sky_and_the_lower_half_is_kept(self):
        ran = self.render("Blue")
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        before = cv2.imread(self.photo).astype(int)
        after = cv2.imread(os.path.join(self.dest, "IMG_0042_SKY.jpg")).astype(int)
        preview = cv2.imread(os.path.join(self.previews, "IMG_0042_SKY_preview.jpg"))
        self.assertEqual(after.shape, before.shape)
        self.assertEqual(preview.shape, before.shape)
        with open(self.progress) as f:
            self.assertEqual(f.read(), "1.000 New sky on IMG_0042\n")

        h, w = before.shape[:2]
        # The preset's top colour at the top, the old pale sky gone.
        top = sky_mask.render_sky("blue", w, 10)[0, 0].astype(int)
        self.assertLess(np.abs(after[1:4, :w // 5] - top).mean(), 6)
        self.assertGreater(np.abs(after[1:4, :w // 5] - before[1:4, :w // 5]).mean(), 40)
        # Down the sky the preset's colours brighten towards the horizon, as the preset does.
        self.assertGreater(after[int(h * 0.3), :w // 5].mean(), after[2, :w // 5].mean() + 20)
        # Below the sky the result is the photo itself, encoded again: from the first row of JPEG
        # blocks in the lower half, exactly what encoding the photo at the result's quality gives.
        encoded = cv2.imdecode(cv2.imencode(".jpg", before.astype(np.uint8),
                                            [cv2.IMWRITE_JPEG_QUALITY, 92])[1], cv2.IMREAD_COLOR)
        lower = (h // 2 + 15) // 16 * 16
        self.assertTrue((after[lower:] == encoded[lower:]).all())
        # The photo's metadata goes with it.
        with open(os.path.join(self.dest, "IMG_0042_SKY.jpg"), "rb") as f:
            self.assertTrue(any(s[4:10] == b"Exif\0\0" for s in qc_common.jpeg_metadata(f.read())))

    def test_a_sky_photo_can_stand_in_for_a_preset(self):
        orange = np.zeros((50, 90, 3), np.uint8)
        orange[:] = (40, 140, 250)
        sky = fixtures.write_image(self.path("sunset.png"), orange)
        ran = self.render(sky)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        after = cv2.imread(os.path.join(self.dest, "IMG_0042_SKY.jpg")).astype(int)
        self.assertLess(np.abs(after[1:20, :40] - (40, 140, 250)).mean(), 6)

    def test_failures_end_with_an_error_line_and_leave_no_preview(self):
        grass = np.random.default_rng(1).integers(0, 40, (120, 160, 3)).astype(np.uint8) + \
            np.array([40, 110, 60], np.uint8)
        no_sky = fixtures.write_image(self.path("Shoot", "lawn.jpg"), grass)
        # Someone else's link in the shared shoot folder, to a photo of this machine.
        linked = self.path("Shoot", "linked.jpg")
        os.symlink(fixtures.write_image(self.path("private", "mine.jpg"), fixtures.sky_photo()), linked)
        cases = [
            ("violet", self.photo, "Error: IMG_0042: There is no sky called \"violet\""),
            ("blue", no_sky, "Error: lawn: Found no sky to replace"),
            ("blue", self.path("Shoot", "missing.jpg"), "Error: missing: Couldn't read missing.jpg as a photo"),
            ("blue", linked, "Error: linked: Couldn't read linked.jpg: it is a link"),
        ]
        for sky, photo, message in cases:
            with self.subTest(sky=sky, photo=photo):
                ran = self.render(sky, photo)
                self.assertEqual(ran.returncode, 1)
                self.assertTrue(ran.stderr.splitlines()[-1].startswith(message), ran.stderr)
        self.assertEqual(os.listdir(self.previews) if os.path.exists(self.previews) else [], [])
        self.assertEqual(self.run_script("sky.py", self.photo, "--sky", "blue").returncode, 2)


class SkyAnalyze(fixtures.ScriptTest):
    def test_one_document_measures_every_photo_of_the_folder(self):
        folder = self.path("Shoot", "Photos")
        clear = fixtures.sky_photo()
        clear[: 72] = (225, 150, 70)
        fixtures.write_image(os.path.join(folder, "a-clear.jpg"), clear)
        grey = fixtures.sky_photo()
        grey[: 72] = (222, 220, 220)
        fixtures.write_image(os.path.join(folder, "b-overcast.png"), grey)
        lawn = np.random.default_rng(2).integers(0, 40, (120, 160, 3)).astype(np.uint8) + \
            np.array([40, 110, 60], np.uint8)
        fixtures.write_image(os.path.join(folder, "c-lawn.jpg"), lawn)
        with open(os.path.join(folder, "d-broken.jpg"), "wb") as f:
            f.write(b"not a photo")
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("not a photo either")
        os.symlink(fixtures.write_image(self.path("private", "mine.jpg"), clear),
                   os.path.join(folder, "e-linked.jpg"))
        out = self.path("palomex-sky-analyze-B-123.json")

        ran = self.run_script("sky_analyze.py", folder, "--out", out)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        with open(out) as f:
            document = json.load(f)
        self.assertEqual((document["measured"], document["with_sky"], document["to_replace"]), (3, 2, 1))
        photos = {p["file"]: p for p in document["photos"]}
        self.assertEqual(list(photos), ["a-clear.jpg", "b-overcast.png", "c-lawn.jpg"])
        self.assertEqual((photos["a-clear.jpg"]["kind"], photos["a-clear.jpg"]["replace"]), ("clear", False))
        self.assertEqual((photos["b-overcast.png"]["kind"], photos["b-overcast.png"]["replace"]), ("overcast", True))
        self.assertEqual(photos["c-lawn.jpg"]["kind"], "none")
        self.assertAlmostEqual(photos["a-clear.jpg"]["horizon"], 0.4, delta=0.05)
        colour = photos["a-clear.jpg"]["colour"]
        self.assertLess(np.abs(np.array([int(colour[i:i + 2], 16) for i in (1, 3, 5)]) - (70, 150, 225)).max(), 3)
        self.assertEqual(document["failed"][0]["file"], "d-broken.jpg")
        self.assertEqual(document["failed"][1:],
                         [{"file": "e-linked.jpg", "error": "Couldn't read e-linked.jpg: it is a link"}])

    def test_a_folder_that_cannot_be_read_writes_no_document(self):
        out = self.path("result.json")
        ran = self.run_script("sky_analyze.py", self.path("nowhere"), "--out", out)
        self.assertEqual(ran.returncode, 1)
        self.assertIn("Error: couldn't read", ran.stderr)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
