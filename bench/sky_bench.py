#!/usr/bin/env python3
"""sky.py measured on real photographs from Debian packages.

Quality: every photo of sky_truth/ (a sky drawn by hand on the photo, less the things drawn
across it) is run through sky.py twice, with two skies that differ everywhere; what the two
results differ in, from each other or from the photo (beyond the one gain a channel by which
the ground's light differs under each sky), is what the script replaced. Printed per photo: the IoU of the replaced area
with the drawn sky, the spill (the share of the replaced area that is not sky), what either
result changed of the photo in the water and in the wires and poles drawn as "thin" (their own
pixels, darker or lighter than the sky beside them), the seam (how long
the edge of the replaced area runs through the sky, more than SEAM_BAND pixels inside the drawn
sky, where a result steps more than the photo did: new sky against old sky or a cut cloud; as a
share of the length of the drawn sky's edge), and how the light of the
ground follows the new sky (its change in brightness and in warmth as a share of the sky's own
change, for the blue and the dusk sky). A hand-drawn edge is good to a few pixels, and a polygon
can't follow twigs: pixels within EDGE_BAND of a drawn edge and the areas drawn as "unsure" (a
branch hanging into the sky) are not counted. A photo may be refused with a sentence instead;
the photos drawn as "open" (a plain sky a photographer expects replaced) count towards the share
of open skies replaced. Photos without a sky must be refused; what is painted on them is printed
as false sky. Photos marked as held out were not looked at while the script was tuned: they are
summed up apart.
Speed: one real photo scaled to 24 megapixels (6000 x 4000), pinned to one core: the wall time
and peak memory of a run for every sky the script ships.

Goals: on every photo with sky, a replacement with IoU >= 0.90, spill <= 2 %, wires and poles
and water kept (<= 5 % changed) and no seam (<= 5 %), or a refusal; at least 8 in 10 open skies
replaced; no photo without sky painted; the ground's light following the sky by 10 to 60 %;
under 5 s and 1 GB a 24-megapixel photo.

Usage: sky_bench.py [RUNS] [--scripts FOLDER] [--before FOLDER]   (1 timed run a sky unless told
otherwise; FOLDER holds the sky scripts to measure, the repository's own by default; with
--before, the scripts of FOLDER are measured too and printed first on each line)
"""

import argparse
import json
import math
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
GOAL_KEPT = 0.05
GOAL_SEAM = 0.05
GOAL_OPEN = 0.8
GOAL_FOLLOW = (0.10, 0.60)
# Pixels (at the size the polygons were drawn) either side of a drawn edge that are not counted.
EDGE_BAND = 2
# A wire or a pole is darker than this share of the sky beside it (within THIN_REACH pixels),
# or lighter than the sky by as much (a sunlit tube).
THIN_DARKER = 0.8
THIN_REACH = 60
# Pixels (at the size drawn) inside the drawn sky from which a replaced edge is a seam.
SEAM_BAND = 4
# A result that steps across the replaced area's edge by more than SEAM_RATIO times what the
# photo stepped there, and by SEAM_STEP more (8-bit units, over the three channels: about what
# the eye finds in a smooth sky), shows a seam. A dark bird against a sky of another brightness
# steps a little more or less than it did; a cloud cut through, or its soft rim made hard, many
# times as much.
SEAM_RATIO = 2.0
SEAM_STEP = 15.0
# Summed over the channels, a pixel that differs by more than this from the photo under the
# ground's new light (see changed) was replaced.
CHANGED = 40
# Below this change of the sky (natural log), the light's change is not measured.
MIN_SKY_CHANGE = 0.05

