"""A photo's tilt and converging verticals, measured where its vertical lines meet, and the
upright correction that undoes both.

The vertical lines of a building or a room meet in one point, their vanishing point: far away
when the camera was level, above the photo when it looked up, below when it looked down. The
roll is the angle of the line from the photo's centre to that point, so converging verticals no
longer pull it; how far apart the point is tells the keystone. Lines that meet elsewhere
(floorboards, wood grain, grass) are outvoted, and of two points nearly as well supported the
more upright and the less converging is taken: a room's racks, cues and chair legs lean every
way and would otherwise carry the vote, or leave the few door and window frames that tell it
too small a share to be believed. A photo without verticals is levelled by its horizon: the
highest edge that runs straight across the whole photo (the sea, a lake's far shore); or, in a
room, by level edges seen between the things standing before them (a skirting board, a
counter's front), pieced together across the gaps, two of them or more and parallel. Where the
lines are too few, do not agree on one point, or two straight edges across the photo disagree,
the reading says it can't tell, and such a photo is never turned.

Angles are in degrees. The roll is positive when the verticals lean with their tops to the left
(the photo was turned anticlockwise); the keystone is how far the verticals at the photo's left
and right edges converge, positive when they meet above it (the camera looked up).
"""

import collections
import math

import cv2
import numpy as np

# Lines further than this from vertical or level are neither (and no roll this large is fixed).
MAX_TILT_DEGREES = 15.0
# Verticals lean further than the roll near the edges of a photo taken looking up or down.
MAX_LEAN_DEGREES = 25.0
# Measured at this long side; enough for a tenth of a degree, cheap on a 24-megapixel photo.
MEASURE_LONG_SIDE = 1200
# Lines within this many pixels of the frame's edge, all along, are the frame's.
FRAME_RIM_PIXELS = 3.0
# The verticals' meeting point lies at least this far from the centre (in long sides): lines
# meeting nearer are a floor or a ceiling running away from the camera, not verticals.
MIN_VANISHING_DISTANCE = 0.75
# A line agrees with a meeting point when it points at it within this.
AGREE_DEGREES = 1.0
# A line's direction is known to within its ends' error (pixels at MEASURE_LONG_SIDE) over
# its length, and never better than LINE_TRUTH_DEGREES (lens distortion, a frame not quite
# plumb).
LINE_END_PIXELS = 0.7
LINE_TRUTH_DEGREES = 0.25
# Verticals as shot converge by about this much or less, in degrees across a long side: the
# fit of their meeting point is drawn towards parallel as lines this many degrees off would.
CONVERGE_SPREAD_DEGREES = 4.0
# Meeting points tried: each from a pair of lines drawn by length. The best few are refined,
# and the best refined one is kept: which of two nearly equal points a draw happens to score
# highest must not decide between two readings of the photo.
PAIRS_TRIED = 1000
POINTS_REFINED = 8
# The points refined read the roll DISTINCT_ROLL_DEGREES apart, or converge by
# DISTINCT_CONVERGE_DEGREES more or less across a long side.
DISTINCT_ROLL_DEGREES = 0.5
DISTINCT_CONVERGE_DEGREES = 3.0
# Verticals as shot seldom lean far: a reading this many degrees off upright counts for
# exp(-1/2) of an upright one equally supported.
ROLL_PRIOR_DEGREES = 8.0
# And seldom converge far: verticals a long side apart that converge by this count for
# exp(-1/2) of parallel ones (a house shot upward converges by 5-15 degrees, a tower shot
# steeply upward by 40).
CONVERGE_PRIOR_DEGREES = 30.0
# A meeting point that reads the roll more than RIVAL_APART_DEGREES otherwise and scores over
# RIVAL_SHARE of the best makes it a can't-tell.
RIVAL_APART_DEGREES = 1.5
RIVAL_SHARE = 0.7
# The rivals are scored on the lines that point further than this from the best meeting point:
# lens distortion and the lines' own error spread one family of verticals over a degree or two.
RIVAL_LINE_DEGREES = 2.5
# The lines that agree are at least this share of all the near-vertical line length: a room's
# clutter (racks, cues, chair legs, floor lines at the edges) can leave its verticals far
# fewer than half, but a texture of lines leaning every way (leaves on a wallpaper, grass)
# leaves them a sixth or less.
MIN_AGREEING_SHARE = 0.17
# And at least this many photo heights of it: a door frame and a window's edge tell a room.
MIN_AGREEING_HEIGHTS = 0.4
# Under MANY_HEIGHTS of it, one of the lines is at least LONGEST_HEIGHTS long.
MANY_HEIGHTS = 1.0
LONGEST_HEIGHTS = 0.1
# A reading less likely than this (verticals leaning over 12 degrees, or less and converging
# hard as well) is no reading.
MIN_LIKELINESS = 0.3
# The horizon is looked for at this long side; an edge steps by at least HORIZON_MIN_STEP
# (grey levels a pixel, Sobel) and has that step along HORIZON_MIN_AGREE of its length.
HORIZON_LONG_SIDE = 600
HORIZON_MIN_STEP = 8.0
HORIZON_MIN_AGREE = 0.6
# The strongest this many separate edges are tried as the horizon.
HORIZON_CANDIDATES = 6
# Another straight edge across the photo at another angle, at least this share as strong as the
# horizon, makes it a can't-tell: a road's or a rail's lines in perspective are much weaker than
# the rail itself, and not one of them is known to be level.
HORIZON_RIVAL = 0.2
# A level edge seen between objects (a skirting board, a counter's front, the foot of a wall):
# near-level pieces of line that lie on one line, the longest of them LEVEL_PIECE_WIDTHS of the
# photo's width, together LEVEL_COVER_WIDTHS of it and spread across LEVEL_SPAN_WIDTHS.
LEVEL_PIECE_WIDTHS = 0.12
LEVEL_COVER_WIDTHS = 0.25
LEVEL_SPAN_WIDTHS = 0.7
# Pieces lie on one line when both their ends are within this many pixels of it.
LEVEL_ON_LINE_PIXELS = 1.5
# Such an edge is believed level only beside a second one (skirting and floor, a counter's top
# and front), and where all such edges run parallel within LEVEL_PARALLEL_DEGREES: a counter or
# a wall running away from the camera has lines that converge.
LEVEL_PARALLEL_DEGREES = 1.0
# The line through pieces across a gap has the slant of the pieces themselves within this.
LEVEL_OWN_DEGREES = 0.25
# The focal length taken for the upright correction, in long sides (a 24-36 mm lens).
FOCAL_LONG_SIDES = 0.8
# The upright correction turns the view up or down by at most this. A photo that needs more
# (shot steeply upward) is not uprighted at all, only levelled: made parallel its top would be
# stretched and most of its lower part cropped away, and half a correction, still converging
# and still cropped, is neither the view as shot nor an upright one. Measured on real photos:
# streets and house fronts need 5-8 degrees, a palace shot some 45 degrees upward 34.
MAX_PITCH_DEGREES = 20.0
# The crop keeps at least this share of the photo; a stronger correction is scaled back to it.
MIN_KEPT_AREA = 0.6

