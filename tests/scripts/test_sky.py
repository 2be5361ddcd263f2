import json
import os
import unittest

import cv2
import numpy as np

import fixtures
import qc_common
import sky
import sky_doubt
import sky_mask
import sky_render


def pale_sky(width, height):
    """A pale blue sky, a little darker and bluer towards the top, with a trace of noise."""
    t = np.linspace(0, 1, height, dtype=np.float32)[:, None, None]
    sky = np.array([228, 206, 182], np.float32) * (1 - t) + np.array([236, 222, 208], np.float32) * t
    noise = np.random.default_rng(3).normal(0, 1.5, (height, width, 1)).astype(np.float32)
    return np.clip(np.broadcast_to(sky, (height, width, 3)) + noise, 0, 255).astype(np.uint8)


def grass(image, top):
    rng = np.random.default_rng(4)
    image[top:] = rng.integers(0, 50, image[top:].shape).astype(np.uint8) + np.array([40, 110, 60], np.uint8)


def sky_above(width, height, line):
    """The mask of a sky over the whole width down to the row `line`."""
    sky = np.zeros((height, width), bool)
    sky[:line] = True
    return sky


def white_facade(width=320, height=240):
    """A white, faintly warm facade from the top edge down on the right, rows of dark windows in
    it, under a pale sky of nearly the same brightness on the left; a lawn below. The sky is
    returned as a mask too."""
    image = pale_sky(width, height)
    sky = np.zeros((height, width), bool)
    left = width * 2 // 5
    sky[: height * 3 // 5, :left] = True
    grass(image, height * 3 // 5)
    image[: height * 3 // 5 + 10, left:] = (212, 218, 226)
    for y in range(8, height * 3 // 5, 24):
        for x in range(left + 8, width, 30):
            image[y:y + 12, x:x + 16] = (60, 55, 50)
    return image, sky


def power_line(width=320, height=240):
    """A pale sky with a dark cable across it, a house and lawn below."""
    image = pale_sky(width, height)
    grass(image, height // 2)
    cv2.rectangle(image, (width // 3, height // 3), (width * 2 // 3, height // 2), (70, 80, 150), -1)
    cv2.line(image, (0, height // 6), (width, height // 4), (40, 40, 40), 2)
    sky = sky_above(width, height, height // 2)
    sky[height // 3:, width // 3:width * 2 // 3 + 1] = False
    return image, sky


def beam(width=320, height=240):
    """A blue sky crossed by a thick beam, bright on top and grey with a blue cast underneath,
    a lawn below."""
    image = np.empty((height, width, 3), np.uint8)
    image[:] = (204, 154, 117)
    image += np.random.default_rng(6).integers(0, 3, image.shape).astype(np.uint8)
    grass(image, height // 2)
    beam = np.zeros((height, width), np.uint8)
    cv2.line(beam, (0, height // 3), (width, height // 8), 1, 7)
    # Rivets and grime: the metal is not as smooth as the sky.
    metal = np.random.default_rng(7).normal(0, 8, (height, width, 1))
    image[beam > 0] = np.clip(np.array([152, 134, 131]) + metal[beam > 0], 0, 255).astype(np.uint8)
    highlight = np.zeros_like(beam)
    cv2.line(highlight, (0, height // 3 - 3), (width, height // 8 - 3), 1, 2)
    image[(highlight > 0) & (beam > 0)] = (222, 221, 218)
    image = cv2.GaussianBlur(image, (0, 0), 0.7)
    sky = sky_above(width, height, height // 2)
    return image, sky & (beam == 0)


def warm_horizon(width=320, height=240):
    """A clear evening sky, blue above and turning smoothly warm towards the horizon, over dark
    hills."""
    horizon = height // 2
    t = np.linspace(0, 1, horizon, dtype=np.float32)[:, None, None] ** 3
    sky = np.array([205, 150, 105], np.float32) * (1 - t) + np.array([150, 190, 240], np.float32) * t
    image = np.empty((height, width, 3), np.uint8)
    image[:horizon] = np.broadcast_to(sky, (horizon, width, 3)).astype(np.uint8)
    image[horizon:] = np.random.default_rng(9).integers(20, 70, (height - horizon, width, 3)).astype(np.uint8)
    truth = sky_above(width, height, horizon)
    return image, truth


def dark_band(width=320, height=240):
    """A dark storm sky over a smooth, darker blue-grey band (a distant tree line, blurred), a
    field below."""
    image = np.empty((height, width, 3), np.uint8)
    image[:] = (115, 80, 55)
    image[height // 2:height * 3 // 5] = (80, 60, 46)
    grass(image, height * 3 // 5)
    image = cv2.GaussianBlur(image, (0, 0), 1.0)
    sky = sky_above(width, height, height // 2)
    return image, sky


def clouds(width=320, height=240):
    """A blue sky with soft white clouds, one resting on the roof line."""
    image = np.empty((height, width, 3), np.uint8)
    image[:] = (215, 150, 80)
    cloud = np.zeros((height, width), np.float32)
    for x, y, r in ((80, 40, 28), (220, 95, 34), (150, 20, 18)):
        cv2.circle(cloud, (x, y), r, 1.0, -1)
    cloud = cv2.GaussianBlur(cloud, (0, 0), 6)[..., None]
    image = (image * (1 - cloud) + np.array([245, 245, 242]) * cloud).astype(np.uint8)
    grass(image, height // 2)
    sky = sky_above(width, height, height // 2)
    return image, sky


def blurred_background(width=320, height=240):
    """No sky: a smooth, blurred, pale blue-grey background around a textured subject."""
    image = np.empty((height, width, 3), np.uint8)
    image[:] = (215, 200, 185)
    subject = image[height // 3:height * 5 // 6, width // 3:width * 2 // 3]
    subject[:] = np.random.default_rng(5).integers(0, 120, subject.shape).astype(np.uint8)
    return cv2.GaussianBlur(image, (0, 0), 1.0), None


def lake(width=320, height=240):
    """A pale sky down to a thin, dark far shore, and below it still water that mirrors the sky,
    a shade darker, with a few ripples."""
    shore = height * 2 // 5
    image = pale_sky(width, height)
    mirrored = np.concatenate([image[:shore][::-1]] * 2)[: height - shore - 4]
    image[shore + 4:] = (mirrored.astype(np.float32) * 0.92).astype(np.uint8)
    rng = np.random.default_rng(8)
    image[shore:shore + 4] = rng.integers(30, 70, (4, width, 3)).astype(np.uint8)
    for y in range(shore + 12, height, 17):
        image[y] = np.clip(image[y].astype(int) - 12, 0, 255).astype(np.uint8)
    truth = sky_above(width, height, shore)
    water = np.zeros((height, width), bool)
    water[shore + 4:] = True
    return image, truth, water


def wires_and_pole(width=2400, height=1600):
    """A pale sky with a sunlit white boom, a pair of thin dark wires a few pixels apart across
    it and a pole rising from the lawn into it."""
    image = pale_sky(width, height)
    grass(image, height // 2)
    boom = np.zeros((height, width), np.uint8)
    cv2.line(boom, (0, height // 9), (width, height // 14), 1, 14)
    image[boom > 0] = (246, 246, 244)
    cv2.line(image, (0, height // 5), (width, height // 4), (45, 45, 45), 5)
    cv2.line(image, (0, height // 5 + 16), (width, height // 4 + 16), (45, 45, 45), 5)
    pole = np.zeros((height, width), np.uint8)
    cv2.rectangle(pole, (width // 2 - 8, height // 6), (width // 2 + 8, height - 1), 1, -1)
    image[pole > 0] = (50, 60, 70)
    wires = np.zeros((height, width), np.uint8)
    cv2.line(wires, (0, height // 5), (width, height // 4), 1, 5)
    cv2.line(wires, (0, height // 5 + 16), (width, height // 4 + 16), 1, 5)
    return image, (wires > 0) | (pole > 0) | (boom > 0)


def dusk_sky(width=320, height=240):
    """A dark blue dusk sky, a little lighter low down, over a lit white building and a dark
    street."""
    horizon = height // 2
    t = np.linspace(0, 1, horizon, dtype=np.float32)[:, None, None]
    image = np.empty((height, width, 3), np.uint8)
    image[:horizon] = (np.array([62, 40, 28], np.float32) * (1 - t) + np.array([100, 78, 62], np.float32) * t)
    image[horizon:] = np.random.default_rng(12).integers(10, 60, (height - horizon, width, 3)).astype(np.uint8)
    image[horizon - 50:horizon, 100:220] = (215, 225, 235)
    image[horizon - 46:horizon - 4:8, 104:216] = (90, 140, 200)
    truth = sky_above(width, height, horizon)
    truth[horizon - 50:, 100:220] = False
    return image, truth


def textured_cloud(width=320, height=240):
    """A blue sky with a grey, textured cloud inside it, and a dark bird, over a lawn."""
    image = np.empty((height, width, 3), np.uint8)
    image[:] = (215, 150, 80)
    rng = np.random.default_rng(13)
    cloud = np.zeros((height, width), np.uint8)
    cv2.ellipse(cloud, (150, 50), (60, 22), 0, 0, 360, 1, -1)
    shade = rng.normal(0, 14, (height, width, 1))
    image[cloud > 0] = np.clip(np.array([196, 196, 200]) + shade[cloud > 0], 0, 255).astype(np.uint8)
    bird = np.zeros((height, width), np.uint8)
    cv2.ellipse(bird, (250, 60), (7, 3), 0, 0, 360, 1, -1)
    image[bird > 0] = (30, 30, 35)
    grass(image, height // 2)
    return image, cloud > 0, bird > 0


def warm_glow(width=320, height=240):
    """No sky: a warm, bright, smooth glow over the top (a lamp, a backlit blur) above a
    textured lawn."""
    image = np.empty((height, width, 3), np.uint8)
    t = np.linspace(0, 1, height // 2, dtype=np.float32)[:, None, None]
    image[: height // 2] = np.array([205, 225, 250], np.float32) * (1 - t) + np.array([170, 200, 235], np.float32) * t
    grass(image, height // 2)
    return image


def warm_clouds_beside(width=320, height=240):
    """A blue sky beside a wide bank of warm-lit, textured cloud that sinks to the roof line on
    the left: the cloud can't be told from the ground, and the blue alone would leave it."""
    image = np.empty((height, width, 3), np.uint8)
    image[:] = (215, 150, 80)
    rng = np.random.default_rng(14)
    cloud = np.zeros((height, width), np.uint8)
    cv2.ellipse(cloud, (40, 70), (120, 60), 0, 0, 360, 1, -1)
    cloud[height // 2:] = 0
    shade = rng.normal(0, 2, (height, width, 1))
    image[cloud > 0] = np.clip(np.array([170, 185, 215]) + shade[cloud > 0], 0, 255).astype(np.uint8)
    grass(image, height // 2)
    return image


def cloud_over_a_ridge(width=320, height=240):
    """A deep blue sky with a bright, textured cloud resting a few rows above a rough ridge, a
    strip of the blue between them, and two birds. Returned with the region the sky's first
    steps leave (the open blue, less two specks in it: a wisp's bright core, a deeper blue) and
    masks of the cloud, the strip, the specks and the bird."""
    image = np.empty((height, width, 3), np.uint8)
    image[:] = (190, 125, 60)
    rng = np.random.default_rng(15)
    ridge = np.zeros((height, width), np.uint8)
    cv2.fillPoly(ridge, [np.array([[0, height], [0, 150], [width, 150], [width, height]], np.int32)], 1)
    image[ridge > 0] = rng.integers(60, 140, (height, width, 3)).astype(np.uint8)[ridge > 0]
    cloud = np.zeros((height, width), np.uint8)
    cv2.ellipse(cloud, (150, 110), (90, 30), 0, 0, 360, 1, -1)
    cloud[138:] = 0
    image[cloud > 0] = np.clip(np.array([245, 245, 248]) + rng.normal(0, 6, (height, width, 1)),
                               0, 255).astype(np.uint8)[cloud > 0]
    strip = np.zeros((height, width), bool)
    strip[138:150, 70:230] = True
    # A wisp's bright core and a deeper blue seen through a gap, left out of the open sky.
    specks = np.zeros((height, width), bool)
    specks[40:43, 200:203] = True
    specks[70:73, 260:263] = True
    image[40:43, 200:203] = (244, 244, 246)
    image[70:73, 260:263] = (150, 95, 40)
    # A dark bird, and a far one, so small that the sky's blue shows through it.
    bird = np.zeros((height, width), bool)
    bird[60:63, 40:44] = True
    image[bird] = (30, 30, 35)
    bird[90:92, 280:282] = True
    image[90:92, 280:282] = (110, 80, 50)
    region = ((ridge == 0) & (cloud == 0) & ~strip & ~bird & ~specks).astype(np.uint8)
    return image, region, cloud > 0, strip, specks, bird


def under_a_band(kind, width=320, height=240):
    """Sky down to a ridge, a band above the ridge: under a bright cloud low in a deep blue sky,
    a band of that blue, darker than the cloud ("blue"); or under an overcast sky, pale and
    barely blue, a far ridge in blue haze ("haze"). Returned with the region and the band."""
    image = np.empty((height, width, 3), np.uint8)
    if kind == "blue":
        image[:] = (200, 140, 70)
        image[100:134] = (246, 246, 248)
    else:
        image[:] = (238, 236, 232)
        image[134:142] = (190, 170, 150)
    grass(image, 142)
    region = np.zeros((height, width), np.uint8)
    region[:142] = 1
    band = np.zeros((height, width), bool)
    band[134:142] = True
    return image, region, band

def fading_boom(width=512, height=384):
    """A pale sky crossed by a sunlit white boom that, for a stretch, is only a shade lighter
    than the sky (the sun glancing off it), a lawn below. Returned with the boom's faint
    stretch, as a mask."""
    image = pale_sky(width, height)
    grass(image, height * 2 // 3)
    boom = np.zeros((height, width), np.uint8)
    cv2.line(boom, (0, 150), (width, 60), 1, 4)
    image[boom > 0] = (246, 246, 244)
    faint = (boom > 0) & (np.arange(width) >= 200)[None, :] & (np.arange(width) < 260)[None, :]
    image[faint] = np.clip(pale_sky(width, height)[faint].astype(int) + 9, 0, 255).astype(np.uint8)
    return image, faint


def cloud_bank(width=320, height=240):
    """A blue sky over a far, flat shore, and on the left a bank of white cloud, a shade warm in
    the sun, resting on the shore: it touches the frame's edge and the land, so the sky does not
    close in on it. Returned with the cloud's mask and the ground's."""
    image = np.empty((height, width, 3), np.uint8)
    image[:] = (215, 160, 110)
    bank = np.zeros((height, width), np.uint8)
    cv2.ellipse(bank, (30, 140), (110, 40), 0, 0, 360, 1, -1)
    bank[140:] = 0
    image[bank > 0] = (238, 240, 241)
    grass(image, 140)
    return image, bank > 0, sky_above(width, height, 144) == 0


def floodlit_arch(width=320, height=240):
    """A dark blue dusk sky over a dark street, and a floodlit arch of smooth grey metal rising
    into it, its feet behind a lit building. Returned with the arch's mask."""
    image, _ = dusk_sky(width, height)
    arch = np.zeros((height, width), np.uint8)
    cv2.ellipse(arch, (160, 120), (90, 90), 0, 180, 360, 1, 10)
    arch[120:] = 0
    image[arch > 0] = (205, 200, 196)
    return image, arch > 0


def storm_corner(width=320, height=240):
    """A dark storm sky that darkens smoothly over the last rows above the horizon on its left,
    still about as blue as the rest of it, over a field. Returned with the dark corner's mask and
    the ground's."""
    image = np.empty((height, width, 3), np.uint8)
    horizon = height // 2
    rows = np.clip((np.arange(horizon) - (horizon - 24)) / 24, 0, 1)[:, None]
    columns = np.clip(1 - np.arange(width) / (width / 3), 0, 1)[None, :]
    dark = (rows * columns)[..., None]
    image[:horizon] = (np.array([92, 62, 45]) * (1 - dark) + np.array([70, 50, 40]) * dark).astype(np.uint8)
    grass(image, horizon)
    corner = np.zeros((height, width), bool)
    corner[horizon - 8:horizon - 3, :50] = True
    return image, corner, sky_above(width, height, horizon + 4) == 0


def grainy_storm_corner():
    """The storm corner with the colour grain of a dark JPEG: blue and red jitter against each
    other from pixel to pixel while the grey level stays, so the photo is as smooth as before."""
    image, corner, ground = storm_corner()
    grain = np.random.default_rng(3).normal(0, 2, image.shape[:2])
    noisy = image.astype(np.float32)
    noisy[..., 0] += grain
    noisy[..., 2] -= grain * 0.114 / 0.299
    return np.clip(np.round(noisy), 0, 255).astype(np.uint8), corner, ground

def low_sun(width=320, height=240):
    """A blue sky over a ridge with the sun low in it: a burnt-out white disc in a warm glow."""
    image = np.empty((height, width, 3), np.uint8)
    image[:] = (215, 160, 110)
    glow = np.zeros((height, width), np.float32)
    cv2.circle(glow, (160, 90), 30, 1.0, -1)
    glow = cv2.GaussianBlur(glow, (0, 0), 12)[..., None]
    image = (image * (1 - glow) + np.array([200, 230, 255]) * glow).astype(np.uint8)
    cv2.circle(image, (160, 90), 9, (255, 255, 255), -1)
    grass(image, height // 2)
    return image


def sky_past_a_tower(width=320, height=240):
    """A pale sky over a block of buildings on the right, and on the left a tower from the top
    edge down, too wide to see across, with a narrow strip of the same sky beyond it running
    down to a lower roof. Returned with the strip's mask and the tower's."""
    sky = pale_sky(width, height)
    image = np.random.default_rng(16).integers(120, 190, (height, width, 3)).astype(np.uint8)
    grass(image, 200)
    strip = np.zeros((height, width), bool)
    strip[:170, :12] = True
    open_sky = np.zeros((height, width), bool)
    open_sky[:80, 140:] = True
    image[strip | open_sky] = sky[strip | open_sky]
    tower = np.zeros((height, width), bool)
    tower[:, 14:138] = True
    return image, strip, tower


def relit(before, after):
    """`before` under the one gain a channel that best turns it into `after` (the new sky's
    light on the ground), so that what is left of the difference is what was painted."""
    before, after = before.astype(float), after.astype(float)
    gains = np.median((after + 1) / (before + 1), axis=(0, 1))
    return before * gains


class SkyMask(unittest.TestCase):
    def test_the_sky_is_found_where_a_colour_rule_goes_wrong(self):
        cases = [("a white facade under a pale sky", white_facade),
                 ("a cable across the sky", power_line),
                 ("white clouds touching the roof line", clouds),
                 ("a dark band under a dark sky", dark_band),
                 ("the warm band low in an evening sky", warm_horizon),
                 ("a dark blue dusk sky over a lit building", dusk_sky)]
        for name, make in cases:
            with self.subTest(name):
                image, sky = make()
                region = sky_mask.sky_region(image) > 0
                self.assertIsNone(sky_doubt.sky_doubt(image, region.astype(np.uint8)))
                found = np.logical_and(region, sky).sum() / sky.sum()
                spill = np.logical_and(region, ~sky).sum() / max(1, region.sum())
                self.assertGreater(found, 0.85, name)
                self.assertLess(spill, 0.03, name)

    def test_the_sky_goes_on_below_a_cable(self):
        image, _ = power_line()
        region = sky_mask.sky_region(image)
        h, w = region.shape
        # Under the cable, on both sides of the house, down to the roof line.
        self.assertGreater(region[h // 4 + 8:h // 2 - 4, :w // 3 - 4].mean(), 0.95)
        self.assertGreater(region[h // 4 + 8:h // 2 - 4, w * 2 // 3 + 4:].mean(), 0.95)

    def test_a_beam_across_the_sky_keeps_its_own_pixels(self):
        # Its grey underside has the blue cast of an overcast sky: growing the sky by the colour
        # of its own edge would carry it across the beam.
        image, sky = beam()
        h = image.shape[0]
        metal = np.zeros(sky.shape, np.uint8)
        metal[:h // 2] = ~sky[:h // 2]
        core = cv2.erode(metal, np.ones((3, 3), np.uint8)) > 0
        region = sky_mask.sky_region(image) > 0
        self.assertLess(region[core].mean(), 0.4)
        self.assertGreater(np.logical_and(region, sky).sum() / sky.sum(), 0.95)

    def test_water_under_the_horizon_stays_water(self):
        # The lake mirrors the sky a shade darker under a thin far shore: smooth and sky-coloured,
        # it would otherwise be painted with the new sky, its ripples left as ghosts.
        image, sky, water = lake()
        region = sky_mask.sky_region(image) > 0
        self.assertIsNone(sky_doubt.sky_doubt(image, region.astype(np.uint8)))
        self.assertGreater(region[sky].mean(), 0.9)
        self.assertLess(region[water].mean(), 0.01)

    def test_a_cloud_in_the_sky_goes_with_it_and_a_bird_stays(self):
        # A textured grey cloud is no smooth sky, but left out it would stay as a hard-edged puff
        # in the new sky; a dark bird is no cloud.
        image, cloud, bird = textured_cloud()
        region = sky_mask.sky_region(image) > 0
        self.assertGreater(region[cloud].mean(), 0.95)
        self.assertLess(region[bird].mean(), 0.05)

    def test_a_cloud_resting_near_a_ridge_goes_with_the_sky(self):
        # The cloud's detail puts the blue strip under it below its columns' skyline, so the
        # sky's first steps leave the strip out; left so, it ties the cloud to the ridge, and
        # the cloud, its bright cores and the blue in its gaps would stay as puffs and dots in
        # the new sky. A bird is no cloud, nor a speck of sky, however small.
        image, region, cloud, strip, specks, bird = cloud_over_a_ridge()
        out = sky_mask._clouds_filled(image, sky_mask._blue_beside(image, region)) > 0
        # Down to a few rows above the ridge, whose detail the guided filter follows at full size.
        self.assertGreater(out[strip & (np.arange(out.shape[0]) < 146)[:, None]].mean(), 0.95)
        self.assertGreater(out[cloud].mean(), 0.95)
        self.assertTrue(out[specks].all())
        self.assertFalse(out[bird].any())

    def test_the_bottom_of_a_sky_is_dropped_only_where_it_is_no_sky(self):
        # Under a bright cloud, the sky's own blue is darker than the cloud but sky; a far ridge
        # in blue haze under an overcast sky is darker than the sky above it and bluer than it.
        for kind, kept in (("blue", True), ("haze", False)):
            with self.subTest(kind):
                image, region, band = under_a_band(kind)
                out = sky_mask._trimmed(image, region) > 0
                self.assertEqual(out[band].mean() > 0.95, kept)
                self.assertEqual(out[band].mean() < 0.05, not kept)

    def test_a_boom_nearly_the_sky_colour_for_a_stretch_is_kept_whole(self):
        # Where the sun glances off it, the boom is only a faint ridge on the same straight
        # course: taken for sky there, the new sky would break it in two.
        image, faint = fading_boom()
        lines = sky_mask.bright_lines(image) > 0
        self.assertGreater(lines[faint].mean(), 0.9)
        region = sky_mask.sky_region(image) > 0
        self.assertLess(region[faint].mean(), 0.1)

    def test_floodlit_metal_in_a_dusk_sky_is_no_cloud(self):
        # Smooth and grey, the arch passes for a cloud; but a sky is never twice as bright in
        # one place as over most of it. Taken for sky, the new sky would cut through it.
        image, arch = floodlit_arch()
        region = sky_mask.sky_region(image) > 0
        self.assertLess(region[arch].mean(), 0.05)
        # The sky around it is still sky.
        around = np.zeros_like(arch)
        around[:15] = True
        around[:110, :50] = True
        around[:110, -50:] = True
        self.assertGreater(region[around].mean(), 0.95)

    def test_sky_that_the_first_steps_leave_out_goes_with_the_sky(self):
        # Each left out would stay beside the new sky: a cloud bank resting on the horizon (not
        # closed in by the sky, too smooth to pass for detail) cut off at its top; the dark
        # corner of a storm sky, darker low down yet as blue, as a hill that isn't there (its
        # colour grain in a dark photo must not stop it); the sky beyond a tower too wide to
        # bridge, so narrow that the rows it runs down through look like a horizon, as a strip
        # of the old sky or a block of it under the new one.
        cases = [("a cloud bank resting on the horizon", cloud_bank, 9),
                 ("a storm sky darkening to the horizon", storm_corner, 1),
                 ("the same, with a dark photo's colour grain", grainy_storm_corner, 1),
                 ("the sky beyond a wide tower", sky_past_a_tower, 5)]
        for name, make, edge in cases:
            with self.subTest(name):
                image, part, ground = make()
                region = sky_mask.sky_region(image) > 0
                # Its inside: the rim is the guided filter's to follow at full size.
                inside = cv2.erode(part.astype(np.uint8), np.ones((edge, edge), np.uint8)) > 0
                self.assertGreater(region[inside].mean(), 0.95)
                self.assertLess(region[ground].mean(), 0.01)
                self.assertIsNone(sky_doubt.sky_doubt(image, region.astype(np.uint8)))

    def test_a_photo_without_sky_is_refused_with_a_sentence(self):
        lawn = np.zeros((240, 320, 3), np.uint8)
        grass(lawn, 0)
        cases = [("a lawn", lawn, "Found no sky"),
                 ("a blurred background", blurred_background()[0], "can't be told from sky"),
                 ("a warm glow", warm_glow(), "warmer than any sky"),
                 ("warm-lit clouds beside a blue sky", warm_clouds_beside(), "Clouds beside the sky"),
                 ("the sun low in the sky", low_sun(), "The sun is in the sky")]
        for name, image, sentence in cases:
            with self.subTest(name):
                doubt = sky_doubt.sky_doubt(image, sky_mask.sky_region(image))
                self.assertIsNotNone(doubt, name)
                self.assertIn(sentence, doubt)

    def test_the_full_size_edge_follows_the_roof_line_without_a_halo(self):
        # A roof line at eight times the mask's size: the new sky must reach it, with no band of
        # the old pale sky left above it, and stop there, the roof and lawn untouched.
        width, height = 1600, 1200
        image = pale_sky(width, height)
        roof = height // 2
        grass(image, roof)
        image[roof - 200:roof, 500:1100] = (60, 70, 140)
        result, _ = sky.replace_sky(image.copy(), "dusk", qc_common.Progress(None))
        # The ground takes on the dusk's light, one gain a channel found on the lawn.
        lit = relit(image[roof + 100:], result[roof + 100:]) / np.maximum(image[roof + 100:], 1)
        image = (image * np.median(lit, axis=(0, 1))).astype(int)
        result = result.astype(int)
        changed = np.abs(result - image).sum(axis=2)
        self.assertLess(changed[roof - 196:roof - 150, 504:1096].max(), 12)
        # The lawn's grain lets a speck through here and there, never a band.
        lawn = changed[roof + 3:roof + 40]
        self.assertLess(lawn.mean(axis=1).max(), 2)
        self.assertLess((lawn > 12).mean(), 0.01)
        for row, columns in ((roof - 203, slice(520, 1080)), (roof - 3, slice(40, 460))):
            with self.subTest(row=row):
                # Three pixels above the edge: the new sky, as it is twenty pixels further up.
                self.assertGreater(changed[row, columns].min(), 60)
                self.assertLess(np.abs(result[row, columns] - result[row - 20, columns]).mean(), 15)

    def test_the_mask_made_band_by_band_is_the_mask_scaled_up_whole(self):
        # Bands of any height, the last one short, at sizes that don't divide evenly: a band
        # that took the wrong rows of the coefficients would shift the edge by a few pixels.
        coefficients = np.random.default_rng(5).random((37, 53), dtype=np.float32)
        for height, width, band in ((301, 400, 64), (1000, 1457, 256), (37, 53, 5)):
            with self.subTest(height=height, width=width):
                whole = cv2.resize(coefficients, (width, height), interpolation=cv2.INTER_LINEAR)
                bands = np.concatenate([sky_render._upscaled_rows(coefficients, top, min(height, top + band),
                                                                height, width)
                                        for top in range(0, height, band)])
                self.assertEqual(bands.shape, whole.shape)
                self.assertLess(np.abs(bands - whole).max(), 1e-3)

    def test_wires_and_a_pole_are_kept_whole_and_the_sky_between_them_replaced(self):
        image, thin = wires_and_pole()
        result, _ = sky.replace_sky(image.copy(), "dusk", qc_common.Progress(None))
        h = image.shape[0]
        painted = np.abs(relit(image, result) - result).sum(axis=2)
        # The wires' and the pole's own pixels are the photo's, under the new light.
        core = cv2.erode(thin.astype(np.uint8), np.ones((3, 3), np.uint8)) > 0
        self.assertLess(np.median(painted[core & (np.arange(h)[:, None] < h // 2 - 10)]), 40)
        # The sky right beside them and between the two wires is all new: no halo of the old
        # pale sky.
        beside = (cv2.dilate(thin.astype(np.uint8), np.ones((9, 9), np.uint8)) > 0) & ~thin
        beside[h // 2 - 40:] = False
        self.assertGreater((painted[beside] > 40).mean(), 0.95)

    def test_the_ground_takes_on_the_new_sky_light(self):
        image = pale_sky(320, 240)
        grass(image, 120)
        lawn = image[140:].astype(float)
        for choice in ("dusk", "blue"):
            with self.subTest(choice):
                result, _ = sky.replace_sky(image.copy(), choice, qc_common.Progress(None))
                sky_before, sky_after = image[:110].astype(float), result[:110].astype(float)
                ground = result[140:].astype(float)
                for measure in (lambda p: (p @ [0.114, 0.587, 0.299]).mean(),
                                lambda p: p[..., 2].mean() / p[..., 0].mean()):
                    sky_change = np.log(measure(sky_after) / measure(sky_before))
                    ground_change = np.log(measure(ground) / measure(lawn))
                    # The same way as the sky, by a share of its change.
                    self.assertGreater(ground_change / sky_change, 0.1)
                    self.assertLess(ground_change / sky_change, 0.6)

    def test_the_new_sky_meets_the_scene_in_its_colour_at_the_skyline(self):
        image = pale_sky(320, 240)
        image[:120] = (215, 150, 80)
        image[80:120] = (150, 190, 235)  # warm and hazy low in an evening sky
        grass(image, 120)
        result, _ = sky.replace_sky(image.copy(), "blue", qc_common.Progress(None))
        preset = sky_render.render_sky("blue", 320, 120).astype(float)
        red_to_blue = lambda p: float(p[..., 2].mean() / p[..., 0].mean())
        # Warmer than the preset just above the skyline, the preset itself at the top.
        self.assertGreater(red_to_blue(result[110:116].astype(float)), red_to_blue(preset[110:116]) * 1.1)
        self.assertLess(np.abs(result[:3].astype(float) - preset[:3]).mean(), 4)


class Sky(fixtures.ScriptTest):
    def setUp(self):
        super().setUp()
        self.dropbox = self.path("Dropbox")
        self.env["PALOMEX_DROPBOX_DIR"] = self.dropbox
        self.photo = fixtures.write_image(self.path("Dropbox", "Shoot", "IMG_0042.JPG"), fixtures.sky_photo())
        fixtures.exif((self.photo, {"DateTimeOriginal": "2025:01:14 09:30:00"}))
        self.dest = self.path("Dropbox", "Shoot", "Edited")
        self.previews = self.path("palomex-sky-render-abc")
        self.progress = self.path("palomex-sky-progress-abc.txt")

    def render(self, sky, photo=None, env=None):
        return self.run_script("sky.py", photo or self.photo, "--all", "--dest", self.dest, "--sky", sky,
                               "--preview-dir", self.previews, "--progress", self.progress, env=env)

    def test_the_blue_sky_replaces_the_sky_and_the_lower_half_is_kept(self):
        ran = self.render("Blue")
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        before = cv2.imread(self.photo).astype(int)
        after = cv2.imread(os.path.join(self.dest, "IMG_0042_SKY.jpg")).astype(int)
        preview = cv2.imread(os.path.join(self.previews, "IMG_0042_SKY_preview.jpg"))
        self.assertEqual(after.shape, before.shape)
        self.assertEqual(preview.shape, before.shape)
        with open(self.progress) as f:
            self.assertEqual(f.read(), "1.000 New sky on IMG_0042\n")

        h, w = before.shape[:2]
        # The preset's top colour at the top, the old pale sky gone.
        top = sky_render.render_sky("blue", w, 10)[0, 0].astype(int)
        self.assertLess(np.abs(after[1:4, :w // 5] - top).mean(), 6)
        self.assertGreater(np.abs(after[1:4, :w // 5] - before[1:4, :w // 5]).mean(), 40)
        # Down the sky the preset's colours brighten towards the horizon, as the preset does.
        self.assertGreater(after[int(h * 0.3), :w // 5].mean(), after[2, :w // 5].mean() + 20)
        # Below the sky the result is the photo itself under the new sky's light: one gain a
        # channel, within a quarter either way, and nothing of the sky painted into it.
        lower = (h // 2 + 15) // 16 * 16
        gains = np.median((after[lower:] + 1) / (before[lower:] + 1), axis=(0, 1))
        self.assertTrue(((gains > 0.8) & (gains < 1.25)).all(), gains)
        self.assertLess(np.abs(relit(before[lower:], after[lower:]) - after[lower:]).mean(), 6)
        # The photo's metadata goes with it.
        with open(os.path.join(self.dest, "IMG_0042_SKY.jpg"), "rb") as f:
            self.assertTrue(any(s[4:10] == b"Exif\0\0" for s in qc_common.jpeg_metadata(f.read())))

    def test_a_sky_photo_inside_the_dropbox_folder_can_stand_in_for_a_preset(self):
        orange = np.zeros((50, 90, 3), np.uint8)
        orange[:] = (40, 140, 250)
        sky = fixtures.write_image(self.path("Dropbox", "Skies", "sunset.png"), orange)
        os.symlink(self.path("Dropbox", "Skies"), self.path("Dropbox", "Shoot", "Skies"))
        for title, choice in (("its whole path", sky), ("its path in the Dropbox folder", "Skies/sunset.png"),
                              ("through a link to a folder inside", "Shoot/Skies/sunset.png")):
            with self.subTest(title):
                ran = self.render(choice)
                self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
                after = cv2.imread(os.path.join(self.dest, "IMG_0042_SKY.jpg")).astype(int)
                self.assertLess(np.abs(after[1:20, :40] - (40, 140, 250)).mean(), 6)

    def test_a_sky_photo_from_outside_the_dropbox_folder_is_refused(self):
        # An outside photo's pixels would fill the result and the preview the service is sent.
        orange = np.zeros((50, 90, 3), np.uint8)
        orange[:] = (40, 140, 250)
        outside = fixtures.write_image(self.path("private", "sunset.png"), orange)
        inside = fixtures.write_image(self.path("Dropbox", "Skies", "sunset.png"), orange)
        os.symlink(self.path("private"), self.path("Dropbox", "Away"))
        os.symlink(outside, self.path("Dropbox", "Skies", "linked.png"))
        os.symlink(inside, self.path("Dropbox", "Skies", "linked-inside.png"))
        without_dropbox = dict(self.env)
        del without_dropbox["PALOMEX_DROPBOX_DIR"]
        neither = "The sky \"%s\" is neither one of blue, clouds, dusk nor a photo inside the Dropbox folder"
        cases = [
            ("a whole path outside", outside, self.env, neither % outside),
            ("climbing out", "../private/sunset.png", self.env, neither % "../private/sunset.png"),
            ("through a link to a folder outside", "Away/sunset.png", self.env, neither % "Away/sunset.png"),
            ("a link at its name to a photo outside", "Skies/linked.png", self.env,
             neither % "Skies/linked.png"),
            ("a link at its name to a photo inside", "Skies/linked-inside.png", self.env,
             "Couldn't read linked-inside.png: it is a link"),
            ("the Dropbox folder itself", "", self.env, neither % ""),
            ("no Dropbox folder given", inside, without_dropbox, neither % inside),
        ]
        for title, choice, env, message in cases:
            with self.subTest(title):
                ran = self.render(choice, env=env)
                self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
                self.assertEqual(ran.stderr.splitlines()[-1], "Error: IMG_0042: " + message)
                self.assertFalse(os.path.exists(os.path.join(self.dest, "IMG_0042_SKY.jpg")))
                self.assertEqual(os.listdir(self.previews) if os.path.exists(self.previews) else [], [])

    def test_failures_end_with_an_error_line_and_leave_no_preview(self):
        grass = np.random.default_rng(1).integers(0, 40, (120, 160, 3)).astype(np.uint8) + \
            np.array([40, 110, 60], np.uint8)
        no_sky = fixtures.write_image(self.path("Dropbox", "Shoot", "lawn.jpg"), grass)
        blurred = fixtures.write_image(self.path("Dropbox", "Shoot", "blurred.png"), blurred_background()[0])
        glow = fixtures.write_image(self.path("Dropbox", "Shoot", "glow.png"), warm_glow())
        # Someone else's link in the shared shoot folder, to a photo of this machine.
        linked = self.path("Dropbox", "Shoot", "linked.jpg")
        os.symlink(fixtures.write_image(self.path("private", "mine.jpg"), fixtures.sky_photo()), linked)
        cases = [
            ("violet", self.photo, "Error: IMG_0042: There is no sky called \"violet\""),
            ("blue", no_sky, "Error: lawn: Found no sky to replace"),
            ("blue", blurred, "Error: blurred: The smooth area runs to the bottom of the photo"),
            ("blue", glow, "Error: glow: The bright area is warmer than any sky"),
            ("blue", self.path("Dropbox", "Shoot", "missing.jpg"), "Error: missing: Couldn't read missing.jpg as a photo"),
            ("blue", linked, "Error: linked: Couldn't read linked.jpg: it is a link"),
        ]
        for sky, photo, message in cases:
            with self.subTest(sky=sky, photo=photo):
                ran = self.render(sky, photo)
                self.assertEqual(ran.returncode, 1)
                self.assertTrue(ran.stderr.splitlines()[-1].startswith(message), ran.stderr)
        self.assertEqual(os.listdir(self.previews) if os.path.exists(self.previews) else [], [])
        self.assertEqual(self.run_script("sky.py", self.photo, "--sky", "blue").returncode, 2)


class SkyAnalyze(fixtures.ScriptTest):
    def test_one_document_measures_every_photo_of_the_folder(self):
        folder = self.path("Shoot", "Photos")
        clear = fixtures.sky_photo()
        clear[: 72] = (225, 150, 70)
        fixtures.write_image(os.path.join(folder, "a-clear.jpg"), clear)
        grey = fixtures.sky_photo()
        grey[: 72] = (222, 220, 220)
        fixtures.write_image(os.path.join(folder, "b-overcast.png"), grey)
        lawn = np.random.default_rng(2).integers(0, 40, (120, 160, 3)).astype(np.uint8) + \
            np.array([40, 110, 60], np.uint8)
        fixtures.write_image(os.path.join(folder, "c-lawn.jpg"), lawn)
        with open(os.path.join(folder, "d-broken.jpg"), "wb") as f:
            f.write(b"not a photo")
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("not a photo either")
        os.symlink(fixtures.write_image(self.path("private", "mine.jpg"), clear),
                   os.path.join(folder, "e-linked.jpg"))
        facade, facade_sky = white_facade()
        fixtures.write_image(os.path.join(folder, "f-facade.png"), facade)
        fixtures.write_image(os.path.join(folder, "g-blurred.png"), blurred_background()[0])
        fixtures.write_image(os.path.join(folder, "h-sunset.png"), warm_horizon()[0])
        fixtures.write_image(os.path.join(folder, "i-storm.png"), dark_band()[0])
        out = self.path("palomex-sky-analyze-B-123.json")

        ran = self.run_script("sky_analyze.py", folder, "--out", out)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        with open(out) as f:
            document = json.load(f)
        self.assertEqual((document["measured"], document["with_sky"], document["to_replace"]), (7, 5, 3))
        photos = {p["file"]: p for p in document["photos"]}
        self.assertEqual(list(photos), ["a-clear.jpg", "b-overcast.png", "c-lawn.jpg", "f-facade.png",
                                        "g-blurred.png", "h-sunset.png", "i-storm.png"])
        # A good sky is left alone, and each photo not to replace says why.
        notes = {name: photo["note"] for name, photo in photos.items()}
        self.assertEqual((photos["h-sunset.png"]["kind"], photos["h-sunset.png"]["replace"]), ("sunset", False))
        self.assertEqual(notes["h-sunset.png"], "The sky is a sunset worth keeping; left as it is")
        self.assertEqual(notes["a-clear.jpg"], "The sky is clear already; left as it is")
        self.assertEqual(notes["c-lawn.jpg"], "Found no sky to replace")
        self.assertIn("can't be told from sky", notes["g-blurred.png"])
        self.assertEqual((notes["b-overcast.png"], notes["f-facade.png"]), (None, None))
        # The pale sky beside the white facade is measured, not the facade.
        self.assertAlmostEqual(photos["f-facade.png"]["sky_share"], facade_sky.mean(), delta=0.03)
        self.assertEqual((photos["f-facade.png"]["kind"], photos["f-facade.png"]["replace"]), ("hazy", True))
        self.assertEqual((photos["g-blurred.png"]["kind"], photos["g-blurred.png"]["sky_share"]), ("none", 0))
        self.assertEqual((photos["a-clear.jpg"]["kind"], photos["a-clear.jpg"]["replace"]), ("clear", False))
        self.assertEqual((photos["b-overcast.png"]["kind"], photos["b-overcast.png"]["replace"]), ("overcast", True))
        # Dark and saturated is a storm, not a clear sky to leave alone.
        self.assertEqual((photos["i-storm.png"]["kind"], photos["i-storm.png"]["replace"]), ("overcast", True))
        self.assertEqual(photos["c-lawn.jpg"]["kind"], "none")
        self.assertAlmostEqual(photos["a-clear.jpg"]["horizon"], 0.4, delta=0.05)
        colour = photos["a-clear.jpg"]["colour"]
        self.assertLess(np.abs(np.array([int(colour[i:i + 2], 16) for i in (1, 3, 5)]) - (70, 150, 225)).max(), 3)
        self.assertEqual(document["failed"][0]["file"], "d-broken.jpg")
        self.assertEqual(document["failed"][1:],
                         [{"file": "e-linked.jpg", "error": "Couldn't read e-linked.jpg: it is a link"}])

    def test_a_folder_that_cannot_be_read_writes_no_document(self):
        out = self.path("result.json")
        ran = self.run_script("sky_analyze.py", self.path("nowhere"), "--out", out)
        self.assertEqual(ran.returncode, 1)
        self.assertIn("Error: couldn't read", ran.stderr)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
