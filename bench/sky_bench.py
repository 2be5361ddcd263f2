#!/usr/bin/env python3
"""sky.py measured on real photographs from Debian packages.

Quality: every exterior of sky_truth/ (a sky polygon drawn by hand on the photo, less the things
drawn across it) is run through sky.py twice, with two skies that differ everywhere; what the two
results differ in is what the script replaced. Printed per photo: the IoU of the replaced area
with the drawn sky, and the spill (the share of the replaced area that is not sky). A hand-drawn
edge is good to a few pixels, and a polygon can't follow twigs: pixels within EDGE_BAND of a
drawn edge and the areas drawn as "unsure" (a branch hanging into the sky) are not counted.
Photos without a sky must be refused; what is painted on them is printed as false sky.
Speed: one real photo scaled to 24 megapixels (6000 x 4000), pinned to one core: the wall time
and peak memory of a run for every sky the script ships.

Goals: IoU >= 0.90 and spill <= 2 % on every exterior; no photo without sky painted; under 5 s
and 1 GB a 24-megapixel photo.

Usage: sky_bench.py [RUNS] [--scripts FOLDER]   (1 timed run a sky unless told otherwise;
FOLDER holds the sky scripts to measure, the repository's own by default)
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

import photo_cache

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "scripts", "photo-qc")
TRUTH = os.path.join(HERE, "sky_truth")
WIDTH, HEIGHT = 6000, 4000
GOAL_SECONDS = 5.0
GOAL_BYTES = 1 << 30
GOAL_IOU = 0.90
GOAL_SPILL = 0.02
# Pixels (at the size the polygons were drawn) either side of a drawn edge that are not counted.
EDGE_BAND = 2
# Summed over the channels, two results that differ by more than this were replaced there.
CHANGED = 40

NO_SKY = (
    ("cups", "plasma-workspace-wallpapers", "usr/share/wallpapers/ColorfulCups/contents/images/2560x1600.jpg"),
    ("white-boards", "lomiri-wallpapers-16.04", "usr/share/backgrounds/friends_by_Aitzol_Berasategi.jpg"),
    ("blurred-bird", "opencv-doc", "usr/share/doc/opencv-doc/examples/hfs/data/000.jpg"),
    ("blurred-tree", "lomiri-wallpapers-20.04", "usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg"),
    ("pale-floor", "mate-backgrounds", "usr/share/backgrounds/mate/nature/Wood.jpg"),
    ("lawn", "mate-backgrounds", "usr/share/backgrounds/mate/nature/GreenMeadow.jpg"),
    ("water-drop", "mate-backgrounds", "usr/share/backgrounds/mate/nature/Aqua.jpg"),
    ("table-top", "opencv-doc", "usr/share/doc/opencv-doc/examples/data/stuff.jpg"),
)
TIMED = "power-lines"


def _polygon(points, scale):
    return np.rint(np.array(points, np.float64) * scale).astype(np.int32)


def truth_mask(truth, width, height):
    """The drawn sky less what is drawn across it, at the photo's size, as a boolean mask."""
    dw, dh = truth["drawn_at"]
    scale = np.array([width / dw, height / dh])
    mask = np.zeros((height, width), np.uint8)
    cv2.fillPoly(mask, [_polygon(truth["sky"], scale)], 1)
    for other in truth["not_sky"]:
        cv2.fillPoly(mask, [_polygon(other, scale)], 0)
    return mask > 0


def judged_mask(truth, width, height):
    """Where the drawing is sure: away from its edges and outside its "unsure" areas."""
    sky = truth_mask(truth, width, height).astype(np.uint8)
    scale = np.array([width / truth["drawn_at"][0], height / truth["drawn_at"][1]])
    band = max(1, round(EDGE_BAND * scale.max()))
    kernel = np.ones((2 * band + 1, 2 * band + 1), np.uint8)
    judged = (cv2.dilate(sky, kernel) == cv2.erode(sky, kernel)).astype(np.uint8)
    for unsure in truth.get("unsure", []):
        cv2.fillPoly(judged, [_polygon(unsure, scale)], 0)
    return judged > 0


