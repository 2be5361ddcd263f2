#!/usr/bin/env python3
"""Replaces the sky of one photo.

Usage: sky.py PHOTO [--all] --dest FOLDER --sky SKY --preview-dir FOLDER --progress FILE

SKY is the name of a sky this script ships (blue, clouds, dusk) or the path of a sky photo
inside the Dropbox folder the program gives in PALOMEX_DROPBOX_DIR (from that folder, or whole).
The sky is found at a small size (sky_mask), feathered, scaled up and blended with the new
sky band by band down to the horizon, veiled low down in the old sky's colour there as haze
veils a far skyline; the rest of the photo takes on a share of the change from the old sky's
light to the new one's (brightness and warmth), one gain a channel.

Writes "<stem>_SKY_preview.jpg" into the preview folder and, with --all, the full-size
"<stem>_SKY.jpg" into the destination, with the photo's metadata. Progress goes to the
progress file as "<fraction> <caption>". Exit 0 when both are written; 1 with an "Error: "
line when the photo has no sky or cannot be read or written; 2 for a wrong command line.
"""

import argparse
import math
import os
import sys

import cv2
import numpy as np

import qc_common
import sky_doubt
import sky_mask
import sky_render
from qc_common import Failure

RESULT_QUALITY = 92
PREVIEW_QUALITY = 85
PREVIEW_LONG_SIDE = 1600
# Rows blended at a time: the arithmetic stays small whatever the photo's size.
BAND_ROWS = 256
# The most the new sky's channels are scaled by to match the old sky at the skyline.
MAX_GAIN = 1.3
# The ground takes on this share of the change from the old sky's light to the new one's, in
# brightness and in warmth (red against blue), within LIGHT_LIMIT either way: under a blue sky
# the same street is brighter and warmer than under an overcast one, at dusk darker and warmer.
FOLLOW_BRIGHTNESS = 0.3
FOLLOW_WARMTH = 0.3
LIGHT_LIMIT = 1.25
# Haze: over the lowest HAZE_REACH of the sky's height the new sky is veiled, up to HAZE at the
# skyline, in the old sky's own colour there, as the air over a far skyline veils any sky.
HAZE = 0.35
HAZE_REACH = 0.15


def sky_photo_path(choice):
    """The sky photo a choice that names no shipped sky gives: a photo inside the Dropbox folder
    (PALOMEX_DROPBOX_DIR), the path taken from there, every link on its way followed. Any other
    file of the machine would end up in the result and in the preview the service is sent."""
    dropbox = qc_common.dropbox_dir()
    path = os.path.join(dropbox, choice) if dropbox else choice
    if not qc_common.leads_inside(path, dropbox):
        raise Failure("The sky \"%s\" is neither one of %s nor a photo inside the Dropbox folder"
                      % (choice, ", ".join(sky_render.SKIES)))
    if not os.path.lexists(path):
        raise Failure("There is no sky called \"%s\": name one of %s, or give a sky photo's path "
                      "inside the Dropbox folder" % (choice, ", ".join(sky_render.SKIES)))
    return path


def sky_picture(choice, width, height):
    """The new sky, width by height, BGR uint8."""
    if choice.strip().lower() in sky_render.SKIES:
        return sky_render.render_sky(choice.strip().lower(), width, height)
    picture = qc_common.eight_bit(qc_common.read_photo(sky_photo_path(choice)))
    sh, sw = picture.shape[:2]
    # Cover the sky's area, the photo's horizon on the sky photo's bottom edge.
    scale = max(width / sw, height / sh)
    covered = cv2.resize(picture, (max(width, math.ceil(sw * scale)), max(height, math.ceil(sh * scale))),
                         interpolation=cv2.INTER_AREA if scale < 1 else cv2.INTER_LINEAR)
    left = (covered.shape[1] - width) // 2
    return covered[covered.shape[0] - height:, left:left + width]


