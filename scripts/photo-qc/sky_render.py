"""The sky mask at the photo's own size, and the skies the scripts ship.

FullSizeMask refines the edge found by sky_mask at the photo's own size with a guided filter, so
it follows the roof line without a halo.
"""

import cv2
import numpy as np

# Long side of the copy on which the guided filter's coefficients are found.
GUIDE_LONG_SIDE = 1536
# Window radius of the guided filter, in pixels of the small copy: wide enough to reach past a
# cable's or a twig's width to the sky beyond.
GUIDE_RADIUS = 4.0
# Regularisation of the guided filter (0..1 guide units squared): the smaller, the closer the
# edge keeps to the photo's edges.
GUIDE_EPS = 2e-4
# At the edge of the mask, a pixel within KEY_NEAR of the old sky's colour nearby (8-bit units,
# over the three channels) is sky, one beyond KEY_FAR is not.
KEY_NEAR, KEY_FAR = 14.0, 34.0

SKIES = ("blue", "clouds", "dusk")


def sky_mask(region):
    """The region as float32 0 to 1, softened by one pixel."""
    return cv2.GaussianBlur(region.astype(np.float32), (3, 3), 0)


# The guide of the edge refinement, 0 to 1, from B, G, R and an offset: brightness plus half the
# blueness (blue less red), which between them part a sky from a roof, a tree or a white wall.
_GUIDE = np.array([[0.614, 0.587, -0.201, 128.0]], np.float32) / 510.0


def _guide(image):
    return cv2.transform(image.astype(np.float32), _GUIDE)


class FullSizeMask:
    """The sky mask at the photo's own size, band by band: a guided filter whose coefficients
    are found on a copy GUIDE_LONG_SIDE across and applied to the full-size photo, so the edge
    follows the photo's own edges (no halo)."""

    def __init__(self, photo, medium, region):
        """`medium` is small_copy(photo, GUIDE_LONG_SIDE)."""
        h, w = photo.shape[:2]
        mh, mw = medium.shape[:2]
        guide = _guide(medium)
        coarse = cv2.resize(sky_mask(region), (mw, mh), interpolation=cv2.INTER_LINEAR)
        radius = max(2, round(GUIDE_RADIUS * max(mw, mh) / max(region.shape)))
        size = (2 * radius + 1, 2 * radius + 1)
        mean_i, mean_p = cv2.blur(guide, size), cv2.blur(coarse, size)
        cov = cv2.blur(guide * coarse, size) - mean_i * mean_p
        var = cv2.blur(guide * guide, size) - mean_i * mean_i
        a = cov / (var + GUIDE_EPS)
        b = mean_p - a * mean_i
        # Kept at the copy's size and scaled up a band at a time: full-size coefficients would
        # cost two single-channel photos' memory and most of the render's time.
        self.a, self.b = cv2.blur(a, size), cv2.blur(b, size)
        # The old sky's colour nearby, from where the mask is sure (it changes slowly, so the
        # copy's size does).
        sure = (coarse > 0.9).astype(np.float32)
        wide = (4 * radius + 1, 4 * radius + 1)
        weight = cv2.blur(sure, wide)
        self.field = cv2.blur(medium.astype(np.float32) * sure[..., None], wide) / np.maximum(weight, 1e-6)[..., None]
        # Only at the mask's edge: inside a cloud the filter wavers too, but it is all sky.
        self.known = cv2.dilate((coarse < 0.98).astype(np.uint8), np.ones(size, np.uint8)) & (weight > 0.05)
        self.photo = photo

    def rows(self, top, bottom):
        """The mask of the photo's rows top to bottom, float32 0 to 1."""
        h, w = self.photo.shape[:2]
        q = _upscaled_rows(self.a, top, bottom, h, w) * _guide(self.photo[top:bottom])
        q += _upscaled_rows(self.b, top, bottom, h, w)
        # A little contrast: what the filter leaves half-way is mostly noise of the guide.
        weight = np.clip((q - 0.15) * (1.0 / 0.7), 0.0, 1.0)
        # Where the filter is in between (along a wire, a pole, between two cables), what has
        # the old sky's colour is sky and what hasn't is the wire: left half-way, the wire would
        # fade into the new sky and the sky between the cables stay as it was.
        mh, mw = self.known.shape
        lines = np.arange(top, bottom) * mh // h
        columns = np.arange(w) * mw // w
        ys, xs = np.nonzero((weight > 0.02) & (weight < 0.98) & (self.known[lines][:, columns] > 0))
        # Only those few pixels are looked at: the rest of the band keeps the filter's answer.
        step = self.photo[top + ys, xs].astype(np.float32) - self.field[lines[ys], columns[xs]]
        distance = np.sqrt(np.einsum("ij,ij->i", step, step))
        weight[ys, xs] = np.clip((KEY_FAR - distance) * (1.0 / (KEY_FAR - KEY_NEAR)), 0.0, 1.0)
        return weight