Reading = collections.namedtuple("Reading", "roll keystone lines source reason vanishing")
Reading.__doc__ = """What measure() found. roll: degrees, or None when it can't tell; keystone:
degrees (0 without verticals); lines: how many lines it rests on; source: "verticals",
"horizon" or None; reason: why it can't tell, else None; vanishing: the verticals' meeting
point in homogeneous coordinates of the centred photo in long sides, or None."""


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


def _segments(gray):
    """Line segments as (x1, y1, x2, y2) in centred coordinates of long sides, and lengths."""
    found = cv2.createLineSegmentDetector().detect(gray)[0]
    if found is None:
        return np.zeros((0, 4)), np.zeros(0)
    h, w = gray.shape
    s = float(max(h, w))
    seg = found[:, 0, :].astype(np.float64)
    # The frame's own edge (a dark rim some cameras and scanners leave, a border put round the
    # photo) is no line of the scene, and it is lost to any turn.
    x, y = seg[:, 0::2], seg[:, 1::2]
    rim = FRAME_RIM_PIXELS
    on_frame = ((x < rim).all(axis=1) | (x > w - 1 - rim).all(axis=1)
                | (y < rim).all(axis=1) | (y > h - 1 - rim).all(axis=1))
    seg = seg[~on_frame]
    seg = (seg - [w / 2, h / 2, w / 2, h / 2]) / s
    return seg, np.hypot(seg[:, 2] - seg[:, 0], seg[:, 3] - seg[:, 1])


