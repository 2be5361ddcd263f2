#!/usr/bin/env python3
"""Fuses the exposure brackets of a shoot and puts the results in its collection.

Usage: brackets.py RAW_FOLDER --collection NAME --progress FILE [--categories a,b] [--resume]

The photos are the raw, JPEG and TIFF files directly in RAW_FOLDER, links left out (a JPEG or
TIFF beside a raw file of the same name is the camera's copy of that frame and is left out too)
whose category, as the routing record ".palomex-routes.json" beside them gives it, is edited
here: the categories given, else those the record routes to this machine, else all. In capture
order, a frame joins the bracket before it when it was taken at most BRACKET_GAP_SECONDS after
that bracket's last frame and, when the camera marks its brackets, it is marked as a bracket
frame with an offset; otherwise when its exposure differs from every frame of the bracket by
MIN_STEP_EV or more.

Each bracket is fused with enfuse (PALOMEX_ENFUSE, else enfuse on the PATH) into
"<shoot>/Fused/<first frame>_fused.tif", raw frames developed to 16-bit TIFF with dcraw_emu
first (the camera's white balance and colour, turned upright; within the memory, file size and
time a raw file of its declared size needs). Frames that moved between shots are aligned to
the frame of middle exposure first (OpenCV's ECC, shift and turn) and the fused photo is
cropped to what all of them cover; frames that lie within half a pixel of each other are fused
as they are (told on reduced frames, tile by tile, without loading OpenCV), and a bracket whose
alignment doesn't converge is fused as shot with a line saying so. A bracket whose frames are
not all of one size, or that holds a frame declaring more pixels than a photo has, or a raw file
that can't be developed, fails with a line saying why; the others go on. Fused photos and
single frames go into the collection in capture order. A "Fused" folder that leads out of the
shoot (a link to elsewhere) fails the run before anything is written.

A JPEG frame's size and tags are read by Pillow (frame_file.py); ExifTool, kept open for the
run, reads the other photos' tags and a JPEG's maker notes, and copies the Exif of a bracket's
middle frame onto its fused photo. A frame is read again only as the file first read (a link, a
FIFO or another file put in its place fails its bracket), and every tool is given that open
file, never its name again. A photo that can't be read as one goes on as a single photo, and one
without a capture time too, each with a line.

The brackets are fused side by side, one a core of those the process may run on, and no more at
once than fit in half the memory free when the run starts and in 2 GB whatever the cores (enfuse
takes about 14 bytes a pixel and 8 more for each frame of 8-bit samples, 16 of 16-bit ones: 3
frames of 11.6 megapixels about 0.44 GB, so 4 of them at a time, of 20 megapixels about 0.76 GB,
so 2 of them); the line "fusing <N> brackets, <K> at a time (in at most <M> MB)" states that
bound. The cores are shared out among the enfuses running at once, as their threads (the last
brackets of a run take an even share of all of them even while the others hold theirs). A
tripod bracket's enfuse starts while its frames are checked, and the next bracket's while the
last one's photo is tagged and put in place. A bracket fused ahead of its turn is recorded in
the run record at once, so a run killed meanwhile fuses it no more.

The run is kept in ".palomex-run.json" beside the photos: {"runs": [{"host", "pid", "started",
"finished", "collection", "categories", "done": {bracket: fused photo relative to the shoot},
"failed"}, ...]}.
`finished` stays null until the run ends. With --resume, a bracket an earlier run fused whose
photo is still there is not fused again.

Output: "[brackets] scanned: <N> photos", a line per bracket, then one JSON line {"collection",
"fused", "singles"}; "nothing to do yet: ..." when none of the photos to edit are there. Exit 0
when every bracket was fused, 1 when one was not or a step failed, 2 for a wrong command line,
143 when stopped by SIGTERM.
"""

import os
import shutil
import subprocess
import sys

import qc_common