# Photos without a sky: name, package, file, held out.
NO_SKY = (
    ("cups", "plasma-workspace-wallpapers", "usr/share/wallpapers/ColorfulCups/contents/images/2560x1600.jpg", False),
    ("white-boards", "lomiri-wallpapers-16.04", "usr/share/backgrounds/friends_by_Aitzol_Berasategi.jpg", False),
    ("blurred-bird", "opencv-doc", "usr/share/doc/opencv-doc/examples/hfs/data/000.jpg", False),
    ("blurred-tree", "lomiri-wallpapers-20.04", "usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg", False),
    ("pale-floor", "mate-backgrounds", "usr/share/backgrounds/mate/nature/Wood.jpg", False),
    ("lawn", "mate-backgrounds", "usr/share/backgrounds/mate/nature/GreenMeadow.jpg", False),
    ("water-drop", "mate-backgrounds", "usr/share/backgrounds/mate/nature/Aqua.jpg", False),
    ("table-top", "opencv-doc", "usr/share/doc/opencv-doc/examples/data/stuff.jpg", False),
    ("clock", "lomiri-wallpapers-16.04", "usr/share/backgrounds/greentock_by_Peter_Nerlich.jpg", False),
    ("wine-room", "lomiri-wallpapers-16.04", "usr/share/backgrounds/Wine_by_Jakkub_Mede.jpg", False),
    ("lamp-bird", "lomiri-wallpapers-16.04", "usr/share/backgrounds/free_by_Peter_Nerlich.jpg", False),
    ("fig-bowl", "lomiri-wallpapers-16.04", "usr/share/backgrounds/Picture_0B_by_freespace.jpg", False),
    ("brushes", "lomiri-wallpapers-16.04", "usr/share/backgrounds/Picture_1A_by_freespace.jpg", False),
    ("forest-stream", "lomiri-wallpapers-16.04", "usr/share/backgrounds/life_by_Aitzol_Berasategi.jpg", False),
    ("grey-facade", "plasma-workspace-wallpapers", "usr/share/wallpapers/Grey/contents/images/2560x1440.jpg", False),
    ("dandelions", "lomiri-wallpapers-16.04", "usr/share/backgrounds/seeding_by_Clements_Engelhardt.jpg", False),
    ("church-dome", "opencv-doc", "usr/share/doc/opencv-doc/opencv4/html/HDRtoneMapping_memorialSample.jpg", False),
    ("forest-path", "plasma-workspace-wallpapers", "usr/share/wallpapers/Path/contents/images/2560x1440.jpg", True),
    ("fallen-leaf", "plasma-workspace-wallpapers", "usr/share/wallpapers/FallenLeaf/contents/images/2560x1440.jpg", True),
    ("moss", "plasma-workspace-wallpapers", "usr/share/wallpapers/OneStandsOut/contents/images/2560x1440.jpg", True),
    ("portrait", "opencv-doc", "usr/share/doc/opencv-doc/opencv4/html/230501201_1.jpg", True),
)
TIMED = "power-lines"


def _polygon(points, scale):
    return np.rint(np.array(points, np.float64) * scale).astype(np.int32)


def _polygons(drawn):
    """A drawing's "sky" is one polygon or a list of them."""
    return drawn if drawn and isinstance(drawn[0][0], list) else [drawn]


def _scale(truth, width, height):
    dw, dh = truth["drawn_at"]
    return np.array([width / dw, height / dh])


def drawn_mask(truth, key, width, height):
    """The polygons drawn under `key` (a list of polygons), at the photo's size."""
    scale = _scale(truth, width, height)
    mask = np.zeros((height, width), np.uint8)
    for polygon in truth.get(key, []):
        cv2.fillPoly(mask, [_polygon(polygon, scale)], 1)
    return mask > 0


def truth_mask(truth, width, height):
    """The drawn sky less what is drawn across it, at the photo's size, as a boolean mask."""
    scale = _scale(truth, width, height)
    mask = np.zeros((height, width), np.uint8)
    for polygon in _polygons(truth["sky"]):
        cv2.fillPoly(mask, [_polygon(polygon, scale)], 1)
    for other in truth["not_sky"]:
        cv2.fillPoly(mask, [_polygon(other, scale)], 0)
    return mask > 0


