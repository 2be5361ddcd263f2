import os
import subprocess
import time
import unittest

import fixtures

SCRIPT = os.path.join(fixtures.SCRIPTS_DIR, "show-collection.py")
NOT_RUNNING = "Showing a collection needs Lightroom Classic with the Levelora plug-in running\n"


class ShowCollection(fixtures.ScriptTest):
    def setUp(self):
        super().setUp()
        self.plugin = self.path("Library", "Application Support", "Adobe", "Lightroom", "Levelora")
        os.makedirs(self.plugin)

    def beat(self, name, age):
        path = os.path.join(self.plugin, name)
        open(path, "w").close()
        then = time.time() - age
        os.utime(path, (then, then))

    def show(self, wait_seconds):
        """The script as it ships, with its wait for Lightroom's answer set to wait_seconds."""
        return subprocess.run(
            [fixtures.PYTHON, "-u", "-c",
             "import runpy, sys\n"
             "main = runpy.run_path(sys.argv[1], run_name='levelora')['main']\n"
             "main.__globals__['WAIT_SECONDS'] = %r\n"
             "sys.exit(main(['show-collection.py', 'Kitchen']))\n" % wait_seconds, SCRIPT],
            env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)

    def requests(self):
        folder = os.path.join(self.plugin, "requests")
        return os.listdir(folder) if os.path.exists(folder) else []

    def test_without_a_running_plugin_it_says_so_at_once_and_asks_nothing(self):
        cases = [
            ("no heartbeat", []),
            ("a stale heartbeat", [("lr_heartbeat.txt", 181)]),
            ("a heartbeat dated in the future", [("lr_heartbeat.txt", -120)]),
            ("a stale heartbeat and a stale log", [("lr_heartbeat.txt", 400), ("lr_plugin.log", 200)]),
        ]
        for title, beats in cases:
            with self.subTest(title):
                for name in ("lr_heartbeat.txt", "lr_plugin.log"):
                    if os.path.exists(os.path.join(self.plugin, name)):
                        os.unlink(os.path.join(self.plugin, name))
                for name, age in beats:
                    self.beat(name, age)
                # A script that waited for Lightroom would not end within the test's deadline.
                ran = self.show(3600)
                self.assertEqual(ran.returncode, 1)
                self.assertEqual(ran.stderr, NOT_RUNNING)
                self.assertEqual(ran.stdout, "")
                self.assertEqual(self.requests(), [])

    def test_a_running_plugin_that_does_not_answer_is_given_up_on_quietly(self):
        for name in ("lr_heartbeat.txt", "lr_plugin.log"):
            with self.subTest(fresh=name):
                for other in ("lr_heartbeat.txt", "lr_plugin.log"):
                    self.beat(other, 600)
                self.beat(name, 5)
                ran = self.show(0.3)
                self.assertEqual(ran.returncode, 1)
                self.assertEqual(ran.stderr, "")
                # It did ask, and took its request back so a later Lightroom does not act on it.
                self.assertTrue(os.path.isdir(os.path.join(self.plugin, "requests")))
                self.assertEqual(self.requests(), [])


if __name__ == "__main__":
    unittest.main()