def _homogeneous_lines(seg):
    a = np.column_stack([seg[:, 0], seg[:, 1], np.ones(len(seg))])
    b = np.column_stack([seg[:, 2], seg[:, 3], np.ones(len(seg))])
    lines = np.cross(a, b)
    return lines / np.hypot(lines[:, 0], lines[:, 1])[:, None]


def _disagreement(seg, points):
    """Degrees between each segment (columns) and the direction from its middle to each point
    (rows; homogeneous, a point at infinity is a direction)."""
    mid = np.column_stack([(seg[:, 0] + seg[:, 2]) / 2, (seg[:, 1] + seg[:, 3]) / 2])
    d = np.column_stack([seg[:, 2] - seg[:, 0], seg[:, 3] - seg[:, 1]])
    d = d / np.hypot(d[:, 0], d[:, 1])[:, None]
    to_x = points[:, None, 0] - points[:, None, 2] * mid[None, :, 0]
    to_y = points[:, None, 1] - points[:, None, 2] * mid[None, :, 1]
    norm = np.hypot(to_x, to_y) + 1e-12
    cos = np.abs(to_x * d[None, :, 0] + to_y * d[None, :, 1]) / norm
    return np.degrees(np.arccos(np.clip(cos, 0, 1)))


def _down(point):
    """The direction from the centre towards a meeting point, turned to point down the photo."""
    d = point[:2] if abs(point[2]) < 1e-12 else point[:2] / point[2]
    return -d if d[1] < 0 else d


def _roll_of(point):
    d = _down(point)
    return math.degrees(math.atan2(d[0], d[1]))


def _acceptable(points):
    """Meeting points that verticals can have: far enough from the centre, straight enough
    below or above it."""
    far = np.abs(points[:, 2]) * MIN_VANISHING_DISTANCE < np.hypot(points[:, 0], points[:, 1])
    ok = np.zeros(len(points), bool)
    for i in np.nonzero(far)[0]:
        ok[i] = abs(_roll_of(points[i])) <= MAX_TILT_DEGREES
    return ok


def _fit_point(lines, weights, parallel=0.0):
    """The point nearest to every line, weighted (least squares on the unit sphere), drawn
    towards infinity by the weight parallel."""
    m = (lines * weights[:, None]).T @ lines
    m[2, 2] += parallel
    return np.linalg.eigh(m)[1][:, 0]


def _line_weights(seg, length, off):
    """How much each line counts in the fit: by how exactly its direction is known (a short
    line's ends are off by a pixel or so; no line, however long, is truer than the lens and
    the building let it be), and less the further it points from the meeting point."""
    pixels = length * MEASURE_LONG_SIDE
    spread = np.degrees(LINE_END_PIXELS / np.maximum(pixels, 1.0)) ** 2 + LINE_TRUTH_DEGREES ** 2
    agree = off < 2 * AGREE_DEGREES
    return agree / spread / (1 + (off / AGREE_DEGREES) ** 2)


def _refined(seg, length, lines, best):
    """The meeting point refined by weighted least squares on the lines near it, drawn towards
    parallel: a few short lines, the lens's own bending and lines not quite vertical let a fit
    converge by a few degrees either way, and an upright correction made of that would turn a
    room shot level; many long lines that plainly converge outweigh the pull."""
    for _ in range(5):
        weight = _line_weights(seg, length, _disagreement(seg, best[None])[0])
        if (weight > 0).sum() < 2:
            break
        refined = _fit_point(lines, weight, 1.0 / CONVERGE_SPREAD_DEGREES ** 2)
        if not _acceptable(refined[None])[0]:
            break
        best = refined
    return best


def _support(seg, length, points):
    """Per point (rows): the length of line agreeing with it."""
    return ((_disagreement(seg, points) < AGREE_DEGREES) * length[None, :]).sum(axis=1)


def _closeness(seg, length, point):
    """How well the lines agree with a meeting point, smoothly (a line a degree off counts
    0.6 of its length), weighed by how likely it is: the hard count of _support would
    let one line crossing its limit choose between two points."""
    off = _disagreement(seg, point[None])[0]
    return (length * np.exp(-0.5 * (off / AGREE_DEGREES) ** 2)).sum() * _likeliness(point[None])[0]


