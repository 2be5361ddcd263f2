"""The one list of what the shipped scripts need (resources/editing-tools.txt) against the scripts
themselves, the Debian packages it names and the install step that reads it."""

import ast
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPTS = os.path.join(ROOT, "scripts", "photo-qc")
LIST = os.path.join(ROOT, "resources", "editing-tools.txt")


def read_list():
    needs = []
    with open(LIST, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if words and not words[0].startswith("#"):
                needs.append((words[0], words[1], words[2]))
    return needs


def script_paths():
    return sorted(os.path.join(SCRIPTS, n) for n in os.listdir(SCRIPTS) if n.endswith(".py"))


def imported_and_run():
    """The top-level modules the scripts import from outside the standard library and their own
    folder, and the programs they look up by name."""
    own = {n[:-3] for n in os.listdir(SCRIPTS) if n.endswith(".py")}
    modules, programs = {}, {}
    for path in script_paths():
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read(), path)
        for node in ast.walk(tree):
            names = []
            if isinstance(node, ast.Import):
                names = [a.name for a in node.names]
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                names = [node.module]
            elif isinstance(node, ast.Call):
                called = node.func.attr if isinstance(node.func, ast.Attribute) else getattr(node.func, "id", "")
                if called in ("tool", "which") and node.args and isinstance(node.args[0], ast.Constant) \
                        and isinstance(node.args[0].value, str):
                    programs.setdefault(node.args[0].value, os.path.basename(path))
            for name in names:
                top = name.split(".")[0]
                if top not in sys.stdlib_module_names and top not in own:
                    modules.setdefault(top, os.path.basename(path))
    return modules, programs


def owning_package(path):
    ran = subprocess.run(["dpkg-query", "-S", os.path.realpath(path)], capture_output=True, text=True)
    if ran.returncode != 0:
        return None
    # "python3-opencv:amd64: /usr/lib/..." (several packages may share a folder; a file has one)
    return ran.stdout.splitlines()[0].split(":")[0].split(",")[0].strip()


class TheListCoversTheScripts(unittest.TestCase):
    def test_every_module_and_program_the_scripts_use_is_listed_and_nothing_more(self):
        modules, programs = imported_and_run()
        needs = read_list()
        self.assertEqual({n for k, n, _ in needs if k == "module"}, set(modules),
                         "the scripts import %s" % modules)
        self.assertEqual({n for k, n, _ in needs if k == "program"}, set(programs),
                         "the scripts run %s" % programs)

    def test_each_listed_package_is_the_one_that_brings_its_module_or_program(self):
        for kind, name, package in read_list():
            with self.subTest(name=name):
                if kind == "module":
                    found = subprocess.run(["/usr/bin/python3", "-c",
                                            "import importlib.util, sys; "
                                            "print(importlib.util.find_spec(sys.argv[1]).origin)", name],
                                           capture_output=True, text=True, check=True).stdout.strip()
                else:
                    found = shutil.which(name)
                self.assertTrue(found, name)
                self.assertEqual(owning_package(found), package)


class TheInstallStepReadsTheList(unittest.TestCase):
    def test_install_deps_installs_every_package_of_the_list(self):
        with tempfile.TemporaryDirectory() as tree:
            os.makedirs(os.path.join(tree, "scripts"))
            os.makedirs(os.path.join(tree, "resources"))
            os.makedirs(os.path.join(tree, "frontend", "node_modules"))
            shutil.copy(os.path.join(ROOT, "scripts", "install-deps.sh"), os.path.join(tree, "scripts"))
            shutil.copy(LIST, os.path.join(tree, "resources"))
            lock = os.path.join(tree, "frontend", "package-lock.json")
            with open(lock, "w") as f:
                f.write("{}\n")
            with open(os.path.join(tree, "frontend", "node_modules", ".palomex-lock.sha256"), "w") as f:
                f.write(hashlib.sha256(b"{}\n").hexdigest() + "\n")
            # Nothing is installed, and apt-get notes what it is asked for.
            bin_dir = os.path.join(tree, "bin")
            os.makedirs(bin_dir)
            asked = os.path.join(tree, "asked.txt")
            stubs = {"dpkg-query": "exit 1\n", "apt-get": 'echo "$@" >> "%s"\n' % asked, "sudo": '"$@"\n',
                     "node": "exit 0\n", "npm": "exit 0\n"}
            for name, body in stubs.items():
                stub = os.path.join(bin_dir, name)
                with open(stub, "w") as f:
                    f.write("#!/bin/sh\n" + body)
                os.chmod(stub, 0o755)
            env = dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin")
            subprocess.run(["bash", os.path.join(tree, "scripts", "install-deps.sh")], env=env, check=True,
                           capture_output=True)
            with open(asked) as f:
                installs = [line.split() for line in f if line.split()[:1] == ["install"]]
            self.assertEqual(len(installs), 1)
            for _, name, package in read_list():
                self.assertIn(package, installs[0], name)


if __name__ == "__main__":
    unittest.main()
