#!/usr/bin/env python3
"""The scene classifier on real photographs: makes a 1024-pixel JPEG preview of every photo in
vistrel_photos.tsv (taken from Debian packages through photo_cache.py), then hands them to
vistrel_photos_bench, which runs the real vistrel over them on one core and prints the labels,
the scene decision at a middle-band and a dark exposure, the share right per category and the
time per preview.

Usage: vistrel_photos_bench.py BENCH_PROGRAM VISTREL_PROGRAM [PREVIEW_FOLDER]
(the previews go to a temporary folder, removed afterwards, unless a folder is named)
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import cv2

import photo_cache

HERE = pathlib.Path(__file__).resolve().parent
PREVIEW_SIDE = 1024


def read_list(path):
    rows = []
    for line in path.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        name, package, member, category, subset, shows = line.split("\t")
        rows.append((name, package, member, category, subset, shows))
    return rows


def make_preview(source, target):
    """The photo scaled so that its longer side is 1024 pixels, as a camera's preview."""
    image = cv2.imread(str(source), cv2.IMREAD_COLOR)
    if image is None:
        raise SystemExit(f"{source} can't be read as an image")
    height, width = image.shape[:2]
    scale = PREVIEW_SIDE / max(width, height)
    size = (max(1, round(width * scale)), max(1, round(height * scale)))
    interpolation = cv2.INTER_AREA if scale < 1 else cv2.INTER_CUBIC
    preview = cv2.resize(image, size, interpolation=interpolation)
    cv2.imwrite(str(target), preview, [cv2.IMWRITE_JPEG_QUALITY, 90])


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    bench, vistrel = argv[1], argv[2]
    keep = len(argv) > 3
    folder = pathlib.Path(argv[3]) if keep else pathlib.Path(
        tempfile.mkdtemp(prefix="palomex-vistrel-photos-"))
    try:
        folder.mkdir(parents=True, exist_ok=True)
        manifest = []
        for name, package, member, category, subset, shows in read_list(HERE / "vistrel_photos.tsv"):
            make_preview(photo_cache.photo(package, member), folder / (name + ".jpg"))
            manifest.append("\t".join((name, category, subset, f"{shows} ({package})")))
        (folder / "manifest.tsv").write_text("\n".join(manifest) + "\n")
        return subprocess.run([bench, vistrel, str(folder)]).returncode
    finally:
        if not keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