def _likeliness(points):
    """How likely verticals as shot lean and converge as each point says, against upright and
    parallel (1)."""
    rolls = np.array([_roll_of(p) for p in points])
    near = np.abs(points[:, 2]) / np.maximum(np.hypot(points[:, 0], points[:, 1]), 1e-12)
    # Degrees by which verticals a long side apart converge: points meeting near the photo
    # could bend a crowd of leaning lines on one side and true verticals on the other into one.
    converge = 2 * np.degrees(np.arctan(0.5 * near))
    return np.exp(-0.5 * (rolls / ROLL_PRIOR_DEGREES) ** 2 - 0.5 * (converge / CONVERGE_PRIOR_DEGREES) ** 2)


def _vanishing_point(seg, length, rng):
    """(point, inlier mask, score, rival score) of the meeting point whose agreeing lines score
    best (their length, more upright and parallel rather than less), refined by weighted least
    squares on the lines that agree; the rival score is the best of the points that read the
    roll otherwise, on the lines left over. None when no pair of lines gives one."""
    n = len(seg)
    lines = _homogeneous_lines(seg)
    p = length / length.sum()
    pairs = rng.choice(n, size=(PAIRS_TRIED, 2), p=p)
    pairs = pairs[pairs[:, 0] != pairs[:, 1]]
    points = np.cross(lines[pairs[:, 0]], lines[pairs[:, 1]])
    norms = np.linalg.norm(points, axis=1)
    points = points[norms > 1e-12] / norms[norms > 1e-12, None]
    points = points[_acceptable(points)]
    if not len(points):
        return None
    scores = _support(seg, length, points) * _likeliness(points)
    # The best few of different readings: a draw gives one family of lines many near copies of
    # its point, which would crowd out a second family's (a tower and a bus, a board of squares
    # and the room behind it) whichever of the two its lines agree with better once refined.
    rolls = np.array([_roll_of(q) for q in points])
    converging = np.array([_keystone(q, 1.0) for q in points])
    chosen = []
    for i in np.argsort(-scores):
        if all(abs(rolls[i] - rolls[j]) > DISTINCT_ROLL_DEGREES
               or abs(converging[i] - converging[j]) > DISTINCT_CONVERGE_DEGREES for j in chosen):
            chosen.append(i)
            if len(chosen) == POINTS_REFINED:
                break
    refined = [_refined(seg, length, lines, points[i]) for i in chosen]
    best = refined[int(np.argmax([_closeness(seg, length, q) for q in refined]))]
    off = _disagreement(seg, best[None])[0]
    inliers = off < AGREE_DEGREES
    score = (_support(seg, length, best[None]) * _likeliness(best[None]))[0]
    # Points near the best one share its lines: the rivals are scored without them.
    roll = _roll_of(best)
    other = np.abs(rolls - roll) > RIVAL_APART_DEGREES
    rest = off > RIVAL_LINE_DEGREES
    rival = 0.0
    if other.any() and rest.sum() >= 2:
        rival = float((_support(seg[rest], length[rest], points[other])
                       * _likeliness(points[other])).max())
    return best, inliers, score, rival


def _keystone(point, aspect):
    """Degrees between the verticals at the left and right edges of the photo."""
    if abs(point[2]) < 1e-12:
        return 0.0
    d = point[:2] / point[2]
    distance = math.hypot(d[0], d[1])
    width = 1.0 if aspect >= 1 else aspect
    angle = 2 * math.degrees(math.atan2(width / 2, distance))
    return angle if d[1] < 0 else -angle


