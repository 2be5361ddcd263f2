"""Real photographs for the benchmarks, taken from Debian packages into a cache.

The photographs are not kept in the repository: a benchmark names the package and the files it
wants, and the package is downloaded once with `apt-get download` (Debian's signed archive) and
unpacked with `dpkg-deb -x` into the cache folder ($PALOMEX_BENCH_CACHE, else
~/.cache/palomex-bench). Later runs find the files there and touch nothing else.
"""

import fnmatch
import os
import pathlib
import subprocess


def cache_dir():
    root = os.environ.get("PALOMEX_BENCH_CACHE") or os.path.join(
        os.path.expanduser("~"), ".cache", "palomex-bench")
    path = pathlib.Path(root)
    path.mkdir(parents=True, exist_ok=True)
    return path


def package_root(package):
    """The folder the package is unpacked into, downloading and unpacking it the first time."""
    root = cache_dir() / "packages" / package
    done = root / ".unpacked"
    if done.exists():
        return root
    debs = cache_dir() / "debs"
    debs.mkdir(parents=True, exist_ok=True)
    for old in debs.glob(package + "_*.deb"):
        old.unlink()
    subprocess.run(["apt-get", "download", "-q", package], cwd=debs, check=True,
                   stdout=subprocess.DEVNULL)
    found = sorted(debs.glob(package + "_*.deb"))
    if not found:
        raise RuntimeError(f"apt-get download {package} left no package file")
    root.mkdir(parents=True, exist_ok=True)
    subprocess.run(["dpkg-deb", "-x", str(found[-1]), str(root)], check=True)
    done.write_text(found[-1].name + "\n")
    return root


def photo(package, member):
    """The path of one file of the package (a path inside it such as
    "usr/share/backgrounds/mate/nature/Storm.jpg")."""
    path = package_root(package) / member.lstrip("/")
    if not path.is_file():
        raise FileNotFoundError(f"{member} is not in the package {package}")
    return path


def photos(package, pattern):
    """Every file of the package whose path inside it matches the shell pattern, sorted."""
    root = package_root(package)
    return sorted(p for p in root.rglob("*")
                  if p.is_file() and fnmatch.fnmatch(str(p.relative_to(root)), pattern.lstrip("/")))