def judged_mask(truth, width, height):
    """Where the drawing is sure: away from its edges and outside its "unsure" areas."""
    sky = truth_mask(truth, width, height).astype(np.uint8)
    band = max(1, round(EDGE_BAND * _scale(truth, width, height).max()))
    kernel = np.ones((2 * band + 1, 2 * band + 1), np.uint8)
    judged = (cv2.dilate(sky, kernel) == cv2.erode(sky, kernel)).astype(np.uint8)
    judged[drawn_mask(truth, "unsure", width, height)] = 0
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
        return None, (lines[-1] if lines else "exit %d" % ran.returncode).split(": ", 2)[-1]
    stem = os.path.splitext(os.path.basename(photo))[0]
    return cv2.imread(os.path.join(dest, stem + "_SKY.jpg")), None


def changed(before, after, ground=None):
    """Where `after` is not `before`: sky.py also shifts the ground's light (one gain a channel),
    so a pixel counts as changed where it differs by more than CHANGED from `before` under that
    gain (clipped at white, as the script's is), found as the median ratio over the bottom tenth
    of the photo (where `ground` is True, when given)."""
    rows = before.shape[0] // 10
    old, new = before[-rows:].astype(np.float32), after[-rows:].astype(np.float32)
    usable = (old.min(axis=2) >= 24) & (old.max(axis=2) < 230)
    if ground is not None:
        usable &= ground[-rows:]
    gains = np.median(new[usable] / old[usable], axis=0) if usable.sum() > 100 else np.ones(3, np.float32)
    expected = np.minimum(before.astype(np.float32) * gains, 255.0)
    return np.abs(after.astype(np.float32) - expected).sum(axis=2) > CHANGED


def replaced_area(before, blue, dusk, sky):
    """What sky.py replaced: where the results under two skies that differ everywhere differ,
    or where either differs from the photo. Near the skyline both new skies are matched to the
    old one's colour there and veiled in it as haze, so there they may differ little from each
    other, yet both from the photo."""
    return changed(dusk, blue, ~sky) | changed(before, blue, ~sky) | changed(before, dusk, ~sky)


def local_copy(package, member, name, work):
    source = str(photo_cache.photo(package, member))
    target = os.path.join(work, name + os.path.splitext(source)[1].lower())
    shutil.copyfile(source, target)
    return target


def _log_light(pixels):
    """Natural logs of the mean brightness and of the warmth (red against blue) of BGR pixels."""
    b, g, r = (float(v) + 1.0 for v in pixels.reshape(-1, 3).mean(axis=0))
    return math.log(0.114 * b + 0.587 * g + 0.299 * r), math.log(r / b)


def light_follow(before, after, sky, ground):
    """How far the ground's brightness and warmth moved with the sky's, as shares of the sky's
    own change (None where the sky hardly changed)."""
    old_sky, new_sky = _log_light(before[sky]), _log_light(after[sky])
    old_ground, new_ground = _log_light(before[ground]), _log_light(after[ground])
    return tuple(None if abs(ns - os_) < MIN_SKY_CHANGE else (ng - og) / (ns - os_)
                 for os_, ns, og, ng in zip(old_sky, new_sky, old_ground, new_ground))