def _from_verticals(seg, length, gray_shape, rng):
    """(meeting point or None, why it can't tell or None, lines used)."""
    h, w = gray_shape
    upright = np.degrees(np.arctan2(np.abs(seg[:, 2] - seg[:, 0]), np.abs(seg[:, 3] - seg[:, 1])))
    tall = h / max(h, w)
    near = (upright <= MAX_LEAN_DEGREES) & (length >= tall / 25)
    seg, length = seg[near], length[near]
    if len(seg) < 4:
        return None, "too few vertical lines (%d)" % len(seg), len(seg)
    found = _vanishing_point(seg, length, rng)
    if found is None:
        return None, "the vertical lines don't meet in one point", len(seg)
    point, inliers, score, rival = found
    used, agreeing = int(inliers.sum()), length[inliers].sum()
    mids = (seg[inliers, 0] + seg[inliers, 2]) / 2
    # A few long verticals across the photo tell it; one post does not.
    if used < 4 or agreeing < MIN_AGREEING_HEIGHTS * tall:
        return None, "too few vertical lines (%d)" % used, used
    # Short lines alone (twigs and their reflections, the edges of leaves) tell little unless
    # they are many.
    if agreeing < MANY_HEIGHTS * tall and length[inliers].max() < LONGEST_HEIGHTS * tall:
        return None, "too few long vertical lines (%d)" % used, used
    # Verticals leaning far and converging hard as well are rather a rack's or a fence's bars.
    if _likeliness(point[None])[0] < MIN_LIKELINESS:
        return None, "the vertical lines don't meet in one point", used
    if mids.max() - mids.min() < 0.1 * (w / max(h, w)):
        return None, "the vertical lines are all in one place", used
    # Lines of every lean (grass, leaves, scribble) agree with any point here and there.
    if agreeing < MIN_AGREEING_SHARE * length.sum():
        return None, "the vertical lines don't meet in one point", used
    # Another meeting point nearly as well supported that reads the roll otherwise (a texture,
    # lines that mostly point elsewhere): can't tell which.
    if rival > RIVAL_SHARE * score:
        return None, "the vertical lines don't meet in one point", used
    return point, None, used


def _turned_gradient(gray, angle):
    """The vertical gradient of the photo turned by angle degrees, zero outside it, and how
    much of each row lies inside."""
    h, w = gray.shape
    turn = cv2.getRotationMatrix2D((w / 2, h / 2), -angle, 1.0)
    turned = cv2.warpAffine(gray, turn, (w, h), flags=cv2.INTER_LINEAR, borderValue=0)
    inside = cv2.warpAffine(np.ones_like(gray), turn, (w, h), flags=cv2.INTER_NEAREST, borderValue=0)
    inside = cv2.erode(inside, np.ones((5, 5), np.uint8))
    return cv2.Sobel(turned, cv2.CV_32F, 0, 1, ksize=3) * inside, inside


