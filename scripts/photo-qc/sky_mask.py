"""Where a photo's sky is, found on a small copy.

The sky is found at a small size (MASK_LONG_SIDE). Each pixel gets a sky-likeness from what a
colour rule alone cannot tell: smooth (little fine detail), and blue-ish, or a bright grey that
is not warm (a cloud, an overcast sky; a white wall in daylight is a shade warmer). The sky is
the largest sky-like part that starts at the top edge, joined by the parts that look like it
(its colour, a cloud, blue) and reach it directly or across a thin thing (a cable, a branch), as
long as they lie above their column's skyline: the row that keeps the most sky-likeness above
it. It then grows into the pixels next to it that are blue or coloured like the sky beside
them: between the twigs of a branch, up to the roof line. The clouds and patches it closes in are
filled, what lies under its horizon (a far shore with the lake mirroring the sky) and long
bright lines across it (a sunlit cable) are taken out. sky_doubt (its own module) refuses, with a sentence, what
can't be told from sky: a smooth area that runs to the bottom of the photo, lies over nothing
with detail, is warmer than a sky, is cut into many pieces, leaves clouds beside it or has
edges with no edge in the photo to follow (a seam). sky_render takes the mask to the photo's
own size and draws the skies the scripts ship.
"""

import math

import cv2
import numpy as np

import qc_common

MASK_LONG_SIDE = 512
# Sky-likeness from which a pixel counts as sky; down a column's running sum, a pixel gains or
# costs its likeness less this.
SKY_THRESHOLD = 0.45
# Detail (grey levels, see texture) below which a pixel is smooth, and at which it is not at all.
SMOOTH, ROUGH = 4.0, 12.0
# A rough pixel's cost in a column's running sum, against at most 1 - SKY_THRESHOLD gained.
ROUGH_COST = 1.0
# Parts joined to the sky: Lab distance of their colour from the sky's, and the gap crossed to
# reach it (share of the height).
MAX_COLOUR_DISTANCE = 20.0
MAX_GAP = 0.06
# Down a column, the sky is carried on below what looks like sky while a row differs from the
# one above by less than this (Lab, lightness at half weight) and is smooth, for at most this
# share of the height.
CONTINUE_STEP = 2.5
CONTINUE_REACH = 0.1
# Pixels along a row over which the colour is averaged before that step is measured.
CONTINUE_ACROSS = 5
# ... and down to this share of the sky's brightness where its blue less red is within SAME_BLUE
# of the sky's own.
STORM_DARKER = 0.75
SAME_BLUE = 0.4
# The bottom of a column's sky, up to this share of the height, is dropped where it is darker
# than this share of the sky's brightness above it.
TRIM_REACH = 0.04
TRIM_DARKER = 0.85
# Steps of one pixel the sky grows into sky-coloured pixels next to it.
GROW_STEPS = 4
# Lab distance (8-bit units, lightness at half weight) from the sky beside it within which a
# pixel is grown into.
GROW_DISTANCE = 10.0
# How far (pixels of the small copy) the inside of a bright grey part must be from its edge for
# it to count as a cloud.
MIN_CLOUD_DEPTH = 3.0
# A cloud closed in by the sky: at most this share of the photo, at least this bright (0 to 255)
# and at most this saturated (0 to 255, a cloud lit by a low sun is a little warm).
MAX_CLOUD = 0.2
CLOUD_VALUE = 110
CLOUD_SATURATION = 90
# ... and lighter than the sky around it by at least this (Lab lightness, 0 to 255).
CLOUD_LIGHTER = 10.0
# A part closed in by the sky within this Lab distance (lightness at half weight) of the sky
# around it is a patch of the same sky.
PATCH_DISTANCE = 5.0
# Parts closed in by the sky of at most this share of the photo are specks of it; one whose
# darkest pixel is darker than this share of the sky round it is a bird.
SPECK = 0.0005
SPECK_DARKER = 0.75
# A horizon under which the sky stops: at least this share of the height of rows with less than
# HORIZON_EMPTY of their width sky, under a row that was at least HORIZON_FULL sky.
HORIZON_BAND = 0.012
HORIZON_EMPTY = 0.05
HORIZON_FULL = 0.6
# ... or rows of sky darker than this share of the sky above them and of the sky below them.
HORIZON_DIP = 0.8
# A bright line: at most LINE_WIDTH pixels of the small copy either side of its middle, lighter
# than what lies around it by LINE_CONTRAST (Lab lightness, 0 to 255), LINE_LENGTH of the long
# side or longer.
LINE_WIDTH = 3
LINE_CONTRAST = 14.0
LINE_LENGTH = 0.12
# ... and runs on, on its course, while it stays lighter than beside it by FAINT_LINE.
FAINT_LINE = 4.5
# Blue less red (8-bit) from which a smooth pixel next to the sky is plainly blue sky.
BLUE_BESIDE = 25
# Brighter than this many times the sky's median brightness is a lit thing, not sky.
LIT = 2.0
# Parts of the sky smaller than this share of the photo are left alone.
MIN_PART = 0.002
# Refusals: sky over more than this share of the bottom row; texture under the skyline less
# than this many times that of the sky; more things than this across a column of sky, on average.
MAX_BOTTOM_SHARE = 0.3
# Less sky than this share of the photo, over less than this share of its width, is too little.
MIN_SKY_SHARE = 0.03
MIN_SKY_WIDTH = 0.3
# At least this share of a sky is not warmer than grey (blue less red above -4).
MIN_COOL_SHARE = 0.7
# An edge of the sky with a step of less than this (Lab, lightness at half weight) is no edge;
# more such pixels than this per column of sky leave a seam.
SEAM_STEP = 5.0
MAX_SEAM = 1.2
# At most this much cloud (a share of the sky's area) left out beside the sky.
MAX_CLOUDS_LEFT = 0.08
# A pale part beside the sky with blue less red of at least this (8-bit) is a white cloud, a
# shade warm in the sun at most; a white wall in daylight is warmer.
CLOUD_BESIDE = -6
# The sun: a burnt-out spot (every channel at least SUN_VALUE) of at least SUN_AREA of the photo,
# filling SUN_FILL of its bounding box, red above blue by SUN_WARM round it, in a sky whose
# median is under SUN_SKY_VALUE.
SUN_VALUE = 245
SUN_AREA = 0.0005
SUN_FILL = 0.5
SUN_WARM = 10
SUN_SKY_VALUE = 240
# A pale part with this many holes or more, each at least WALL_HOLE of the photo, is a wall with
# its windows, not a cloud.
WALL_HOLES = 3
WALL_HOLE = 0.0005
MIN_TEXTURE_RATIO = 2.5
MAX_CROSSINGS = 3.2
# A sky is one piece or a few (cut by a cable, a chimney); the insides of cups, the panes of a
# window or the boards of a wall are many of a size: more than this many pieces of this share.
MAX_PIECES = 5
PIECE = 0.005