def start_exiftool():
    """ExifTool waiting for commands (-stay_open), killed when the thread that starts it ends
    (an ExifTool left reading a closed pipe would wait for more commands for ever; the run's
    main thread and the workers of its pool live as long as its work); None when it isn't
    installed."""
    program = qc_common.which("exiftool")
    if not program:
        return None
    setpriv = qc_common.which("setpriv")
    ending = [setpriv, "--pdeathsig", "KILL", "--"] if setpriv else []
    try:
        return subprocess.Popen(
            ending + [program, "-stay_open", "True", "-@", "-", "-common_args", "-q", "-q",
                      "-charset", "filename=utf8"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    except OSError:
        return None


def holds_photos(argv):
    """Whether the folder a run is given holds photos: ExifTool then reads some of their tags
    and copies them onto the fused photos."""
    for folder in argv:
        if not folder.startswith("-") and os.path.isdir(folder):
            with os.scandir(folder) as entries:
                return any(qc_common.extension(e.name) in TAKEN for e in entries)
    return False


TAKEN = qc_common.RAW_EXTENSIONS | qc_common.JPEG_EXTENSIONS | qc_common.TIFF_EXTENSIONS

# ExifTool's Perl takes longer to load than the rest of this script: a run that needs it starts
# it first, so that it loads while the script does.
started_exiftool = [start_exiftool()] if __name__ == "__main__" and holds_photos(
    sys.argv[1:]) else []

import argparse
import concurrent.futures
import contextlib
import datetime
import importlib
import json
import math
import socket
import tempfile
import threading

import frame_file
from qc_common import Failure, say

CATEGORIES = ("aerial", "interior", "exterior")
ROUTING_RECORD = ".palomex-routes.json"
RUN_RECORD = ".palomex-run.json"
# As large as the program reads them.
ROUTING_RECORD_CAP = 16 << 20
RUN_RECORD_CAP = 4 << 20
FUSED_FOLDER = "Fused"
BRACKET_GAP_SECONDS = 7.0
MIN_STEP_EV = 0.3
KEPT_RUNS = 20
EXIF_TAGS = ("DateTimeOriginal", "SubSecTimeOriginal", "BracketMode", "AEBBracketValue",
             "ExposureTime", "FNumber", "ISO", "ExposureCompensation", "ImageSize", "BitsPerSample")


# --- what to edit ------------------------------------------------------------------------------

def category_list(text):
    names = [n.strip() for n in text.split(",") if n.strip()]
    unknown = [n for n in names if n not in CATEGORIES]
    if unknown:
        raise argparse.ArgumentTypeError("unknown category %s (use %s)" % (
            ", ".join(unknown), ", ".join(CATEGORIES)))
    return names


def routing_record(folder):
    try:
        record = qc_common.read_shared_record(os.path.join(folder, ROUTING_RECORD),
                                              ROUTING_RECORD_CAP)
    except qc_common.Unreadable as e:
        say("brackets", "couldn't read %s (%s); going on without it" % (ROUTING_RECORD, e))
        return None
    return record if isinstance(record, dict) else None


def here_categories(record):
    """The categories edited on this machine: routed here, or here as well as elsewhere."""
    routes = record.get("routes")
    routes = routes if isinstance(routes, dict) else {}
    here = []
    for category in CATEGORIES:
        route = routes.get(category)
        if not isinstance(route, dict):
            here.append(category)
            continue
        also = route.get("also")
        if route.get("kind") == "here" or (isinstance(also, dict) and also.get("kind") == "here"):
            here.append(category)
    return here


def photos_to_edit(folder, categories, record):
    try:
        names = sorted(os.listdir(folder))
    except OSError as e:
        raise Failure("Couldn't read %s: %s" % (folder, e.strerror or e))
    # A link is not taken: it may lead to a photo outside the shoot.
    taken = [n for n in names if not n.startswith(".") and qc_common.extension(n) in TAKEN
             and qc_common.is_plain_file(os.path.join(folder, n))]
    raw_stems = {os.path.splitext(n)[0] for n in taken
                 if qc_common.extension(n) in qc_common.RAW_EXTENSIONS}
    taken = [n for n in taken if qc_common.extension(n) in qc_common.RAW_EXTENSIONS
             or os.path.splitext(n)[0] not in raw_stems]
    known = record.get("categories") if record else None
    known = known if isinstance(known, dict) else {}
    # A photo the record does not name is an interior, as the import sorts it.
    return [os.path.join(folder, n) for n in taken if known.get(n, "interior") in categories]


# --- brackets ----------------------------------------------------------------------------------

class Frame:
    def __init__(self, path, tags, seen=None):
        self.path = path
        self.name = os.path.basename(path)
        self.time = capture_seconds(tags)
        self.bracket_mode = number(tags.get("BracketMode"))
        self.offset = number(tags.get("AEBBracketValue"))
        self.exposure = exposure_value(tags)
        self.size = image_size(tags)
        self.pixels = self.size[0] * self.size[1] if self.size else None
        self.sample_bytes = 2 if qc_common.extension(path) in qc_common.RAW_EXTENSIONS or any(
            b > 8 for b in numbers(tags.get("BitsPerSample"))) else 1
        # The file's identity when its tags were read (frame_file.identity).
        self.seen = seen

    def problem(self):
        """Why the frame can't be fused, before anything is done with it; None when it can."""
        if self.pixels and self.pixels > qc_common.MAX_PHOTO_PIXELS:
            return "%s declares %d x %d pixels, more than a photo holds" % ((self.name,) + self.size)
        return None

    def pinned(self):
        """A descriptor of the frame as first read (frame_file.open_frame); Failure saying
        why when it can't be had."""
        try:
            return frame_file.open_frame(self.path, self.seen)[0]
        except OSError as e:
            raise Failure("couldn't read %s: %s" % (self.name, e.strerror or e))


def number(value):
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        return float(value)
    if isinstance(value, str):
        try:
            return float(value.strip().lstrip("+"))
        except ValueError:
            return None
    return None


def numbers(value):
    if isinstance(value, str):
        return [n for n in (number(part) for part in value.replace("x", " ").split()) if n]
    found = number(value)
    return [found] if found else []


def image_size(tags):
    size = numbers(tags.get("ImageSize"))
    return (int(size[0]), int(size[1])) if len(size) == 2 else None


def capture_seconds(tags):
    text = tags.get("DateTimeOriginal")
    if not isinstance(text, str):
        return None
    try:
        moment = datetime.datetime.strptime(text.strip()[:19], "%Y:%m:%d %H:%M:%S")
    except ValueError:
        return None
    seconds = (moment - datetime.datetime(1970, 1, 1)).total_seconds()
    fraction = str(tags.get("SubSecTimeOriginal", "")).strip()
    if fraction.isdigit():
        seconds += int(fraction) / 10 ** len(fraction)
    return seconds


def exposure_value(tags):
    """How much light the frame took, in stops: exposure time times ISO over the f-number
    squared; else the exposure compensation."""
    time = number(tags.get("ExposureTime"))
    if time and time > 0:
        iso = number(tags.get("ISO")) or 100.0
        aperture = number(tags.get("FNumber")) or 1.0
        return math.log2(time * iso / (aperture * aperture))
    return number(tags.get("ExposureCompensation"))


# Photos ExifTool is given at once, each open meanwhile.
EXIFTOOL_BATCH = 200


def read_frames(paths, exiftool, meanwhile=lambda: None):
    """The photos' frames: a JPEG's size and tags read by Pillow, the other photos' tags and a
    JPEG's maker notes by the run's ExifTool, each photo opened as the regular file it is
    (a photo that has become a link or a FIFO, or isn't there, is left out with a line);
    `meanwhile` is called while ExifTool reads."""
    read, seen, asked, unread = {}, {}, [], set()
    for path in paths:
        if qc_common.extension(path) not in qc_common.JPEG_EXTENSIONS:
            asked.append(path)
            continue
        try:
            fd, seen[path] = frame_file.open_frame(path)
        except OSError as e:
            say("brackets", "%s: left out: %s" % (os.path.basename(path), e.strerror or e))
            continue
        try:
            header = frame_file.read_jpeg(fd)
        except qc_common.Unreadable as e:
            say("brackets", "couldn't read %s as a photo (%s); it goes on as a single photo" % (
                os.path.basename(path), e))
            unread.add(path)
            continue
        finally:
            os.close(fd)
        read[path] = header.tags
        if header.asks_exiftool:
            asked.append(path)
    for start in range(0, len(asked), EXIFTOOL_BATCH):
        for path, tags in read_with_exiftool(asked[start:start + EXIFTOOL_BATCH], seen, exiftool,
                                             meanwhile if start == 0 else lambda: None).items():
            # The size Pillow read is the one the decoder sees.
            read[path] = dict(tags, **{k: v for k, v in read.get(path, {}).items()
                                       if k in ("ImageSize", "BitsPerSample")})
    frames = []
    for path in paths:
        if path in seen:
            frame = Frame(path, read.get(path, {}), seen[path])
            frames.append(frame)
            if frame.time is None and path not in unread:
                say("brackets", "%s holds no capture time that can be read; it goes on as a "
                    "single photo" % frame.name)
    return frames


def read_with_exiftool(paths, seen, exiftool, meanwhile):
    """{path: tags} of the photos as the run's ExifTool reads them, given each photo open (its
    identity put in `seen`, or checked against what is there); those that can't be opened are
    left out with a line."""
    opened = {}
    try:
        for path in paths:
            try:
                fd, seen[path] = frame_file.open_frame(path, seen.get(path))
            except OSError as e:
                say("brackets", "%s: left out: %s" % (os.path.basename(path), e.strerror or e))
                seen.pop(path, None)
                continue
            opened[frame_file.opened_path(fd)] = (path, fd)
        if not opened:
            return {}
        args = ["-j", "-n"] + ["-" + t for t in EXIF_TAGS] + list(opened)
        reading = exiftool.begin(args)
        meanwhile()
        out = exiftool.result(reading)
        if out is None:
            # Not to be had from the run's ExifTool (none running).
            program = qc_common.tool("exiftool")
            out = subprocess.run([program, "-q", "-q"] + args, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    finally:
        for _, fd in opened.values():
            os.close(fd)
    try:
        entries = json.loads(out.decode("utf-8", "replace") or "[]")
    except ValueError:
        raise Failure("exiftool couldn't read the capture times of the photos")
    if not isinstance(entries, list):
        raise Failure("exiftool couldn't read the capture times of the photos")
    return {opened[e["SourceFile"]][0]: e for e in entries
            if isinstance(e, dict) and isinstance(e.get("SourceFile"), str) and e["SourceFile"] in opened}


def group_brackets(frames):
    """The frames in capture order, grouped into brackets (a single frame is a group of one)."""
    frames = sorted(frames, key=lambda f: (f.time is None, f.time or 0.0, f.name.encode()))
    groups = []
    for frame in frames:
        group = groups[-1] if groups else None
        if group and joins(group, frame):
            group.append(frame)
        else:
            groups.append([frame])
    return groups


def joins(group, frame):
    first, last = group[0], group[-1]
    if frame.time is None or last.time is None or frame.time - last.time > BRACKET_GAP_SECONDS:
        return False
    if first.bracket_mode is not None or frame.bracket_mode is not None:
        # The camera says which frames are bracket frames.
        return (first.bracket_mode == 1 and frame.bracket_mode == 1 and frame.offset is not None
                and abs(frame.offset) >= 0.01)
    if frame.exposure is None:
        return False
    return all(other.exposure is not None and abs(frame.exposure - other.exposure) >= MIN_STEP_EV
               for other in group)


def bracket_key(group):
    return "+".join(f.name for f in group)


# --- the run record ----------------------------------------------------------------------------

class RunRecord:
    def __init__(self, folder):
        self.path = os.path.join(folder, RUN_RECORD)
        self.runs = []
        try:
            value = qc_common.read_shared_record(self.path, RUN_RECORD_CAP)
            if isinstance(value, dict) and isinstance(value.get("runs"), list):
                self.runs = value["runs"]
            elif value is not None:
                say("brackets", "%s holds no list of runs; starting it anew" % RUN_RECORD)
        except qc_common.Unreadable as e:
            say("brackets", "couldn't read %s (%s); starting it anew" % (RUN_RECORD, e))
        self.entry = None

    def earlier_done(self):
        done = {}
        for run in self.runs:
            if isinstance(run, dict) and isinstance(run.get("done"), dict):
                done.update((k, v) for k, v in run["done"].items() if isinstance(v, str))
        return done

    def begin(self, collection, categories):
        self.entry = {"host": socket.gethostname(), "pid": os.getpid(),
                      "started": qc_common.now_stamp(), "finished": None,
                      "collection": collection, "categories": categories, "done": {}, "failed": []}
        self.runs = self.runs[-(KEPT_RUNS - 1):] + [self.entry]
        self.save()

    def save(self):
        try:
            qc_common.write_file_atomically(self.path, json.dumps({"runs": self.runs}, indent=2) + "\n")
        except OSError as e:
            raise Failure("Couldn't write %s: %s" % (self.path, e.strerror or e))


# --- aligning ----------------------------------------------------------------------------------

class NotAligned(Exception):
    """The frames of a bracket could not be aligned; its text says why, for the run's log."""


# Frames are compared at about this size (the longer side, in pixels), coarse to fine.
ALIGN_SIDE = 1000
COARSEST_SIDE = 200
# A bracket whose frames all lie within this much of each other (pixels at full size, at any
# corner) is registered already: its frames are fused as they are.
REGISTERED_PIXELS = 0.5
MIN_CORRELATION = 0.9
SAME_FIT = 0.002
MAX_SHIFT_SHARE = 0.05
MAX_TURN_DEGREES = 3.0
MIN_COVERED_SHARE = 0.8
# Neither crushed nor blown: what frames of different exposures both show.
ALIGN_DARKEST, ALIGN_BRIGHTEST = 0.02, 0.97


def reference_index(group):
    """The frame the others are aligned to: the one of middle exposure."""
    known = [(f.exposure, i) for i, f in enumerate(group) if f.exposure is not None]
    if len(known) != len(group):
        return len(group) // 2
    return sorted(known)[len(group) // 2][1]


def read_for_alignment(path, flags):
    """The photo at `path` (a frame open already, frame_file.opened_path, or one of the run's
    own files), decoded from the file as it is read."""
    import cv2
    # As stored: enfuse fuses the stored pixels and the fused photo carries the orientation tag.
    image = cv2.imread(path, flags | cv2.IMREAD_IGNORE_ORIENTATION | cv2.IMREAD_ANYDEPTH)
    if image is None:
        raise Failure("Couldn't read a frame of the bracket as a photo")
    return image


def gray_level(path, reduction):
    import cv2
    import numpy as np
    flags = {1: cv2.IMREAD_GRAYSCALE, 2: cv2.IMREAD_REDUCED_GRAYSCALE_2,
             4: cv2.IMREAD_REDUCED_GRAYSCALE_4, 8: cv2.IMREAD_REDUCED_GRAYSCALE_8}[reduction]
    image = read_for_alignment(path, flags)
    return image.astype(np.float32) / (65535.0 if image.dtype == np.uint16 else 255.0)


def halved(image):
    import cv2
    return cv2.resize(image, (max(1, image.shape[1] // 2), max(1, image.shape[0] // 2)),
                      interpolation=cv2.INTER_AREA)


def ecc_warp(template, image):
    """The Euclidean warp taking the template's pixels to the image's (ECC, coarse to fine)
    and the correlation it reached."""
    import cv2
    import numpy as np
    levels = [(template, image)]
    while max(levels[-1][0].shape) > COARSEST_SIDE:
        levels.append(tuple(halved(i) for i in levels[-1]))
    warp = np.eye(2, 3, dtype=np.float32)
    criteria = (cv2.TERM_CRITERIA_COUNT | cv2.TERM_CRITERIA_EPS, 50, 1e-5)
    correlation = 0.0
    for depth, (t, i) in enumerate(reversed(levels)):
        if depth:
            warp = scaled_warp(warp, 2.0).astype(np.float32)
        # What is crushed or blown in either frame, and a rim around it, says nothing of where
        # the frames lie (the rim moves with the exposure).
        mask = cv2.erode(((np.minimum(t, i) > ALIGN_DARKEST) & (np.maximum(t, i) < ALIGN_BRIGHTEST))
                         .astype(np.uint8), np.ones((5, 5), np.uint8))
        if mask.mean() < 0.05:
            raise NotAligned("too little of the frames is neither black nor blown")
        try:
            correlation, warp = cv2.findTransformECC(t, i, warp, cv2.MOTION_EUCLIDEAN, criteria,
                                                     mask, 5)
        except cv2.error:
            raise NotAligned("the alignment didn't converge") from None
    # On smooth, grainy frames a warp can be found that fits hardly better than none: the
    # frames are then taken as they lie.
    moved = cv2.warpAffine(image, warp, image.shape[::-1], flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP)
    if correlation_of(template, moved, mask) <= correlation_of(template, image, mask) + SAME_FIT:
        return np.eye(2, 3, dtype=np.float32), correlation
    return warp, correlation


def correlation_of(template, image, mask):
    """Their correlation where the mask is set, as ECC measures it (both blurred a little)."""
    import cv2
    import numpy as np
    where = mask.astype(bool)
    a = cv2.GaussianBlur(template, (5, 5), 0)[where]
    b = cv2.GaussianBlur(image, (5, 5), 0)[where]
    a, b = a - a.mean(), b - b.mean()
    scale = float(np.sqrt((a * a).sum() * (b * b).sum()))
    return float((a * b).sum()) / scale if scale else 0.0


def scaled_warp(warp, scale):
    """A warp found on frames reduced `scale` times, for the frames `scale` times larger (pixel
    centres kept where they are)."""
    import numpy as np
    bigger = warp.astype(np.float64).copy()
    centre = (scale - 1) / 2
    bigger[:, 2] = warp[:, 2] * scale + (np.eye(2) - warp[:, :2]) @ np.array([centre, centre])
    return bigger


def corner_moves(warp, width, height):
    import numpy as np
    corners = np.array([[0, 0, 1], [width - 1, 0, 1], [0, height - 1, 1], [width - 1, height - 1, 1]],
                       np.float64)
    return np.abs(corners @ warp.T - corners[:, :2]).max()


def covered_rectangle(warps, width, height):
    """(x0, y0, x1, y1), inclusive: a rectangle of the reference frame that every frame covers
    whole, found by moving the sides in from the frame's edges; None when there is none."""
    def outside(x, y):
        across = down = False
        for w in warps:
            u = w[0, 0] * x + w[0, 1] * y + w[0, 2]
            v = w[1, 0] * x + w[1, 1] * y + w[1, 2]
            across |= u < 0 or u > width - 1
            down |= v < 0 or v > height - 1
        return across, down
    # The warps are affine and the frames convex: a rectangle whose corners are covered is.
    x0, y0, x1, y1 = 0, 0, width - 1, height - 1
    while x0 < x1 and y0 < y1:
        moves = [False] * 4
        for x, y, left, top in ((x0, y0, 0, 1), (x1, y0, 2, 1), (x0, y1, 0, 3), (x1, y1, 2, 3)):
            across, down = outside(x, y)
            moves[left] |= across
            moves[top] |= down
        if not any(moves):
            return x0, y0, x1, y1
        x0, y0, x1, y1 = x0 + moves[0], y0 + moves[1], x1 - moves[2], y1 - moves[3]
    return None


def reduction_for(group):
    longest = math.sqrt(max(f.pixels or 0 for f in group) * 1.5)
    return max([r for r in (1, 2, 4, 8) if longest / r >= ALIGN_SIDE] or [1])


def reduced_gray(path, reduction):
    """The photo as stored, in grey from 0 to 1, `reduction` times smaller (the decoder
    scales a JPEG down as it decodes it); None when Pillow can't read it."""
    import numpy as np
    from PIL import Image
    try:
        with Image.open(path) as image:
            width, height = image.size
            if image.format == "JPEG":
                image.draft("L", (width // reduction, height // reduction))
            if image.mode.startswith("I;16"):
                gray = np.asarray(image, np.float32) / 65535.0
            else:
                gray = np.asarray(image.convert("L"), np.float32) / 255.0
    except (OSError, Image.DecompressionBombError) + frame_file.PARSE_ERRORS:
        return None
    # What the decoder left to do, by block means.
    step = max(1, round(gray.shape[1] * reduction / width))
    if step > 1:
        h, w = gray.shape[0] // step * step, gray.shape[1] // step * step
        gray = gray[:h, :w].reshape(h // step, step, w // step, step).mean(axis=(1, 3))
    return gray


def fft_size(n):
    """The largest length up to n of only the factors 2, 3 and 5 (quick to transform)."""
    return max(m for m in range(max(1, n // 2), n + 1) if smooth(m))


def smooth(m):
    for factor in (2, 3, 5):
        while m % factor == 0:
            m //= factor
    return m == 1


def spectrum(tile, window):
    import numpy as np
    return np.fft.rfft2((tile - tile.mean()) * window)


def tile_shift(fa, b, window):
    """How far b lies from the tile whose spectrum is fa ((right, down) in pixels, to a tenth
    or so) and how sure the whitened cross-correlation is of it (its peak, 1 for the same
    picture)."""
    import numpy as np
    cross = spectrum(b, window) * np.conj(fa)
    cross /= np.abs(cross) + 1e-9
    surface = np.fft.irfft2(cross, s=b.shape)
    y, x = np.unravel_index(int(np.argmax(surface)), surface.shape)
    peak = float(surface[y, x])
    if peak <= 0:
        return 0.0, 0.0, 0.0
    h, w = surface.shape

    def refined(at, before, after, size):
        # The whitened correlation of a shift between pixels is a sinc whose two highest
        # samples share the peak as the shift lies between them (a parabola takes it far too
        # near the whole pixel); what the two sides share alike is noise. Wrapped to a signed
        # shift.
        before, after = max(0.0, before), max(0.0, after)
        at = at + after / (after + peak) - before / (before + peak)
        return at - size if at > size / 2 else at
    dx = refined(x, surface[y, (x - 1) % w], surface[y, (x + 1) % w], w)
    dy = refined(y, surface[(y - 1) % h, x], surface[(y + 1) % h, x], h)
    return dx, dy, peak


# The quick check compares the frames tile by tile (a turn moves the tiles apart); a tile's
# shift is trusted when its correlation peak stands at least this high.
CHECK_TILES = 3
MIN_PEAK = 0.05
# Tiles whose shifts no single shift and turn explains: the frames are not taken as registered.
MAX_FIT_PIXELS = 0.5


def registered_at_a_glance(group, inputs):
    """Whether the frames certainly lie within REGISTERED_PIXELS of the reference frame at every
    corner, judged on reduced frames without OpenCV: shifts of tiles, fitted by one shift and
    turn. False when unsure (a frame unreadable here, flat tiles, shifts no turn explains)."""
    np = numpy_on_one_thread()
    reduction = reduction_for(group)
    reference = reference_index(group)
    template = reduced_gray(inputs[reference], reduction)
    if template is None:
        return False
    height, width = template.shape
    th, tw = fft_size(height // CHECK_TILES), fft_size(width // CHECK_TILES)
    if min(th, tw) < 32:
        return False
    window = np.outer(np.hanning(th), np.hanning(tw))
    # Each tile centred in its share of the frame.
    tops = [ty * height // CHECK_TILES + (height // CHECK_TILES - th) // 2 for ty in range(CHECK_TILES)]
    lefts = [tx * width // CHECK_TILES + (width // CHECK_TILES - tw) // 2 for tx in range(CHECK_TILES)]
    tiles = [(slice(y, y + th), slice(x, x + tw)) for y in tops for x in lefts]
    spectra = [spectrum(template[cut], window) for cut in tiles]
    corners = np.array([[-width / 2, -height / 2], [width / 2, -height / 2], [-width / 2, height / 2],
                        [width / 2, height / 2]])
    for i, path in enumerate(inputs):
        if i == reference:
            continue
        image = reduced_gray(path, reduction)
        if image is None or image.shape != template.shape:
            return False
        rows, shifts = [], []
        for cut, fa in zip(tiles, spectra):
            dx, dy, peak = tile_shift(fa, image[cut], window)
            if peak < MIN_PEAK:
                continue
            # The tile's centre from the frame's centre.
            cx = (cut[1].start + cut[1].stop - 1) / 2 - (width - 1) / 2
            cy = (cut[0].start + cut[0].stop - 1) / 2 - (height - 1) / 2
            rows += [[1, 0, -cy], [0, 1, cx]]
            shifts += [dx, dy]
        rows, shifts = np.array(rows, np.float64), np.array(shifts, np.float64)
        while True:
            # At least three tiles, not all in one row or one column, to tell a turn from a
            # shift.
            if len(shifts) < 6 or len(set(rows[0::2, 2])) < 2 or len(set(rows[1::2, 2])) < 2:
                return False
            fit = np.linalg.lstsq(rows, shifts, rcond=None)[0]
            misfit = np.abs(rows @ fit - shifts).reshape(-1, 2).max(axis=1)
            if misfit.max() <= MAX_FIT_PIXELS:
                break
            # A flat tile (sky, a wall) may peak anywhere: the tile the fit fits worst goes.
            keep = np.repeat(np.arange(len(misfit)) != int(np.argmax(misfit)), 2)
            rows, shifts = rows[keep], shifts[keep]
        moves = np.column_stack([fit[0] - fit[2] * corners[:, 1], fit[1] + fit[2] * corners[:, 0]])
        if np.hypot(moves[:, 0], moves[:, 1]).max() * reduction >= REGISTERED_PIXELS:
            return False
    return True


def bracket_warps(group, inputs):
    """Each frame's warp to the reference frame at full size, for frames the glance could not
    tell registered; None when they are after all. Raises NotAligned."""
    import numpy as np
    opencv_on_one_thread()
    reference = reference_index(group)
    reduction = reduction_for(group)
    template = gray_level(inputs[reference], reduction)
    height, width = template.shape
    warps = []
    for i, path in enumerate(inputs):
        if i == reference:
            warps.append(np.eye(2, 3))
            continue
        image = gray_level(path, reduction)
        if image.shape != template.shape:
            raise NotAligned("the frames are not all of one size")
        warp, correlation = ecc_warp(template, image)
        if correlation < MIN_CORRELATION:
            raise NotAligned("the frames are too unlike to align (correlation %.2f)" % correlation)
        turn = abs(math.degrees(math.atan2(warp[1, 0], warp[0, 0])))
        if turn > MAX_TURN_DEGREES or corner_moves(warp, width, height) > MAX_SHIFT_SHARE * max(
                width, height):
            raise NotAligned("the frames moved too far to align")
        warps.append(scaled_warp(warp, reduction))
    if all(corner_moves(w, width * reduction, height * reduction) < REGISTERED_PIXELS for w in warps):
        return None
    return warps


def aligned_frames(group, inputs, warps, work):
    """The frames warped onto the reference frame and cropped to what all of them cover,
    written into `work` ((paths, (width, height)))."""
    import cv2
    import numpy as np
    reference = reference_index(group)
    # The reference frame first: its size is the crop's, and it is decoded once.
    image = read_for_alignment(inputs[reference], cv2.IMREAD_COLOR)
    height, width = image.shape[:2]
    rectangle = covered_rectangle(warps, width, height)
    if rectangle is None or ((rectangle[2] - rectangle[0] + 1) * (rectangle[3] - rectangle[1] + 1)
                             < MIN_COVERED_SHARE * width * height):
        raise NotAligned("the frames share too little of the scene")
    x0, y0, x1, y1 = rectangle
    size = (x1 - x0 + 1, y1 - y0 + 1)
    paths = [os.path.join(work, "aligned-%d.tif" % i) for i in range(len(inputs))]
    for i in [reference] + [i for i in range(len(inputs)) if i != reference]:
        path, warp = inputs[i], warps[i]
        if i != reference:
            image = read_for_alignment(path, cv2.IMREAD_COLOR)
        if image.shape[:2] != (height, width):
            raise NotAligned("the frames are not all of one size")
        if corner_moves(warp, width, height) < 1e-9:
            image = image[y0:y1 + 1, x0:x1 + 1]
        else:
            # The crop moves the output's origin to (x0, y0) of the reference frame.
            shifted = warp.copy()
            shifted[:, 2] = warp[:, :2] @ np.array([x0, y0]) + warp[:, 2]
            image = cv2.warpAffine(image, shifted, size, flags=cv2.INTER_CUBIC | cv2.WARP_INVERSE_MAP,
                                   borderMode=cv2.BORDER_REFLECT)
        if not cv2.imwrite(paths[i], image, [cv2.IMWRITE_TIFF_COMPRESSION, 1]):
            raise Failure("couldn't write the aligned frames into %s" % work)
        del image
    return paths, size


NUMPY_LOCK = threading.Lock()


def numpy_on_one_thread():
    """numpy, its BLAS told to start no thread a core as it loads (a fifth of a small bracket's
    time): the check and the alignment use none."""
    with NUMPY_LOCK:
        if "numpy" not in sys.modules:
            told = os.environ.get("OPENBLAS_NUM_THREADS")
            os.environ["OPENBLAS_NUM_THREADS"] = "1"
            try:
                importlib.import_module("numpy")
            finally:
                if told is None:
                    del os.environ["OPENBLAS_NUM_THREADS"]
        return sys.modules["numpy"]


OPENCV_LOCK = threading.Lock()


def opencv_on_one_thread():
    """OpenCV, loaded only for a bracket that needs aligning (it takes a while to load): the
    pool takes the cores, a bracket each, and OpenCV's threads would gain next to nothing on a
    bracket and cost much on a busy machine."""
    with OPENCV_LOCK:
        import cv2
        cv2.setNumThreads(1)


# --- fusing ------------------------------------------------------------------------------------

def enfuse_program():
    named = os.environ.get("PALOMEX_ENFUSE", "")
    if named:
        return named
    return qc_common.tool("enfuse")


def shoot_folder(raw_folder):
    raw_folder = os.path.abspath(raw_folder)
    if os.path.basename(raw_folder).lower() == "raw":
        return os.path.dirname(raw_folder)
    return raw_folder


class Children:
    """The tools the run's workers have started, so that a stopped run ends every one."""

    def __init__(self):
        self.lock = threading.Lock()
        self.running = set()
        self.stopping = False

    def run(self, args, pass_fds=(), env=None, timeout=None, limits=None):
        """As qc_common.run_captured."""
        return self.finish(self.start(args, pass_fds, env, limits), timeout)

    def start(self, args, pass_fds=(), env=None, limits=None):
        with self.lock:
            if self.stopping:
                raise Failure("the run was stopped")
            child = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, pass_fds=pass_fds, env=env,
                                     preexec_fn=limits)
            self.running.add(child)
        return child

    def finish(self, child, timeout=None):
        """Waits for a child started here; what it did. One still running after `timeout`
        seconds is killed, and subprocess.TimeoutExpired raised."""
        try:
            try:
                out, err = child.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(OSError):
                    child.kill()
                child.communicate()
                raise
        finally:
            with self.lock:
                self.running.discard(child)
        return subprocess.CompletedProcess(child.args, child.returncode, out, err)

    def end(self, child):
        with contextlib.suppress(OSError):
            child.kill()
        self.finish(child)

    def stop(self):
        with self.lock:
            self.stopping = True
            for child in self.running:
                with contextlib.suppress(OSError):
                    child.kill()


class ExifTool:
    """One ExifTool for the whole run, given its commands one after another (-stay_open):
    it reads the photos' tags and copies them onto the fused photos. None runs when it isn't
    installed; then copying costs only the tags."""

    def __init__(self):
        self.lock = threading.Lock()
        self.commands = 0
        # Commands begun whose answers are still to be read, in the order given.
        self.pending = []
        self.unread = bytearray()
        # The one the run started as it began, else one of its own once a command needs it.
        self.process = started_exiftool.pop() if started_exiftool else None
        self.started = self.process is not None

    def running(self):
        """Whether it runs, started now if it wasn't (only once: one that ended stays so)."""
        if self.process is None and not self.started:
            self.started = True
            self.process = start_exiftool()
        return self.process is not None

    def begin(self, args):
        """Gives a command without waiting for it; its number for `result`, None when it
        couldn't be given."""
        with self.lock:
            command = self.send(args)
            if command is not None:
                self.pending.append(command)
            return command

    def result(self, command):
        """The output of a command begun earlier (those begun before it are waited for);
        None when ExifTool ended first."""
        with self.lock:
            return self.collect(command)

    def collect(self, command):
        out = None
        while command in self.pending:
            out = self.answer(self.pending.pop(0))
        return out

    def execute(self, args):
        """Runs a command to its end; its output, None when it couldn't be run."""
        with self.lock:
            if self.pending:
                self.collect(self.pending[-1])
            return self.answer(self.send(args))

    def send(self, args):
        # One argument a line: a name holding a line break would be read as more arguments.
        if any("\n" in a or "\r" in a for a in args) or not self.running():
            return None
        self.commands += 1
        try:
            self.process.stdin.write(("\n".join(args + ["-execute%d" % self.commands]) + "\n")
                                     .encode("utf-8"))
            self.process.stdin.flush()
        except OSError:
            self.broken()
            return None
        return self.commands

    def answer(self, command):
        if command is None or self.process is None:
            return None
        ready = b"{ready%d}" % command
        # What was read past the last answer begins the next one.
        answer, self.unread = self.unread, bytearray()
        looked = 0
        try:
            while True:
                at = answer.find(ready, looked)
                if at >= 0:
                    self.unread = answer[at + len(ready):]
                    return bytes(answer[:at])
                looked = max(0, len(answer) - len(ready))
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    raise OSError("exiftool ended")
                answer += chunk
        except OSError:
            self.broken()
            return None

    def broken(self):
        with contextlib.suppress(OSError):
            self.process.kill()
        self.process.wait()
        self.process = None
        self.pending = []
        self.unread = bytearray()

    def close(self):
        """Ends it: every command it wrote a photo for has been answered, so it is stopped
        at once (its Perl takes a tenth of a second or more to tidy up when told to quit)."""
        with self.lock:
            if self.process is None:
                return
            with contextlib.suppress(OSError):
                self.process.kill()
            self.process.wait()
            with contextlib.suppress(OSError):
                self.process.stdin.close()
            self.process.stdout.close()
            self.process = None

    def kill(self):
        # Not under the lock: a worker may hold it, waiting for an answer.
        process = self.process
        if process is not None:
            with contextlib.suppress(OSError):
                process.kill()


class Workers:
    """What the brackets of a run share while they are fused side by side."""

    def __init__(self, children, exiftool, slots, cores, brackets):
        self.children = children
        self.exiftool = exiftool
        # The brackets that may hold their share of the run's memory at once: from their first
        # frame developed to their enfuse's end.
        self.memory = threading.Semaphore(slots)
        self.threads = Cores(cores, slots, brackets)

    def start_enfuse(self, inputs, output, share):
        # Threads that wait for each other asleep, not spinning: on a busy machine a spinning
        # thread takes the core the one it waits for needs.
        return self.children.start(
            [enfuse_program(), "--compression=deflate", "-o", output] + inputs,
            env=dict(os.environ, OMP_NUM_THREADS=str(share), OMP_WAIT_POLICY="PASSIVE"))


def fuse_job(job, workers):
    qc_common.folder_leading_inside(os.path.dirname(job.output), job.shoot, made=True)
    return fuse(job.group, job.output, job.work, workers)


def fuse(group, output, work, workers):
    """Fuses the frames into the photo at `output`; returns lines for the run's log about how
    the frames were aligned."""
    work = tempfile.mkdtemp(prefix="bracket-", dir=work)
    try:
        return fuse_in(group, output, work, workers)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def fuse_in(group, output, work, workers):
    # Written under a fresh name of its own (never one someone else may have put a link at),
    # renamed once whole: a photo named as fused is one.
    fd, partial = qc_common.create_own_temporary(
        os.path.dirname(output), "." + os.path.basename(output) + ".", ".part.tif")
    pinned = []
    try:
        with os.fdopen(fd, "wb") as out:
            for frame in group:
                problem = frame.problem()
                if problem:
                    raise Failure(problem)
            # Each frame open from here on as the file first read: what its name leads to
            # meanwhile is never read.
            for frame in group:
                pinned.append(frame.pinned())
            # Named as the photo, in the bracket's own folder: which bracket enfuse is on
            # shows. A line break would end the name in ExifTool's commands.
            enfused = os.path.join(work, os.path.basename(output).replace("\n", " ").replace("\r", " "))
            with workers.memory:
                notes, developed = enfuse_bracket(group, pinned, enfused, work, workers)
            middle = len(group) // 2
            copy_capture_tags(workers.exiftool, frame_file.opened_path(pinned[middle]), enfused,
                              developed)
            with open(enfused, "rb") as fused:
                shutil.copyfileobj(fused, out, 1 << 20)
        os.replace(partial, output)
    except OSError as e:
        raise Failure("couldn't write %s: %s" % (os.path.basename(output), e.strerror or e))
    finally:
        for opened in pinned:
            os.close(opened)
        if os.path.exists(partial):
            os.unlink(partial)
    return notes


def enfuse_bracket(group, pinned, enfused, work, workers):
    """enfuse's photo of the bracket at `enfused` from its frames open as `pinned`, developed
    and aligned first when they need it; (lines for the run's log, whether raw frames were
    developed)."""
    inputs = []
    developed = False
    for frame, fd in zip(group, pinned):
        if qc_common.extension(frame.path) in qc_common.RAW_EXTENSIONS:
            tiff = os.path.join(work, "developed-%d.tif" % len(inputs))
            qc_common.develop_raw(frame.path, tiff, run=workers.children.run, opened=fd,
                                  pixels=frame.pixels)
            inputs.append(tiff)
            developed = True
        else:
            inputs.append(frame_file.opened_path(fd))
    one_size(group, inputs)
    notes = []
    share = workers.threads.take()
    try:
        # Most brackets are shot from a tripod: enfuse starts on the frames as they are while
        # they are checked, and is stopped only for frames that are to be warped.
        running = start_enfuse(workers, inputs, enfused, share)
        try:
            warps = None
            try:
                if not registered_at_a_glance(group, inputs):
                    warps = bracket_warps(group, inputs)
                if warps is not None:
                    workers.children.end(running)
                    running = None
                    inputs, size = aligned_frames(group, inputs, warps, work)
                    notes.append("aligned the frames and cropped to %d x %d, what all of them "
                                 "cover" % size)
            except NotAligned as e:
                notes.append("couldn't align the frames (%s); fused them as shot" % e)
            if running is None:
                running = start_enfuse(workers, inputs, enfused, share)
            ran = workers.children.finish(running)
        except BaseException:
            if running is not None:
                workers.children.end(running)
            raise
    finally:
        workers.threads.give(share)
    if ran.returncode != 0 or not os.path.isfile(enfused) or os.path.getsize(enfused) == 0:
        detail = ran.stderr.decode("utf-8", "replace").strip().splitlines()
        raise Failure("enfuse failed%s" % (": " + detail[-1] if detail else ""))
    return notes, developed


def one_size(group, inputs):
    """Failure unless the frames enfuse is given are all of one size as stored (enfuse would
    fuse a smaller or turned one into a corner of the photo): a JPEG's or a TIFF's as read, a
    raw file's as developed."""
    sizes = []
    for frame, path in zip(group, inputs):
        if qc_common.extension(frame.path) in qc_common.RAW_EXTENSIONS:
            try:
                sizes.append(frame_file.stored_size(path))
            except OSError as e:
                raise Failure("dcraw_emu developed %s into no TIFF that can be read (%s)" % (
                    frame.name, e))
        elif frame.size is None:
            raise Failure("the size of %s can't be read" % frame.name)
        else:
            sizes.append(frame.size)
    if len(set(sizes)) > 1:
        raise Failure("the frames are not all of one size (%s)" % ", ".join(
            "%s %d x %d" % (frame.name, w, h) for frame, (w, h) in zip(group, sizes)))


def start_enfuse(workers, inputs, enfused, share):
    with contextlib.suppress(FileNotFoundError):
        os.unlink(enfused)
    try:
        return workers.start_enfuse(inputs, enfused, share)
    except OSError as e:
        raise Failure("couldn't run enfuse: %s" % (e.strerror or e))


def copy_capture_tags(exiftool, source, target, developed):
    """The Exif of the bracket's middle frame (open as `source`) on the fused photo, its values
    as stored (-n: not through their printed form); the developer has turned raw frames
    already. The photo's deflate marked with the number Adobe gave it, which readers know
    best (enfuse writes the older one; the data is the same)."""
    args = ["-n", "-overwrite_original", "-TagsFromFile", source, "-exif:all",
            "-IFD0:Compression=8"]
    if developed:
        args.append("-Orientation=1")
    exiftool.execute(args + [target])


def warm_up_tags(work):
    """Commands that write and copy tags as the brackets' do, into small files ExifTool makes
    itself (its writing takes a while to load)."""
    made, copied = os.path.join(work, "warm-up.exif"), os.path.join(work, "warm-up-copy.exif")
    return [["-n", "-Artist=warm-up", "-o", made],
            ["-n", "-TagsFromFile", made, "-exif:all", "-IFD0:Compression=8", "-o", copied]]


# --- a shoot on every core ---------------------------------------------------------------------

# enfuse's peak, measured on 12 and 20 megapixels: 37.4 and 37.8 bytes a pixel for three
# frames of 8 bits a sample, about 14 a pixel and 8 more for every frame (15 of 16). Aligning a
# frame takes less (the frame and its warped copy), before its bracket's enfuse starts.
ENFUSE_BYTES_PER_PIXEL = 14
ENFUSE_BYTES_PER_FRAME_SAMPLE = 8
UNKNOWN_PIXELS = 24_000_000
# The run's own Python (137 MB once OpenCV is loaded for a bracket that needs aligning, 35 MB
# before) and its ExifTool (50 MB while it copies tags into a fused photo, measured on 22 and
# 49 MB ones). The frames a worker checks and aligns it holds before its bracket's enfuse
# starts, within the bracket's share.
RUN_BYTES = 200_000_000
# Of the memory free when the run starts, the brackets fused at once take at most this share.
MEMORY_SHARE = 0.5
# Whatever the cores and the free memory, a run takes no more than this (a bracket larger than
# it still runs, alone).
MEMORY_CAP = 2_000_000_000
# A bracket whose enfuse has ended and whose photo is being tagged and put in place: the buffer
# it is copied through (ExifTool's memory is the run's). It holds no share of the above: a
# bracket's photo is put in place while the next one is fused in its share.
PLACING_BYTES = 2_000_000


def bracket_memory(group):
    if any(f.problem() for f in group):
        # It fails before anything is done with it.
        return 0
    pixels = max(f.pixels or UNKNOWN_PIXELS for f in group)
    samples = sum(f.sample_bytes for f in group)
    return pixels * (ENFUSE_BYTES_PER_PIXEL + ENFUSE_BYTES_PER_FRAME_SAMPLE * samples)


def available_memory():
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def pool_size(groups, cores):
    """(brackets fused at once, brackets worked on at once, the memory the run takes at most):
    one fused a core, as many as fit in the memory share and the cap, and as many again whose
    photos are put in place meanwhile, as fit."""
    largest = max(1, max(bracket_memory(g) for g in groups))
    free = available_memory()
    budget = min(free * MEMORY_SHARE, MEMORY_CAP) if free else MEMORY_CAP
    size = max(1, min(cores, len(groups), int((budget - RUN_BYTES) // largest)))

    def memory(working):
        return RUN_BYTES + size * largest + (working - size) * PLACING_BYTES
    working = min(len(groups), 2 * size)
    while working > size and memory(working) > budget:
        working -= 1
    return size, working, memory(working)


class Cores:
    """The cores shared out among the enfuses running at once, as their threads: each takes
    its share as it starts and gives it back as it ends. An enfuse takes its part of the cores
    free then, leaving the rest to the brackets that may start beside it. An enfuse keeps its
    threads to its end, so the last brackets of a run, which end alone on cores the others
    leave, take at least an even share of all the cores even while the others still hold
    theirs: a few threads more than cores for a while (asleep while they wait), never more than
    one less than a bracket a core more."""

    def __init__(self, cores, slots, brackets):
        self.lock = threading.Lock()
        self.free = cores
        self.cores = cores
        self.slots = slots
        self.running = 0
        self.unstarted = brackets

    def take(self):
        with self.lock:
            self.unstarted = max(0, self.unstarted - 1)
            beside = min(self.unstarted, self.slots - self.running - 1)
            share = max(1, -(-self.free // (beside + 1)))
            if self.unstarted < self.slots:
                share = max(share, -(-self.cores // self.slots))
            self.free -= share
            self.running += 1
            return share

    def give(self, share):
        with self.lock:
            self.free += share
            self.running -= 1


def granted_cores():
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except OSError:
        return os.cpu_count() or 1


class Pool:
    """Brackets fused side by side; their outcomes are taken in the order of the collection."""

    def __init__(self, jobs, cores, exiftool):
        self.jobs = jobs
        self.children = Children()
        self.exiftool = exiftool
        self.futures = {}
        self.told = set()
        self.executor = None
        if jobs:
            self.size, working, self.memory = pool_size([job.group for job in jobs], cores)
            self.executor = concurrent.futures.ThreadPoolExecutor(max_workers=working)
            workers = Workers(self.children, self.exiftool, self.size, cores, len(jobs))
            for job in jobs:
                self.futures[job.key] = self.executor.submit(fuse_job, job, workers)

    def outcome(self, job, finished):
        """The notes of the job's bracket once it is fused (raising its failure); `finished`
        is given the key of every bracket fused meanwhile, once, in the order they finish."""
        future = self.futures[job.key]
        while True:
            for key, other in self.futures.items():
                if key not in self.told and other.done():
                    self.told.add(key)
                    if other.exception() is None:
                        finished(key)
            if future.done():
                return future.result()
            concurrent.futures.wait([f for k, f in self.futures.items() if k not in self.told],
                                    return_when=concurrent.futures.FIRST_COMPLETED)

    def close(self, stopped):
        if self.executor:
            if stopped:
                self.children.stop()
                self.exiftool.kill()
            self.executor.shutdown(wait=True, cancel_futures=True)


# --- the run -----------------------------------------------------------------------------------

def main(argv):
    parser = argparse.ArgumentParser(prog="brackets.py")
    parser.add_argument("raw_folder")
    parser.add_argument("--collection", required=True)
    parser.add_argument("--progress", required=True)
    parser.add_argument("--categories", type=category_list)
    parser.add_argument("--resume", action="store_true")
    args = parser.parse_args(argv)
    try:
        return run(args)
    except Failure as e:
        say("brackets", str(e))
        return 1


class Job:
    def __init__(self, group, number_of, count, shoot, fused_folder, work):
        self.group = group
        stem = os.path.splitext(group[0].name)[0]
        self.counter = "%s (%d of %d)" % (stem, number_of, count)
        self.fraction = (number_of - 1) / count
        self.key = bracket_key(group)
        self.output = os.path.join(fused_folder, stem + "_fused.tif")
        self.shoot = shoot
        # Kept relative to the shoot, which another machine finds under another root.
        self.kept = os.path.relpath(self.output, shoot)
        self.work = work


def run(args):
    progress = qc_common.Progress(args.progress)
    folder = args.raw_folder
    if not os.path.isdir(folder):
        raise Failure("Couldn't read %s: it isn't a folder on this machine" % folder)
    record = routing_record(folder)
    categories = args.categories or (here_categories(record) if record else list(CATEGORIES))
    photos = photos_to_edit(folder, categories, record)
    if not categories:
        say("brackets", "nothing to do: no category of this shoot is edited here")
        return 0
    if not photos:
        say("brackets", "nothing to do yet: no %s photos in %s" % (" or ".join(categories), folder))
        return 0
    say("brackets", "scanned: %d photos" % len(photos))
    exiftool = ExifTool()
    try:
        with tempfile.TemporaryDirectory(prefix="palomex-brackets-") as work:
            return fuse_shoot(args, progress, folder, categories, photos, exiftool, work)
    finally:
        exiftool.close()


def fuse_shoot(args, progress, folder, categories, photos, exiftool, work):
    # ExifTool's writing takes a while to load: it does so after ExifTool has read the photos
    # and while the brackets are checked and fused.
    warming = []

    def warm_up():
        if not warming:
            warming.append(True)
            for command in warm_up_tags(work):
                exiftool.begin(command)

    # While ExifTool reads, the check's modules load too. Without photos for it to read, no
    # bracket waits for them: they load beside the first enfuse.
    def meanwhile():
        # With the decoders of the usual formats, which Pillow otherwise loads as it first opens
        # a photo.
        importlib.import_module("PIL.Image").preinit()
        warm_up()
        importlib.import_module("numpy")
    frames = read_frames(photos, exiftool, meanwhile)
    warm_up()
    groups = group_brackets(frames)
    brackets = [g for g in groups if len(g) > 1]
    say("brackets", "%d brackets and %d single photos (%s)" % (
        len(brackets), len(groups) - len(brackets), ", ".join(categories)))

    shoot = shoot_folder(folder)
    fused_folder = os.path.join(shoot, FUSED_FOLDER)
    # Someone may have put a link at Fused: what leads out of the shoot is neither swept nor
    # written into.
    qc_common.folder_leading_inside(fused_folder, shoot)
    # A run killed part way leaves its temporary files behind; the next one here takes them.
    for written_into in (folder, fused_folder):
        qc_common.remove_own_leftovers(written_into)
    runs = RunRecord(folder)
    earlier = runs.earlier_done() if args.resume else {}
    runs.begin(args.collection, categories)
    fused = singles = 0
    jobs = [Job(g, i + 1, len(brackets), shoot, fused_folder, work) for i, g in enumerate(brackets)]
    by_group = {id(job.group): job for job in jobs}
    to_fuse = [job for job in jobs
               if not (earlier.get(job.key) == job.kept and os.path.isfile(job.output))]
    pool = Pool(to_fuse, granted_cores(), exiftool)
    if to_fuse:
        say("brackets", "fusing %d brackets, %d at a time (in at most %d MB)" % (
            len(to_fuse), pool.size, math.ceil(pool.memory / 1e6)))
    stopped = True
    try:
        for group in groups:
            if len(group) == 1:
                qc_common.add_to_collection(args.collection, [group[0].path])
                singles += 1
                continue
            job = by_group[id(group)]
            progress.update(job.fraction, job.counter)
            if job.key not in pool.futures:
                say("brackets", "%s: fused by an earlier run" % job.counter)
            else:
                try:
                    notes = pool.outcome(job, lambda key: finished(runs, key, jobs))
                except (Failure, OSError) as e:
                    say("brackets", "%s: couldn't fuse %d frames: %s" % (job.counter, len(group), e))
                    runs.entry["failed"].append(job.key)
                    runs.save()
                    continue
                for note in notes:
                    say("brackets", "%s: %s" % (job.counter, note))
                say("brackets", "%s: fused %d frames into %s" % (job.counter, len(group),
                                                                 os.path.basename(job.output)))
            qc_common.add_to_collection(args.collection, [job.output])
            if runs.entry["done"].get(job.key) != job.kept:
                runs.entry["done"][job.key] = job.kept
                runs.save()
            fused += 1
        stopped = False
    finally:
        pool.close(stopped)

    runs.entry["finished"] = qc_common.now_stamp()
    runs.save()
    failed = len(runs.entry["failed"])
    # A shoot of single photos has nothing to fuse, which "fused 0 of 0" would not say.
    progress.update(1, "fused %d of %d brackets" % (fused, len(brackets)) if brackets
                    else "no brackets to fuse")
    print(json.dumps({"collection": args.collection, "fused": fused, "singles": singles}),
          flush=True)
    if failed:
        say("brackets", "%d of %d brackets couldn't be fused" % (failed, len(brackets)))
        return 1
    return 0


def finished(runs, key, jobs):
    """A bracket fused ahead of its turn is recorded at once: a run killed before its turn
    comes does not fuse it again."""
    runs.entry["done"][key] = next(job.kept for job in jobs if job.key == key)
    runs.save()


if __name__ == "__main__":
    qc_common.run_main(main, "[brackets] stopped before the end; a run with --resume goes on from here")
