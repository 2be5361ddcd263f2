import math
import unittest

import cv2
import numpy as np

import fixtures
import tilt


def corners_from(matrix, shape):
    """Where the corners of the corrected photo come from in the photo given."""
    h, w = shape[:2]
    frame = np.float64([[[0, 0], [w, 0], [w, h], [0, h]]])
    return cv2.perspectiveTransform(frame, np.linalg.inv(matrix))[0]


class Measure(unittest.TestCase):
    def test_the_roll_is_read_where_the_verticals_meet(self):
        cases = [
            # name, photo, roll, keystone sign (+: they meet above, the camera looked up)
            ("parallel, turned", fixtures.facade(tilt=3), 3.0, 0),
            ("looking up", fixtures.looking_up(fixtures.facade(), 8), 0.0, +1),
            ("looking up, turned", fixtures.looking_up(fixtures.facade(), 8, roll=2), 2.0, +1),
            ("looking down, turned", fixtures.looking_up(fixtures.facade(), -6, roll=-1), -1.0, -1),
            ("shot steeply upward, turned", fixtures.shot_upward(30, roll=2), 2.0, +1),
            ("a floor of boards below", fixtures.room_with_floorboards(tilt=2), 2.0, 0),
            ("a horizon only", fixtures.sea(tilt=2), 2.0, 0),
            ("a horizon only, the other way", fixtures.sea(tilt=-1.5), -1.5, 0),
        ]
        for name, photo, roll, keystone in cases:
            with self.subTest(name):
                reading = tilt.measure(photo)
                self.assertIsNotNone(reading.roll, reading.reason)
                self.assertAlmostEqual(reading.roll, roll, delta=0.2)
                if keystone:
                    self.assertGreater(reading.keystone * keystone, 3.0)
                else:
                    self.assertLess(abs(reading.keystone), 0.5)
        self.assertEqual(tilt.measure(fixtures.sea(tilt=2)).source, "horizon")

    def test_a_room_whose_lines_dont_meet_in_one_point_is_read_by_its_few_verticals(self):
        # The rack's bars outweigh the door, the window and the corner; leaning far either
        # way, each its own amount, they are no verticals, however the photo is turned.
        for roll in (-4.0, -2.0, 0.0, 2.5, 3.0, 4.0):
            with self.subTest(roll=roll):
                reading = tilt.measure(fixtures.room_with_wine_rack(tilt=roll))
                self.assertIsNotNone(reading.roll, reading.reason)
                self.assertAlmostEqual(reading.roll, roll, delta=0.2)
                self.assertLess(abs(reading.keystone), 0.5)

    def test_the_frames_own_edge_is_no_vertical(self):
        # A dark rim all round (a scanner's, a border put round the photo) stays upright
        # however the photo inside it leans.
        for roll in (0.7, 1.0):
            with self.subTest(roll=roll):
                photo = fixtures.room_with_wine_rack(tilt=roll)
                cv2.rectangle(photo, (0, 0), (photo.shape[1] - 1, photo.shape[0] - 1), (15, 15, 15), 3)
                reading = tilt.measure(photo)
                self.assertIsNotNone(reading.roll, reading.reason)
                self.assertAlmostEqual(reading.roll, roll, delta=0.1)

    def test_a_wallpaper_of_leaves_behind_a_pot_reads_as_cant_tell(self):
        photo = fixtures.cached_real_photo("opencv-doc", "usr/share/doc/opencv-doc/opencv4/html/astra_color.jpg")
        if photo is None:
            self.skipTest("the photo isn't in the benchmarks' cache")
        # The leaves' edges lean every way; turned so, a few of them agree by chance and make
        # a sixth of the near-vertical line length.
        for roll in (-5.0, -1.0):
            with self.subTest(roll=roll):
                reading = tilt.measure(fixtures._turned(photo, roll))
                self.assertIsNone(reading.roll, reading)

    def test_a_lakes_short_reflected_twigs_are_no_verticals_and_its_horizon_levels_it(self):
        photo = fixtures.cached_real_photo("plasma-workspace-wallpapers",
                                           "usr/share/wallpapers/summer_1am/contents/images/2560x1600.jpg")
        if photo is None:
            self.skipTest("the photo isn't in the benchmarks' cache")
        for roll in (4.0, 5.0, 6.0):
            with self.subTest(roll=roll):
                reading = tilt.measure(fixtures._turned(photo, roll))
                self.assertEqual(reading.source, "horizon", reading)
                self.assertAlmostEqual(reading.roll, roll, delta=0.3)

    def test_a_room_without_verticals_is_levelled_by_its_skirting_board_seen_between_things(self):
        # Neither edge of the skirting runs across the photo: a pot and a mound stand before it.
        for roll in (-4.0, -2.5, -1.0, 0.0, 0.7, 3.0, 4.0):
            with self.subTest(roll=roll):
                reading = tilt.measure(fixtures.wall_with_skirting(tilt=roll))
                self.assertIsNotNone(reading.roll, reading.reason)
                self.assertEqual(reading.source, "horizon")
                self.assertAlmostEqual(reading.roll, roll, delta=0.2)
                self.assertEqual(reading.keystone, 0.0)

    def test_weak_evidence_reads_as_cant_tell(self):
        rng = np.random.default_rng(4)
        grass = np.full((300, 400, 3), (60, 140, 80), np.uint8)
        for _ in range(300):
            x, y = int(rng.integers(0, 400)), int(rng.integers(0, 300))
            lean = math.radians(rng.uniform(-25, 25))
            cv2.line(grass, (x, y), (int(x + 40 * math.sin(lean)), int(y + 40 * math.cos(lean))),
                     (30, 200, 120), 1)
        one_post = np.full((300, 400, 3), 200, np.uint8)
        cv2.rectangle(one_post, (190, 20), (200, 280), (40, 40, 40), -1)
        plain = np.tile(np.linspace(60, 200, 400, dtype=np.uint8)[None, :, None], (300, 1, 3))
        crossing = np.full((300, 400, 3), 210, np.uint8)
        # Two long edges across the photo that disagree by 4 degrees: neither is known level.
        cv2.fillPoly(crossing, [np.int32([[0, 100], [400, 114], [400, 300], [0, 300]])], (90, 90, 90))
        cv2.fillPoly(crossing, [np.int32([[0, 220], [400, 192], [400, 300], [0, 300]])], (20, 20, 20))
        for name, photo in (("grass", grass), ("one post", one_post), ("no lines", plain),
                            ("two long lines disagree", crossing),
                            ("a rail that isn't level under a ragged tree line", fixtures.road()),
                            ("a rack of bars leaning every way, no verticals",
                             fixtures.room_with_wine_rack(tilt=1.0, verticals=False)),
                            ("a skirting board slanting far: a wall running away from the camera",
                             fixtures.wall_with_skirting(slant=10))):
            with self.subTest(name):
                reading = tilt.measure(photo)
                self.assertIsNone(reading.roll, reading)
                self.assertTrue(reading.reason)
                self.assertIsNone(tilt.correction(photo.shape, reading))

    def test_the_same_photo_always_reads_the_same(self):
        photo = fixtures.looking_up(fixtures.facade(), 8, roll=2)
        self.assertEqual(tilt.measure(photo)[:2], tilt.measure(photo)[:2])