def small_copy(image, long_side=MASK_LONG_SIDE):
    """An 8-bit copy whose long side is at most `long_side`."""
    image = qc_common.eight_bit(image)
    h, w = image.shape[:2]
    scale = long_side / max(h, w)
    if scale < 1:
        image = cv2.resize(image, (max(1, round(w * scale)), max(1, round(h * scale))),
                           interpolation=cv2.INTER_AREA)
    return image


def texture(small):
    """Per pixel, the local strength of detail in grey levels: what differs from a smooth
    version of the photo, so that the soft ramp of a sky or a cloud's edge counts as smooth and
    edges, grain and leaves do not."""
    gray = cv2.cvtColor(small, cv2.COLOR_BGR2GRAY).astype(np.float32)
    detail = gray - cv2.GaussianBlur(gray, (0, 0), 1.2)
    return 3.0 * np.sqrt(cv2.blur(detail * detail, (3, 3)))


def sky_likeness(small):
    """Per pixel, 0 to 1: how much it looks like sky."""
    pixels = small.astype(np.float32)
    blue, red = pixels[..., 0], pixels[..., 2]
    hsv = cv2.cvtColor(small, cv2.COLOR_BGR2HSV).astype(np.float32)
    saturation, value = hsv[..., 1] / 255.0, hsv[..., 2] / 255.0
    # Skies, overcast ones too, are bluer than red; walls, wood and skin are warmer.
    cool = np.clip((blue - red + 4.0) / 16.0, 0.0, 1.0)
    # Clouds: bright, grey, and not warm (a white wall in daylight is a shade warmer than grey).
    cloud = np.clip((value - 0.6) / 0.15, 0.0, 1.0) * np.clip((0.3 - saturation) / 0.1, 0.0, 1.0) * \
        np.clip((blue - red + 2.0) / 6.0, 0.0, 1.0)
    # The glow of a low sun is warm but very bright.
    glow = np.clip((value - 0.88) / 0.08, 0.0, 1.0)
    # A dusk sky is dark, but plainly blue: a shadow or a dark wall is not as blue. It does not
    # darken towards the horizon, so a dark blue band under it (a far tree line) is not taken.
    dusk = np.clip((blue - red - 4.0) / 8.0, 0.0, 1.0) * np.clip((value - 0.12) / 0.08, 0.0, 1.0)
    above = np.maximum.accumulate(np.where(dusk > 0, value, 0.0), axis=0)
    dusk = np.where(value >= TRIM_DARKER * above, dusk, 0.0)
    colour = np.maximum(np.maximum(np.maximum(cool * np.clip((value - 0.25) / 0.15, 0.0, 1.0), cloud), glow),
                        dusk)
    smooth = np.clip((ROUGH - texture(small)) / (ROUGH - SMOOTH), 0.0, 1.0)
    return colour * smooth