def seam_share(before, results, replaced, sky, judged, band):
    """How long a seam the replaced area leaves inside the sky, as a share of the length of the
    drawn sky's edge: the pixels at its edge, more than `band` pixels from anything drawn as not
    sky (a replaced edge a pixel or two off the drawn one is no seam), across which a result
    steps by far more than the photo did (SEAM_RATIO, SEAM_STEP). That is an edge the photo did not have: new sky
    against old sky or a cut cloud. A bird or a cloud's own sharp rim, kept, is the photo's edge
    and no seam, nor is a soft blend from the new sky into the old."""
    area = replaced.astype(np.uint8)
    ring = (cv2.dilate(area, np.ones((3, 3), np.uint8)) > 0) & ~replaced
    inner = cv2.erode(sky.astype(np.uint8), np.ones((2 * band + 1, 2 * band + 1), np.uint8)) > 0
    drawn = sky & ~(cv2.erode(sky.astype(np.uint8), np.ones((3, 3), np.uint8)) > 0)
    for mask in (ring, drawn):
        mask[:2], mask[-2:], mask[:, :2], mask[:, -2:] = False, False, False, False
    ring &= inner & judged
    radius = max(2, round(max(before.shape[:2]) / 800))
    size = (2 * radius + 1, 2 * radius + 1)
    inside, outside = replaced.astype(np.float32), (~replaced).astype(np.float32)
    count_in = np.maximum(cv2.blur(inside, size), 1e-6)[..., None]
    count_out = np.maximum(cv2.blur(outside, size), 1e-6)[..., None]

    def step(image):
        image = image.astype(np.float32)
        mean_in = cv2.blur(image * inside[..., None], size) / count_in
        mean_out = cv2.blur(image * outside[..., None], size) / count_out
        return np.linalg.norm(mean_in - mean_out, axis=2)

    old = step(before)
    seam = np.zeros_like(ring)
    for result in results:
        seam |= ring & (step(result) > SEAM_RATIO * old + SEAM_STEP)
    return float(seam.sum() / max(1, drawn.sum())), seam


def measure_photo(scripts, name, truth, work):
    """One photo of sky_truth/ through the scripts: a dict of its figures, or of its refusal."""
    photo = local_copy(truth["package"], truth["member"], name, work)
    before = cv2.imread(photo)
    h, w = before.shape[:2]
    judged = judged_mask(truth, w, h)
    sky = truth_mask(truth, w, h)
    blue, error = sky_run(scripts, photo, "blue", work)
    dusk, error = (sky_run(scripts, photo, "dusk", work) if blue is not None else (None, error))
    if dusk is None:
        return {"refused": error}
    # The two skies differ everywhere, the ground's light under them by one gain a channel.
    replaced = replaced_area(before, blue, dusk, sky)
    union = np.logical_or(replaced, sky)[judged].sum()
    figures = {
        "iou": float(np.logical_and(replaced, sky)[judged].sum() / union) if union else 1.0,
        "spill": float(np.logical_and(replaced, ~sky)[judged].sum() / max(1, replaced[judged].sum())),
        "seam": seam_share(before, (blue, dusk), replaced, sky, judged,
                           max(2, round(SEAM_BAND * _scale(truth, w, h).max())))[0],
    }
    # Water and wires are kept where each result is the photo under its new light: told apart
    # by the two results' difference, a wire a pixel or two wide would take on the colour that
    # the JPEG's halved colour resolution brings in from either sky around it, twice over.
    altered = changed(before, blue, ~sky) | changed(before, dusk, ~sky)
    water = drawn_mask(truth, "water", w, h)
    if water.any():
        figures["water"] = float(altered[water].mean())
    wires = thin_pixels(truth, before, sky)
    if wires.any():
        figures["thin"] = float(altered[wires].mean())
    # The ground well away from the skyline, and the sky replaced.
    ground = judged & ~(cv2.dilate(sky.astype(np.uint8), np.ones((9, 9), np.uint8)) > 0) & \
        ~drawn_mask(truth, "water", w, h)
    for label, result in (("blue", blue), ("dusk", dusk)):
        figures["follow_" + label] = light_follow(before, result, sky & judged & replaced, ground)
    return figures