class Correction(unittest.TestCase):
    def assert_no_empty_corner(self, matrix, shape):
        h, w = shape[:2]
        for x, y in corners_from(matrix, shape):
            self.assertTrue(-0.5 <= x <= w + 0.5 and -0.5 <= y <= h + 0.5, (x, y))

    def test_upright_makes_converging_verticals_parallel_and_level(self):
        for name, photo in (("looking up, turned", fixtures.looking_up(fixtures.facade(), 8, roll=2)),
                            ("looking down, turned", fixtures.looking_up(fixtures.facade(), -6, roll=-1))):
            with self.subTest(name):
                before = fixtures.post_leans(photo)
                self.assertGreater(max(before) - min(before), 2.5)
                matrix = tilt.correction(photo.shape, tilt.measure(photo))
                fixed = tilt.corrected(photo, matrix)
                self.assertEqual(fixed.shape, photo.shape)
                for lean in fixtures.post_leans(fixed):
                    self.assertAlmostEqual(lean, 0.0, delta=0.3)
                self.assert_no_empty_corner(matrix, photo.shape)
                again = tilt.measure_corrected(photo, matrix)
                self.assertLess(abs(again.roll), 0.2)
                self.assertLess(abs(again.keystone), 1.0)

    def test_without_keystone_only_the_roll_is_undone(self):
        photo = fixtures.looking_up(fixtures.facade(), 8, roll=2)
        before = tilt.measure(photo)
        matrix = tilt.correction(photo.shape, before, keystone=False)
        leans = fixtures.post_leans(tilt.corrected(photo, matrix))
        self.assertGreater(max(leans) - min(leans), 2.5)
        after = tilt.measure_corrected(photo, matrix)
        self.assertLess(abs(after.roll), 0.2)
        self.assertAlmostEqual(after.keystone, before.keystone, delta=0.5)
        self.assert_no_empty_corner(matrix, photo.shape)

    def test_verticals_too_steep_to_make_parallel_are_left_and_only_the_roll_is_undone(self):
        shape, roll, focal = (400, 600, 3), 2.0, 0.8
        for pitch, parallel in ((10, True), (19.5, True), (20.5, False), (35, False), (58, False)):
            with self.subTest(pitch=pitch):
                # Where the verticals of a view turned up by that pitch meet, seen rolled.
                level_point = np.array([0.0, -focal / math.tan(math.radians(pitch)), 1.0])
                point = tilt._rotation_z(math.radians(roll)).T @ level_point
                reading = tilt.Reading(roll, 30.0, 20, "verticals", None, point)
                matrix = tilt.correction(shape, reading)
                self.assert_no_empty_corner(matrix, shape)
                moved = matrix @ np.array([300 + 600 * point[0] / point[2], 200 + 600 * point[1] / point[2], 1.0])
                if parallel:
                    # The meeting point is taken to infinity, straight up.
                    self.assertAlmostEqual(moved[2] / np.linalg.norm(moved[:2]), 0.0, delta=1e-6)
                    self.assertAlmostEqual(moved[0] / moved[1], 0.0, delta=0.003)
                    continue
                # Not warped: only turned (and enlarged to fill), so the meeting point stays
                # where it was, made straight above the centre, and the crop is a rotation's.
                self.assertAlmostEqual(np.linalg.norm(matrix[2, :2]), 0.0, delta=1e-9)
                self.assertAlmostEqual(moved[0] / moved[2], 300.0, delta=0.5)
                self.assertLess(moved[1] / moved[2], 0)
                kept = cv2.contourArea(corners_from(matrix, shape).astype(np.float32)) / (shape[0] * shape[1])
                self.assertGreater(kept, 0.9)

    def test_a_rotation_crops_to_the_largest_rectangle_of_the_photo_shape(self):
        for angle in (0.5, 3.0, -6.0):
            with self.subTest(angle):
                h, w = 360, 480
                matrix = tilt.correction((h, w, 3), tilt.Reading(angle, 0.0, 10, "verticals", None, None))
                r = math.radians(abs(angle))
                tightest = max(math.cos(r) + (h / w) * math.sin(r), math.cos(r) + (w / h) * math.sin(r))
                scale = math.hypot(matrix[0, 0], matrix[1, 0])
                self.assertAlmostEqual(scale, tightest, delta=0.01 * tightest)
                self.assert_no_empty_corner(matrix, (h, w))


if __name__ == "__main__":
    unittest.main()