def skylines(likeness, rough):
    """Per column, the number of rows from the top that are sky: where the running sum of what
    each row gains (likeness - SKY_THRESHOLD, a rough pixel costing ROUGH_COST) peaks; 0 when it
    never rises above zero. A cable costs a few rows and is crossed; a facade's rows of windows
    cost more than its smooth panels between them gain."""
    gain = np.cumsum(np.where(rough, -ROUGH_COST, likeness - SKY_THRESHOLD), axis=0)
    best = np.argmax(gain, axis=0)
    peak = gain[best, np.arange(likeness.shape[1])]
    return np.where(peak > 0, best + 1, 0)


def _lab(small):
    """CIE Lab on the 8-bit scale (L 0 to 255, a and b around 128), from the float conversion,
    which needs none of the tables that the 8-bit one builds first."""
    lab = cv2.cvtColor(small.astype(np.float32) * (1.0 / 255.0), cv2.COLOR_BGR2LAB)
    return lab * np.array([2.55, 1.0, 1.0], np.float32) + np.array([0.0, 128.0, 128.0], np.float32)


def _median_colour(lab, mask):
    return np.median(lab[mask > 0], axis=0)


def sky_region(small, likeness=None):
    """The sky as a 0/1 mask of the small copy: the sky-like parts above the skylines that join
    the largest of them, directly or across a thin thing (a gap of a few rows or columns), and
    look like it (its colour, or a bright grey cloud)."""
    likeness = sky_likeness(small) if likeness is None else likeness
    h, w = likeness.shape
    region = (likeness >= SKY_THRESHOLD).astype(np.uint8)
    count, labels, stats, _ = cv2.connectedComponentsWithStats(region, connectivity=4)
    # The sky starts at the top edge, or just below branches that hang into it.
    at_top = stats[:, cv2.CC_STAT_TOP] <= h // 8
    areas = np.where(at_top, stats[:, cv2.CC_STAT_AREA], 0)[1:]
    if count < 2 or areas.max() < MIN_PART * h * w:
        return np.zeros_like(region)
    main = 1 + int(np.argmax(areas))
    above = np.arange(h)[:, None] < skylines(likeness, texture(small) > ROUGH)[None, :]
    lab = _lab(small)
    hsv = cv2.cvtColor(small, cv2.COLOR_BGR2HSV)
    sky_colour = _median_colour(lab, labels == main)
    depth = cv2.distanceTransform(region, cv2.DIST_L2, 3)
    alike, beyond = np.zeros(count, bool), np.zeros(count, bool)
    alike[main] = True
    for label in range(1, count):
        if label == main or stats[label, cv2.CC_STAT_AREA] < 4:
            continue
        # Looked at within its own bounding box: a photo has hundreds of small parts.
        x, y = stats[label, cv2.CC_STAT_LEFT], stats[label, cv2.CC_STAT_TOP]
        box = slice(y, y + stats[label, cv2.CC_STAT_HEIGHT]), slice(x, x + stats[label, cv2.CC_STAT_WIDTH])
        part = labels[box] == label
        # A part under a column's skyline lies beyond the building: a window, a pale car.
        if above[box][part].mean() < 0.5:
            continue
        # Lightness counts for less: a sky darkens upwards.
        near = np.linalg.norm((_median_colour(lab[box], part) - sky_colour) * (0.3, 1.0, 1.0)) < \
            MAX_COLOUR_DISTANCE
        _, saturation, value = np.median(hsv[box][part], axis=0)
        b, _, r = np.median(small[box][part].astype(np.int32), axis=0)
        # A cloud is a body, not a line: a white cable or gutter across the sky is no cloud.
        cloud = value > 170 and saturation < 60 and b - r >= 0 and depth[box][part].max() >= MIN_CLOUD_DEPTH
        blue = value > 100 and b - r > 25
        alike[label] = near or cloud or blue
        # Sky seen beyond a tower too wide to bridge: from the top edge, of the sky's own colour.
        beyond[label] = near and y == 0 and stats[label, cv2.CC_STAT_AREA] >= MIN_PART * h * w
    candidates = alike[labels].astype(np.uint8)
    gap = 2 * max(1, round(h * MAX_GAP / 2)) + 1
    bridged = cv2.morphologyEx(candidates, cv2.MORPH_CLOSE, np.ones((gap, 1), np.uint8)) | \
        cv2.morphologyEx(candidates, cv2.MORPH_CLOSE, np.ones((1, gap), np.uint8))
    _, joined = cv2.connectedComponents(bridged, connectivity=8)
    keep = ((joined == joined[labels == main][0]) & (candidates > 0)) | beyond[labels]
    region = _trimmed(small, _continued(small, _grown(small, keep.astype(np.uint8))))
    region = _above_horizon(small, _clouds_beside(small, _clouds_filled(small, _blue_beside(small, region))))
    return region & (1 - bright_lines(small)) & (1 - _lit_things(small, region))