def skyline_gains(photo, region, sky):
    """Per channel (B, G, R), what the new sky is multiplied by at the skyline so that its
    brightness and colour temperature (red against blue) there match the old sky's; green
    follows the brightness only, so a match never tints the sky green or purple. Within limits:
    a grey sky makes the new one paler and warmer at the horizon, not grey."""
    h, w = photo.shape[:2]
    sh, sw = region.shape
    lines = sky_mask.lowest_rows(region)
    columns = np.nonzero(lines)[0]
    # A few small rows above the skyline, well inside the old sky.
    ys = np.clip((lines[columns] - 3) * h // sh, 0, sky.shape[0] - 1)
    xs = np.minimum(columns * w // sw, w - 1)
    old = photo[ys, xs].astype(np.float64).mean(axis=0) + 1.0
    new = sky[ys, xs].astype(np.float64).mean(axis=0) + 1.0
    luma = np.array([0.114, 0.587, 0.299])
    brightness = np.clip(old @ luma / (new @ luma), 1.0 / MAX_GAIN, MAX_GAIN)
    warmth = np.sqrt(np.clip((old[2] / old[0]) / (new[2] / new[0]), 1.0 / MAX_GAIN, MAX_GAIN))
    return (brightness * np.array([1.0 / warmth, 1.0, warmth])).astype(np.float32)


def _log_light(bgr):
    """Natural logs of the mean brightness and of the warmth (red against blue) of BGR pixels."""
    b, g, r = (float(v) + 1.0 for v in np.asarray(bgr, np.float64).reshape(-1, 3).mean(axis=0))
    return math.log(0.114 * b + 0.587 * g + 0.299 * r), math.log(r / b)


def ground_gains(old_sky, new_sky):
    """Per channel (B, G, R), what the ground is multiplied by so that its light follows the
    change from the old sky (pixels) to the new one."""
    old_brightness, old_warmth = _log_light(old_sky)
    new_brightness, new_warmth = _log_light(new_sky)
    brightness = math.exp(FOLLOW_BRIGHTNESS * (new_brightness - old_brightness))
    warmth = math.exp(FOLLOW_WARMTH * (new_warmth - old_warmth) / 2.0)
    gains = brightness * np.array([1.0 / warmth, 1.0, warmth])
    return np.clip(gains, 1.0 / LIGHT_LIMIT, LIGHT_LIMIT).astype(np.float32)


def haze_colours(photo, region, width):
    """Per column of the photo, the old sky's colour just above the skyline (where a column has
    no sky, that of the nearest column that has), as a row of BGR float32."""
    h, w = photo.shape[:2]
    sh, sw = region.shape
    lines = sky_mask.lowest_rows(region)
    columns = np.nonzero(lines)[0]
    ys = np.clip((lines[columns] - 3) * h // sh, 0, h - 1)
    xs = np.minimum(columns * w // sw, w - 1)
    colours = photo[ys, xs].astype(np.float32)
    nearest = columns[np.clip(np.searchsorted(columns, np.arange(sw)), 0, len(columns) - 1)]
    row = colours[np.searchsorted(columns, nearest)]
    row = cv2.GaussianBlur(row[None], (0, 0), 3)[0] if len(row) > 1 else row
    return cv2.resize(row[None], (width, 1), interpolation=cv2.INTER_LINEAR)[0]


def new_sky_rows(rows, scale, veil):
    """The new sky's rows (BGR uint8) times `scale` (a gain a row and channel), plus `veil`
    (rows by columns, or None), as BGR uint8. A shipped sky is one colour a row, worked out
    once a row rather than once a pixel."""
    if rows.strides[1] == 0:
        new = rows[:, :1].astype(np.float32) * scale
        if veil is None:
            new = np.clip(new, 0, 255).astype(np.uint8)
            return np.ascontiguousarray(np.broadcast_to(new, rows.shape))
        new = new + veil
    else:
        new = rows * scale
        if veil is not None:
            new += veil
    return np.clip(new, 0, 255, out=new).astype(np.uint8)


def replace_sky(photo, choice, progress):
    """The photo with its new sky (in place), and the share of it that was sky."""
    h, w = photo.shape[:2]
    progress.update(0.25, "Finding the sky")
    # The guided filter's copy first, the mask's from it: one pass over the full-size photo.
    medium = sky_mask.small_copy(photo, sky_render.GUIDE_LONG_SIDE)
    small = sky_mask.small_copy(medium)
    region = sky_mask.sky_region(small)
    doubt = sky_doubt.sky_doubt(small, region)
    if doubt:
        raise Failure(doubt)
    share = float(region.mean())
    rows = np.nonzero(region.max(axis=1) > 0)[0]
    # The blend reaches a little below the lowest line the mask touches, for the refined edge.
    reach = min(h, math.ceil((rows[-1] + 4) * h / small.shape[0]))

    progress.update(0.45, "Blending the sky")
    sky = sky_picture(choice, w, reach)
    gains = skyline_gains(photo, region, sky) - 1.0
    # The ground's light follows the new sky, matched as it is at the skyline.
    sh, sw = region.shape
    ys, xs = np.nonzero(region)
    ys, xs = np.minimum(ys * h // sh, reach - 1), np.minimum(xs * w // sw, w - 1)
    ground = ground_gains(photo[ys, xs], sky[ys, xs] * (1.0 + gains))
    haze = haze_colours(photo, region, w)
    # One look-up a channel: the gain costs next to nothing on the full-size photo.
    relight = np.clip(np.rint(np.arange(256, dtype=np.float32)[:, None] * ground[None, :]), 0, 255)
    relight = relight.astype(np.uint8).reshape(256, 1, 3)
    mask = sky_render.FullSizeMask(photo, medium, region)
    del medium
    lowest = max(1.0, float(rows[-1] + 1) * h / small.shape[0])
    for top in range(0, reach, BAND_ROWS):
        bottom = min(reach, top + BAND_ROWS)
        weight = mask.rows(top, bottom)
        height = np.arange(top, bottom, dtype=np.float32) / lowest
        # The match is whole at the skyline and fades out towards the top of the sky.
        ramp = np.minimum(1.0, height)[:, None, None] ** 2
        veil = (HAZE * np.clip((height - (1.0 - HAZE_REACH)) / HAZE_REACH, 0.0, 1.0))[:, None, None]
        new = new_sky_rows(sky[top:bottom], ((1.0 + ramp * gains) * (1.0 - veil)).astype(np.float32),
                           (haze[None] * veil) if veil.any() else None)
        lit = cv2.LUT(photo[top:bottom], relight)
        photo[top:bottom] = cv2.blendLinear(new, lit, weight, 1.0 - weight)
    for top in range(reach, h, BAND_ROWS):
        bottom = min(h, top + BAND_ROWS)
        photo[top:bottom] = cv2.LUT(photo[top:bottom], relight)
    return photo, share


def main(argv):
    parser = argparse.ArgumentParser(prog="sky.py")
    parser.add_argument("photo")
    parser.add_argument("--all", action="store_true")
    parser.add_argument("--dest")
    parser.add_argument("--sky", required=True)
    parser.add_argument("--preview-dir", required=True)
    parser.add_argument("--progress")
    args = parser.parse_args(argv)
    if args.all and not args.dest:
        parser.error("--all needs --dest")
    progress = qc_common.Progress(args.progress)
    stem = os.path.splitext(os.path.basename(args.photo))[0]

    try:
        progress.update(0.05, "Reading the photo")
        photo = qc_common.eight_bit(qc_common.read_photo(args.photo))
        result, share = replace_sky(photo, args.sky, progress)
        qc_common.say("sky", "%s: sky over %d%% of the photo" % (stem, round(share * 100)))

        if args.all:
            progress.update(0.7, "Writing the result")
            os.makedirs(args.dest, exist_ok=True)
            target = os.path.join(args.dest, stem + "_SKY.jpg")
            qc_common.write_jpeg(target, result, RESULT_QUALITY, metadata_from=args.photo)
            qc_common.say("sky", "wrote %s" % target)

        progress.update(0.9, "Writing the preview")
        os.makedirs(args.preview_dir, exist_ok=True)
        preview = os.path.join(args.preview_dir, stem + "_SKY_preview.jpg")
        qc_common.write_jpeg(preview, sky_mask.small_copy(result, PREVIEW_LONG_SIDE), PREVIEW_QUALITY)
        qc_common.say("sky", "wrote %s" % preview)
    except (Failure, OSError) as e:
        print("Error: %s: %s" % (stem, e), file=sys.stderr, flush=True)
        return 1
    progress.update(1, "New sky on %s" % stem)
    return 0


if __name__ == "__main__":
    qc_common.run_main(main, "Error: stopped before the end", sys.stderr)