def thin_pixels(truth, before, sky):
    """The pixels of the wires and poles themselves: inside the areas drawn as "thin", those
    plainly darker or lighter than the sky right beside them (a sky darkens upwards, so the
    sky at the other end of a long cable is no measure). The sky beside is the median of the
    drawn sky near the drawn wires, tile by tile: a polygon drawn around a cable lets a few of
    its dark pixels into the sky, and their mean would make the sky between two cables pass
    for a wire."""
    h, w = before.shape[:2]
    drawn = drawn_mask(truth, "thin", w, h)
    if not drawn.any():
        return drawn
    gray = cv2.cvtColor(before, cv2.COLOR_BGR2GRAY).astype(np.float32)
    near = (cv2.dilate(drawn.astype(np.uint8), np.ones((15, 15), np.uint8)) > 0) & sky & ~drawn
    thin = np.zeros_like(drawn)
    for top in range(0, h, THIN_REACH):
        for left in range(0, w, THIN_REACH):
            tile = (slice(top, top + THIN_REACH), slice(left, left + THIN_REACH))
            if not drawn[tile].any():
                continue
            around = (slice(max(0, top - THIN_REACH), top + 2 * THIN_REACH),
                      slice(max(0, left - THIN_REACH), left + 2 * THIN_REACH))
            beside = gray[around][near[around]]
            if beside.size == 0:
                continue
            level = float(np.median(beside))
            thin[tile] = drawn[tile] & ((gray[tile] < THIN_DARKER * level) | (gray[tile] > level / THIN_DARKER))
    return thin


def photo_ok(f):
    if "refused" in f:
        return True
    return (f["iou"] >= GOAL_IOU and f["spill"] <= GOAL_SPILL and f["seam"] <= GOAL_SEAM
            and f.get("thin", 0.0) <= GOAL_KEPT and f.get("water", 0.0) <= GOAL_KEPT)


def _follow_text(pair):
    return "/".join("  -" if v is None else "%3.0f" % (100 * v) for v in pair)


def photo_line(f):
    if "refused" in f:
        return "refused: %s" % f["refused"]
    extra = "".join("  %s %4.1f %%" % (key, 100 * f[key]) for key in ("thin", "water") if key in f)
    return ("IoU %.2f  spill %4.1f %%  seam %4.1f %%%s  light %% blue %s dusk %s  %s"
            % (f["iou"], 100 * f["spill"], 100 * f["seam"], extra, _follow_text(f["follow_blue"]),
               _follow_text(f["follow_dusk"]), "ok" if photo_ok(f) else "BELOW THE GOAL"))


def summary(label, rows):
    """Goal lines for a list of (truth, figures) pairs."""
    if not rows:
        return
    replaced = [f for _, f in rows if "refused" not in f]
    opens = [f for t, f in rows if t.get("open")]
    opens_done = sum(1 for f in opens if "refused" not in f)
    follows = [v for f in replaced for key in ("follow_blue", "follow_dusk") for v in f[key] if v is not None]
    print("  %s: %d of %d photos within the goal; %d of %d open skies replaced (goal %.0f %%); "
          "median IoU %s, lowest %s, largest spill %s; light follows the sky by %s"
          % (label, sum(1 for _, f in rows if photo_ok(f)), len(rows), opens_done, len(opens), 100 * GOAL_OPEN,
             "%.2f" % statistics.median([f["iou"] for f in replaced]) if replaced else "-",
             "%.2f" % min(f["iou"] for f in replaced) if replaced else "-",
             "%.1f %%" % (100 * max(f["spill"] for f in replaced)) if replaced else "-",
             "%.0f to %.0f %% (median %.0f %%, goal %.0f to %.0f %%)"
             % (100 * min(follows), 100 * max(follows), 100 * statistics.median(follows),
                100 * GOAL_FOLLOW[0], 100 * GOAL_FOLLOW[1]) if follows else "-"))