def _lit_things(small, region):
    """What is far brighter than the sky it stands in, as 0/1: in a dusk sky, floodlit metal or
    stone (an arch, a spire) is smooth and grey enough to pass for a cloud, but a sky is not
    twice as bright in one place as it is over most of it. In daylight nothing is that much
    brighter than the sky."""
    if not region.any():
        return np.zeros_like(region)
    hsv = cv2.cvtColor(small, cv2.COLOR_BGR2HSV)
    value = hsv[..., 2].astype(np.float32)
    # Grey, as a cloud would be: the coloured glow a lit sign casts on the sky is sky.
    lit = ((value > LIT * np.median(value[region > 0])) & (hsv[..., 1] <= CLOUD_SATURATION)).astype(np.uint8)
    return cv2.dilate(lit, np.ones((3, 3), np.uint8))


def bright_lines(small):
    """Thin bright things that run a long way across the photo, as 0/1: a sunlit cable, a white
    tube or a boom against the sky, pale enough to pass for it. Taken for sky, a cable would
    stop in mid-span. Clouds are broader, and a wisp of one is short."""
    lightness = _lab(small)[..., 0]
    size = 2 * LINE_WIDTH + 1
    lines = lightness - cv2.morphologyEx(lightness, cv2.MORPH_OPEN, cv2.getStructuringElement(cv2.MORPH_ELLIPSE,
                                                                                                (size, size)))
    found = (lines > LINE_CONTRAST).astype(np.uint8)
    count, labels, stats, _ = cv2.connectedComponentsWithStats(found, connectivity=8)
    length = np.hypot(stats[:, cv2.CC_STAT_WIDTH], stats[:, cv2.CC_STAT_HEIGHT])
    # Long, and no wider on average than a line: the speckle of a textured cloud is a patch.
    reach = (length >= LINE_LENGTH * max(small.shape[:2])) & (stats[:, cv2.CC_STAT_AREA] <= size * length)
    reach[0] = False
    # And straight: the bright rims in a cloud wander.
    axes = []
    for label in np.nonzero(reach)[0]:
        ys, xs = np.nonzero(labels == label)
        points = np.vstack([xs, ys]).astype(np.float64)
        spread, vectors = np.linalg.eigh(np.cov(points))
        reach[label] = math.sqrt(max(spread[0], 0.0)) <= LINE_WIDTH
        if reach[label]:
            axes.append((points.mean(axis=1), vectors[:, 1], points))
    found = reach[labels].astype(np.uint8)
    for centre, direction, points in axes:
        _continue_line(found, lines, centre, direction, points, round(LINE_LENGTH * max(small.shape[:2])))
    return cv2.dilate(found, np.ones((3, 3), np.uint8))


