#!/usr/bin/env python3
"""Configure's check of MOVORA_SETUP_VERSION (cmake/setup_version.cmake), run
in CMake's script mode: two to four numbers joined by dots, each within the
16 bits a version resource holds for it, pass and are padded to four; any
other text stops configure with a sentence that names the value.

    MOVORA_CMAKE=<cmake> python3 tests/tools/test_setup_version_configure.py [-v]
"""
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DRIVER = os.path.join(ROOT, "tests", "tools", "setup_version_check.cmake")
CMAKE = os.environ.get("MOVORA_CMAKE") or shutil.which("cmake") or "cmake"


def run_check(version):
    """Runs the check on version; (exit code, output with white space joined)."""
    command = [CMAKE, f"-DVERSION={version}", "-P", DRIVER]
    with tempfile.TemporaryDirectory() as folder:
        done = subprocess.run(command, cwd=folder, capture_output=True, text=True, timeout=60)
    return done.returncode, " ".join((done.stdout + done.stderr).split())


class SetupVersionConfigureTest(unittest.TestCase):
    def test_numbers_pass_padded_to_four(self):
        cases = [
            ("0.1.3", "numbers: 0,1,3,0; manifest: 0.1.3.0"),
            ("2.5", "numbers: 2,5,0,0; manifest: 2.5.0.0"),
            ("1.4.2.7", "numbers: 1,4,2,7; manifest: 1.4.2.7"),
            ("65535.0.10.65535", "numbers: 65535,0,10,65535; manifest: 65535.0.10.65535"),
        ]
        for version, expected in cases:
            with self.subTest(version):
                code, output = run_check(version)
                self.assertEqual(code, 0, output)
                self.assertIn(expected, output)

    def test_other_texts_stop_configure(self):
        form = "it must be two to four numbers joined by dots"
        width = "each number must be at most 65535"
        cases = [
            ("", form),
            ("1", form),
            ("1.2.3.4.5", form),
            ("1.2.3-beta", form),
            ("v1.2", form),
            ("1..2", form),
            ("1.02", form),
            ("1,2", form),
            ('1.2"', form),
            ("1.65536", width),
            ("123456.0", width),
        ]
        for version, sentence in cases:
            with self.subTest(repr(version)):
                code, output = run_check(version)
                self.assertNotEqual(code, 0, output)
                self.assertIn(f'MOVORA_SETUP_VERSION is "{version}": {sentence}', output)
                self.assertNotIn("numbers:", output)


if __name__ == "__main__":
    unittest.main()