def _upscaled_rows(coeff, top, bottom, height, width):
    """Rows top to bottom of `coeff` scaled up linearly to height by width (as cv2.resize
    scales), made from only the few rows of `coeff` they lie between."""
    ch = coeff.shape[0]
    at = np.clip((np.arange(top, bottom, dtype=np.float32) + 0.5) * (ch / height) - 0.5, 0, ch - 1)
    low = at.astype(np.int32)
    high = np.minimum(low + 1, ch - 1)
    first, last = int(low[0]), int(high[-1]) + 1
    across = cv2.resize(coeff[first:last], (width, last - first), interpolation=cv2.INTER_LINEAR)
    rows = across[low - first]
    rows += (across[high - first] - rows) * (at - low)[:, None]
    return rows


def _gradient(width, height, top_rgb, horizon_rgb):
    """Top colour to horizon colour, one colour per line, as a read-only broadcast."""
    t = np.linspace(0.0, 1.0, height, dtype=np.float32)[:, None] ** 0.8
    top = np.asarray(top_rgb[::-1], np.float32)
    low = np.asarray(horizon_rgb[::-1], np.float32)
    column = np.rint(top[None, :] * (1.0 - t) + low[None, :] * t).astype(np.uint8)
    return np.broadcast_to(column[:, None, :], (height, width, 3))


def _cloud_noise(width, height, seed):
    """Soft clouds, 0 to 1: noise of a few octaves, each drawn coarse and scaled up."""
    rng = np.random.default_rng(seed)
    total = np.zeros((height, width), np.float32)
    for cells_across, weight in ((3, 0.45), (6, 0.25), (12, 0.18), (24, 0.12)):
        cells_down = max(2, round(cells_across * height / width))
        cells = rng.random((cells_down, cells_across), dtype=np.float32)
        total += weight * cv2.resize(cells, (width, height), interpolation=cv2.INTER_CUBIC)
    return np.clip((total - 0.5) * 3.0, 0.0, 1.0)


def render_sky(name, width, height):
    """A shipped sky as BGR uint8 of the size given. The plain gradients come as a read-only
    broadcast of one colour per line."""
    if name == "blue":
        return _gradient(width, height, (38, 98, 196), (168, 204, 238))
    if name == "dusk":
        return _gradient(width, height, (58, 72, 140), (246, 178, 120))
    if name == "clouds":
        # Clouds are soft: drawn at a quarter of the size and scaled up.
        small_w, small_h = max(8, width // 4), max(8, height // 4)
        sky = _gradient(small_w, small_h, (46, 112, 206), (176, 210, 240)).astype(np.float32)
        clouds = 0.85 * _cloud_noise(small_w, small_h, 20250114)[..., None]
        sky = np.clip(sky * (1.0 - clouds) + 248.0 * clouds, 0, 255).astype(np.uint8)
        return cv2.resize(sky, (width, height), interpolation=cv2.INTER_LINEAR)
    raise KeyError(name)