def _continue_line(found, lines, centre, direction, points, longest):
    """Marks in `found` where a straight bright line runs on past its ends, fainter: where the
    boom or tube is nearly the sky's colour for a stretch, it is still a faint ridge on the same
    course. Cut there, the new sky would break it in two. Follows the ridge, a pixel aside at a
    step at most, up to `longest` pixels, and stops after a few steps without one."""
    h, w = lines.shape
    along = direction @ (points - centre[:, None])
    across = np.array([-direction[1], direction[0]])
    for end, sign in ((along.max(), 1.0), (along.min(), -1.0)):
        start = centre + direction * end
        course, aside, misses = [], 0, 0
        for step in range(1, longest + 1):
            middle = start + direction * (sign * step)
            near = np.rint(middle[:, None] + across[:, None] * (aside + np.arange(-1, 2))[None, :]).astype(int)
            far = np.rint(middle[:, None] + across[:, None] * (aside + np.array([-LINE_WIDTH - 1, LINE_WIDTH + 1]))
                          [None, :]).astype(int)
            if min(near.min(), far.min()) < 0 or max(near[0].max(), far[0].max()) >= w or \
                    max(near[1].max(), far[1].max()) >= h:
                break
            ridge = lines[near[1], near[0]]
            # On a flat-topped ridge the noise would lead it astray: a step aside only where the
            # ridge is plainly there and not on the course.
            best = 1 if ridge[1] >= FAINT_LINE else int(np.argmax(ridge))
            # A ridge: lighter on its course than on either side of it.
            if ridge[best] >= FAINT_LINE and ridge[best] > lines[far[1], far[0]].max() + FAINT_LINE / 2:
                aside += best - 1
                course.append(near[:, best])
                misses = 0
            else:
                misses += 1
                if misses > 2:
                    break
        previous = tuple(int(v) for v in np.rint(start))
        for point in course:
            cv2.line(found, previous, (int(point[0]), int(point[1])), 1, 3)
            previous = (int(point[0]), int(point[1]))

def _above_horizon(small, region):
    """The region less what lies below its horizon: a band of rows with next to no sky in them
    under sky, or a band darker than the sky above it and than what lies below it (the far shore
    of a lake, the tree line of a coast, smooth enough to pass for sky), with the water below it
    mirroring the sky. A sky seen past a building or a tree goes on down beside it."""
    h = region.shape[0]
    across = region.mean(axis=1)
    band = max(2, round(HORIZON_BAND * h))
    runs = lambda rows: np.convolve(rows.astype(np.float32), np.ones(band, np.float32), "valid") >= band
    seen = np.cumsum(across >= HORIZON_FULL) > 0
    cut = runs((across < HORIZON_EMPTY) & seen)
    value = cv2.cvtColor(small, cv2.COLOR_BGR2HSV)[..., 2].astype(np.float32)
    counted = np.maximum(region.sum(axis=1), 1)
    rows = np.where(across >= 0.5, (value * region).sum(axis=1) / counted, np.nan)
    reach = max(band + 1, round(0.1 * h))
    for y in range(reach, h - reach):
        above, below = np.nanmax(rows[y - reach:y - band]) if np.isfinite(rows[y - reach:y - band]).any() else np.nan, \
            np.nanmax(rows[y + band:y + reach]) if np.isfinite(rows[y + band:y + reach]).any() else np.nan
        if np.isfinite(rows[y]) and rows[y] < HORIZON_DIP * min(above, below):
            dip = min(y, len(cut) - 1)
            cut[dip] = True
            break
    else:
        dip = None
    cuts = np.nonzero(cut)[0]
    if not len(cuts):
        return region
    out = region.copy()
    out[cuts[0]:] = 0
    if cuts[0] != dip:
        # The sky that runs on down through the empty band, unbroken, is sky seen past a tower
        # (a lake lies beyond a shore with no sky in it).
        _, labels = cv2.connectedComponents(region, connectivity=4)
        through = np.unique(labels[cuts[0]][region[cuts[0]] > 0])
        columns = region[cuts[0]] > 0
        out[cuts[0]:] = np.isin(labels[cuts[0]:], through) & columns[None, :]
    return out


def _sky_blue(small, region):
    """Where the photo is plainly blue, yet no bluer than most of the sky: the blue of a blue sky,
    paler near a cloud. A far ridge in haze is blue too, but under an overcast sky bluer than it."""
    blueness = small[..., 0].astype(np.int16) - small[..., 2]
    usual = np.median(blueness[region > 0]) if region.any() else 0.0
    return (blueness > BLUE_BESIDE) & (blueness <= usual)


def _blue_beside(small, region):
    """The region with the plainly blue, smooth sky next to it, no lower than nearly all of its
    skyline (a blue wall or car further down is left alone): a strip
    of blue between a textured cloud and a mountain lies under its column's skyline (the cloud's
    detail costs more than the strip gains), yet is sky. Left out, it would tie the cloud to the
    ground, so the cloud would not be filled and stay as a puff in the new sky."""
    lines = lowest_rows(region)
    if not lines.any():
        return region
    skyline = int(np.percentile(lines[lines > 0], 90))
    value = cv2.cvtColor(small, cv2.COLOR_BGR2HSV)[..., 2]
    blue = _sky_blue(small, region) & (value > 100) & (texture(small) < ROUGH) & (region == 0)
    blue[skyline:] = False
    count, labels = cv2.connectedComponents(blue.astype(np.uint8), connectivity=4)
    touching = np.unique(labels[(cv2.dilate(region, np.ones((3, 3), np.uint8)) > 0) & blue])
    out = region.copy()
    out[np.isin(labels, touching[touching > 0])] = 1
    return out


