#!/usr/bin/env python3
"""brackets.py on a shoot of brackets made from a real photograph, beside bare enfuse.

- A shoot of 12-megapixel brackets (three frames, -2, 0 and +2 stops): the whole brackets.py
  run against bare enfuse on the same brackets, as many at a time as there are cores, on the
  same cores; the peak memory of each whole run (every process of it together). Goal: the
  run within 1.2 x bare enfuse.
- A bracket of 20-megapixel frames for every core: the whole run's peak memory beside the bound
  the run states. Goal: under 2 GB.
- A tripod bracket comes out as bare enfuse fuses it: the largest difference in any sample.
- A small bracket's cost above bare enfuse (the script's fixed cost, ExifTool's start among it).
  Goal: 1 s.
- A bracket whose frames moved by up to 15 px and turned by up to 0.5 degree, fused aligned
  (brackets.py) and as shot (bare enfuse): the SSIM of each to the scene, overall and along its
  edges, beside the tripod bracket's. Goal: aligned within 0.015 of the tripod bracket.

Usage: brackets_bench.py [--brackets N] [--shoot-runs N] [--runs N] [--scripts DIR]
(--scripts: the photo-qc folder whose brackets.py runs, this tree's unless told)
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import photo_cache  # noqa: E402

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "photo-qc")
PACKAGE = "lomiri-wallpapers-16.04"
PHOTO = "usr/share/backgrounds/sunset_by_Aitzol_Berasategi.jpg"
STOPS = (-2, 0, 2)
# The frames are cut from inside the photo, so that moved ones have no empty border.
MARGIN = 40
# (right, down, anticlockwise degrees) of each frame of the moved bracket.
MOVES = ((14, -9, 0.5), (0, 0, 0.0), (-15, 11, -0.45))
GOAL_RATIO = 1.2
GOAL_SMALL_SECONDS = 1.0
GOAL_SSIM_GAP = 0.015
GOAL_BYTES = 2e9
# The memory goal's frames: 20 megapixels, the photograph scaled up.
BIG_SIZE = (5472, 3648)


def linear_light():
    """The photograph as linear light, about 0 to 1.5."""
    image = cv2.imread(str(photo_cache.photo(PACKAGE, PHOTO)), cv2.IMREAD_COLOR)
    return (image.astype(np.float32) / 255) ** 2.2 * 1.5


def frame(light, stops, move=(0, 0, 0.0), size=None):
    if move != (0, 0, 0.0):
        h, w = light.shape[:2]
        turn = cv2.getRotationMatrix2D(((w - 1) / 2, (h - 1) / 2), move[2], 1.0)
        turn[:, 2] += move[:2]
        light = cv2.warpAffine(light, turn, (w, h), flags=cv2.INTER_CUBIC)
    h, w = light.shape[:2]
    light = light[MARGIN:h - MARGIN, MARGIN:w - MARGIN]
    if size:
        light = cv2.resize(light, size, interpolation=cv2.INTER_AREA)
    return np.rint(np.clip(light * 2.0 ** stops, 0, 1) ** (1 / 2.2) * 255).astype(np.uint8)


def write_bracket(folder, first, frames):
    """The frames as JPEGs IMG_<first>, IMG_<first + 1>, ...; their paths."""
    paths = []
    for i, image in enumerate(frames):
        path = os.path.join(folder, "IMG_%04d.JPG" % (first + i))
        cv2.imwrite(path, image, [cv2.IMWRITE_JPEG_QUALITY, 92])
        paths.append(path)
    return paths


def tag(brackets):
    """Capture times and exposures, one ExifTool run for all."""
    args = ["exiftool"]
    for b, paths in enumerate(brackets):
        for i, (path, stops) in enumerate(zip(paths, STOPS)):
            if len(args) > 1:
                args.append("-execute")
            second = b * 30 + i
            args += ["-DateTimeOriginal=2025:01:14 10:%02d:%02d" % (second // 60, second % 60),
                     "-ExposureTime=%g" % (2.0 ** stops / 60), "-FNumber=8", "-ISO=100", path]
    subprocess.run(args + ["-common_args", "-q", "-overwrite_original"], check=True)


class PeakMemory:
    """The largest memory of a process and all of its descendants together (their proportional
    set sizes), sampled every 20 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def tree(self):
        children = {}
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    with open("/proc/%s/stat" % name) as f:
                        parent = int(f.read().rsplit(")", 1)[1].split()[1])
                except (OSError, IndexError, ValueError):
                    continue
                children.setdefault(parent, []).append(int(name))
        found, todo = [], [self.pid]
        while todo:
            pid = todo.pop()
            found.append(pid)
            todo += children.get(pid, [])
        return found

    def watch(self):
        while not self.done.wait(0.02):
            total = 0
            for pid in self.tree():
                # Proportional: a library the processes share counts once, not once for each.
                try:
                    with open("/proc/%d/smaps_rollup" % pid) as f:
                        total += next(int(line.split()[1]) * 1024 for line in f
                                      if line.startswith("Pss:"))
                except (OSError, IndexError, ValueError, StopIteration):
                    pass
            self.peak = max(self.peak, total)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def timed(args, env=None):
    """(wall seconds, peak memory of the whole tree); the command must succeed."""
    started = time.monotonic()
    child = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    memory = PeakMemory(child.pid)
    out, _ = child.communicate()
    seconds = time.monotonic() - started
    peak = memory.stop()
    if child.returncode != 0:
        raise SystemExit("%s failed:\n%s" % (os.path.basename(args[2] if len(args) > 2 else args[0]),
                                              out.decode("utf-8", "replace")))
    return seconds, peak, out.decode("utf-8", "replace")


