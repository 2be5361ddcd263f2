"""The frames of a bracket aligned to its frame of middle exposure: told registered at a glance
(tiles of reduced frames by phase correlation, without OpenCV), else by OpenCV's ECC (shift and
turn), warped and cropped to what all of them cover."""

import importlib
import math
import os
import sys
import threading

import frame_file
from qc_common import Failure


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
