"""Where a photo's sky is, and the skies the scripts ship.

The mask is found at a small size (MASK_LONG_SIDE): a pixel is sky-like when it is bright,
blue or a bright white-grey, smooth, and the higher it lies the likelier; the sky is what of
that touches the top of the photo. Its edge is feathered there, so that scaled up to the photo
it blends without a seam.
"""

import cv2
import numpy as np

import qc_common

MASK_LONG_SIDE = 512
# Sky-likeness from which a pixel counts as sky.
SKY_THRESHOLD = 0.35
# Parts of the sky smaller than this share of the photo are left alone.
MIN_PART = 0.002

SKIES = ("blue", "clouds", "dusk")


def small_copy(image, long_side=MASK_LONG_SIDE):
    """An 8-bit copy whose long side is at most `long_side`."""
    image = qc_common.eight_bit(image)
    h, w = image.shape[:2]
    scale = long_side / max(h, w)
    if scale < 1:
        image = cv2.resize(image, (max(1, round(w * scale)), max(1, round(h * scale))),
                           interpolation=cv2.INTER_AREA)
    return image


def sky_likeness(small):
    """Per pixel, 0 to 1: how much it looks like sky."""
    hsv = cv2.cvtColor(small, cv2.COLOR_BGR2HSV).astype(np.float32)
    hue, saturation, value = hsv[..., 0], hsv[..., 1] / 255.0, hsv[..., 2] / 255.0
    # OpenCV's hue runs to 180: cyan is 90, blue 120.
    blue = np.exp(-((hue - 108.0) / 16.0) ** 2) * np.clip(saturation / 0.15, 0.0, 1.0)
    white = np.clip((0.25 - saturation) / 0.15, 0.0, 1.0) * np.clip((value - 0.65) / 0.15, 0.0, 1.0)
    colour = np.maximum(blue, white)
    bright = np.clip((value - 0.35) / 0.3, 0.0, 1.0)
    gray = cv2.cvtColor(small, cv2.COLOR_BGR2GRAY).astype(np.float32)
    gradient = np.abs(cv2.Sobel(gray, cv2.CV_32F, 1, 0, ksize=3)) + \
        np.abs(cv2.Sobel(gray, cv2.CV_32F, 0, 1, ksize=3))
    smooth = np.exp(-cv2.GaussianBlur(gradient, (5, 5), 0) / 40.0)
    rows = np.linspace(0.0, 1.0, small.shape[0], dtype=np.float32)[:, None]
    height = 1.0 - 0.7 * rows
    return colour * bright * smooth * height


def sky_region(small):
    """The sky as a 0/1 mask of the small copy: the sky-like parts that reach the top edge."""
    likely = (sky_likeness(small) >= SKY_THRESHOLD).astype(np.uint8)
    likely = cv2.morphologyEx(likely, cv2.MORPH_CLOSE, np.ones((3, 3), np.uint8))
    count, labels, stats, _ = cv2.connectedComponentsWithStats(likely, connectivity=4)
    h, w = likely.shape
    region = np.zeros_like(likely)
    for label in range(1, count):
        top = stats[label, cv2.CC_STAT_TOP]
        area = stats[label, cv2.CC_STAT_AREA]
        if top <= max(1, h // 50) and area >= MIN_PART * h * w:
            region[labels == label] = 1
    return region


def feathered(region):
    """The mask with a soft edge a few pixels of the small copy wide, as float32 0 to 1."""
    h, w = region.shape
    sigma = max(1.0, max(h, w) / 400.0)
    soft = cv2.GaussianBlur(region.astype(np.float32), (0, 0), sigma)
    # Inside the sky stays whole; the softness falls on the edge only.
    return np.where(region > 0, np.maximum(soft, 0.5), soft * (soft > 0.02))


def sky_mask(small):
    """Feathered sky mask of the small copy (float32, 0 to 1)."""
    return feathered(sky_region(small))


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
