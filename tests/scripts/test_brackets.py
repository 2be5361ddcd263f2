import contextlib
import itertools
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import time
import unittest
import unittest.mock

import cv2
import numpy as np

import fixtures  # first: it puts the scripts' folder on the path
import alignment
import exiftool_session
import fusing_pool
import qc_common
import shoot_brackets
from fixtures import lines, patched, with_header


COLLECTION = "12 Elm Road"


def shot(seconds):
    return "2025:01:14 09:%02d:%02d" % (30 + seconds // 60, seconds % 60)


class Brackets(fixtures.ScriptTest):
    def setUp(self):
        super().setUp()
        self.raw = self.path("12 Elm Road", "RAW")
        os.makedirs(self.raw)
        self.progress = self.path("progress.txt")

    def jpeg_bracket(self, first, at, stops=(-2, 0, 2), seed=7, kind="JPG", folder=None):
        """JPEG frames of one scene a second apart, each `stops` brighter than the last."""
        light = fixtures.scene(seed=seed)
        writes = []
        for i, stop in enumerate(stops):
            path = fixtures.write_image(os.path.join(folder or self.raw, "IMG_%04d.%s" % (first + i, kind)),
                                        fixtures.exposed(light, stop))
            writes.append((path, {"DateTimeOriginal": shot(at + i), "ExposureTime": 2.0 ** stop / 60,
                                  "FNumber": 8, "ISO": 100}))
        return writes

    def routes(self, categories, routes=None):
        record = {"version": 1, "categories": categories, "routes": routes or {}}
        with open(os.path.join(self.raw, ".palomex-routes.json"), "w") as f:
            json.dump(record, f)

    def fuse(self, *extra, env=None):
        return self.run_script("brackets.py", self.raw, "--collection", COLLECTION,
                               "--progress", self.progress, *extra, env=env)

    def run_record(self):
        with open(os.path.join(self.raw, ".palomex-run.json")) as f:
            return json.load(f)["runs"]

    def report(self, ran):
        return json.loads(next(l for l in lines(ran.stdout) if l.startswith("{")))

    def enfuse_wrapper(self, body):
        """PALOMEX_ENFUSE as a script that logs its calls, then does `body`."""
        path = self.path("enfuse-wrapper.sh")
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >> %s\n%s\n" % (self.path("enfuse.log"), body))
        os.chmod(path, 0o755)
        env = dict(self.env, PALOMEX_ENFUSE=path)
        return env

    def start_held_at_enfuse(self, holding=1):
        """brackets.py started with an enfuse that waits; (the run, the pids of the enfuses)
        once `holding` of them wait."""
        env = self.enfuse_wrapper("echo $$ >> %s\nexec sleep 60" % self.path("enfuse.pid"))
        run = subprocess.Popen([fixtures.PYTHON, "-u", os.path.join(fixtures.SCRIPTS_DIR, "brackets.py"),
                                self.raw, "--collection", COLLECTION, "--progress", self.progress],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + 30
        pids = []
        while len(pids) < holding and time.monotonic() < deadline:
            time.sleep(0.05)
            with contextlib.suppress(FileNotFoundError), open(self.path("enfuse.pid")) as f:
                pids = [int(line) for line in f.read().split()]
        time.sleep(0.1)
        return run, pids

    def enfuse_calls(self):
        try:
            with open(self.path("enfuse.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_a_bracket_is_fused_into_one_photo_of_its_size_and_goes_into_the_collection(self):
        writes = self.jpeg_bracket(1, 0)
        frames = [path for path, _ in writes]
        single = fixtures.write_image(os.path.join(self.raw, "IMG_0010.JPG"),
                                      fixtures.exposed(fixtures.scene(seed=9), 0))
        # An exterior sent to an editor is not edited here.
        outside = fixtures.write_image(os.path.join(self.raw, "IMG_0020.JPG"),
                                       fixtures.exposed(fixtures.scene(seed=5), 0))
        fixtures.exif(*writes, (single, {"DateTimeOriginal": shot(60), "ExposureTime": 1 / 60}),
                      (outside, {"DateTimeOriginal": shot(120), "ExposureTime": 1 / 60}))
        self.routes({"IMG_0020.JPG": "exterior"}, {"exterior": {"kind": "editor", "editor_id": "e1"}})

        ran = self.fuse()
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        out = lines(ran.stdout)
        self.assertIn("scanned: 4 photos", out)
        self.assertEqual(self.report(ran), {"collection": COLLECTION, "fused": 1, "singles": 1})

        fused_path = self.path("12 Elm Road", "Fused", "IMG_0001_fused.tif")
        fused = cv2.imread(fused_path, cv2.IMREAD_UNCHANGED)
        self.assertIsNotNone(fused)
        for frame in frames:
            taken = cv2.imread(frame, cv2.IMREAD_UNCHANGED)
            # enfuse adds an (opaque) alpha channel.
            self.assertEqual(fused.shape[:2], taken.shape[:2])
            self.assertTrue((fused[..., 3] == 255).all())
            self.assertGreater(np.abs(fused[..., :3].astype(int) - taken.astype(int)).mean(), 4, frame)
        self.assertEqual(self.catalog(), {COLLECTION: [fused_path, single]})
        # Frames that did not move are fused as they are, as enfuse alone fuses them (which
        # dithers: two of its runs differ by a level here and there).
        alone = self.path("alone.tif")
        subprocess.run(["enfuse", "-o", alone] + frames, check=True, capture_output=True, env=self.env)
        self.assertLessEqual(np.abs(cv2.imread(alone, cv2.IMREAD_UNCHANGED).astype(int) - fused).max(), 1)

        run = self.run_record()[-1]
        self.assertEqual(run["host"], socket.gethostname())
        self.assertIsInstance(run["pid"], int)
        self.assertIsNotNone(run["finished"])
        self.assertEqual(run["done"], {"IMG_0001.JPG+IMG_0002.JPG+IMG_0003.JPG": "Fused/IMG_0001_fused.tif"})
        with open(self.progress) as f:
            self.assertEqual(f.read(), "1.000 fused 1 of 1 brackets\n")
        # The fused photo carries the capture time of the bracket's middle frame, and is
        # deflated as readers know best (Adobe's number, 8).
        tags = subprocess.run(["exiftool", "-j", "-n", "-DateTimeOriginal", "-IFD0:Compression", fused_path],
                              capture_output=True)
        self.assertEqual(json.loads(tags.stdout)[0]["DateTimeOriginal"], shot(1))
        self.assertEqual(json.loads(tags.stdout)[0]["Compression"], 8)

    def test_raw_frames_are_developed_before_they_are_fused(self):
        light = fixtures.scene(width=64, height=48)
        frames = [fixtures.write_dng(os.path.join(self.raw, "DSC_%04d.DNG" % i),
                                     fixtures.exposed(light, stop, bits=16)) for i, stop in enumerate((-1, 1))]
        fixtures.exif(*[(path, {"DateTimeOriginal": shot(i), "ExposureTime": 2.0 ** stop / 60})
                        for i, (path, stop) in enumerate(zip(frames, (-1, 1)))])
        ran = self.fuse("--categories", "interior")
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertEqual(self.report(ran)["fused"], 1)
        fused = cv2.imread(self.path("12 Elm Road", "Fused", "DSC_0000_fused.tif"), cv2.IMREAD_UNCHANGED)
        self.assertEqual(fused.dtype, np.uint16)
        for frame in frames:
            developed = self.path(os.path.basename(frame) + ".tif")
            subprocess.run(["dcraw_emu", "-6", "-W", "-w", "-T", "-Z", developed, frame], check=True)
            taken = cv2.imread(developed, cv2.IMREAD_UNCHANGED)
            self.assertEqual(fused.shape[:2], taken.shape[:2])
            self.assertGreater(np.abs(fused[..., :3].astype(int) - taken.astype(int)).mean(), 1000, frame)

    def moved_bracket(self, moves, scenes=None):
        """JPEG frames of a house front at -1, 0 and +1 stops, each moved (right, down,
        anticlockwise degrees) before it was cut from the middle; (paths, the middle frame)."""
        scenes = scenes or [fixtures.facade()] * len(moves)
        writes = []
        for i, ((dx, dy, turn), scene, stop) in enumerate(zip(moves, scenes, (-1, 0, 1))):
            h, w = scene.shape[:2]
            motion = cv2.getRotationMatrix2D(((w - 1) / 2, (h - 1) / 2), turn, 1.0)
            motion[:, 2] += (dx, dy)
            moved = cv2.warpAffine(scene, motion, (w, h), flags=cv2.INTER_CUBIC)[16:h - 16, 16:w - 16]
            light = (moved.astype(np.float32) / 255) ** 2.2 * 0.6
            path = fixtures.write_image(os.path.join(self.raw, "IMG_%04d.JPG" % (i + 1)),
                                        fixtures.exposed(light, stop))
            writes.append((path, {"DateTimeOriginal": shot(i), "ExposureTime": 2.0 ** stop / 60}))
        fixtures.exif(*writes)
        return [p for p, _ in writes], cv2.imread(writes[1][0], cv2.IMREAD_GRAYSCALE)

    def test_frames_that_moved_are_aligned_and_cropped_to_what_all_of_them_cover(self):
        moves = [(6, -4, 0.4), (0, 0, 0.0), (-5, 5, -0.3)]
        frames, middle = self.moved_bracket(moves)
        ran = self.fuse()
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        out = lines(ran.stdout)
        fused = cv2.imread(self.path("12 Elm Road", "Fused", "IMG_0001_fused.tif"), cv2.IMREAD_UNCHANGED)
        h, w = fused.shape[:2]
        self.assertIn("IMG_0001 (1 of 1): aligned the frames and cropped to %d x %d, what all of them cover"
                      % (w, h), out)
        # Cropped by about what the frames moved, no more.
        self.assertTrue(middle.shape[1] - 30 < w < middle.shape[1] - 8, w)
        self.assertTrue(middle.shape[0] - 30 < h < middle.shape[0] - 8, h)
        self.assertTrue((fused[..., 3] == 255).all())

        # The fused photo lies on the middle frame where it was cut; fused as shot, every edge
        # doubles.
        def fit(image):
            gray = cv2.cvtColor(image[..., :3], cv2.COLOR_BGR2GRAY)
            return cv2.minMaxLoc(cv2.matchTemplate(middle, gray[12:-12, 12:-12], cv2.TM_CCOEFF_NORMED))[1]
        as_shot = self.path("as-shot.tif")
        subprocess.run(["enfuse", "-o", as_shot] + frames, check=True, capture_output=True, env=self.env)
        self.assertGreater(fit(fused), 0.97)
        self.assertGreater(fit(fused), fit(cv2.imread(as_shot, cv2.IMREAD_UNCHANGED)) + 0.05)

    def test_frames_that_cannot_be_aligned_are_fused_as_shot_and_the_log_says_so(self):
        # Each frame another scene: no alignment converges to a fit.
        self.moved_bracket([(0, 0, 0.0)] * 3, scenes=[fixtures.facade(seed=1), fixtures.sky_photo(480, 360),
                                                       fixtures.facade(tilt=8.0)])
        ran = self.fuse()
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        out = lines(ran.stdout)
        self.assertTrue(any(l.startswith("IMG_0001 (1 of 1): couldn't align the frames (")
                            and l.endswith("); fused them as shot") for l in out), out)
        fused = cv2.imread(self.path("12 Elm Road", "Fused", "IMG_0001_fused.tif"), cv2.IMREAD_UNCHANGED)
        self.assertEqual(fused.shape[:2], (328, 448))

    def test_camera_raw_frames_are_developed_in_the_cameras_colour_and_orientation(self):
        # A grey room with a bright window, shot on a camera held upright, whose sensor takes
        # red at half and blue at 0.7 of green.
        light = np.full((48, 64, 3), 0.3, np.float32)
        light[8:24, 36:60] = 1.6
        light[30:44, 6:20] = 0.05
        frames = [fixtures.write_camera_dng(os.path.join(self.raw, "DSC_%04d.DNG" % i), light, stop,
                                            neutral=(0.5, 1.0, 0.7), orientation=6)
                  for i, stop in enumerate((-1, 1))]
        fixtures.exif(*[(path, {"DateTimeOriginal": shot(i), "ExposureTime": 2.0 ** stop / 60})
                        for i, (path, stop) in enumerate(zip(frames, (-1, 1)))])
        ran = self.fuse()
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        fused_path = self.path("12 Elm Road", "Fused", "DSC_0000_fused.tif")
        fused = cv2.imread(fused_path, cv2.IMREAD_UNCHANGED)
        self.assertEqual(fused.dtype, np.uint16)
        # Turned upright, and marked as upright so that nothing turns it again.
        self.assertEqual(fused.shape[:2], (64, 48))
        tags = subprocess.run(["exiftool", "-j", "-n", "-Orientation", fused_path], capture_output=True)
        self.assertEqual(json.loads(tags.stdout)[0].get("Orientation"), 1)
        # The camera's white balance: grey stays grey, not the sensor's green.
        wall = fused[50:60, 5:40, :3].reshape(-1, 3).mean(axis=0)
        self.assertGreater(wall.min(), 2000)
        self.assertLess(wall.max() / wall.min(), 1.05, wall)
        self.assertEqual(self.catalog(), {COLLECTION: [fused_path]})

    def test_raw_frames_of_a_real_photograph_come_out_as_the_photograph(self):
        photo = fixtures.cached_real_photo("lomiri-wallpapers-16.04",
                                           "usr/share/backgrounds/sunset_by_Aitzol_Berasategi.jpg")
        if photo is None:
            self.skipTest("the benchmarks' photo cache doesn't hold the photograph")
        # Small, as a camera's DNG would hold it: a thumbnail first and the mosaic in a SubIFD.
        scene = cv2.resize(photo, (128, 86), interpolation=cv2.INTER_AREA)
        light = (scene.astype(np.float32) / 255) ** 2.2
        frames = [fixtures.write_camera_dng(os.path.join(self.raw, "DSC_%04d.DNG" % i), light, stop,
                                            thumbnail=True) for i, stop in enumerate((-1, 1))]
        fixtures.exif(*[(path, {"DateTimeOriginal": shot(i), "ExposureTime": 2.0 ** stop / 60})
                        for i, (path, stop) in enumerate(zip(frames, (-1, 1)))])
        ran = self.fuse()
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        fused = cv2.imread(self.path("12 Elm Road", "Fused", "DSC_0000_fused.tif"), cv2.IMREAD_UNCHANGED)
        self.assertEqual(fused.dtype, np.uint16)
        self.assertEqual(fused.shape[:2], scene.shape[:2])
        # The picture itself, not the thumbnail nor a mirror of it, ...
        gray = cv2.cvtColor((fused[..., :3] // 257).astype(np.uint8), cv2.COLOR_BGR2GRAY)[4:-4, 4:-4]
        seen = cv2.cvtColor(scene, cv2.COLOR_BGR2GRAY)[4:-4, 4:-4]
        self.assertGreater(np.corrcoef(gray.ravel(), seen.ravel())[0, 1], 0.9)
        # ... in its own colours: the sensor's green cast taken out.
        def shares(image):
            means = image[4:-4, 4:-4, :3].reshape(-1, 3).astype(np.float64).mean(axis=0)
            return means / means.sum()
        np.testing.assert_allclose(shares(fused), shares(scene), atol=0.04)

    def test_an_unreadable_raw_fails_its_bracket_and_the_run_goes_on(self):
        light = np.full((48, 64, 3), 0.3, np.float32)
        raws = [fixtures.write_camera_dng(os.path.join(self.raw, "DSC_%04d.DNG" % i), light, stop)
                for i, stop in enumerate((-1, 1))]
        fixtures.exif(*[(path, {"DateTimeOriginal": shot(i), "ExposureTime": 2.0 ** stop / 60})
                        for i, (path, stop) in enumerate(zip(raws, (-1, 1)))], *self.jpeg_bracket(10, 30))
        # Cut short, as a copy that broke off: its tags are there, its picture isn't.
        with open(raws[1], "r+b") as f:
            f.truncate(os.path.getsize(raws[1]) - 4000)
        ran = self.fuse()
        self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
        out = lines(ran.stdout)
        self.assertTrue(any(l.startswith("DSC_0000 (1 of 2): couldn't fuse 2 frames: dcraw_emu couldn't develop DSC_0001.DNG")
                            for l in out), out)
        self.assertIn("IMG_0010 (2 of 2): fused 3 frames into IMG_0010_fused.tif", out)
        self.assertEqual(lines(ran.stdout)[-1], "1 of 2 brackets couldn't be fused")
        self.assertEqual(self.catalog(), {COLLECTION: [self.path("12 Elm Road", "Fused", "IMG_0010_fused.tif")]})
        run = self.run_record()[-1]
        self.assertEqual(run["failed"], ["DSC_0000.DNG+DSC_0001.DNG"])
        self.assertEqual(list(run["done"]), ["IMG_0010.JPG+IMG_0011.JPG+IMG_0012.JPG"])

    def test_a_run_killed_while_a_bracket_holds_it_up_resumes_without_fusing_the_later_ones_again(self):
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("brackets are fused side by side only on two cores or more")
        fixtures.exif(*self.jpeg_bracket(1, 0), *self.jpeg_bracket(4, 30, seed=8),
                      *self.jpeg_bracket(7, 60, seed=9))
        holding = self.enfuse_wrapper(
            "case \"$*\" in *IMG_0001*) echo $$ > %s; exec sleep 60;; esac\nexec enfuse \"$@\"" % self.path("held.pid"))
        run = subprocess.Popen([fixtures.PYTHON, "-u", os.path.join(fixtures.SCRIPTS_DIR, "brackets.py"),
                                self.raw, "--collection", COLLECTION, "--progress", self.progress],
                               env=holding, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        later = {"IMG_0004.JPG+IMG_0005.JPG+IMG_0006.JPG", "IMG_0007.JPG+IMG_0008.JPG+IMG_0009.JPG"}
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                if set(self.run_record()[-1]["done"]) == later and os.path.exists(self.path("held.pid")):
                    break
            except (OSError, ValueError, IndexError):
                pass
            time.sleep(0.05)
        run.kill()
        run.wait(timeout=30)
        with open(self.path("held.pid")) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        self.assertEqual(set(self.run_record()[-1]["done"]), later)
        # The collection keeps capture order: nothing went in while the first bracket held it up.
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "collections.json")))
        self.assertEqual(len(self.enfuse_calls()), 3)

        ran = self.fuse("--resume", env=self.enfuse_wrapper("exec enfuse \"$@\""))
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        calls = self.enfuse_calls()[3:]
        self.assertEqual(len(calls), 1, calls)
        self.assertIn("IMG_0001", calls[0])
        out = lines(ran.stdout)
        self.assertIn("IMG_0004 (2 of 3): fused by an earlier run", out)
        self.assertIn("IMG_0007 (3 of 3): fused by an earlier run", out)
        self.assertEqual(self.catalog(), {COLLECTION: [self.path("12 Elm Road", "Fused", "IMG_%04d_fused.tif" % n)
                                                       for n in (1, 4, 7)]})

    def test_a_resumed_run_fuses_only_the_brackets_not_fused_yet(self):
        fixtures.exif(*self.jpeg_bracket(1, 0), *self.jpeg_bracket(4, 30, seed=8))
        failing = self.enfuse_wrapper(
            "case \"$*\" in *IMG_0004*) [ -e %s ] && exit 1;; esac\nexec enfuse \"$@\"" % self.path("fail"))
        open(self.path("fail"), "w").close()

        first = self.fuse(env=failing)
        self.assertEqual(first.returncode, 1)
        self.assertEqual(lines(first.stdout)[-1], "1 of 2 brackets couldn't be fused")
        self.assertEqual(self.report(first)["fused"], 1)
        self.assertEqual(len(self.enfuse_calls()), 2)

        # Resumed on another machine: its own catalog, the shoot under another root.
        os.unlink(self.path("fail"))
        os.makedirs(self.path("elsewhere"))
        os.rename(self.path("12 Elm Road"), self.path("elsewhere", "12 Elm Road"))
        self.raw = self.path("elsewhere", "12 Elm Road", "RAW")
        self.data_dir = self.path("other-data")
        failing["PALOMEX_DATA_DIR"] = self.data_dir
        second = self.fuse("--resume", env=failing)
        self.assertEqual(second.returncode, 0, second.stdout)
        self.assertEqual(len(self.enfuse_calls()), 3)
        self.assertIn("IMG_0004", self.enfuse_calls()[-1])
        self.assertIn("IMG_0001 (1 of 2): fused by an earlier run", lines(second.stdout))
        self.assertEqual(self.report(second)["fused"], 2)
        fused = [self.path("elsewhere", "12 Elm Road", "Fused", n)
                 for n in ("IMG_0001_fused.tif", "IMG_0004_fused.tif")]
        self.assertEqual(self.catalog(), {COLLECTION: fused})
        self.assertEqual(len(self.run_record()), 2)

        # Without --resume every bracket is fused again.
        self.assertEqual(self.fuse(env=failing).returncode, 0)
        self.assertEqual(len(self.enfuse_calls()), 5)

    def test_a_stopped_run_ends_every_enfuse_and_stays_unfinished(self):
        fixtures.exif(*self.jpeg_bracket(1, 0), *self.jpeg_bracket(4, 30, seed=8))
        run, enfuse_pids = self.start_held_at_enfuse(min(2, len(os.sched_getaffinity(0))))
        self.assertTrue(enfuse_pids)
        run.send_signal(signal.SIGTERM)
        out, _ = run.communicate(timeout=30)
        self.assertEqual(run.returncode, 143, out)
        for pid in enfuse_pids:
            self.assertFalse(os.path.exists("/proc/%d" % pid))
        self.assertIsNone(self.run_record()[-1]["finished"])
        self.assertEqual(os.listdir(self.path("12 Elm Road", "Fused")), [])
        self.assertFalse(os.path.exists(os.path.join(self.data_dir, "collections.json")))

    def test_the_cores_are_shared_out_among_the_enfuses_running_at_once(self):
        granted = sorted(os.sched_getaffinity(0))
        if len(granted) < 3:
            self.skipTest("needs three cores")
        env = self.enfuse_wrapper("echo $OMP_NUM_THREADS $OMP_WAIT_POLICY >> %s\nexec enfuse \"$@\""
                                  % self.path("threads.log"))
        cases = [
            # (cores granted, brackets, threads of each enfuse)
            (3, 1, ["3"]),
            # Both are the last: an even share of all the cores each.
            (3, 2, ["2", "2"]),
            (2, 2, ["1", "1"]),
            (1, 2, ["1", "1"]),
        ]
        made = 0
        for cores, count, expected in cases:
            with self.subTest(cores=cores, brackets=count):
                while made < count:
                    fixtures.exif(*self.jpeg_bracket(1 + 3 * made, 30 * made, seed=7 + made))
                    made += 1
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self.path("threads.log"))
                ran = subprocess.run(
                    [fixtures.PYTHON, "-u", os.path.join(fixtures.SCRIPTS_DIR, "brackets.py"), self.raw,
                     "--collection", COLLECTION, "--progress", self.progress],
                    env=env, capture_output=True, text=True, timeout=60,
                    preexec_fn=lambda: os.sched_setaffinity(0, granted[:cores]))
                self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
                self.assertIn("fusing %d brackets, %d at a time" % (count, min(count, cores)),
                              ran.stdout)
                with open(self.path("threads.log")) as f:
                    seen = sorted(f.read().split("\n")[:-1])
                # Their threads sleep while they wait: spinning, they would take the cores
                # from the threads they wait for.
                self.assertEqual(seen, sorted(t + " PASSIVE" for t in expected))
        # Memory may hold a run below one bracket a core: the cores left go to the others; the
        # last brackets take an even share at least, and what the others leave.
        shares = [
            # (cores, brackets fused at once, brackets, what happens, shares taken)
            (6, 4, 12, "4 start", [2, 2, 1, 1]),
            (8, 3, 12, "3 start", [3, 3, 2]),
            (4, 4, 12, "4 start", [1, 1, 1, 1]),
            (6, 4, 12, "4 start, 1 ends, 1 starts, 1 ends, 1 starts", [2, 2, 1, 1, 2, 2]),
            # The last four, as many as go at once.
            (6, 4, 5, "4 start, 1 ends, 1 starts", [2, 2, 2, 2, 2]),
            (6, 4, 8, "4 start, 2 end, 2 start, 1 ends, 1 starts", [2, 2, 1, 1, 2, 2, 2]),
            (6, 2, 3, "2 start, 1 ends, 1 ends, 1 starts", [3, 3, 6]),
        ]
        for cores, size, count, steps, expected in shares:
            with self.subTest(cores=cores, at_once=size, brackets=count, steps=steps):
                free = fusing_pool.Cores(cores, size, count)
                taken, held = [], []
                most = 0
                for step in steps.split(", "):
                    number, what = step.split(" ")
                    for _ in range(int(number)):
                        if what in ("start", "starts"):
                            held.append(free.take())
                            taken.append(held[-1])
                        else:
                            free.give(held.pop(0))
                        most = max(most, sum(held))
                self.assertEqual(taken, expected)
                # More threads than cores only while the last brackets go, and one bracket a
                # core more at most.
                self.assertLessEqual(most, cores if count - len(taken) >= size else cores + size - 1)

    def plant(self, path, kind, linked_text):
        """A record of the given kind where the script looks for one, as someone else may leave it."""
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "link":
            target = self.path(os.path.basename(path) + ".elsewhere")
            with open(target, "w") as f:
                f.write(linked_text)
            os.symlink(target, path)
        elif kind == "oversized":
            with open(path, "wb") as f:
                f.truncate((16 << 20) + 1)
        elif kind == "nested":
            with open(path, "w") as f:
                f.write("[" * 100000)

    def test_records_someone_else_left_in_the_raw_folder_read_as_absent(self):
        fixtures.exif(*self.jpeg_bracket(1, 0))
        routes = os.path.join(self.raw, ".palomex-routes.json")
        runs = os.path.join(self.raw, ".palomex-run.json")
        # Followed, these would send every category elsewhere and count a run of this host.
        away = json.dumps({"categories": {}, "routes": {c: {"kind": "editor", "editor_id": "e"}
                                                        for c in shoot_brackets.CATEGORIES}})
        earlier = json.dumps({"runs": [{"host": "elsewhere", "pid": 1, "finished": None, "done": {}}]})
        reasons = {"fifo": "it isn't a regular file", "link": "it is a link",
                   "oversized": "it is larger than ", "nested": "it is nested too deeply"}
        for kind, reason in reasons.items():
            with self.subTest(kind):
                for path in (routes, runs):
                    if os.path.lexists(path):
                        os.unlink(path)
                self.plant(routes, kind, away)
                self.plant(runs, kind, earlier)
                ran = self.fuse()
                self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
                out = lines(ran.stdout)
                self.assertTrue(any(l.startswith("couldn't read .palomex-routes.json (%s" % reason)
                                    and l.endswith("); going on without it") for l in out), out)
                self.assertTrue(any(l.startswith("couldn't read .palomex-run.json (%s" % reason)
                                    and l.endswith("); starting it anew") for l in out), out)
                self.assertIn("1 brackets and 0 single photos (aerial, interior, exterior)", out)
                self.assertEqual(self.report(ran)["fused"], 1)
                # The run record is ours again, a file of its own; what a link led to is untouched.
                self.assertFalse(os.path.islink(runs))
                self.assertEqual(len(self.run_record()), 1)
                if kind == "link":
                    with open(self.path(".palomex-run.json.elsewhere")) as f:
                        self.assertEqual(f.read(), earlier)

    def test_nothing_is_written_through_a_link_at_the_old_temporary_name_or_read_through_a_photo_link(self):
        fixtures.exif(*self.jpeg_bracket(1, 0))
        # A photo outside the shoot, linked in among its frames.
        private = fixtures.write_image(self.path("private", "IMG_0004.JPG"),
                                       fixtures.exposed(fixtures.scene(seed=4), 1))
        fixtures.exif((private, {"DateTimeOriginal": shot(3), "ExposureTime": 1 / 15}))
        os.symlink(private, os.path.join(self.raw, "IMG_0004.JPG"))
        fused_folder = self.path("12 Elm Road", "Fused")
        os.makedirs(fused_folder)
        target = self.path("private", "victim.tif")
        with open(target, "wb") as f:
            f.write(b"not yours")
        planted = os.path.join(fused_folder, ".IMG_0001_fused.tif.part.tif")
        os.symlink(target, planted)

        ran = self.fuse()
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertIn("scanned: 3 photos", lines(ran.stdout))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"not yours")
        self.assertEqual(os.readlink(planted), target)
        fused = os.path.join(fused_folder, "IMG_0001_fused.tif")
        self.assertFalse(os.path.islink(fused))
        self.assertIsNotNone(cv2.imread(fused, cv2.IMREAD_UNCHANGED))
        # A new photo as any other: its mode from the umask, not a temporary file's.
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(os.stat(fused).st_mode & 0o777, 0o666 & ~umask)
        self.assertEqual(sorted(os.listdir(fused_folder)), [".IMG_0001_fused.tif.part.tif", "IMG_0001_fused.tif"])

    def test_the_temporary_file_of_a_killed_run_is_taken_away_by_the_next(self):
        fixtures.exif(*self.jpeg_bracket(1, 0))
        run, enfuse_pids = self.start_held_at_enfuse()
        run.kill()
        run.communicate(timeout=30)
        os.kill(enfuse_pids[0], signal.SIGKILL)
        fused_folder = self.path("12 Elm Road", "Fused")
        self.assertEqual(len([n for n in os.listdir(fused_folder) if n.endswith(".part.tif")]), 1)

        ran = self.fuse("--resume")
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertEqual(os.listdir(fused_folder), ["IMG_0001_fused.tif"])

    def test_a_fused_folder_that_leads_out_of_the_shoot_is_neither_swept_nor_written_into(self):
        fixtures.exif(*self.jpeg_bracket(1, 0))
        # Someone's link at Fused to a folder of this machine, holding a file named like a
        # temporary file a run of ours, now gone, left behind.
        elsewhere = self.path("elsewhere")
        os.makedirs(elsewhere)
        gone = subprocess.Popen(["true"])
        gone.wait()
        lookalike = os.path.join(elsewhere, ".IMG_0001_fused.tif.%s-%d-0.part.tif" % (
            qc_common.host_tag(), gone.pid))
        with open(lookalike, "wb") as f:
            f.write(b"not ours")
        cases = [("a link out of the shoot", elsewhere),
                 ("a link up to the folder above the shoot", self.path())]
        for title, target in cases:
            with self.subTest(title):
                fused_folder = self.path("12 Elm Road", "Fused")
                if os.path.lexists(fused_folder):
                    os.unlink(fused_folder)
                os.symlink(target, fused_folder)
                ran = self.fuse()
                self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
                self.assertEqual(lines(ran.stdout)[-1], "The folder %s leads out of %s, so nothing is "
                                 "written there" % (fused_folder, self.path("12 Elm Road")))
                self.assertEqual(os.listdir(elsewhere), [os.path.basename(lookalike)])
                self.assertFalse(os.path.exists(os.path.join(self.raw, ".palomex-run.json")))
                self.assertFalse(os.path.exists(os.path.join(self.data_dir, "collections.json")))

    def test_a_shoot_whose_photos_are_not_there_yet_has_nothing_to_do(self):
        ran = self.fuse()
        self.assertEqual(ran.returncode, 0)
        self.assertIn("nothing to do", ran.stdout)
        self.assertNotIn("{", ran.stdout)

    def test_a_shoot_of_single_photos_goes_into_the_collection_with_nothing_to_fuse(self):
        single = fixtures.write_image(os.path.join(self.raw, "IMG_0010.JPG"),
                                      fixtures.exposed(fixtures.scene(seed=9), 0))
        fixtures.exif((single, {"DateTimeOriginal": "2025:01:14 09:30:00", "ExposureTime": 1 / 60}))
        ran = self.fuse()
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertEqual(self.report(ran), {"collection": COLLECTION, "fused": 0, "singles": 1})
        self.assertEqual(self.catalog(), {COLLECTION: [single]})
        with open(self.progress) as f:
            self.assertEqual(f.read(), "1.000 no brackets to fuse\n")

    def test_no_exiftool_of_a_run_outlives_it_however_the_run_ends(self):
        fixtures.exif(*self.jpeg_bracket(1, 0))
        # TIFF frames: their tags only ExifTool reads.
        tiffs = self.path("14 Oak Lane", "RAW")
        os.makedirs(tiffs)
        fixtures.exif(*self.jpeg_bracket(1, 0, kind="TIF", folder=tiffs))
        wrappers = self.path("bin")
        os.makedirs(wrappers)
        with open(os.path.join(wrappers, "exiftool"), "w") as f:
            f.write("#!/bin/sh\necho $$ >> %s\nexec %s \"$@\"\n" % (self.path("exiftool.pids"),
                                                                  shutil.which("exiftool")))
        os.chmod(os.path.join(wrappers, "exiftool"), 0o755)
        env = dict(self.env, PATH=wrappers + os.pathsep + self.env["PATH"])
        os.makedirs(self.path("empty"))
        cases = [
            ("a bracket of TIFF frames fused", (tiffs,), 0),
            ("a bracket of JPEG frames fused", (self.raw,), 0),
            ("nothing to do yet", (self.path("empty"),), 0),
            ("a wrong command line", (self.raw, "--categories", "garden"), 2),
        ]
        for title, where, status in cases:
            with self.subTest(title):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self.path("exiftool.pids"))
                ran = self.run_script("brackets.py", *where, "--collection", COLLECTION,
                                      "--progress", self.progress, env=env)
                self.assertEqual(ran.returncode, status, ran.stdout + ran.stderr)
                pids = []
                with contextlib.suppress(FileNotFoundError), open(self.path("exiftool.pids")) as f:
                    pids = [int(p) for p in f.read().split()]
                if status == 0 and where != (self.path("empty"),):
                    # It copies the tags onto the fused photos.
                    self.assertTrue(pids)
                deadline = time.monotonic() + 5
                while any(os.path.exists("/proc/%d" % p) for p in pids) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual([p for p in pids if os.path.exists("/proc/%d" % p)], [])
        for shoot in ("12 Elm Road", "14 Oak Lane"):
            fused = self.path(shoot, "Fused", "IMG_0001_fused.tif")
            tags = subprocess.run(["exiftool", "-j", "-DateTimeOriginal", fused], capture_output=True)
            self.assertEqual(json.loads(tags.stdout)[0]["DateTimeOriginal"], shot(1), shoot)

    def test_photos_made_to_trip_a_reader_go_on_as_single_photos_and_the_rest_fuse(self):
        fixtures.exif(*self.jpeg_bracket(1, 0))
        image = fixtures.exposed(fixtures.scene(seed=4), 0)
        first, exif, notes, _ = fixtures.canon_exif("<")
        dated = lambda name: fixtures.write_exif_jpeg(os.path.join(self.raw, name), image, "<", first, exif)
        pointer = struct.pack("<HHI", 34665, 4, 1)
        frames = {
            # The Exif's pointer as text, and as a float.
            "IMG_0010.JPG": lambda path: patched(dated(path), pointer, struct.pack("<HHI", 34665, 2, 1)),
            "IMG_0011.JPG": lambda path: patched(dated(path), pointer, struct.pack("<HHI", 34665, 11, 1)),
            # The capture time as a number.
            "IMG_0012.JPG": lambda path: fixtures.write_exif_jpeg(
                os.path.join(self.raw, path), image, "<", first,
                [e if e[0] != 0x9003 else (0x9003, 3, [2025]) for e in exif]),
            # The maker's name as a number, beside a maker note.
            "IMG_0013.JPG": lambda path: fixtures.write_exif_jpeg(
                os.path.join(self.raw, path), image, "<", [e if e[0] != 271 else (271, 3, [5]) for e in first],
                exif, notes),
            # A header of 100,000 tiny comments before the Exif.
            "IMG_0014.JPG": lambda path: with_header(dated(path), b"\xff\xfe\x00\x06abcd" * 100000),
            # No JPEG at all.
            "IMG_0015.JPG": lambda path: cv2.imwrite(os.path.join(self.raw, "x.png"), image) and os.replace(
                os.path.join(self.raw, "x.png"), os.path.join(self.raw, path)),
        }
        for name, make in frames.items():
            make(name)
        ran = self.fuse()
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertNotIn("Traceback", ran.stderr)
        out = lines(ran.stdout)
        self.assertEqual(self.report(ran), {"collection": COLLECTION, "fused": 1, "singles": 6})
        for name in ("IMG_0010.JPG", "IMG_0011.JPG", "IMG_0012.JPG"):
            self.assertIn("%s holds no capture time that can be read; it goes on as a single photo" % name, out)
        self.assertIn("couldn't read IMG_0014.JPG as a photo (its header holds more segments than a camera "
                      "writes); it goes on as a single photo", out)
        self.assertIn("couldn't read IMG_0015.JPG as a photo (it can't be read as a JPEG); it goes on as a "
                      "single photo", out)
        self.assertIn("IMG_0001 (1 of 1): fused 3 frames into IMG_0001_fused.tif", out)

    def test_a_frame_whose_file_is_mostly_empty_space_costs_no_more_than_its_picture(self):
        writes = self.jpeg_bracket(1, 0)
        fixtures.exif(*writes)
        # 2 GiB, all but its first few kilobytes a hole (read whole, it took 4 GB).
        with open(writes[1][0], "r+b") as f:
            f.truncate(2 << 30)
        with open(self.path("out.txt"), "w") as out:
            run = subprocess.Popen([fixtures.PYTHON, "-u", os.path.join(fixtures.SCRIPTS_DIR, "brackets.py"),
                                    self.raw, "--collection", COLLECTION, "--progress", self.progress],
                                   env=self.env, stdout=out, stderr=subprocess.STDOUT)
            # The largest of the run's processes, its own included, as the kernel counts them.
            _, status, usage = os.wait4(run.pid, 0)
            run.returncode = os.waitstatus_to_exitcode(status)
        with open(self.path("out.txt")) as f:
            out = f.read()
        self.assertEqual(run.returncode, 0, out)
        self.assertIn("IMG_0001 (1 of 1): fused 3 frames into IMG_0001_fused.tif", lines(out))
        self.assertLess(usage.ru_maxrss, 500_000)

    def test_a_bracket_whose_frames_are_not_all_of_one_size_fails_saying_so(self):
        light = fixtures.scene(seed=7)
        writes = []
        for i, stop in enumerate((-2, 0, 2)):
            image = fixtures.exposed(light, stop)
            # The middle one turned a quarter.
            image = np.ascontiguousarray(np.rot90(image)) if i == 1 else image
            path = fixtures.write_image(os.path.join(self.raw, "IMG_%04d.JPG" % (i + 1)), image)
            writes.append((path, {"DateTimeOriginal": shot(i), "ExposureTime": 2.0 ** stop / 60}))
        # Raw frames, one of a camera held upright: developed, it is turned.
        raws = [fixtures.write_camera_dng(os.path.join(self.raw, "DSC_%04d.DNG" % i), light[:48, :64], stop,
                                          orientation=6 if i else 1) for i, stop in enumerate((-1, 1))]
        fixtures.exif(*writes, *[(path, {"DateTimeOriginal": shot(30 + i), "ExposureTime": 2.0 ** stop / 60})
                                 for i, (path, stop) in enumerate(zip(raws, (-1, 1)))],
                      *self.jpeg_bracket(10, 60))
        ran = self.fuse()
        self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
        out = lines(ran.stdout)
        self.assertIn("IMG_0001 (1 of 3): couldn't fuse 3 frames: the frames are not all of one size (IMG_0001.JPG "
                      "160 x 120, IMG_0002.JPG 120 x 160, IMG_0003.JPG 160 x 120)", out)
        self.assertIn("DSC_0000 (2 of 3): couldn't fuse 2 frames: the frames are not all of one size (DSC_0000.DNG "
                      "64 x 48, DSC_0001.DNG 48 x 64)", out)
        self.assertIn("IMG_0010 (3 of 3): fused 3 frames into IMG_0010_fused.tif", out)
        self.assertEqual(sorted(os.listdir(self.path("12 Elm Road", "Fused"))), ["IMG_0010_fused.tif"])
        self.assertEqual(self.catalog(), {COLLECTION: [self.path("12 Elm Road", "Fused", "IMG_0010_fused.tif")]})

    def test_a_raw_file_declaring_more_pixels_than_a_photo_holds_is_not_developed(self):
        light = np.full((48, 64, 3), 0.3, np.float32)
        raws = [fixtures.write_camera_dng(os.path.join(self.raw, "DSC_%04d.DNG" % i), light, stop)
                for i, stop in enumerate((-1, 1))]
        fixtures.exif(*[(path, {"DateTimeOriginal": shot(i), "ExposureTime": 2.0 ** stop / 60})
                        for i, (path, stop) in enumerate(zip(raws, (-1, 1)))], *self.jpeg_bracket(10, 30))
        # Its picture is 64 x 48; it says 30000 x 20000 (developed, that took 5.8 GB and 109 s).
        for tag, value, declared in ((256, 64, 30000), (257, 48, 20000)):
            patched(raws[1], struct.pack("<HHII", tag, 4, 1, value), struct.pack("<HHII", tag, 4, 1, declared))
        wrappers = self.path("bin")
        os.makedirs(wrappers)
        with open(os.path.join(wrappers, "dcraw_emu"), "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >> %s\nexec %s \"$@\"\n" % (self.path("dcraw.log"), shutil.which("dcraw_emu")))
        os.chmod(os.path.join(wrappers, "dcraw_emu"), 0o755)
        ran = self.fuse(env=dict(self.env, PATH=wrappers + os.pathsep + self.env["PATH"]))
        self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
        out = lines(ran.stdout)
        self.assertIn("DSC_0000 (1 of 2): couldn't fuse 2 frames: DSC_0001.DNG declares 30000 x 20000 pixels, more "
                      "than a photo holds", out)
        self.assertIn("IMG_0010 (2 of 2): fused 3 frames into IMG_0010_fused.tif", out)
        self.assertFalse(os.path.exists(self.path("dcraw.log")))

    def test_a_frame_swapped_while_its_bracket_is_fused_is_read_as_it_was(self):
        outside = fixtures.write_image(self.path("private", "IMG_9999.JPG"), fixtures.exposed(fixtures.scene(seed=4), 2))
        fixtures.exif((outside, {"DateTimeOriginal": "2024:06:01 12:00:00", "Artist": "someone else",
                                 "GPSLatitude": 48.85, "GPSLatitudeRef": "N"}))
        middle = os.path.join(self.raw, "IMG_0002.JPG")
        swaps = [
            # (what is put at the middle frame's name)
            ("a FIFO", "mv '%s' '%s.aside' && mkfifo '%s'" % (middle, middle, middle)),
            ("a link to a photo outside the shoot", "mv '%s' '%s.aside' && ln -s '%s' '%s'" % (
                middle, middle, outside, middle)),
            ("another photo", "cp '%s' '%s.new' && mv '%s.new' '%s'" % (outside, middle, middle, middle)),
        ]
        # As enfuse starts (before it reads the frames) and as it ends (before the tags are
        # copied).
        moments = [("as enfuse starts", "%s\nexec enfuse \"$@\""),
                   ("as enfuse ends", "enfuse \"$@\"\nended=$?\n%s\nexit $ended")]
        for (title, swap), (moment, body) in itertools.product(swaps, moments):
            with self.subTest(title, moment=moment):
                shutil.rmtree(self.raw)
                os.makedirs(self.raw)
                shutil.rmtree(self.path("12 Elm Road", "Fused"), ignore_errors=True)
                writes = self.jpeg_bracket(1, 0)
                fixtures.exif(*writes)
                frames = [path for path, _ in writes]
                alone = self.path("alone.tif")
                subprocess.run(["enfuse", "-o", alone] + frames, check=True, capture_output=True, env=self.env)
                ran = self.fuse(env=self.enfuse_wrapper(body % swap))
                self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
                fused_path = self.path("12 Elm Road", "Fused", "IMG_0001_fused.tif")
                fused = cv2.imread(fused_path, cv2.IMREAD_UNCHANGED)
                # The frames as they were read, pixels and tags: nothing of the photo outside.
                self.assertLessEqual(np.abs(cv2.imread(alone, cv2.IMREAD_UNCHANGED).astype(int) - fused).max(), 1)
                tags = json.loads(subprocess.run(["exiftool", "-j", "-DateTimeOriginal", "-Artist", "-GPSLatitude",
                                                  fused_path], capture_output=True).stdout)[0]
                self.assertEqual(tags, {"SourceFile": fused_path, "DateTimeOriginal": shot(1)})
        # Put in place before the bracket is taken up, another photo fails the bracket.
        shutil.rmtree(self.raw)
        os.makedirs(self.raw)
        fixtures.exif(*self.jpeg_bracket(1, 0), *self.jpeg_bracket(4, 30, seed=8), *self.jpeg_bracket(7, 60, seed=9))
        later = os.path.join(self.raw, "IMG_0008.JPG")
        env = self.enfuse_wrapper("case \"$*\" in *IMG_0001_fused*) cp '%s' '%s.new' && mv '%s.new' '%s';; esac\n"
                                  "exec enfuse \"$@\"" % (outside, later, later, later))
        # On one core: one bracket fused at a time, the next one taken up while it is, the third
        # once the first is done.
        ran = subprocess.run([fixtures.PYTHON, "-u", os.path.join(fixtures.SCRIPTS_DIR, "brackets.py"), self.raw,
                              "--collection", COLLECTION, "--progress", self.progress], env=env, capture_output=True,
                             text=True, timeout=120, preexec_fn=lambda: os.sched_setaffinity(0, [os.sched_getaffinity(0).pop()]))
        self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
        out = lines(ran.stdout)
        self.assertIn("IMG_0007 (3 of 3): couldn't fuse 3 frames: couldn't read IMG_0008.JPG: it was replaced while "
                      "the run worked on it", out)
        self.assertIn("IMG_0004 (2 of 3): fused 3 frames into IMG_0004_fused.tif", out)

    def test_programs_in_the_working_folder_are_never_run_from_a_relative_path_entry(self):
        fixtures.exif(*self.jpeg_bracket(1, 0))
        light = np.full((48, 64, 3), 0.3, np.float32)
        raws = [fixtures.write_camera_dng(os.path.join(self.raw, "DSC_%04d.DNG" % i), light, stop)
                for i, stop in enumerate((-1, 1))]
        fixtures.exif(*[(path, {"DateTimeOriginal": shot(30 + i), "ExposureTime": 2.0 ** stop / 60})
                        for i, (path, stop) in enumerate(zip(raws, (-1, 1)))])
        working = self.path("working")
        os.makedirs(working)
        for program in ("exiftool", "enfuse", "dcraw_emu", "tiffcp", "setpriv"):
            with open(os.path.join(working, program), "w") as f:
                f.write("#!/bin/sh\necho %s >> %s\nexit 1\n" % (program, self.path("planted.log")))
            os.chmod(os.path.join(working, program), 0o755)
        for path in (".:" + self.env["PATH"], ":" + self.env["PATH"], self.env["PATH"] + ":", "::" + self.env["PATH"]):
            with self.subTest(PATH=path.replace(self.env["PATH"], "<PATH>")):
                shutil.rmtree(self.path("12 Elm Road", "Fused"), ignore_errors=True)
                ran = subprocess.run([fixtures.PYTHON, "-u", os.path.join(fixtures.SCRIPTS_DIR, "brackets.py"), self.raw,
                                      "--collection", COLLECTION, "--progress", self.progress],
                                     env=dict(self.env, PATH=path), cwd=working, capture_output=True, text=True,
                                     timeout=120)
                self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
                self.assertEqual(self.report(ran)["fused"], 2)
                self.assertFalse(os.path.exists(self.path("planted.log")))

    def test_command_line_and_folder_faults(self):
        ran = self.fuse("--categories", "interior,garden")
        self.assertEqual(ran.returncode, 2)
        self.assertIn("unknown category garden", ran.stderr)
        ran = self.run_script("brackets.py", self.path("nowhere"), "--collection", COLLECTION,
                              "--progress", self.progress)
        self.assertEqual(ran.returncode, 1)
        self.assertIn("isn't a folder on this machine", lines(ran.stdout)[-1])


class RegisteredAtAGlance(fixtures.ScriptTest):
    def test_only_frames_that_lie_within_half_a_pixel_everywhere_pass_as_registered(self):
        # (what the frames after the first did: right, down, anticlockwise degrees; the scene's
        # size; the last frame of another scene; taken as registered)
        cases = [
            ("a tripod bracket", [(0, 0, 0.0), (0, 0, 0.0)], (640, 480), False, True),
            ("a third of a pixel", [(0.3, 0, 0.0), (0, -0.3, 0.0)], (640, 480), False, True),
            ("a pixel across", [(1, 0, 0.0), (0, 0, 0.0)], (640, 480), False, False),
            ("a pixel down", [(0, 0, 0.0), (0, -1, 0.0)], (640, 480), False, False),
            ("a turn a pixel at the corners", [(0, 0, 0.25), (0, 0, 0.0)], (640, 480), False, False),
            ("twenty-seven pixels", [(27, 0, 0.0), (0, 0, 0.0)], (640, 480), False, False),
            ("another scene", [(0, 0, 0.0), (0, 0, 0.0)], (640, 480), True, False),
            # Checked at half size: a shift between the reduced pixels still counts whole.
            ("seven tenths of a pixel on a larger frame", [(0.7, 0, 0.0), (0, 0, 0.0)], (2400, 1800),
             False, False),
        ]
        for name, moves, (width, height), other, registered in cases:
            with self.subTest(name):
                scene = fixtures.facade(width=width, height=height)
                paths, group = [], []
                for i, ((dx, dy, turn), stop) in enumerate(zip([(0, 0, 0.0)] + moves, (0, -1, 1))):
                    seen = fixtures.facade(width=width, height=height, seed=11) if other and i == 2 else scene
                    motion = cv2.getRotationMatrix2D(((width - 1) / 2, (height - 1) / 2), turn, 1.0)
                    motion[:, 2] += (dx, dy)
                    moved = cv2.warpAffine(seen, motion, (width, height), flags=cv2.INTER_CUBIC)[40:-40, 40:-40]
                    light = (moved.astype(np.float32) / 255) ** 2.2 * 0.6
                    path = fixtures.write_image(self.path("%s-%d.jpg" % (name, i)), fixtures.exposed(light, stop))
                    paths.append(path)
                    group.append(shoot_brackets.Frame(path, {"ImageSize": "%d %d" % (width - 80, height - 80),
                                                       "ExposureTime": 2.0 ** stop}))
                self.assertEqual(alignment.registered_at_a_glance(group, paths), registered)


class Grouping(unittest.TestCase):
    def frames(self, rows):
        return [shoot_brackets.Frame("/shoot/%s" % name, tags) for name, tags in rows]

    def test_frames_group_as_the_scan_groups_them_or_by_their_exposures(self):
        canon = lambda t, offset: {"DateTimeOriginal": t, "BracketMode": 1, "AEBBracketValue": offset}
        plain = lambda t, exposure: {"DateTimeOriginal": t, "ExposureTime": exposure}
        cases = [
            ("marked bracket", [("a", canon(shot(0), 0)), ("b", canon(shot(1), -2)), ("c", canon(shot(2), 2))],
             [["a", "b", "c"]]),
            ("a marked frame without offset starts anew",
             [("a", canon(shot(0), 0)), ("b", canon(shot(1), 0))], [["a"], ["b"]]),
            ("a camera that says it is not bracketing",
             [("a", {"DateTimeOriginal": shot(0), "BracketMode": 0, "ExposureTime": 0.01}),
              ("b", {"DateTimeOriginal": shot(1), "BracketMode": 0, "ExposureTime": 0.04})], [["a"], ["b"]]),
            ("differing exposures", [("a", plain(shot(0), 1 / 60)), ("b", plain(shot(1), 1 / 15)),
                                     ("c", plain(shot(2), 1 / 250))], [["a", "b", "c"]]),
            ("the same exposure again is the next shot",
             [("a", plain(shot(0), 1 / 60)), ("b", plain(shot(1), 1 / 15)), ("c", plain(shot(2), 1 / 60))],
             [["a", "b"], ["c"]]),
            ("more than 7 s after the last frame",
             [("a", plain(shot(0), 1 / 60)), ("b", plain(shot(8), 1 / 15))], [["a"], ["b"]]),
            ("capture order, not name order",
             [("z", plain(shot(0), 1 / 60)), ("a", plain(shot(1), 1 / 15))], [["z", "a"]]),
            ("undated frames stand alone, last",
             [("u", {"ExposureTime": 0.1}), ("a", plain(shot(0), 1 / 60))], [["a"], ["u"]]),
        ]
        for title, rows, expected in cases:
            with self.subTest(title):
                groups = shoot_brackets.group_brackets(self.frames(rows))
                self.assertEqual([[f.name for f in g] for g in groups], expected)

    def test_the_brackets_fused_at_once_fit_the_cores_half_the_free_memory_and_2_gb(self):
        def bracket(megapixels, frames=3, name="IMG"):
            tags = {"ImageSize": "%d %d" % (megapixels * 1000, 1000)}
            return self.frames([("%s_%d.JPG" % (name, i), tags) for i in range(frames)])
        raw = self.frames([("DSC_%d.DNG" % i, {"ImageSize": "5000 4000"}) for i in range(3)])
        cases = [
            # (brackets, cores, free memory, brackets at once)
            # Plenty of memory and cores: 2 GB holds two 20-megapixel brackets, three of 12,
            # four of 11.6.
            ([bracket(20)] * 12, 8, 64e9, 2),
            ([bracket(20)] * 12, 64, 256e9, 2),
            ([bracket(12)] * 12, 8, 64e9, 3),
            ([bracket(11.6)] * 12, 8, 64e9, 4),
            ([bracket(20)] * 12, 8, 4e9, 2),
            ([bracket(1)] * 3, 8, 64e9, 3),
            ([bracket(1)] * 12, 2, 64e9, 2),
            ([bracket(1)] * 12, 8, 64e9, 8),
            ([bracket(20), raw], 8, 3e9, 1),
            ([bracket(20)] * 12, 8, 0.5e9, 1),
            ([bracket(20)] * 12, 8, None, 2),
        ]
        for groups, cores, free, expected in cases:
            with self.subTest(brackets=len(groups), cores=cores, free=free):
                with unittest.mock.patch.object(fusing_pool, "available_memory", return_value=free):
                    size, working, memory = fusing_pool.pool_size(groups, cores)
                self.assertEqual(size, expected)
                self.assertGreaterEqual(working, size)
                if size > 1:
                    self.assertLessEqual(memory, min(free / 2, 2e9) if free else 2e9)
        # As many again are worked on, their photos written while the others are fused, as the
        # memory left holds.
        for groups, cores, expected in (([bracket(11.6)] * 12, 6, (4, 8)), ([bracket(11.6)] * 5, 6, (4, 5)),
                                        ([bracket(20)] * 12, 6, (2, 4)), ([bracket(1)], 6, (1, 1))):
            with self.subTest(brackets=len(groups), cores=cores):
                with unittest.mock.patch.object(fusing_pool, "available_memory", return_value=64e9):
                    size, working, memory = fusing_pool.pool_size(groups, cores)
                self.assertEqual((size, working), expected)
                self.assertLessEqual(memory, 2e9)

    def test_the_categories_edited_here_follow_the_routes(self):
        cases = [
            ({}, ["aerial", "interior", "exterior"]),
            ({"aerial": {"kind": "autoenhance"}, "exterior": {"kind": "editor", "editor_id": "x"}}, ["interior"]),
            ({"aerial": {"kind": "autoenhance", "also": {"kind": "here"}},
              "interior": {"kind": "editor", "editor_id": "x"}}, ["aerial", "exterior"]),
        ]
        for routes, expected in cases:
            with self.subTest(routes=routes):
                self.assertEqual(shoot_brackets.here_categories({"routes": routes}), expected)


class RunExifTool(fixtures.ScriptTest):
    def test_answers_of_commands_given_ahead_go_each_to_its_own_command(self):
        photos = []
        for i, stamp in enumerate(("2025:01:14 09:30:00", "2025:01:14 09:31:00")):
            photos.append(fixtures.write_image(self.path("IMG_%d.JPG" % i), fixtures.exposed(fixtures.scene(), 0)))
            fixtures.exif((photos[-1], {"DateTimeOriginal": stamp}))
        exiftool = exiftool_session.ExifTool()
        self.addCleanup(exiftool.close)
        first = exiftool.begin(["-j", "-DateTimeOriginal", photos[0]])
        second = exiftool.begin(["-j", "-DateTimeOriginal", photos[1]])
        # Both answers wait in the pipe together, as when a slow import keeps the run from
        # reading them.
        time.sleep(1.0)
        times = lambda out: [e["DateTimeOriginal"] for e in json.loads(out)]
        self.assertEqual(times(exiftool.result(first)), ["2025:01:14 09:30:00"])
        self.assertEqual(times(exiftool.result(second)), ["2025:01:14 09:31:00"])
        # A command run at once after one given ahead and never asked for.
        exiftool.begin(["-ver"])
        self.assertEqual(times(exiftool.execute(["-j", "-DateTimeOriginal", photos[0]])),
                         ["2025:01:14 09:30:00"])


if __name__ == "__main__":
    unittest.main()