def _clouds_filled(small, region):
    """The region with the clouds it surrounds: a part that the sky (or the photo's top and
    sides) closes in on every side and that is grey or pale, however textured or lit by a low
    sun. Left out, a cloud would stay as a hard-edged puff in the new sky. A bird, a kite or a
    lamp hanging into the sky is dark or coloured, and what rises from the ground is not closed
    in."""
    h, w = region.shape
    padded = np.ones((h + 1, w + 2), np.uint8)
    padded[1:, 1:-1] = region
    # A mast, a cable or a pole joins a cloud to the ground but is no part of it: what is not sky
    # is looked at without its thin things.
    ground = cv2.morphologyEx(1 - padded, cv2.MORPH_OPEN, np.ones((5, 5), np.uint8))
    ground[-1, 1:-1] = 1
    ground &= 1 - padded
    count, labels, stats, _ = cv2.connectedComponentsWithStats(ground, connectivity=4)
    if count <= 2:
        return region
    labels = labels[1:, 1:-1]
    hsv = cv2.cvtColor(small, cv2.COLOR_BGR2HSV)
    lab = _lab(small)
    out = region.copy()
    bottom = labels[-1]
    # A part from one side of the photo to the other is a beam or a bridge, not a cloud.
    across = np.intersect1d(labels[:, 0], labels[:, -1])
    for label in range(1, count):
        if (bottom == label).any() or label in across or stats[label, cv2.CC_STAT_AREA] > MAX_CLOUD * h * w:
            continue
        # Looked at within its bounding box and a margin of sky around it.
        x, y = stats[label, cv2.CC_STAT_LEFT] - 1, stats[label, cv2.CC_STAT_TOP] - 1
        box = slice(max(0, y - 3), y + stats[label, cv2.CC_STAT_HEIGHT] + 3), \
            slice(max(0, x - 3), x + stats[label, cv2.CC_STAT_WIDTH] + 3)
        part = labels[box] == label
        _, saturation, value = np.median(hsv[box][part], axis=0)
        ring = (cv2.dilate(part.astype(np.uint8), np.ones((5, 5), np.uint8)) > 0) & ~part & (region[box] > 0)
        if not ring.any():
            continue
        colour, around = np.median(lab[box][part], axis=0), np.median(lab[box][ring], axis=0)
        # A cloud is lighter than the sky around it (a beam is not), and a body,
        # not a line (the lit edge of a beam, a white cable).
        deep = cv2.distanceTransform(np.pad(part, 1).astype(np.uint8), cv2.DIST_L2, 3).max() >= MIN_CLOUD_DEPTH
        cloud = value >= CLOUD_VALUE and saturation <= CLOUD_SATURATION and colour[0] >= around[0] + CLOUD_LIGHTER \
            and deep
        # A patch of the same sky, a shade off the rule's colours, is filled too.
        distance = np.linalg.norm((colour - around) * (0.5, 1.0, 1.0))
        same = distance < PATCH_DISTANCE
        # So are the specks a cloud's bright core or a gap in it leaves, pale or near the sky's
        # colour: a bird or a lamp is dark.
        speck = stats[label, cv2.CC_STAT_AREA] <= SPECK * h * w and (
            (value >= CLOUD_VALUE and saturation <= CLOUD_SATURATION) or distance < 2.5 * PATCH_DISTANCE)
        if cloud or same or speck:
            out[box][part] = 1
    return _specks_filled(small, out, hsv, lab)


