#!/usr/bin/env python3
"""Measures the sky of every photo in a folder.

Usage: sky_analyze.py FOLDER --out FILE

Writes one JSON document to FILE:
    {"folder": FOLDER, "measured": N, "with_sky": K, "to_replace": R,
     "photos": [{"file", "sky_share", "horizon", "brightness",
                 "saturation", "colour", "kind", "replace", "note"}, ...],
     "failed": [{"file", "error"}, ...]}
`sky_share` is the share of the photo that is sky, `horizon` how far down the sky reaches (0 at
the top, 1 at the bottom), `colour` the sky's mean colour as "#rrggbb", `kind` one of "none",
"clear", "sunset", "hazy" and "overcast", `replace` whether a new sky would help (a sky grey or
washed out; a clear sky or a sunset is good as it is), and `note` the sentence that says why not
(what sky.py would say refusing it, or that the sky is good as it is), null where it would. Photos are JPEG, PNG, TIFF and raw files directly in the folder, in name order.
Exit 0 once the document is written, 1 with an "Error: " line when the folder cannot be read or
the document cannot be written, 2 for a wrong command line.
"""

import argparse
import json
import os
import sys

import cv2
import numpy as np

import qc_common
import sky_doubt
import sky_mask
from qc_common import Failure

PICTURE_EXTENSIONS = qc_common.JPEG_EXTENSIONS | qc_common.TIFF_EXTENSIONS | {".png"}
# Below this share a photo counts as having no sky.
MIN_SKY_SHARE = 0.01
# A sunset: at least this share of the sky warmer than grey, and the sky this saturated.
SUNSET_WARM_SHARE = 0.15
SUNSET_SATURATION = 0.2
# A clear sky is at least this bright (0 to 1); a darker one is a storm's or the night's.
CLEAR_BRIGHTNESS = 0.6


def read_small(path):
    if qc_common.extension(path) in qc_common.JPEG_EXTENSIONS:
        try:
            data = qc_common.read_shared_bytes(path, qc_common.PHOTO_CAP)
        except OSError:
            data = None
        # The JPEG decoder scales while it decodes: a quarter of the work. The mask is found
        # at the size sky.py finds it, so a photo that would come out smaller is read whole.
        image = qc_common.decode_photo(data, cv2.IMREAD_REDUCED_COLOR_4)
        if image is not None and max(image.shape[:2]) >= sky_mask.MASK_LONG_SIDE:
            return sky_mask.small_copy(image)
    return sky_mask.small_copy(qc_common.read_photo(path))


def measure(path):
    small = read_small(path)
    h = small.shape[0]
    region = sky_mask.sky_region(small)
    # What sky.py would refuse to replace is no sky to measure either.
    doubt = sky_doubt.sky_doubt(small, region)
    share = 0.0 if doubt else float(region.mean())
    entry = {"file": os.path.basename(path), "sky_share": round(share, 4)}
    if share < MIN_SKY_SHARE:
        entry.update(horizon=None, brightness=None, saturation=None, colour=None, kind="none",
                     replace=False, note=doubt or "Found no sky to replace")
        return entry
    sky = small[region > 0]
    b, g, r = (float(v) for v in sky.mean(axis=0))
    hsv = cv2.cvtColor(sky.reshape(-1, 1, 3), cv2.COLOR_BGR2HSV).reshape(-1, 3).astype(np.float32)
    saturation = float(hsv[:, 1].mean()) / 255.0
    brightness = float(hsv[:, 2].mean()) / 255.0
    reach = np.nonzero(region.any(axis=1))[0]
    warm = float(((sky[:, 2].astype(np.int16) - sky[:, 0]) > 4).mean())
    note = None
    if warm >= SUNSET_WARM_SHARE and saturation >= SUNSET_SATURATION:
        kind, note = "sunset", "The sky is a sunset worth keeping; left as it is"
    elif brightness < CLEAR_BRIGHTNESS:
        # Dark and saturated is a storm or a night sky, not a clear one.
        kind = "overcast"
    elif saturation >= 0.25:
        kind, note = "clear", "The sky is clear already; left as it is"
    elif saturation >= 0.1:
        kind = "hazy"
    else:
        kind = "overcast"
    entry.update(horizon=round(float(reach[-1] + 1) / h, 4), brightness=round(brightness, 4),
                 saturation=round(saturation, 4),
                 colour="#%02x%02x%02x" % (round(r), round(g), round(b)), kind=kind,
                 replace=note is None, note=note)
    return entry


def main(argv):
    parser = argparse.ArgumentParser(prog="sky_analyze.py")
    parser.add_argument("folder")
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    try:
        names = sorted(os.listdir(args.folder))
    except OSError as e:
        print("Error: couldn't read %s: %s" % (args.folder, e.strerror or e), file=sys.stderr)
        return 1
    wanted = PICTURE_EXTENSIONS | qc_common.RAW_EXTENSIONS
    photos, failed = [], []
    for name in names:
        path = os.path.join(args.folder, name)
        if qc_common.extension(name) not in wanted or not os.path.isfile(path):
            continue
        try:
            photos.append(measure(path))
        except (Failure, OSError) as e:
            failed.append({"file": name, "error": str(e)})
            qc_common.say("sky", "%s: %s" % (name, e))
    document = {
        "folder": args.folder,
        "measured": len(photos),
        "with_sky": sum(1 for p in photos if p["kind"] != "none"),
        "to_replace": sum(1 for p in photos if p["replace"]),
        "photos": photos,
        "failed": failed,
    }
    try:
        qc_common.write_file_atomically(args.out, json.dumps(document, indent=2) + "\n")
    except OSError as e:
        print("Error: couldn't write %s: %s" % (args.out, e.strerror or e), file=sys.stderr)
        return 1
    qc_common.say("sky", "measured %d photos, %d with a sky" % (len(photos), document["with_sky"]))
    return 0


if __name__ == "__main__":
    qc_common.run_main(main, "Error: stopped before the end", sys.stderr)