def run_brackets(scripts, raw, cores, data):
    env = dict(os.environ, PALOMEX_DATA_DIR=data)
    args = ["taskset", "-c", cores, sys.executable, "-u", os.path.join(scripts, "brackets.py"), raw,
            "--collection", "Bench", "--progress", os.path.join(data, "progress.txt")]
    return timed(args, env)


def bare_enfuse(brackets, out_folder, cores, at_once):
    """Every bracket through enfuse alone, `at_once` at a time on the cores; wall seconds and
    the peak of them all together."""
    os.makedirs(out_folder, exist_ok=True)
    script = os.path.join(out_folder, "all.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n")
        for i, paths in enumerate(brackets):
            f.write("enfuse --compression=deflate -o %s %s 2>/dev/null &\n" % (
                os.path.join(out_folder, "%d.tif" % i), " ".join(paths)))
            if (i + 1) % at_once == 0:
                f.write("wait\n")
        f.write("wait\n")
    env = dict(os.environ, OMP_NUM_THREADS="1")
    seconds, peak, _ = timed(["taskset", "-c", cores, "sh", script], env)
    return seconds, peak


def ssim_map(a, b):
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    a, b = a.astype(np.float32), b.astype(np.float32)
    blur = lambda x: cv2.GaussianBlur(x, (11, 11), 1.5)
    ma, mb = blur(a), blur(b)
    va, vb, cov = blur(a * a) - ma * ma, blur(b * b) - mb * mb, blur(a * b) - ma * mb
    return ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2))


