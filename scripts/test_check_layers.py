#!/usr/bin/env python3
"""Tests of check_layers.py: a small tree with one planted fault per case, and the project's own tree with
a planted upward include and a planted extra DEPS entry. Run by scripts/test.sh."""
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CMAKE = """\
qrn_library(base FOLDERS core text platform DEPS Threads::Threads)
qrn_library(config DEPS base)
qrn_library(crypto DEPS base OpenSSL::SSL)
qrn_library(planned)
"""

FILES = {
    "src/core/A.h": "#pragma once\n",
    "src/core/A.cpp": '#include "core/A.h"\n',
    "src/text/B.h": '#pragma once\n#include "core/A.h"\n',
    "src/platform/C.h": '#pragma once\n#include "text/B.h"\n',
    "src/config/D.h": '#pragma once\n#include "platform/C.h"\n',
    "src/config/D.cpp": '#include "config/D.h"\n',
    "src/crypto/E.h": '#pragma once\n#include <openssl/evp.h>\n',
    "src/crypto/E.cpp": '#include "crypto/E.h"\n#include "core/A.h"\n',
    "src/crypto/F.h": '#pragma once\n#include "crypto/E.h"\n',
    "src/crypto/F.cpp": '#include "crypto/F.h"\n',
    "tests/core/ATest.cpp": '#include "core/A.h"\n#include "platform/C.h"\n',
    "tests/config/DTest.cpp": '#include "config/D.h"\n#include "support/S.h"\n',
    "tests/support/S.h": '#pragma once\n#include "platform/C.h"\n',
}


class Fixture(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check_layers.")
        self.addCleanup(shutil.rmtree, self.root)
        self.write("CMakeLists.txt", CMAKE)
        for path, text in FILES.items():
            self.write(path, text)

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as handle:
            handle.write(text)

    def append(self, path, text):
        with open(os.path.join(self.root, path), "a", encoding="utf-8") as handle:
            handle.write(text)

    def replace_cmake(self, old, new):
        self.assertIn(old, CMAKE)
        self.write("CMakeLists.txt", CMAKE.replace(old, new))

    def assertFails(self, fragment):
        problems = check_layers.check(self.root)
        self.assertTrue(any(fragment in p for p in problems), f"no problem with {fragment!r} in {problems}")

    def test_clean_tree_passes(self):
        self.assertEqual([], check_layers.check(self.root))

    def test_upward_includes_between_folders_of_one_library(self):
        cases = [
            ("src/core/A.cpp", '#include "text/B.h"\n', "core includes text/B.h of the higher folder text"),
            ("src/core/A.h", '#include "platform/C.h"\n', "core includes platform/C.h of the higher folder"),
            ("src/text/B.h", '#include "platform/C.h"\n', "text includes platform/C.h of the higher folder"),
        ]
        for path, line, fragment in cases:
            with self.subTest(path=path):
                self.append(path, line)
                self.assertFails(fragment)
                self.write(path, FILES[path])

    def test_include_of_a_higher_library(self):
        self.append("src/config/D.cpp", '#include "crypto/E.h"\n')
        self.assertFails("config (config) includes crypto/E.h of the higher library crypto")

    def test_test_including_a_higher_library(self):
        self.append("tests/config/DTest.cpp", '#include "crypto/E.h"\n')
        self.assertFails("a test of config (config) includes crypto/E.h of the higher library crypto")

    def test_extra_deps_entry(self):
        self.replace_cmake("qrn_library(crypto DEPS base", "qrn_library(crypto DEPS base config")
        self.assertFails("crypto lists config, which none of its sources includes")

    def test_missing_deps_entry(self):
        self.append("src/crypto/F.cpp", '#include "config/D.h"\n')
        self.assertFails("crypto does not list config, which src/crypto/F.cpp:2 includes")

    def test_deps_entry_of_a_later_library(self):
        self.replace_cmake("qrn_library(config DEPS base)", "qrn_library(config DEPS base crypto)")
        self.assertFails("config lists crypto, which is not a lower library")

    def test_library_without_code_lists_nothing(self):
        self.replace_cmake("qrn_library(planned)", "qrn_library(planned DEPS base)")
        self.assertFails("planned holds no code yet")

    def test_files_including_one_another(self):
        self.append("src/crypto/E.cpp", '#include "crypto/F.h"\n')
        self.assertFails("circle: crypto/E, crypto/F")


class ProjectTree(unittest.TestCase):
    """The project's own tree, copied, with a fault planted."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check_layers.")
        self.addCleanup(shutil.rmtree, self.root)
        shutil.copy(os.path.join(PROJECT, "CMakeLists.txt"), self.root)
        for top in ("src", "tests"):
            shutil.copytree(os.path.join(PROJECT, top), os.path.join(self.root, top))

    def test_passes_as_it_is(self):
        self.assertEqual([], check_layers.check(self.root))

    def test_core_including_text_fails(self):
        with open(os.path.join(self.root, "src/core/Bytes.cpp"), "a", encoding="utf-8") as handle:
            handle.write('#include "text/NamedEncoding.h"\n')
        problems = check_layers.check(self.root)
        self.assertIn("includes text/NamedEncoding.h of the higher folder text of base", "\n".join(problems))

    def test_extra_deps_entry_fails(self):
        path = os.path.join(self.root, "CMakeLists.txt")
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
        planted, count = re.subn(r"(qrn_library\(crypto\s+DEPS base)", r"\1 sqlite", text)
        self.assertEqual(1, count)
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(planted)
        self.assertIn("CMakeLists.txt: crypto lists sqlite, which none of its sources includes",
                      check_layers.check(self.root))


if __name__ == "__main__":
    unittest.main()
