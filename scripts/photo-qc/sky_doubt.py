"""Whether a sky found by sky_mask can be replaced cleanly; the sentence that says why not."""

import cv2
import numpy as np

import sky_mask


def seam_length(small, region):
    """Per column of sky, how many pixels of the region's edge (its bottom edge aside, where a
    sky may fade into haze) have no edge in the photo: the sky goes on past them, or what lies
    beyond has the sky's colour. There a new sky would stop in the middle of the old one."""
    lab = sky_mask._lab(small)
    inside = region.astype(np.float32)
    size = (9, 9)
    count_in, count_out = cv2.blur(inside, size), cv2.blur(1.0 - inside, size)
    mean_in = cv2.blur(lab * inside[..., None], size) / np.maximum(count_in, 1e-6)[..., None]
    mean_out = cv2.blur(lab * (1.0 - inside)[..., None], size) / np.maximum(count_out, 1e-6)[..., None]
    step = np.linalg.norm((mean_in - mean_out) * np.array([0.5, 1.0, 1.0], np.float32), axis=2)
    edge = (region > 0) & (cv2.erode(region, np.ones((3, 3), np.uint8)) == 0)
    edge[0], edge[-1], edge[:, 0], edge[:, -1] = False, False, False, False
    rows = np.arange(region.shape[0])[:, None]
    edge &= rows < sky_mask.lowest_rows(region)[None, :] - 3
    return float((edge & (step < sky_mask.SEAM_STEP)).sum() / max(1, region.any(axis=0).sum()))


def sun_in_sky(small, region):
    """Whether the sun's disc is in the sky: a round, burnt-out white spot inside it, warm light
    round it, in a sky that is not burnt out itself. A white cloud's highlights have blue sky
    round them."""
    if not region.any() or np.median(small[region > 0].max(axis=1)) >= sky_mask.SUN_SKY_VALUE:
        return False
    burnt = (small.min(axis=2) >= sky_mask.SUN_VALUE).astype(np.uint8)
    count, labels, stats, _ = cv2.connectedComponentsWithStats(burnt, connectivity=8)
    for label in range(1, count):
        x, y, w, h, area = stats[label]
        if area < sky_mask.SUN_AREA * region.size or area < sky_mask.SUN_FILL * w * h:
            continue
        part = labels == label
        ring = (cv2.dilate(part.astype(np.uint8), np.ones((15, 15), np.uint8)) > 0) & ~part
        around = small[ring].astype(np.int16)
        if (region[ring] > 0).mean() >= 0.5 and np.median(around[:, 2] - around[:, 0]) >= sky_mask.SUN_WARM:
            return True
    return False


def sky_doubt(small, region):
    """Why the region is not a sky to replace, as a sentence, or None when it is."""
    h = region.shape[0]
    if region.mean() < 0.01:
        return "Found no sky to replace"
    if region.mean() < sky_mask.MIN_SKY_SHARE and region.any(axis=0).mean() < sky_mask.MIN_SKY_WIDTH:
        return "Found too little sky to replace; left as it was"
    if region[-max(1, h // 50):].mean() > sky_mask.MAX_BOTTOM_SHARE:
        return ("The smooth area runs to the bottom of the photo, so it can't be told from sky; "
                "left as it was")
    pixels = small[region > 0].astype(np.int16)
    if ((pixels[:, 0] - pixels[:, 2]) > -4).mean() < sky_mask.MIN_COOL_SHARE:
        return ("The bright area is warmer than any sky, an overcast one too (a lamp, a glow, a "
                "backlit blur or a sunset to keep); left as it was")
    lines = sky_mask.lowest_rows(region)
    # Down a column a sky is crossed by a cable or two, boards, siding or blinds many times.
    columns = lines > 0
    starts = np.diff(region[:, columns].astype(np.int8), axis=0) == 1
    pieces = ((sky_mask.sky_likeness(small) >= sky_mask.SKY_THRESHOLD) & (region > 0)).astype(np.uint8)
    areas = cv2.connectedComponentsWithStats(pieces, connectivity=4)[2][1:, cv2.CC_STAT_AREA]
    if starts.sum(axis=0).mean() > sky_mask.MAX_CROSSINGS or (areas >= sky_mask.PIECE * region.size).sum() > sky_mask.MAX_PIECES:
        return "The sky is broken up by too much in front of it to replace cleanly; left as it was"
    # What lies under the skyline must hold detail (a roof, trees, the horizon), not more of the
    # same smoothness: a blurred background, haze or a plain wall would be painted over.
    rows = np.arange(h)[:, None] - lines[None, :]
    below = (rows >= 0) & (rows < max(2, h // 12)) & columns[None, :]
    energy = sky_mask.texture(small)
    inside = float(np.median(energy[region > 0]))
    edge = np.where(below, energy, 0.0).max(axis=0)[columns]
    if float(np.median(edge)) < sky_mask.MIN_TEXTURE_RATIO * max(inside, 1.0):
        return ("Nothing textured lies under the smooth area, so it can't be told from sky "
                "(a blurred background, haze or a plain wall); left as it was")
    if sun_in_sky(small, region):
        return ("The sun is in the sky: a new sky would take it away and leave its glow and rays "
                "on the land; left as it was")
    if sky_mask.clouds_left_out(small, region) > sky_mask.MAX_CLOUDS_LEFT:
        return ("Clouds beside the sky can't be told from it (lit by a low sun, or too textured), "
                "and would stay as puffs in the new sky; left as it was")
    if seam_length(small, region) > sky_mask.MAX_SEAM:
        return ("Part of the sky can't be told from what lies beside it (clouds over pale ground, "
                "a sky with no edge to follow), so a new sky would leave a seam; left as it was")
    return None