def _specks_filled(small, region, hsv, lab):
    """The region with the specks it closes in that are pale, plainly blue or of the sky's colour:
    a cloud's bright cores and the gaps in it, too small to outlast the opening of what is not sky.
    Left out, each would stay as a hard white dot in the new sky."""
    h, w = region.shape
    count, labels, stats, _ = cv2.connectedComponentsWithStats(1 - region, connectivity=4)
    sky_colour = _median_colour(lab, region)
    out = region.copy()
    for label in range(1, count):
        x, y, bw, bh, area = stats[label]
        if area > SPECK * h * w or y + bh >= h:
            continue
        box = slice(max(0, y - 1), y + bh + 1), slice(max(0, x - 1), x + bw + 1)
        part = labels[box] == label
        _, saturation, value = np.median(hsv[box][part], axis=0)
        distance = np.linalg.norm((np.median(lab[box][part], axis=0) - sky_colour) * (0.5, 1.0, 1.0))
        b, _, r = np.median(small[box][part].astype(np.int32), axis=0)
        if not ((value >= CLOUD_VALUE and saturation <= CLOUD_SATURATION) or distance < 2.5 * PATCH_DISTANCE or
                (b - r > BLUE_BESIDE and value > 100)):
            continue
        # A bird, however small, is darker at its heart than the sky round it; a gap of deeper
        # blue in a cloud is too, but has the cloud round it.
        ring = (cv2.dilate(part.astype(np.uint8), np.ones((3, 3), np.uint8)) > 0) & ~part
        _, ring_saturation, ring_value = np.median(hsv[box][ring], axis=0)
        darkest = hsv[box][part][:, 2].min()
        if darkest >= SPECK_DARKER * ring_value or (ring_value >= CLOUD_VALUE and ring_saturation <= CLOUD_SATURATION):
            out[box][part] = 1
    return out


def _continued(small, region):
    """The region carried on down each column while the photo stays smooth and its colour
    changes only by a shade from one row to the next: the warm band of a low sky that no
    colour rule calls sky, down to the first edge (a ridge, a roof line)."""
    h = region.shape[0]
    # Along the row the colour is averaged first: in a dark sky the JPEG's noise alone steps by
    # that much from one pixel to the next, while a roof line or a ridge runs across the columns.
    lab = cv2.blur(_lab(small), (CONTINUE_ACROSS, 1))
    step = np.linalg.norm(np.diff(lab, axis=0) * np.array([0.5, 1.0, 1.0], np.float32), axis=2)
    lowest = lowest_rows(region)
    # Nor darker than the sky it carries on (see _trimmed).
    value = cv2.cvtColor(small, cv2.COLOR_BGR2HSV)[..., 2].astype(np.float32)
    reference, known = _brightness_above_bottom(value, region, lowest)
    # A storm sky may darken to the horizon, but stays as blue as the rest of the sky; a far
    # tree line in haze is greyer.
    blueness = small[..., 0].astype(np.float32) - small[..., 2]
    usual = float(np.median(blueness[region > 0])) if region.any() else 0.0
    as_blue = (usual > BLUE_BESIDE) & (np.abs(blueness - usual) <= SAME_BLUE * usual)
    ok = (step < CONTINUE_STEP) & (texture(small)[1:] < SMOOTH) & \
        ((value[1:] >= TRIM_DARKER * reference[None, :]) | ~known[None, :] |
         (as_blue[1:] & (value[1:] >= STORM_DARKER * reference[None, :])))
    rows = np.arange(1, h)[:, None]
    below = rows >= lowest[None, :]
    # From the region's lowest pixel in a column down to the first row that is not ok.
    run = np.cumsum(~ok & below, axis=0) == 0
    add = below & run & (lowest[None, :] > 0) & (rows < lowest[None, :] + max(1, round(CONTINUE_REACH * h)))
    out = region.copy()
    out[1:][add] = 1
    return out


def _brightness_above_bottom(value, region, lowest):
    """Per column, the sky's mean brightness a little above the bottom of its sky (between one
    and two TRIM_REACH above it), and whether the column has sky there."""
    reach = max(2, round(TRIM_REACH * region.shape[0]))
    rows = np.arange(region.shape[0])[:, None]
    above = region.astype(bool) & (rows >= lowest[None, :] - 2 * reach) & (rows < lowest[None, :] - reach)
    counted = above.sum(axis=0)
    return np.where(above, value, 0.0).sum(axis=0) / np.maximum(counted, 1), counted > 0


def _trimmed(small, region):
    """The region less, in each column, the run at its bottom that is darker than the sky above
    it: a distant tree line or a blurred field under the horizon, smooth and blue-grey enough to
    pass for sky, but a sky is not darker at the horizon than above it."""
    h = region.shape[0]
    value = cv2.cvtColor(small, cv2.COLOR_BGR2HSV)[..., 2].astype(np.float32)
    lowest = lowest_rows(region)
    reference, known = _brightness_above_bottom(value, region, lowest)
    # The sky's own blue is sky, however much darker than a cloud above it.
    dark = (value < TRIM_DARKER * reference[None, :]) & known[None, :] & ~_sky_blue(small, region)
    rows = np.arange(h)[:, None]
    near_bottom = rows >= lowest[None, :] - max(2, round(TRIM_REACH * h))
    # A pixel stays unless it and everything of the region below it in its column is dark.
    light_below = np.cumsum((region.astype(bool) & ~dark)[::-1], axis=0)[::-1] > 0
    out = region.copy()
    out[region.astype(bool) & near_bottom & ~light_below] = 0
    return out