def gray8(path):
    image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if image.dtype == np.uint16:
        image = (image // 257).astype(np.uint8)
    return cv2.cvtColor(image[..., :3], cv2.COLOR_BGR2GRAY)


def offset_in(scene, image):
    """Where the image lies in the scene: (x, y) of its corner, matched on a middle patch."""
    h, w = image.shape
    patch = image[h // 2 - 300:h // 2 + 300, w // 2 - 300:w // 2 + 300]
    found = cv2.matchTemplate(scene, patch, cv2.TM_CCOEFF_NORMED)
    _, _, _, (x, y) = cv2.minMaxLoc(found)
    return x - (w // 2 - 300), y - (h // 2 - 300)


def scores(scene, fused, region):
    """(overall SSIM, SSIM along the scene's edges) of the fused photo over the region
    (x, y, width, height) of the scene, the fused photo's corner at (x0, y0) of the scene."""
    (x, y, w, h), (x0, y0) = region
    s = ssim_map(scene[y:y + h, x:x + w], fused[y - y0:y - y0 + h, x - x0:x - x0 + w])
    edges = cv2.dilate(cv2.Canny(scene[y:y + h, x:x + w], 60, 160), np.ones((5, 5), np.uint8)) > 0
    return float(s.mean()), float(s[edges].mean())


def fuse_alone(paths, output):
    subprocess.run(["enfuse", "--compression=deflate", "-o", output] + paths, check=True,
                   env=dict(os.environ, OMP_NUM_THREADS="1"), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def fused_photo(raw, first):
    return os.path.join(os.path.dirname(raw), "Fused", "IMG_%04d_fused.tif" % first)


def main(argv):
    parser = argparse.ArgumentParser(prog="brackets_bench.py")
    parser.add_argument("--brackets", type=int, default=12)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--shoot-runs", type=int, default=2)
    parser.add_argument("--scripts", default=SCRIPTS)
    args = parser.parse_args(argv[1:])
    granted = sorted(os.sched_getaffinity(0))
    cores = ",".join(str(c) for c in granted)
    work = tempfile.mkdtemp(prefix="palomex-brackets-bench-")
    try:
        light = linear_light()
        shoot = os.path.join(work, "shoot", "RAW")
        os.makedirs(shoot)
        frames = [frame(light, s) for s in STOPS]
        brackets = [write_bracket(shoot, 1 + 3 * b, frames) for b in range(args.brackets)]
        tag(brackets)
        h, w = frames[0].shape[:2]
        print("brackets.py (%s) on %d brackets of 3 frames of %d x %d (%.1f megapixels) from %s,"
              % (os.path.relpath(args.scripts), args.brackets, w, h, w * h / 1e6,
                 os.path.basename(PHOTO)))
        print("beside bare enfuse, %d at a time, on cores %s" % (len(granted), cores))

        # In turns, one first and then the other (ABBA...), so that a load on the machine that
        # grows or falls weighs on both alike.
        runs, bares = [], []
        for turn in range(args.shoot_runs):
            for script_first in ((True, False) if turn % 2 == 0 else (False, True)):
                if script_first:
                    shutil.rmtree(os.path.join(shoot, "..", "Fused"), ignore_errors=True)
                    runs.append(run_brackets(args.scripts, shoot, cores, os.path.join(work, "data")))
                else:
                    bares.append(bare_enfuse(brackets, os.path.join(work, "bare"), cores, len(granted)))
        seconds = sum(r[0] for r in runs) / len(runs)
        bare_seconds = sum(b[0] for b in bares) / len(bares)
        peak, bare_peak = max(r[1] for r in runs), max(b[1] for b in bares)
        out = runs[-1][2]
        ratio = seconds / bare_seconds
        print("  shoot, %d runs of each in turns: brackets.py %s s, peak %.0f MB; bare enfuse %s s, peak %.0f MB: "
              "%.2f x on the means (goal %.1f x)"
              % (len(runs), "/".join("%.1f" % r[0] for r in runs), peak / 1e6,
                 "/".join("%.1f" % b[0] for b in bares), bare_peak / 1e6, ratio, GOAL_RATIO))
        for line in out.splitlines():
            if "at a time" in line:
                print("  " + line)
        fused = cv2.imread(fused_photo(shoot, 1), cv2.IMREAD_UNCHANGED)
        bare = cv2.imread(os.path.join(work, "bare", "0.tif"), cv2.IMREAD_UNCHANGED)
        same = fused.shape == bare.shape
        worst = int(np.abs(fused.astype(int) - bare.astype(int)).max()) if same else None
        print("  tripod bracket against bare enfuse: %s" % (
            "sizes differ %s against %s" % (fused.shape, bare.shape) if not same
            else "largest difference %d levels (goal: at most 1)" % worst))

        # 20-megapixel frames, a bracket for every core: the whole run's peak against the bound
        # the run states.
        big_raw = os.path.join(work, "big", "RAW")
        os.makedirs(big_raw)
        big_frames = [frame(light, s, size=BIG_SIZE) for s in STOPS]
        tag([write_bracket(big_raw, 1 + 3 * b, big_frames) for b in range(len(granted))])
        del big_frames
        big_seconds, big_peak, out = run_brackets(args.scripts, big_raw, cores, os.path.join(work, "big-data"))
        stated = [l.split("] ", 1)[1] for l in out.splitlines() if "at a time" in l]
        print("  %d brackets of %d x %d (%.1f megapixels): %.1f s, peak %.0f MB (goal under %.0f MB); %s"
              % (len(granted), BIG_SIZE[0], BIG_SIZE[1], BIG_SIZE[0] * BIG_SIZE[1] / 1e6, big_seconds,
                 big_peak / 1e6, GOAL_BYTES / 1e6, stated[0] if stated else "no bound stated"))
        shutil.rmtree(os.path.join(work, "big"), ignore_errors=True)

        # A small bracket: what the script costs around enfuse.
        small_raw = os.path.join(work, "small", "RAW")
        os.makedirs(small_raw)
        small = write_bracket(small_raw, 1, [frame(light, s, size=(640, 426)) for s in STOPS])
        tag([small])
        script_times, bare_times = [], []
        for _ in range(args.runs):
            script_times.append(run_brackets(args.scripts, small_raw, cores, os.path.join(work, "small-data"))[0])
            started = time.monotonic()
            fuse_alone(small, os.path.join(work, "small.tif"))
            bare_times.append(time.monotonic() - started)
        cost = statistics.median(script_times) - statistics.median(bare_times)
        print("  small bracket (640 x 426): brackets.py %.2f s, bare enfuse %.2f s (medians of %d): %.2f s above (goal %.1f s)"
              % (statistics.median(script_times), statistics.median(bare_times), args.runs, cost,
                 GOAL_SMALL_SECONDS))

        # A bracket that moved between frames.
        moved_raw = os.path.join(work, "moved", "RAW")
        os.makedirs(moved_raw)
        moved = write_bracket(moved_raw, 1, [frame(light, s, m) for s, m in zip(STOPS, MOVES)])
        tag([moved])
        ran = run_brackets(args.scripts, moved_raw, cores, os.path.join(work, "moved-data"))[2]
        fuse_alone(moved, os.path.join(work, "unaligned.tif"))
        scene = frame(light, 0)
        scene = cv2.cvtColor(scene, cv2.COLOR_BGR2GRAY)
        aligned = gray8(fused_photo(moved_raw, 1))
        corner = offset_in(scene, aligned)
        region = (corner[0] + 8, corner[1] + 8, aligned.shape[1] - 16, aligned.shape[0] - 16)
        rows = [("tripod", gray8(fused_photo(shoot, 1)), (0, 0)),
                ("moved, aligned", aligned, corner),
                ("moved, as shot", gray8(os.path.join(work, "unaligned.tif")), (0, 0))]
        print("  moved bracket %s: %s" % (
            ", ".join("%+d,%+d px %+.2f deg" % m for m in MOVES),
            "; ".join(l.split(": ", 1)[1] for l in ran.splitlines() if "align" in l) or "not aligned"))
        results = {}
        for title, image, at in rows:
            results[title] = scores(scene, image, (region, at))
            print("    %-15s SSIM to the scene %.4f, along edges %.4f" % ((title,) + results[title]))
        gap = results["tripod"][0] - results["moved, aligned"][0]
        print("    aligned %.4f below the tripod bracket (goal %.3f)" % (gap, GOAL_SSIM_GAP))
        print(json.dumps({"shoot_ratio": round(ratio, 3), "shoot_peak_mb": round(peak / 1e6),
                          "big_peak_mb": round(big_peak / 1e6), "small_cost_s": round(cost, 3), "tripod_worst_level": worst,
                          "aligned_ssim_gap": round(gap, 4)}))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
