"""The collections catalog. A collection, which Lightroom keeps in its catalog, is here a named
list of photos in "collections.json" in the application data folder:
    {"collections": {"<name>": ["<absolute photo path>", ...]}}
"""

import contextlib
import fcntl
import json
import os

from qc_common import Failure, strict_json, write_file_atomically

CATALOG_NAME = "collections.json"
DATA_FOLDER_NAME = "io.palomexhq.vezedovi"


def data_dir():
    """The application data folder: PALOMEX_DATA_DIR as the program gives it, else where the
    program keeps it."""
    given = os.environ.get("PALOMEX_DATA_DIR", "")
    if given:
        return given
    base = os.environ.get("XDG_DATA_HOME", "")
    if not base:
        base = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, DATA_FOLDER_NAME)


def catalog_path():
    return os.path.join(data_dir(), CATALOG_NAME)


def _read_catalog_file(path):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return {}
    except (OSError, UnicodeDecodeError) as e:
        raise Failure("Couldn't read the collections catalog %s: %s" % (path, e))
    try:
        value = strict_json(text)
    except ValueError as e:
        raise Failure("The collections catalog %s isn't valid JSON: %s" % (path, e))
    collections = value.get("collections", {}) if isinstance(value, dict) else None
    if not isinstance(collections, dict) or not all(
            isinstance(photos, list) and all(isinstance(p, str) for p in photos)
            for photos in collections.values()):
        raise Failure("The collections catalog %s isn't a list of named collections" % path)
    return collections


def read_collections():
    """Every collection by name; none when the catalog does not exist yet."""
    return _read_catalog_file(catalog_path())


@contextlib.contextmanager
def _catalog_lock(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".lock", "a") as lock:
        fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock.fileno(), fcntl.LOCK_UN)


def add_to_collection(name, photos):
    """Adds the photos (made absolute) to the collection, creating it; photos it holds already
    keep their place. Scripts that write the catalog at once take turns."""
    path = catalog_path()
    try:
        with _catalog_lock(path):
            collections = _read_catalog_file(path)
            members = collections.setdefault(name, [])
            for photo in photos:
                photo = os.path.abspath(photo)
                if photo not in members:
                    members.append(photo)
            write_file_atomically(
                path, json.dumps({"collections": collections}, indent=2, ensure_ascii=False) + "\n")
    except OSError as e:
        raise Failure("Couldn't write the collections catalog %s: %s" % (path, e.strerror or e))