def _grown(small, region):
    """The region grown, a pixel at a time, into the pixels next to it that are plainly blue or
    have the colour of the sky right beside them, however textured: the sky between the twigs
    of a branch, and the rim along a roof line that the detail measure blurs (left out, it
    would show as a pale halo). A white cable across a blue sky has neither colour. The colour
    beside a pixel is that of the sky's inside, a pixel in from its edge: the edge itself may
    already be the grey underside of a beam, which would lead the growth across it."""
    pixels = small.astype(np.int16)
    value = cv2.cvtColor(small, cv2.COLOR_BGR2HSV)[..., 2]
    blue = (pixels[..., 0] - pixels[..., 2] > 25) & (value > 150)
    lab = _lab(small)
    weights = np.array([0.5, 1.0, 1.0], np.float32)
    kernel = np.ones((3, 3), np.uint8)
    inside = cv2.erode(region, kernel).astype(np.float32)
    count = cv2.blur(inside, (7, 7))
    local = cv2.blur(lab * inside[..., None], (7, 7)) / np.maximum(count, 1e-6)[..., None]
    alike = (np.linalg.norm((lab - local) * weights, axis=2) < GROW_DISTANCE) & (count > 0)
    grows = (blue | alike).astype(np.uint8)
    for _ in range(GROW_STEPS):
        region = region | (cv2.dilate(region, kernel) & grows)
    return region


def lowest_rows(region):
    """Per column, the number of rows from the top down to the lowest sky pixel (0 for none)."""
    h = region.shape[0]
    return np.where(region.any(axis=0), h - np.argmax(region[::-1], axis=0), 0)


def _pale_beside(small, region):
    """The smooth, pale parts next to the region that it left out above the sky's usual
    skyline (no wall with its windows), as a list of boolean masks."""
    lines = lowest_rows(region)
    if not lines.any():
        return []
    skyline = int(np.median(lines[lines > 0]))
    hsv = cv2.cvtColor(small, cv2.COLOR_BGR2HSV)
    pale = (hsv[..., 2] >= CLOUD_VALUE) & (hsv[..., 1] <= CLOUD_SATURATION) & \
        (texture(small) < ROUGH) & (region == 0)
    pale[skyline:] = False
    count, labels = cv2.connectedComponents(pale.astype(np.uint8), connectivity=8)
    # Next to it, past the few pixels of a cloud's edge that are too sharp to count as smooth.
    edge = (cv2.dilate(region, np.ones((7, 7), np.uint8)) > 0) & pale
    parts = (labels == label for label in np.unique(labels[edge]) if label)
    return [part for part in parts if _holes(part) < WALL_HOLES]


def _clouds_beside(small, region):
    """The region with the white clouds beside it that rest on the horizon or the frame's edge
    (so not closed in by the sky): a cloud bank low over the land, grey-white and not warm.
    Replaced around, it would stay cut off where the new sky meets it."""
    out = region.copy()
    lightness = _lab(small)[..., 0]
    sky = np.median(lightness[region > 0]) if region.any() else 255.0
    for part in _pale_beside(small, region):
        b, _, r = np.median(small[part].astype(np.int32), axis=0)
        # Lighter than most of the sky: a beam's grey underside or a far ridge is not.
        if b - r >= CLOUD_BESIDE and np.median(lightness[part]) > sky:
            out[part] = 1
    return out


def clouds_left_out(small, region):
    """The area, as a share of the region's, of the smooth, pale parts next to it that it left
    out above the sky's usual skyline: clouds lit warm by a low sun or too textured to be found.
    Replaced around, they would stay as puffs cut into the new sky."""
    return sum(int(part.sum()) for part in _pale_beside(small, region)) / max(1, int(region.sum()))


def _holes(part):
    """How many separate holes of some size a 0/1 part has: the windows of a wall, where a cloud
    has none (only the specks of its texture)."""
    contours, hierarchy = cv2.findContours(part.astype(np.uint8), cv2.RETR_CCOMP, cv2.CHAIN_APPROX_SIMPLE)
    if hierarchy is None:
        return 0
    least = WALL_HOLE * part.size
    return sum(1 for contour, link in zip(contours, hierarchy[0]) if link[3] >= 0 and cv2.contourArea(contour) >= least)