def sky_run(scripts, photo, sky, work):
    """Runs sky.py; the result photo, or None and the error line when it refused."""
    dest = os.path.join(work, "out-" + sky)
    ran = subprocess.run([sys.executable, "-u", os.path.join(scripts, "sky.py"), photo, "--all",
                          "--dest", dest, "--sky", sky, "--preview-dir", os.path.join(work, "preview"),
                          "--progress", os.path.join(work, "progress.txt")],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if ran.returncode != 0:
        lines = ran.stderr.strip().splitlines()
        return None, lines[-1] if lines else "exit %d" % ran.returncode
    stem = os.path.splitext(os.path.basename(photo))[0]
    return cv2.imread(os.path.join(dest, stem + "_SKY.jpg")), None


def replaced_area(scripts, photo, work):
    """Where sky.py put its sky, or None and the refusal."""
    blue, error = sky_run(scripts, photo, "blue", work)
    if blue is None:
        return None, error
    dusk, error = sky_run(scripts, photo, "dusk", work)
    if dusk is None:
        return None, error
    return np.abs(blue.astype(np.int16) - dusk.astype(np.int16)).sum(axis=2) > CHANGED, None


def local_copy(package, member, name, work):
    source = str(photo_cache.photo(package, member))
    target = os.path.join(work, name + os.path.splitext(source)[1].lower())
    shutil.copyfile(source, target)
    return target


def quality(scripts, work):
    print("Sky on exteriors (IoU with the drawn sky; spill: share of the replaced area that isn't sky;"
          " %d px either side of a drawn edge and areas drawn as unsure not counted)" % EDGE_BAND)
    ious, spills, misses = [], [], 0
    for name in sorted(f[:-5] for f in os.listdir(TRUTH) if f.endswith(".json")):
        with open(os.path.join(TRUTH, name + ".json")) as f:
            truth = json.load(f)
        photo = local_copy(truth["package"], truth["member"], name, work)
        image = cv2.imread(photo)
        judged = judged_mask(truth, image.shape[1], image.shape[0])
        sky = truth_mask(truth, image.shape[1], image.shape[0])[judged]
        replaced, error = replaced_area(scripts, photo, work)
        if replaced is None:
            ious.append(0.0)
            misses += 1
            print("  %-16s refused: %s" % (name, error))
            continue
        replaced = replaced[judged]
        union = np.logical_or(replaced, sky).sum()
        iou = float(np.logical_and(replaced, sky).sum() / union) if union else 1.0
        spill = float(np.logical_and(replaced, ~sky).sum() / max(1, replaced.sum()))
        ious.append(iou)
        spills.append(spill)
        print("  %-16s IoU %.2f  spill %5.1f %%  %s" % (name, iou, spill * 100,
                                                       "ok" if iou >= GOAL_IOU and spill <= GOAL_SPILL
                                                       else "below the goal"))
    print("  median IoU %.2f, lowest %.2f; largest spill %.1f %%; %d refused"
          % (statistics.median(ious), min(ious), max(spills, default=0.0) * 100, misses))

    print("Photos without a sky (each must be refused)")
    painted = 0
    for name, package, member in NO_SKY:
        photo = local_copy(package, member, name, work)
        result, error = sky_run(scripts, photo, "blue", work)
        if result is None:
            print("  %-16s refused: %s" % (name, error.split(": ", 2)[-1]))
            continue
        before = cv2.imread(photo)
        share = float((np.abs(result.astype(np.int16) - before.astype(np.int16)).sum(axis=2) > CHANGED).mean())
        painted += 1
        print("  %-16s FALSE SKY over %.0f %% of the photo" % (name, share * 100))
    print("  %d of %d painted" % (painted, len(NO_SKY)))


def one_run(core, args):
    started = time.monotonic()
    child = subprocess.Popen(["taskset", "-c", str(core)] + args, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - started
    err = child.stderr.read().decode("utf-8", "replace")
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("sky.py failed: %s" % err.strip())
    return seconds, usage.ru_maxrss * 1024, usage.ru_utime + usage.ru_stime


def speed(scripts, work, runs):
    with open(os.path.join(TRUTH, TIMED + ".json")) as f:
        truth = json.load(f)
    image = cv2.imread(str(photo_cache.photo(truth["package"], truth["member"])))
    source = os.path.join(work, "IMG_0001.jpg")
    cv2.imwrite(source, cv2.resize(image, (WIDTH, HEIGHT), interpolation=cv2.INTER_CUBIC),
                [cv2.IMWRITE_JPEG_QUALITY, 92])
    del image
    core = min(os.sched_getaffinity(0))
    print("sky.py on %s scaled to %d x %d (%.0f megapixels, %.1f MB JPEG), on core %d, %d runs a sky"
          % (TIMED, WIDTH, HEIGHT, WIDTH * HEIGHT / 1e6, os.path.getsize(source) / 1e6, core, runs))
    worst_seconds, worst_bytes = 0.0, 0
    for sky in ("blue", "clouds", "dusk"):
        args = [sys.executable, "-u", os.path.join(scripts, "sky.py"), source, "--all",
                "--dest", os.path.join(work, "out"), "--sky", sky,
                "--preview-dir", os.path.join(work, "preview"),
                "--progress", os.path.join(work, "progress.txt")]
        results = [one_run(core, args) for _ in range(runs)]
        seconds = [s for s, _, _ in results]
        cpu = [c for _, _, c in results]
        peak = max(b for _, b, _ in results)
        worst_seconds, worst_bytes = max(worst_seconds, max(seconds)), max(worst_bytes, peak)
        print("  %-7s median %.2f s (min %.2f, max %.2f; processor %.2f s), peak memory %.0f MB"
              % (sky, statistics.median(seconds), min(seconds), max(seconds), statistics.median(cpu),
                 peak / 1e6))
    # Others may load the machine too: the load says how far the wall times can be trusted.
    print("  load average %.1f over %d cores" % (os.getloadavg()[0], os.cpu_count()))
    within = worst_seconds < GOAL_SECONDS and worst_bytes < GOAL_BYTES
    print("  slowest %.2f s, largest %.0f MB: %s the goal of %.0f s and %.0f MB"
          % (worst_seconds, worst_bytes / 1e6, "within" if within else "OVER", GOAL_SECONDS,
             GOAL_BYTES / 1e6))


def main(argv):
    parser = argparse.ArgumentParser(prog="sky_bench.py")
    parser.add_argument("runs", nargs="?", type=int, default=1)
    parser.add_argument("--scripts", default=SCRIPTS)
    args = parser.parse_args(argv[1:])
    work = tempfile.mkdtemp(prefix="palomex-sky-bench-")
    try:
        quality(os.path.abspath(args.scripts), work)
        speed(os.path.abspath(args.scripts), work, args.runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
