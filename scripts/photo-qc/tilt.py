"""A photo's tilt, measured from its near-vertical lines, and the straightening that undoes it.

The tilt is in degrees, positive when the verticals lean with their tops to the left (the
photo was turned anticlockwise); none when the photo has too few verticals to tell.
"""

import math

import cv2
import numpy as np

# Lines further than this from vertical are no verticals (and no tilt this large is fixed).
MAX_TILT_DEGREES = 15.0
# Measured at this long side; enough for a tenth of a degree, cheap on a 24-megapixel photo.
MEASURE_LONG_SIDE = 1200


def _gray_for_measuring(image):
    if image.dtype == np.uint16:
        image = (image >> 8).astype(np.uint8)
    if image.ndim == 3:
        image = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
    h, w = image.shape
    scale = MEASURE_LONG_SIDE / max(h, w)
    if scale < 1:
        image = cv2.resize(image, (round(w * scale), round(h * scale)), interpolation=cv2.INTER_AREA)
    return image


def measure_tilt(image):
    """(tilt in degrees or None, number of verticals used)."""
    gray = _gray_for_measuring(image)
    h = gray.shape[0]
    segments = cv2.createLineSegmentDetector().detect(gray)[0]
    if segments is None:
        return None, 0
    angles = []
    weights = []
    for x1, y1, x2, y2 in segments[:, 0, :]:
        if y2 < y1:
            x1, y1, x2, y2 = x2, y2, x1, y1
        dx = float(x2 - x1)
        dy = float(y2 - y1)
        length = math.hypot(dx, dy)
        if dy <= 0 or length < h / 20:
            continue
        angle = math.degrees(math.atan2(dx, dy))
        if abs(angle) <= MAX_TILT_DEGREES:
            angles.append(angle)
            weights.append(length)
    # A few long verticals tell the tilt; fewer is a guess.
    if len(angles) < 3 or sum(weights) < 0.5 * h:
        return None, len(angles)
    order = np.argsort(angles)
    cumulative = np.cumsum(np.asarray(weights)[order])
    middle = int(np.searchsorted(cumulative, cumulative[-1] / 2))
    return float(np.asarray(angles)[order][middle]), len(angles)


def straightened(image, tilt):
    """The photo turned back by its tilt and enlarged just enough that no corner is empty; the
    same size as before."""
    h, w = image.shape[:2]
    radians = math.radians(abs(tilt))
    scale = max(math.cos(radians) + (h / w) * math.sin(radians),
                math.cos(radians) + (w / h) * math.sin(radians))
    turn = cv2.getRotationMatrix2D(((w - 1) / 2.0, (h - 1) / 2.0), -tilt, scale)
    return cv2.warpAffine(image, turn, (w, h), flags=cv2.INTER_CUBIC, borderMode=cv2.BORDER_REFLECT)
