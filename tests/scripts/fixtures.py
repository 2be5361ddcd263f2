"""Small generated photos and a way to run the shipped QC scripts as the program runs them."""

import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import cv2
import numpy as np

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPTS_DIR = os.path.join(SOURCE_DIR, "scripts", "photo-qc")
sys.path.insert(0, SCRIPTS_DIR)

# The scripts run on the Python they are started with; the tests start them with their own.
PYTHON = sys.executable


class ScriptTest(unittest.TestCase):
    """A scratch folder with a data folder of its own for each test."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="palomex-script-test-")
        self.data_dir = os.path.join(self.scratch, "data")
        os.makedirs(self.data_dir)
        self.env = dict(os.environ)
        self.env["PALOMEX_DATA_DIR"] = self.data_dir
        self.env["HOME"] = self.scratch
        self.env["TMPDIR"] = self.scratch
        # The photos here are tiny: threads that wait for each other only cost time.
        self.env["OMP_NUM_THREADS"] = "1"

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.scratch, *parts)

    def run_script(self, name, *args, env=None, timeout=60):
        """The script run as the program runs it: blind to the PYTHON* variables and the user's
        site folder, "-u", the script, its arguments."""
        return subprocess.run([PYTHON, "-E", "-s", "-u", os.path.join(SCRIPTS_DIR, name), *args],
                              env=env or self.env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=timeout)

    def catalog(self):
        with open(os.path.join(self.data_dir, "collections.json"), encoding="utf-8") as f:
            return json.load(f)["collections"]

    def write_catalog(self, collections):
        with open(os.path.join(self.data_dir, "collections.json"), "w", encoding="utf-8") as f:
            json.dump({"collections": collections}, f)


def lines(text):
    """Output lines without their "[tag] " and surrounding white space, as the program reads
    them."""
    out = []
    for line in text.splitlines():
        if line.startswith("[") and "] " in line:
            line = line[line.index("] ") + 2:]
        out.append(line.strip())
    return out


def write_image(path, image, quality=95):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    params = [cv2.IMWRITE_JPEG_QUALITY, quality] if path.lower().endswith((".jpg", ".jpeg")) else []
    if not cv2.imwrite(path, image, params):
        raise OSError("could not write %s" % path)
    return path


def exif(*writes):
    """Tags written by one ExifTool run: (path, {"DateTimeOriginal": "2025:01:14 09:30:12"}), ..."""
    args = ["exiftool"]
    for i, (path, tags) in enumerate(writes):
        if i:
            args.append("-execute")
        args += ["-%s=%s" % (k, v) for k, v in tags.items()] + [path]
    subprocess.run(args + ["-common_args", "-q", "-overwrite_original"], check=True, capture_output=True)


def patched(path, old, new):
    """The file with its one occurrence of `old` made `new`."""
    with open(path, "rb") as f:
        data = f.read()
    assert data.count(old) == 1, old
    with open(path, "wb") as f:
        f.write(data.replace(old, new))
    return path


def with_header(path, segments):
    """The JPEG with these segments put right after its start marker."""
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data[:2] + segments + data[2:])
    return path


def scene(width=160, height=120, seed=7):
    """Linear light of a room: a dark corner, a bright window, shapes and some grain (float,
    about 0 to 4)."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    light = 0.05 + 0.6 * (x / width) + 0.3 * (y / height)
    light = np.dstack([light * 0.9, light, light * 1.1])
    light[height // 6:height // 2, width // 2:width - width // 8] = (3.5, 3.8, 4.0)
    cv2.circle(light, (width // 4, height * 2 // 3), height // 6, (0.5, 0.2, 0.1), -1)
    light += rng.normal(0, 0.01, light.shape).astype(np.float32)
    return np.clip(light, 0, None)


def exposed(light, stops, bits=8):
    """The scene shot `stops` brighter or darker, clipped and gamma-encoded."""
    top = 255 if bits == 8 else 65535
    value = np.clip(light * (2.0 ** stops), 0, 1) ** (1 / 2.2)
    return np.rint(value * top).astype(np.uint8 if bits == 8 else np.uint16)


def facade(width=480, height=360, tilt=0.0, seed=3):
    """A house front of vertical posts and windows, turned anticlockwise by `tilt` degrees,
    enlarged so no corner is empty."""
    rng = np.random.default_rng(seed)
    image = np.full((height, width, 3), (205, 212, 218), np.uint8)
    image = cv2.add(image, rng.integers(0, 10, image.shape, dtype=np.uint8))
    for x in range(30, width, width // 6):
        cv2.rectangle(image, (x, 20), (x + width // 14, height - 20), (58, 50, 42), -1)
        cv2.rectangle(image, (x + 6, 50), (x + width // 14 - 6, height // 3), (150, 132, 108), -1)
    cv2.line(image, (0, height // 2), (width, height // 2), (90, 90, 90), 3)
    if tilt:
        turn = cv2.getRotationMatrix2D(((width - 1) / 2, (height - 1) / 2), tilt, 1.2)
        image = cv2.warpAffine(image, turn, (width, height), flags=cv2.INTER_CUBIC,
                               borderMode=cv2.BORDER_REFLECT)
    return image


def looking_up(image, pitch, roll=0.0, focal=0.8):
    """The photo as a camera turned up by `pitch` degrees and anticlockwise by `roll` would
    have seen it (focal length in long sides), enlarged so no corner is empty."""
    h, w = image.shape[:2]
    s = float(max(h, w))
    centred = np.array([[1 / s, 0, -w / 2 / s], [0, 1 / s, -h / 2 / s], [0, 0, 1]])
    k = np.diag([focal, focal, 1.0])
    p, r = math.radians(-pitch), math.radians(-roll)
    tip = np.array([[1, 0, 0], [0, math.cos(p), -math.sin(p)], [0, math.sin(p), math.cos(p)]])
    turn = np.array([[math.cos(r), -math.sin(r), 0], [math.sin(r), math.cos(r), 0], [0, 0, 1]])
    m = np.linalg.inv(centred) @ turn @ k @ tip @ np.linalg.inv(k) @ centred
    corners = cv2.perspectiveTransform(np.float64([[[0, 0], [w, 0], [w, h], [0, h]]]), m)[0]
    # Enlarged about the centre until the frame lies inside what the camera saw.
    grow = 1.0
    while not all(cv2.pointPolygonTest(corners.astype(np.float32), (float(x), float(y)), False) >= 0
                  for x, y in (((w / 2 + (cx - w / 2) / grow), (h / 2 + (cy - h / 2) / grow))
                               for cx, cy in ((0, 0), (w, 0), (w, h), (0, h)))):
        grow *= 1.02
    fill = np.array([[grow, 0, w / 2 * (1 - grow)], [0, grow, h / 2 * (1 - grow)], [0, 0, 1]])
    return cv2.warpPerspective(image, fill @ m, (w, h), flags=cv2.INTER_CUBIC, borderMode=cv2.BORDER_REFLECT)


def shot_upward(pitch, roll=0.0, width=480, height=360, focal=0.8):
    """A tall front of dark posts as a camera turned up by `pitch` degrees and anticlockwise by
    `roll` sees it (focal length in long sides), filling the frame as shot: no enlargement, so
    the verticals converge as steeply as the pitch makes them."""
    s = float(max(width, height))
    k = np.diag([focal, focal, 1.0])
    p, r = math.radians(-pitch), math.radians(-roll)
    tip = np.array([[1, 0, 0], [0, math.cos(p), -math.sin(p)], [0, math.sin(p), math.cos(p)]])
    turn = np.array([[math.cos(r), -math.sin(r), 0], [math.sin(r), math.cos(r), 0], [0, 0, 1]])
    view = turn @ k @ tip @ np.linalg.inv(k)  # the level view's centred coordinates to the photo's
    centred = np.array([[1 / s, 0, -width / 2 / s], [0, 1 / s, -height / 2 / s], [0, 0, 1]])
    # The part of the level view the photo sees, drawn at the photo's own scale.
    corners = np.float64([[[0, 0], [width, 0], [width, height], [0, height]]])
    seen = cv2.perspectiveTransform(corners, np.linalg.inv(view) @ centred)[0]
    lo, hi = seen.min(axis=0) - 0.05, seen.max(axis=0) + 0.05
    size = np.ceil((hi - lo) * s).astype(int)
    front = np.full((size[1], size[0], 3), (205, 212, 218), np.uint8)
    front = cv2.add(front, np.random.default_rng(4).integers(0, 10, front.shape, dtype=np.uint8))
    for x in np.arange(math.ceil(lo[0] / 0.22) * 0.22, hi[0], 0.22):
        left = int(round((x - lo[0]) * s))
        cv2.rectangle(front, (left, 0), (left + int(0.06 * s), size[1]), (58, 50, 42), -1)
    placed = np.array([[1 / s, 0, lo[0]], [0, 1 / s, lo[1]], [0, 0, 1]])
    m = np.linalg.inv(centred) @ view @ placed
    return cv2.warpPerspective(front, m, (width, height), flags=cv2.INTER_AREA)


def room_with_floorboards(width=480, height=360, tilt=0.0, seed=5):
    """A wall of door frames over a floor of boards running away from the camera (their lines
    meet in the middle of the photo, far from where verticals meet), turned anticlockwise by
    `tilt` degrees."""
    rng = np.random.default_rng(seed)
    image = np.full((height, width, 3), (190, 200, 210), np.uint8)
    image = cv2.add(image, rng.integers(0, 8, image.shape, dtype=np.uint8))
    floor = int(height * 0.5)
    for x in range(40, width, width // 5):
        cv2.rectangle(image, (x, 20), (x + 10, floor), (60, 52, 45), -1)
    image[floor:] = (70, 110, 150)
    # Seen from the left of the room, so the boards lean one way where they look vertical.
    vanish = (width * 0.3, height * 0.4)
    for x in np.linspace(-width, width * 2, 60):
        # Every board's edge points at the one spot up the middle of the wall.
        t = (floor - vanish[1]) / (height - vanish[1])
        top = (vanish[0] + (x - vanish[0]) * t, floor)
        cv2.line(image, (int(top[0]), floor), (int(x), height), (35, 60, 95), 3, cv2.LINE_AA)
    if tilt:
        turn = cv2.getRotationMatrix2D(((width - 1) / 2, (height - 1) / 2), tilt, 1.25)
        image = cv2.warpAffine(image, turn, (width, height), flags=cv2.INTER_CUBIC,
                               borderMode=cv2.BORDER_REFLECT)
    return image


def _turned(image, tilt):
    h, w = image.shape[:2]
    turn = cv2.getRotationMatrix2D(((w - 1) / 2, (h - 1) / 2), tilt, 1.25)
    return cv2.warpAffine(image, turn, (w, h), flags=cv2.INTER_CUBIC, borderMode=cv2.BORDER_REFLECT)


def room_with_wine_rack(width=480, height=360, tilt=0.0, seed=11, verticals=True):
    """A cellar's few true verticals (a door frame, a window frame, a wall corner) and a counter
    beside a tall rack whose bars lean 16-21 degrees either way and outweigh them: lines that
    don't meet in one point. Without `verticals`, the rack alone. Turned anticlockwise by `tilt`
    degrees."""
    rng = np.random.default_rng(seed)
    image = np.full((height, width, 3), (200, 205, 210), np.uint8)
    image = cv2.add(image, rng.integers(0, 8, image.shape, dtype=np.uint8))
    dark = (50, 45, 40)
    if verticals:
        for x in (40, 95):
            cv2.line(image, (x, 70), (x, height - 20), dark, 3, cv2.LINE_AA)
        cv2.line(image, (40, 70), (95, 70), dark, 3, cv2.LINE_AA)
        for x in (380, 450):
            cv2.line(image, (x, 50), (x, 200), dark, 3, cv2.LINE_AA)
        cv2.line(image, (330, 0), (330, height), (120, 120, 125), 3, cv2.LINE_AA)
        cv2.line(image, (0, 250), (width, 250), dark, 2, cv2.LINE_AA)
    # Bottles lie in bays whose bars lean either way, each its own amount: no two meet where
    # verticals could.
    for x in np.linspace(120, 300, 22):
        side = 1 if x < 210 else -1
        lean = math.radians(side * rng.uniform(16, 21))
        top = (x + side * 30, 35)
        cv2.line(image, (int(top[0]), top[1]),
                 (int(top[0] - 240 * math.sin(lean)), int(top[1] + 240 * math.cos(lean))),
                 (30, 60, 110), 2, cv2.LINE_AA)
    return _turned(image, tilt) if tilt else image


def wall_with_skirting(width=480, height=360, tilt=0.0, seed=13, slant=0.0):
    """A wall faced squarely, papered with leaves lying every way (no verticals), its skirting
    board seen only between a round pot and a mound of logs standing before it and filling half
    the width: two level edges, top and foot, broken into pieces. The skirting slants by `slant`
    degrees (a wall running away from the camera); the photo is turned anticlockwise by `tilt`
    degrees."""
    rng = np.random.default_rng(seed)
    image = np.full((height, width, 3), (70, 95, 80), np.uint8)
    for _ in range(220):
        centre = (int(rng.integers(0, width)), int(rng.integers(0, int(height * 0.6))))
        cv2.ellipse(image, centre, (9, 4), float(rng.uniform(0, 180)), 0, 360, (150, 185, 160), -1, cv2.LINE_AA)
    rise = math.tan(math.radians(slant)) * width
    top, foot = int(height * 0.6), int(height * 0.68)
    cv2.fillPoly(image, [np.int32([[0, top + rise / 2], [width, top - rise / 2],
                                   [width, foot - rise / 2], [0, foot + rise / 2]])], (225, 225, 220), cv2.LINE_AA)
    cv2.fillPoly(image, [np.int32([[0, foot + rise / 2], [width, foot - rise / 2], [width, height],
                                   [0, height]])], (120, 140, 160), cv2.LINE_AA)
    # A pot and a mound of logs, round and sloping: nothing in them is vertical.
    cv2.circle(image, (int(width * 0.3), int(height * 0.68)), int(width * 0.1), (60, 110, 170), -1, cv2.LINE_AA)
    cv2.ellipse(image, (int(width * 0.66), int(height * 0.68)), (int(width * 0.12), int(height * 0.14)),
                0, 0, 360, (40, 55, 75), -1, cv2.LINE_AA)
    return _turned(image, tilt)


def sea(width=480, height=320, tilt=0.0, seed=9):
    """A pale sky over a darker sea with small waves and no verticals, the horizon turned
    anticlockwise by `tilt` degrees."""
    rng = np.random.default_rng(seed)
    big_w, big_h = width * 2, height * 2
    image = np.zeros((big_h, big_w, 3), np.uint8)
    horizon = big_h // 2
    t = np.linspace(0, 1, horizon)[:, None]
    image[:horizon] = np.dstack([235 - 30 * t, 215 - 20 * t, 190 - 10 * t]).astype(np.uint8)
    image[horizon:] = (120, 90, 40)
    for _ in range(400):
        x, y = int(rng.integers(0, big_w)), int(rng.integers(horizon + 10, big_h))
        cv2.line(image, (x, y), (x + int(rng.integers(5, 25)), y), (150, 120, 70), 1)
    turn = cv2.getRotationMatrix2D((big_w / 2, big_h / 2), tilt, 1.0)
    image = cv2.warpAffine(image, turn, (big_w, big_h), flags=cv2.INTER_CUBIC)
    return image[big_h // 4:big_h // 4 + height, big_w // 4:big_w // 4 + width]


def road(width=480, height=320, seed=8):
    """A level, ragged tree line under a sky, then fields crossed by a bright rail that is not
    level and, fainter, road markings in perspective: no verticals, and no straight line known
    to be level."""
    rng = np.random.default_rng(seed)
    image = np.zeros((height, width, 3), np.uint8)
    image[:] = (150, 120, 100)
    edge = (height * 0.4 + np.cumsum(rng.normal(0, 1.5, width))).astype(int)
    for x in range(width):
        image[edge[x]:, x] = (60, 80, 70)
    for y, slope, thick, colour in ((0.55, -0.026, 10, (200, 200, 205)), (0.78, -0.06, 3, (95, 110, 100))):
        top = height * y
        cv2.fillPoly(image, [np.int32([[0, top], [width, top + slope * width],
                                       [width, top + slope * width + thick], [0, top + thick]])], colour)
    return cv2.GaussianBlur(image, (0, 0), 1.0)


def post_leans(image):
    """How far the dark posts of a facade lean from vertical (positive: top to the left), from
    the leftmost to the rightmost, each measured on its own from its centre in two rows."""
    gray = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
    h = gray.shape[0]
    # Below the windows, above the foot of the posts.
    top, bottom = int(h * 0.55), int(h * 0.85)

    def centres(row):
        xs = np.nonzero(gray[row] < 100)[0]
        runs = [r for r in np.split(xs, np.nonzero(np.diff(xs) > 1)[0] + 1) if len(r) > 8]
        return [float(r.mean()) for r in runs]
    above, below = centres(top), centres(bottom)
    if len(above) != len(below):
        raise AssertionError("the posts don't pair up: %s against %s" % (above, below))
    return [math.degrees(math.atan2(b - a, bottom - top)) for a, b in zip(above, below)]


def post_lean_degrees(image):
    """How far the first dark post of a facade leans from vertical, measured on its own: its
    centre near the top against its centre near the bottom (positive: top to the left)."""
    gray = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY).astype(np.float32)
    h, w = gray.shape
    dark = gray < 100

    def centre(row):
        xs = np.nonzero(dark[row, : w // 3])[0]
        runs = np.split(xs, np.nonzero(np.diff(xs) > 1)[0] + 1)
        widest = max(runs, key=len)
        return float(widest.mean())
    top, bottom = int(h * 0.4), int(h * 0.8)
    return math.degrees(math.atan2(centre(bottom) - centre(top), bottom - top))


def sky_photo(width=240, height=180, sky_rows=None):
    """A pale blue sky over a house and lawn: the sky in the top 40%, the rest textured."""
    rng = np.random.default_rng(11)
    sky_rows = sky_rows or int(height * 0.4)
    image = np.zeros((height, width, 3), np.uint8)
    t = np.linspace(0, 1, sky_rows)[:, None]
    image[:sky_rows] = np.dstack([235 - 10 * t, 205 - 5 * t, 170 + 10 * t]).astype(np.uint8)
    ground = rng.integers(0, 40, (height - sky_rows, width, 3)).astype(np.uint8)
    ground += np.array([40, 110, 60], np.uint8)
    image[sky_rows:] = ground
    cv2.rectangle(image, (width // 4, sky_rows - height // 5), (width // 2, sky_rows + height // 5),
                  (70, 80, 150), -1)
    cv2.rectangle(image, (width // 3, sky_rows), (width // 3 + 12, sky_rows + 20), (30, 30, 30), -1)
    return image


def cached_real_photo(package, member):
    """A real photograph the benchmarks keep in their cache (bench/photo_cache.py), read as
    it is; None when the cache doesn't hold it (it is never fetched for a test)."""
    root = os.environ.get("PALOMEX_BENCH_CACHE") or os.path.join(os.path.expanduser("~"), ".cache",
                                                                 "palomex-bench")
    path = os.path.join(root, "packages", package, member)
    if not os.path.isfile(os.path.join(root, "packages", package, ".unpacked")) or not os.path.isfile(path):
        return None
    return cv2.imread(path, cv2.IMREAD_COLOR)


def write_dng(path, rgb16):
    """A minimal linear DNG (three 16-bit samples a pixel, uncompressed) LibRaw reads."""
    h, w, _ = rgb16.shape
    identity = [(1, 1), (0, 1), (0, 1), (0, 1), (1, 1), (0, 1), (0, 1), (0, 1), (1, 1)]
    return _write_dng(path, rgb16[..., ::-1].astype("<u2").tobytes(), [
        (254, 4, [0]), (256, 4, [w]), (257, 4, [h]), (258, 3, [16, 16, 16]), (259, 3, [1]),
        (262, 3, [34892]), (273, 4, None), (277, 3, [3]), (278, 4, [h]), (279, 4, [h * w * 6]),
        (284, 3, [1]), (50706, 1, [1, 4, 0, 0]), (50708, 2, b"Palomex Test Camera\0"),
        (50721, 10, identity), (50728, 5, [(1, 1), (1, 1), (1, 1)]), (50778, 3, [21]),
    ])


def write_camera_dng(path, light, stops, neutral=(0.5, 1.0, 0.7), orientation=1, thumbnail=False):
    """A DNG as a camera writes one: a 16-bit RGGB mosaic of the linear light `stops` brighter
    or darker, each colour as the sensor takes it (`neutral`: what it records for white, in
    R, G, B), and the orientation the camera was held in. With `thumbnail`, laid out as most
    cameras do: a small 8-bit picture in the first IFD and the mosaic in a SubIFD."""
    h, w, _ = light.shape
    rgb = np.clip(light[..., ::-1] * (2.0 ** stops), 0, 1) * np.array(neutral)
    mosaic = np.empty((h, w))
    mosaic[0::2, 0::2] = rgb[0::2, 0::2, 0]
    mosaic[0::2, 1::2] = rgb[0::2, 1::2, 1]
    mosaic[1::2, 0::2] = rgb[1::2, 0::2, 1]
    mosaic[1::2, 1::2] = rgb[1::2, 1::2, 2]
    data = np.rint(mosaic * 65535).astype("<u2").tobytes()
    identity = [(1, 1), (0, 1), (0, 1), (0, 1), (1, 1), (0, 1), (0, 1), (0, 1), (1, 1)]
    camera = [(271, 2, b"Palomex\0"), (272, 2, b"Test Camera\0"), (274, 3, [orientation]),
              (50706, 1, [1, 4, 0, 0]), (50708, 2, b"Palomex Test Camera\0"), (50721, 10, identity),
              (50728, 5, [(int(c * 10000), 10000) for c in neutral]), (50778, 3, [21])]
    raw = [(254, 4, [0]), (256, 4, [w]), (257, 4, [h]), (258, 3, [16]), (259, 3, [1]),
           (262, 3, [32803]), (273, 4, None), (277, 3, [1]), (278, 4, [h]), (279, 4, [len(data)]),
           (284, 3, [1]), (33421, 3, [2, 2]), (33422, 1, [0, 1, 1, 2]), (50717, 4, [65535])]
    if not thumbnail:
        return _write_dng(path, data, sorted(raw + camera))
    small = cv2.resize(np.clip(rgb / np.array(neutral), 0, 1) ** (1 / 2.2), (max(1, w // 4), max(1, h // 4)),
                       interpolation=cv2.INTER_AREA)
    preview = np.rint(small * 255).astype(np.uint8).tobytes()
    th, tw = small.shape[:2]
    first = [(254, 4, [1]), (256, 4, [tw]), (257, 4, [th]), (258, 3, [8, 8, 8]), (259, 3, [1]),
             (262, 3, [2]), (273, 4, None), (277, 3, [3]), (278, 4, [th]), (279, 4, [len(preview)]),
             (284, 3, [1]), (330, 4, None)]
    return _write_dng(path, preview, sorted(first + camera), sub=(data, raw))


def _write_dng(path, data, entries, sub=None):
    """A little-endian TIFF of one IFD with the entries ((tag, type, values), in tag order;
    the strip offset given as None) and the picture data after them; `sub` (data, entries): a
    SubIFD and its picture after those, which the entry 330 (given as None) points at."""
    def packed_ifd(at, data, entries, sub_at=None):
        # The IFD at `at`, its values and then its picture data.
        formats = {1: "B", 3: "H", 4: "I", 5: "II", 10: "ii"}
        blob_at = at + 2 + 12 * len(entries) + 4
        blobs = b""
        packed = []
        for tag, kind, value in entries:
            if value is None:
                packed.append((tag, kind, 1, struct.pack("<I", sub_at) if tag == 330 else None))
                continue
            if kind == 2:
                raw, count = value, len(value)
            elif kind in (5, 10):
                raw, count = b"".join(struct.pack("<" + formats[kind], *v) for v in value), len(value)
            else:
                raw, count = b"".join(struct.pack("<" + formats[kind], v) for v in value), len(value)
            if len(raw) <= 4:
                packed.append((tag, kind, count, raw.ljust(4, b"\0")))
            else:
                packed.append((tag, kind, count, struct.pack("<I", blob_at + len(blobs))))
                blobs += raw + (b"\0" if len(raw) % 2 else b"")
        ifd = struct.pack("<H", len(packed))
        for tag, kind, count, value in packed:
            ifd += struct.pack("<HHI", tag, kind, count) + (value or struct.pack("<I", blob_at + len(blobs)))
        ifd += struct.pack("<I", 0)
        return ifd + blobs + data + (b"\0" if len(data) % 2 else b"")
    first = packed_ifd(8, data, entries, sub_at=0)
    if sub:
        first = packed_ifd(8, data, entries, sub_at=8 + len(first))
        first += packed_ifd(8 + len(first), *sub)
    with open(path, "wb") as f:
        f.write(b"II*\0" + struct.pack("<I", 8) + first)
    return path


def tiff_directory(order, at, entries):
    """A TIFF directory at offset `at` of its structure, its values after it: entries (tag,
    type, values) in tag order, the values text for ASCII, bytes for UNDEFINED, (numerator,
    denominator) pairs for rationals."""
    formats = {1: "B", 3: "H", 4: "I", 5: "II", 8: "h", 9: "i", 10: "ii"}
    values_at = at + 2 + 12 * len(entries) + 4
    table, values = struct.pack(order + "H", len(entries)), b""
    for tag, kind, value in entries:
        if kind == 2:
            raw = value.encode("latin-1") + b"\0"
        elif kind == 7:
            raw = value
        else:
            raw = b"".join(struct.pack(order + formats[kind], *(v if kind in (5, 10) else (v,)))
                           for v in value)
        count = len(raw) if kind in (2, 7) else len(value)
        if len(raw) <= 4:
            table += struct.pack(order + "HHI", tag, kind, count) + raw.ljust(4, b"\0")
        else:
            table += struct.pack(order + "HHI", tag, kind, count) + struct.pack(order + "I", values_at + len(values))
            values += raw + (b"\0" if len(raw) % 2 else b"")
    return table + struct.pack(order + "I", 0) + values


def write_exif_jpeg(path, image, order, first, exif, maker=None, gps=None):
    """A JPEG of the image whose Exif is laid out here, byte order `order` ("<" or ">"): the
    entries of IFD0 and of the Exif IFD, a maker note written as a directory whose offsets
    count from the Exif's start, as Canon's do, and a GPS IFD."""
    block = (b"II*\0" if order == "<" else b"MM\0*") + struct.pack(order + "I", 0)
    exif = list(exif)
    if maker is not None:
        at = len(block)
        notes = tiff_directory(order, at, maker)
        block += notes
        exif.append((37500, 7, None, at, len(notes)))
    first = list(first)
    if gps is not None:
        first.append((34853, 4, [len(block)]))
        block += tiff_directory(order, len(block), gps)
    exif_at = len(block)
    block += exif_directory(order, exif_at, sorted(exif, key=lambda e: e[0]))
    first.append((34665, 4, [exif_at]))
    first_at = len(block)
    block += tiff_directory(order, first_at, sorted(first, key=lambda e: e[0]))
    block = block[:4] + struct.pack(order + "I", first_at) + block[8:]
    ok, encoded = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, 92])
    assert ok
    segment = b"Exif\0\0" + block
    with open(path, "wb") as f:
        f.write(b"\xff\xd8\xff\xe1" + struct.pack(">H", len(segment) + 2) + segment + encoded.tobytes()[2:])
    return path


def exif_directory(order, at, entries):
    """As tiff_directory, where an entry (tag, 7, None, offset, count) points at bytes already
    in the structure."""
    placed = {e[0]: e for e in entries if len(e) == 5}
    plain = [e if e[0] not in placed else (e[0], 4, [0]) for e in entries]
    data = bytearray(tiff_directory(order, at, plain))
    for i, entry in enumerate(entries):
        if entry[0] in placed:
            _, kind, _, offset, count = entry
            data[2 + 12 * i:2 + 12 * i + 12] = struct.pack(order + "HHII", entry[0], kind, count, offset)
    return bytes(data)


def canon_exif(order, aeb=-64, mode=1, compensation=-0x14, make="Canon", length_word=None, subsec="25",
               orientation=6, maker=True):
    """(IFD0, Exif IFD, maker note, GPS IFD) of a frame as a Canon camera writes them: the
    shot's settings (its exposure compensation and its bracket offset in Canon's 32nds of a
    stop) and the file's (its bracket mode) in the maker note."""
    shot = [0] * 30
    shot[0], shot[6], shot[17] = 60 if length_word is None else length_word, compensation, aeb
    info = [0] * 10
    info[0], info[3] = 20, mode
    first = [(271, 2, make), (272, 2, "EOS R5"), (274, 3, [orientation]), (306, 2, "2025:01:14 09:30:12")]
    exif = [(0x829A, 5, [(1, 60)]), (0x829D, 5, [(8, 1)]), (0x8827, 3, [200]), (0x9000, 7, b"0232"),
            (0x9003, 2, "2025:01:14 09:30:12"), (0x9101, 7, b"\1\2\3\0"), (0x9204, 10, [(-2, 3)]),
            (0xA000, 7, b"0100"), (0xA001, 3, [1])]
    if subsec:
        exif.append((0x9291, 2, subsec))
    notes = [(0x0004, 3, [v & 0xFFFF for v in shot]), (0x0093, 3, [v & 0xFFFF for v in info])]
    gps = [(0, 1, [2, 3, 0, 0]), (1, 2, "N"), (2, 5, [(51, 1), (30, 1), (0, 1)])]
    return first, exif, notes if maker else None, gps
