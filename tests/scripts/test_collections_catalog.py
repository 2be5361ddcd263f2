import os
import threading
import unittest

import fixtures  # first: it puts the scripts' folder on the path
import collections_catalog
import qc_common


class Catalog(fixtures.ScriptTest):
    def setUp(self):
        super().setUp()
        os.environ["PALOMEX_DATA_DIR"] = self.data_dir
        self.addCleanup(os.environ.pop, "PALOMEX_DATA_DIR")

    def test_photos_are_added_once_each_and_other_collections_are_kept(self):
        self.write_catalog({"Other": ["/shoots/a.tif"]})
        collections_catalog.add_to_collection("12 Elm Road", ["/shoots/b.tif", "relative.tif"])
        collections_catalog.add_to_collection("12 Elm Road", ["/shoots/b.tif", "/shoots/c.tif"])
        self.assertEqual(self.catalog(), {"Other": ["/shoots/a.tif"],
                                          "12 Elm Road": ["/shoots/b.tif", os.path.abspath("relative.tif"),
                                                          "/shoots/c.tif"]})
        self.assertEqual([n for n in os.listdir(self.data_dir) if n.endswith(".tmp")], [])

    def test_writers_at_the_same_time_lose_no_photo(self):
        threads = [threading.Thread(target=collections_catalog.add_to_collection, args=("Shoot %d" % (i % 2), ["/p/%d" % i]))
                   for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        catalog = self.catalog()
        self.assertEqual(sorted(catalog["Shoot 0"] + catalog["Shoot 1"]), sorted("/p/%d" % i for i in range(20)))

    def test_a_catalog_that_cannot_be_read_is_left_as_it_is(self):
        for text in ('{"collections": {"a": []}, "collections": {}}', '{"collections": {"a": "b"}}', "[1,"):
            with self.subTest(text=text):
                with open(os.path.join(self.data_dir, "collections.json"), "w") as f:
                    f.write(text)
                with self.assertRaises(qc_common.Failure):
                    collections_catalog.add_to_collection("x", ["/p"])
                with open(os.path.join(self.data_dir, "collections.json")) as f:
                    self.assertEqual(f.read(), text)

    def test_the_data_folder_defaults_to_where_the_program_keeps_it(self):
        os.environ.pop("PALOMEX_DATA_DIR")
        old = os.environ.pop("XDG_DATA_HOME", None)
        try:
            self.assertEqual(collections_catalog.data_dir(),
                             os.path.expanduser("~/.local/share/io.palomexhq.vezedovi"))
        finally:
            os.environ["PALOMEX_DATA_DIR"] = self.data_dir
            if old is not None:
                os.environ["XDG_DATA_HOME"] = old


if __name__ == "__main__":
    unittest.main()