def quality(versions, work, tuned_only=False, only=()):
    print("Skies (IoU with the drawn sky; spill: share of the replaced area that isn't sky; seam: length"
          " of its edge through sky left as it was, as a share of the sky's edge; thin and water: share changed; light: how"
          " far the ground's brightness/warmth moved with the sky's, in %%; %d px either side of a drawn"
          " edge and areas drawn as unsure not counted)" % EDGE_BAND)
    rows = {label: [] for label, _ in versions}
    for name in sorted(f[:-5] for f in os.listdir(TRUTH) if f.endswith(".json")):
        if only and name not in only:
            continue
        with open(os.path.join(TRUTH, name + ".json")) as f:
            truth = json.load(f)
        if tuned_only and truth.get("held_out"):
            continue
        mark = " (held out)" if truth.get("held_out") else ""
        print("  %s%s%s" % (name, " [open]" if truth.get("open") else "", mark))
        for label, scripts in versions:
            figures = measure_photo(scripts, name, truth, work)
            rows[label].append((truth, figures))
            print("    %-6s %s" % (label, photo_line(figures)))
    for label, _ in versions:
        summary(label + ", tuned on", [(t, f) for t, f in rows[label] if not t.get("held_out")])
        summary(label + ", held out", [(t, f) for t, f in rows[label] if t.get("held_out")])

    print("Photos without a sky (each must be refused)")
    painted = {label: [0, 0] for label, _ in versions}
    for name, package, member, held_out in NO_SKY:
        if (tuned_only and held_out) or (only and name not in only):
            continue
        photo = local_copy(package, member, name, work)
        print("  %s%s" % (name, " (held out)" if held_out else ""))
        for label, scripts in versions:
            result, error = sky_run(scripts, photo, "blue", work)
            if result is None:
                print("    %-6s refused: %s" % (label, error))
                continue
            before = cv2.imread(photo)
            share = float(changed(before, result).mean())
            painted[label][1 if held_out else 0] += 1
            print("    %-6s FALSE SKY over %.1f %% of the photo" % (label, share * 100))
    held = sum(1 for entry in NO_SKY if entry[3])
    for label, _ in versions:
        print("  %s: %d of %d painted, held out %d of %d" % (label, painted[label][0], len(NO_SKY) - held,
                                                           painted[label][1], held))


def one_run(core, args):
    """Wall time, peak memory and processor time of one run. The peak is the one GNU time reads
    of its own child: a process started straight from this one keeps, across its exec, the
    high-water mark of this process's memory (the photos the quality part held)."""
    started = time.monotonic()
    child = subprocess.Popen(["/usr/bin/time", "-f", "peak %M", "taskset", "-c", str(core)] + args,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - started
    err = child.stderr.read().decode("utf-8", "replace")
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("sky.py failed: %s" % err.strip())
    peak = int(err.strip().splitlines()[-1].split()[-1]) * 1024
    return seconds, peak, usage.ru_utime + usage.ru_stime


def speed(label, scripts, work, runs):
    with open(os.path.join(TRUTH, TIMED + ".json")) as f:
        truth = json.load(f)
    image = cv2.imread(str(photo_cache.photo(truth["package"], truth["member"])))
    source = os.path.join(work, "IMG_0001.jpg")
    cv2.imwrite(source, cv2.resize(image, (WIDTH, HEIGHT), interpolation=cv2.INTER_CUBIC),
                [cv2.IMWRITE_JPEG_QUALITY, 92])
    del image
    core = min(os.sched_getaffinity(0))
    print("%s: sky.py on %s scaled to %d x %d (%.0f megapixels, %.1f MB JPEG), on core %d, %d runs a sky"
          % (label, TIMED, WIDTH, HEIGHT, WIDTH * HEIGHT / 1e6, os.path.getsize(source) / 1e6, core, runs))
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
    parser.add_argument("--before")
    parser.add_argument("--tuned-only", action="store_true", help="leave out the held-out photos")
    parser.add_argument("--no-speed", action="store_true")
    parser.add_argument("--only", nargs="*", default=(), help="only the photos of these names")
    args = parser.parse_args(argv[1:])
    versions = ([("before", os.path.abspath(args.before))] if args.before else []) + \
        [("after" if args.before else "now", os.path.abspath(args.scripts))]
    work = tempfile.mkdtemp(prefix="palomex-sky-bench-")
    try:
        quality(versions, work, args.tuned_only, args.only)
        for label, scripts in versions if not args.no_speed else ():
            speed(label, scripts, work, args.runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
