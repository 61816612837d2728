#!/usr/bin/env python3
"""Tests of check_layers.py: a small tree with one planted fault per case, and the project's own tree with
a planted upward include and a planted extra DEPS entry. Run by scripts/test.sh."""
import os
import re
import shutil
import subprocess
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

    def test_member_defined_in_another_library(self):
        self.append("src/config/D.h", "class Settings {\npublic:\n  void Read();\n};\n")
        self.append("src/crypto/F.cpp", "void Settings::Read() {}\n")
        self.assertFails("src/crypto/F.cpp:2: crypto defines Settings::Read, a member of a class of config "
                         "(config/D.h)")

    def test_members_defined_in_their_own_library_or_of_namesakes_pass(self):
        cases = [
            ("src/config/D2.cpp", "void Settings::Read() {}\n"),
            ("src/crypto/F.cpp", "void Twice::Read() {}\n"),
            ("src/crypto/F.cpp", "void Nowhere::Read() {}\n"),
        ]
        self.append("src/config/D.h", "class Settings {\n  void Read();\n};\nstruct Twice : A {\n};\n")
        self.append("src/crypto/F.h", "struct Twice {\n};\n")
        for path, text in cases:
            with self.subTest(text=text):
                self.write(path, text)
                self.assertEqual([], check_layers.check(self.root))
                self.write(path, FILES.get(path, ""))


@unittest.skipUnless(shutil.which("g++") and shutil.which("nm"), "needs g++ and nm")
class BuiltObjects(unittest.TestCase):
    """--objects: a call that no include shows, planted in two small objects."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check_layers.")
        self.addCleanup(shutil.rmtree, self.root)
        with open(os.path.join(self.root, "CMakeLists.txt"), "w", encoding="utf-8") as handle:
            handle.write(CMAKE)

    def compile(self, library, name, text):
        folder = os.path.join(self.root, "build", "CMakeFiles", f"{library}_objects.dir")
        os.makedirs(folder, exist_ok=True)
        source = os.path.join(folder, name + ".cpp")
        with open(source, "w", encoding="utf-8") as handle:
            handle.write(text)
        subprocess.run(["g++", "-c", source, "-o", os.path.join(folder, name + ".cpp.o")], check=True)

    def test_lower_library_calling_a_function_of_a_higher_one(self):
        self.compile("base", "A", "int Root();\nint Depth() { return Root() + 1; }\n")
        self.compile("config", "D", "int Depth();\nint Root() { return 0; }\nint Both() { return Depth(); }\n")
        problems = check_layers.check_objects(self.root, os.path.join(self.root, "build"))
        self.assertEqual(["CMakeFiles/base_objects.dir/A.cpp.o: base needs Root(), which only the higher "
                          "library config defines"], problems)

    def test_interface_calls_and_downward_calls_pass(self):
        self.compile("base", "A", "struct Hook { virtual int Run() = 0; };\n"
                     "int Call(Hook& hook) { return hook.Run(); }\n")
        self.compile("config", "D", "struct Hook { virtual int Run() = 0; };\nint Call(Hook& hook);\n"
                     "struct Filled : Hook { int Run() override { return 1; } };\n"
                     "int Use() { Filled f; return Call(f); }\n")
        self.assertEqual([], check_layers.check_objects(self.root, os.path.join(self.root, "build")))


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

    def test_registration_defining_a_notify_member_fails(self):
        with open(os.path.join(self.root, "src/registration/ClientRegistration.cpp"), "a",
                  encoding="utf-8") as handle:
            handle.write("void RegistrationQueues::Poll() {}\n")
        self.assertIn("registration defines RegistrationQueues::Poll, a member of a class of notify "
                      "(notify/RegistrationQueues.h)", "\n".join(check_layers.check(self.root)))


if __name__ == "__main__":
    unittest.main()