def _edge_rows(gray, angle):
    """Per row of the photo turned by angle degrees: how strong an edge runs all along it. The
    gradient is summed signed, so an edge that is the same all along adds up and texture
    cancels; a row counts only where most of its length steps the same way."""
    gy, inside = _turned_gradient(gray, angle)
    count = np.maximum(inside.sum(axis=1), 1)
    mean = gy.sum(axis=1) / count
    agree = ((np.sign(gy) == np.sign(mean)[:, None]) & (np.abs(gy) > HORIZON_MIN_STEP)).sum(axis=1) / count
    covered = inside.sum(axis=1) / gray.shape[1]
    score = np.abs(mean) * (covered > 0.8) * (agree > HORIZON_MIN_AGREE)
    margin = max(3, gray.shape[0] // 20)
    score[:margin], score[-margin:] = 0, 0
    return score


def _straight_across(gray, angle, row):
    """Whether the edge at that row of the photo turned by angle degrees stays on the row all
    across it (a horizon), rather than curving or stopping (a leaf, a wave, a hill)."""
    gy, inside = _turned_gradient(gray, angle)
    lo, hi = max(0, row - 8), min(gray.shape[0], row + 9)
    cols = np.nonzero(inside[row])[0]
    sign = np.sign(gy[row, cols].sum())
    step = abs(gy[row, cols].mean())
    bands = np.array_split(cols, 12)
    straight = 0
    for band in bands:
        profile = gy[lo:hi, band].mean(axis=1) * sign
        peak = int(np.argmax(profile))
        straight += profile[peak] > 0.3 * step and abs(lo + peak - row) <= 1
    return straight >= 0.6 * len(bands)


def _from_horizon(gray):
    """(roll, None) from the horizon: the highest long edge that runs straight across the
    photo (where the sky ends: the sea, a lake's far shore); (None, reason)."""
    h, w = gray.shape

    def smaller(side):
        scale = side / max(h, w)
        small = cv2.resize(gray, (round(w * scale), round(h * scale)), interpolation=cv2.INTER_AREA)
        return cv2.GaussianBlur(small.astype(np.float32), (0, 0), 1.5)

    coarse_image = smaller(HORIZON_LONG_SIDE // 2)
    coarse = np.arange(-MAX_TILT_DEGREES, MAX_TILT_DEGREES + 0.01, 1.0)
    rows = np.array([_edge_rows(coarse_image, a) for a in coarse])
    strongest = rows.max()
    if strongest < HORIZON_MIN_STEP:
        return None, "no vertical lines and no horizon"
    # The strongest few separate edges, each refined and kept when it runs straight across.
    near = max(2, coarse_image.shape[0] // 30)
    fine_image = smaller(HORIZON_LONG_SIDE)
    ratio = fine_image.shape[0] / coarse_image.shape[0]
    edges = []
    for _ in range(HORIZON_CANDIDATES):
        top, top_row = np.unravel_index(int(np.argmax(rows)), rows.shape)
        if rows[top, top_row] < max(HORIZON_MIN_STEP, 0.15 * strongest):
            break
        rows[:, max(0, top_row - near):top_row + near + 1] = 0
        fine = np.arange(coarse[top] - 0.6, coarse[top] + 0.601, 0.1)
        lo = max(0, int((top_row - 2 * near) * ratio))
        hi = int((top_row + 2 * near + 1) * ratio)
        scores = np.array([_edge_rows(fine_image, a)[lo:hi] for a in fine])
        i, row = np.unravel_index(int(np.argmax(scores)), scores.shape)
        if not _straight_across(fine_image, fine[i], lo + row):
            continue
        angle = fine[i]
        if 0 < i < len(fine) - 1:
            a, b, c = scores[i - 1:i + 2, row]
            bend = a - 2 * b + c
            if bend < 0:
                angle += 0.1 * 0.5 * (a - c) / bend
        edges.append((lo + row, float(angle), scores[i, row]))
    if not edges:
        return None, "no vertical lines and no horizon"
    row, angle, score = min(edges)
    # Another straight edge across the photo at another angle (a road, a roof line): which
    # one is level can't be told.
    if any(abs(a - angle) > 0.5 and s > HORIZON_RIVAL * score for _, a, s in edges):
        return None, "two long lines across the photo disagree"
    return angle, None


def _fitted_line(seg, length, group):
    """(a point on it, its unit direction pointing right) of the line through the ends of those
    pieces, weighted by their length."""
    ends = np.vstack([seg[group, :2], seg[group, 2:]])
    weight = np.concatenate([length[group], length[group]])
    centre = (ends * weight[:, None]).sum(axis=0) / weight.sum()
    d = ends - centre
    direction = np.linalg.eigh((d * weight[:, None]).T @ d)[1][:, 1]
    return centre, -direction if direction[0] < 0 else direction


def _on_line(seg, centre, direction, near):
    normal = np.array([-direction[1], direction[0]])
    off = np.maximum(np.abs((seg[:, :2] - centre) @ normal), np.abs((seg[:, 2:] - centre) @ normal))
    return np.nonzero(off < near)[0]


def _level_edges(seg, length, width, near):
    """(angle, covered length, offset from the centre) of each edge pieced together from
    near-level pieces of line across the photo."""
    mids = (seg[:, :2] + seg[:, 2:]) / 2
    edges, seen = [], set()
    for seed in np.argsort(-length):
        if length[seed] < LEVEL_PIECE_WIDTHS * width:
            break
        # A piece's own direction is too rough to reach across the photo: the line is fitted
        # through it and each piece far along it in turn.
        direction = (seg[seed, 2:] - seg[seed, :2]) / length[seed]
        reach = np.abs((mids - mids[seed]) @ direction)
        aside = np.abs((mids - mids[seed]) @ np.array([-direction[1], direction[0]]))
        along = (aside < near + reach * math.tan(math.radians(1.0))) & (reach > LEVEL_SPAN_WIDTHS * width / 2)
        for other in np.nonzero(along)[0]:
            group = np.array([seed, other])
            for _ in range(2):
                centre, line = _fitted_line(seg, length, group)
                group = _on_line(seg, centre, line, near)
                if seed not in group or other not in group:
                    break
            else:
                if tuple(group) in seen:
                    continue
                seen.add(tuple(group))
                ends = np.concatenate([(seg[group, :2] - centre) @ line, (seg[group, 2:] - centre) @ line])
                if length[group].sum() < LEVEL_COVER_WIDTHS * width or np.ptp(ends) < LEVEL_SPAN_WIDTHS * width:
                    continue
                # Pieces of two different edges, close and near level, also line up across a
                # gap, at a slant the pieces themselves don't have.
                own = np.degrees(np.arctan2(seg[group, 3] - seg[group, 1], seg[group, 2] - seg[group, 0]))
                own = (own + 90) % 180 - 90
                slant = math.degrees(math.atan2(line[1], line[0]))
                if abs((own * length[group]).sum() / length[group].sum() - slant) > LEVEL_OWN_DEGREES:
                    continue
                # Positive when the edge's right end is higher: the photo was turned anticlockwise.
                edges.append((-slant, length[group].sum(), float(centre @ np.array([-line[1], line[0]]))))
    return edges


def _from_level_edges(seg, length, gray_shape):
    """The roll from level edges seen between objects (a skirting board, a counter's front), or
    None."""
    h, w = gray_shape
    s = float(max(h, w))
    width = w / s
    across = np.degrees(np.arctan2(np.abs(seg[:, 3] - seg[:, 1]), np.abs(seg[:, 2] - seg[:, 0])))
    flat = (across <= MAX_TILT_DEGREES) & (length >= 0.03 * width)
    near = LEVEL_ON_LINE_PIXELS / s
    edges = _level_edges(seg[flat], length[flat], width, near)
    # The two sides of one thin line (a cable, a rail) are not two edges.
    if len(edges) < 2 or np.ptp([row for _, _, row in edges]) <= 2 * near:
        return None
    angles = np.array([angle for angle, _, _ in edges])
    cover = np.array([c for _, c, _ in edges])
    if np.ptp(angles) > LEVEL_PARALLEL_DEGREES:
        return None
    # The angle of half the edges' length, so one stray edge doesn't pull it.
    order = np.argsort(angles)
    roll = float(angles[order][np.searchsorted(np.cumsum(cover[order]), cover.sum() / 2)])
    # Edges this far from level are rather a desk or a counter running away from the camera.
    return roll if abs(roll) <= ROLL_PRIOR_DEGREES else None


def measure(image):
    """The photo's Reading."""
    gray = _gray_for_measuring(image)
    seg, length = _segments(gray)
    # The same photo always reads the same.
    rng = np.random.default_rng(0)
    point, reason, used = _from_verticals(seg, length, gray.shape, rng)
    if point is not None:
        h, w = gray.shape
        return Reading(_roll_of(point), _keystone(point, w / h), used, "verticals", None, point)
    roll, horizon_reason = _from_horizon(gray)
    if roll is None:
        roll = _from_level_edges(seg, length, gray.shape)
    if roll is not None:
        return Reading(roll, 0.0, 1, "horizon", None, None)
    return Reading(None, 0.0, used, None, reason if used >= 4 else horizon_reason, None)


def measure_tilt(image):
    """(roll in degrees or None, number of lines used)."""
    reading = measure(image)
    return reading.roll, reading.lines


def _rotation_x(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])


def _rotation_z(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def _pitch(roll, point):
    """Radians the view turns up (negative) or down to take the verticals' meeting point, once
    levelled straight above or below the centre, to infinity; 0 without one."""
    if point is None or abs(point[2]) < 1e-12:
        return 0.0
    v = _rotation_z(math.radians(roll)) @ point
    if abs(v[1]) < 1e-12:
        return 0.0
    return math.atan(-FOCAL_LONG_SIDES * v[2] / v[1])


def too_steep(reading):
    """Whether making the verticals parallel would turn the view further than MAX_PITCH_DEGREES."""
    if reading.roll is None:
        return False
    return abs(math.degrees(_pitch(reading.roll, reading.vanishing))) > MAX_PITCH_DEGREES


def _view_turn(roll, point, keystone_share, level_it):
    """The homography of centred long-side coordinates that turns the view upright (by
    keystone_share of the pitch that makes the verticals parallel) and, with level_it, level
    (by the roll)."""
    level = _rotation_z(math.radians(roll))
    back = np.eye(3) if level_it else level.T
    pitch = _pitch(roll, point) * keystone_share
    if pitch == 0:
        return back @ level
    k = np.diag([FOCAL_LONG_SIDES, FOCAL_LONG_SIDES, 1.0])
    # Upright about the meeting point's own direction; turned back when the roll is to stay.
    return back @ k @ _rotation_x(pitch) @ np.linalg.inv(k) @ level


def _largest_rectangle(quad, aspect):
    """(centre x, centre y, half height) of the largest rectangle of that aspect (width over
    height) inside the convex quadrilateral."""
    quad = np.asarray(quad, np.float64)
    if np.cross(quad[1] - quad[0], quad[2] - quad[1]) < 0:
        quad = quad[::-1]
    edges = np.roll(quad, -1, axis=0) - quad
    normals = np.column_stack([edges[:, 1], -edges[:, 0]])  # pointing out
    limits = (normals * quad).sum(axis=1)
    corners = np.array([[-aspect, -1], [aspect, -1], [aspect, 1], [-aspect, 1]], np.float64)
    reach = normals @ corners.T  # edge x corner

    def half_heights(cx, cy):
        room = limits[None, :] - (cx[:, None] * normals[None, :, 0] + cy[:, None] * normals[None, :, 1])
        with np.errstate(divide="ignore", invalid="ignore"):
            bound = np.where(reach[None] > 0, room[:, :, None] / reach[None], np.inf)
        return np.min(bound.reshape(len(cx), -1), axis=1)

    lo, hi = quad.min(axis=0), quad.max(axis=0)
    centre, step = (lo + hi) / 2, (hi - lo) / 2
    best = None
    for _ in range(6):
        gx, gy = np.meshgrid(np.linspace(-1, 1, 15), np.linspace(-1, 1, 15))
        cx = centre[0] + gx.ravel() * step[0]
        cy = centre[1] + gy.ravel() * step[1]
        sizes = half_heights(cx, cy)
        i = int(np.argmax(sizes))
        best = (cx[i], cy[i], sizes[i])
        centre, step = np.array([cx[i], cy[i]]), step / 5
    return best


def correction(shape, reading, keystone=True, level=True):
    """The 3x3 homography of pixels that makes the photo level (with level) and its verticals
    parallel (with keystone, unless that is too steep), cropped to the largest rectangle of the
    photo's shape that holds no empty corner and enlarged back to the same size; None when the
    reading can't tell."""
    if reading.roll is None:
        return None
    h, w = shape[:2]
    s = float(max(h, w))
    to_centred = np.array([[1 / s, 0, -w / 2 / s], [0, 1 / s, -h / 2 / s], [0, 0, 1]])
    frame = np.array([[0, 0], [w, 0], [w, h], [0, h]], np.float64)
    share = 1.0 if keystone and reading.vanishing is not None and not too_steep(reading) else 0.0
    for _ in range(8):
        turn = _view_turn(reading.roll, reading.vanishing, share, level) @ to_centred
        quad = cv2.perspectiveTransform(frame[None], turn)[0]
        cx, cy, half = _largest_rectangle(quad, w / h)
        kept = (2 * half) ** 2 * (w / h) / cv2.contourArea(quad.astype(np.float32))
        if kept >= MIN_KEPT_AREA or share == 0:
            break
        share = max(0.0, share - 0.2)
    # The rectangle, in centred coordinates, becomes the whole frame again.
    scale = (h / 2) / half
    fill = np.array([[scale, 0, w / 2 - scale * cx], [0, scale, h / 2 - scale * cy], [0, 0, 1]])
    return fill @ turn


def corrected(image, matrix):
    """The photo through the correction, the same size as before."""
    h, w = image.shape[:2]
    # Linear: a 24-megapixel photo in half a second on one core; the enlargement is slight.
    return cv2.warpPerspective(image, matrix, (w, h), flags=cv2.INTER_LINEAR,
                               borderMode=cv2.BORDER_REFLECT)


def measure_corrected(image, matrix):
    """The Reading of the photo as the correction would leave it, from a small copy."""
    gray = _gray_for_measuring(image)
    s = gray.shape[1] / image.shape[1]
    scale = np.diag([s, s, 1.0])
    return measure(corrected(gray, scale @ matrix @ np.linalg.inv(scale)))
