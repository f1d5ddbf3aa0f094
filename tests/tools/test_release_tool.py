#!/usr/bin/env python3
"""Tests of tools/release: keygen, pack, publish, verify and serve, through the
command line and on real files, processes and sockets of the build host.

    python3 tests/tools/test_release_tool.py [-v] [Class.test]
"""
import argparse
import contextlib
import hashlib
import http.client
import http.server
import io
import json
import os
import re
import stat
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.path.join(ROOT, "tools", "release")
sys.path.insert(0, os.path.join(ROOT, "tools"))

from release_tool import cli, progress, publish as publishing, redirect, request_target, \
    signing, urlrule, version_order, windows_program  # noqa: E402
from release_tool.errors import Refusal  # noqa: E402
from release_tool.release_list import build_document, check_reads_back  # noqa: E402
from release_tool.scanner import cut_utf16, extract_json_string, read_release_list  # noqa: E402
from release_tool.setup_program import trusted_keys as setup_program_keys  # noqa: E402

BASE = "https://releases.example.com"
KEYS = os.path.join(ROOT, "tests", "keys")
TEST_KEY = os.path.join(KEYS, "TEST-ONLY-release-signing-key.pem")
TEST_KEY_2 = os.path.join(KEYS, "TEST-ONLY-release-signing-key-2.pem")


def run_tool(*args, timeout=60):
    """The command in a process of its own, as a person runs it."""
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True,
                          timeout=timeout)


def run_cli(*args):
    """The same command line inside this process: the tables run many cases."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            code = cli.main(list(args))
        except SystemExit as exit_:
            code = exit_.code
    return subprocess.CompletedProcess(args, code, out.getvalue(), err.getvalue())


def write(path, data=b""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as stream:
        stream.write(data if isinstance(data, bytes) else data.encode("utf-8"))
    return path


def read(path):
    with open(path, "rb") as stream:
        return stream.read()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def make_zip(path, entries, method=zipfile.ZIP_DEFLATED):
    """A zip of (name, bytes) entries; bytes None makes a folder entry."""
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in entries:
            if data is None:
                archive.writestr(zipfile.ZipInfo(name), b"")
            else:
                archive.writestr(zipfile.ZipInfo(name), data, compress_type=method)
    return path


MARKER = b"MovoraSetup trusted keys{"


def utf16(text):
    return text.encode("utf-16-le")


def version_block(key, value=b"", children=b"", text=False):
    """One block of a version resource: length, value length (in characters
    for text), type, key, padding, value, padding, children."""
    head_and_key = 6 + len(utf16(key)) + 2
    padded_key = (head_and_key + 3) & ~3
    value_end = padded_key + len(value)
    padded_value = (value_end + 3) & ~3 if children else value_end
    length = padded_value + len(children)
    value_length = len(value) // 2 if text else len(value)
    return (struct.pack("<HHH", length, value_length, 1 if text else 0) + utf16(key) + b"\0\0"
            + b"\0" * (padded_key - head_and_key) + value + b"\0" * (padded_value - value_end)
            + children)


def version_resource(product_version, numbers=(0, 1, 3, 0)):
    """A VS_VERSIONINFO block as the resource compiler writes one: the fixed
    part with numbers, and a string table with the ProductVersion text
    (none when product_version is None)."""
    high, low = numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3]
    fixed = struct.pack("<13I", 0xFEEF04BD, 0x10000, high, low, high, low, 0x3F, 0, 4, 1, 0,
                        0, 0)
    strings = b""
    if product_version is not None:
        entries = [("FileDescription", "Movora Setup"), ("ProductVersion", product_version)]
        table = b"".join(pad4(version_block(name, utf16(text + "\0"), text=True))
                         for name, text in entries)
        strings = pad4(version_block("StringFileInfo", children=version_block("040904B0",
                                                                              children=table)))
    return version_block("VS_VERSION_INFO", fixed, strings)


def pad4(data):
    return data + b"\0" * (-len(data) % 4)


def resource_section(block, rva):
    """A .rsrc section holding block as the version resource (type 16, name 1,
    language 0x409), for a section loaded at rva."""
    def directory(entry_id, offset, leaf=False):
        return (struct.pack("<IIHHHH", 0, 0, 0, 0, 0, 1)
                + struct.pack("<II", entry_id, offset | (0 if leaf else 0x80000000)))
    # Three directories of 24 bytes, then the data entry, then the block.
    data_at = 3 * 24 + 16
    return (directory(16, 24) + directory(1, 48) + directory(0x409, 72, leaf=True)
            + struct.pack("<IIII", rva + data_at, len(block), 0, 0) + block)


def pe_image(body=b"", machine=0x8664, magic=0x20B, subsystem=2, characteristics=0x22,
                    version=None):
    """A Windows program's bytes, written here from the PE format: an MS-DOS
    header, the PE signature, a COFF header, an optional header of magic
    with 16 data directories, and two sections, .data holding body and .rsrc
    holding version (a VS_VERSIONINFO block, or none)."""
    optional_size = 112 + 16 * 8
    headers_end = 0x200
    sections = [(b".data", body or b"\0")]
    rsrc_rva = 0x2000 + ((len(sections[0][1]) + 0xFFF) & ~0xFFF)
    if version is not None:
        sections.append((b".rsrc", resource_section(version, rsrc_rva)))
    table = b""
    raw = b""
    rva = 0x2000
    directories = [(0, 0)] * 16
    for name, data in sections:
        data = pad4(data) + b"\0" * (-len(pad4(data)) % 0x200)
        if name == b".rsrc":
            directories[2] = (rva, len(sections[1][1]))
        table += struct.pack("<8sIIIIIIHHI", name, len(data), rva, len(data),
                             headers_end + len(raw), 0, 0, 0, 0, 0x40000040)
        raw += data
        rva += (len(data) + 0xFFF) & ~0xFFF
    optional = struct.pack("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", magic, 2, 38, len(raw), 0, 0, 0x1000,
                           0x1000, 0x140000000, 0x1000, 0x200, 6, 0, 0, 0, 5, 2, 0, rva,
                           headers_end, 0, subsystem, 0x160, 0x200000, 0x1000, 0x100000, 0x1000,
                           0, 16)
    optional += b"".join(struct.pack("<II", *entry) for entry in directories)
    assert len(optional) == optional_size
    coff = struct.pack("<HHIIIHH", machine, len(sections), 0, 0, 0, optional_size,
                       characteristics)
    dos = b"MZ" + b"\0" * 58 + struct.pack("<I", 0x40)
    header = dos + b"PE\0\0" + coff + optional + table
    return header + b"\0" * (headers_end - len(header)) + raw


def setup_program(keys="", marked=True, extra=b"", version=None):
    """Bytes standing in for a built MovoraSetup.exe that trusts keys (the
    text the build is configured with, ";" between two); unmarked, it does
    not say which keys it trusts at all."""
    body = bytes(range(256)) * 4
    if marked:
        body += MARKER + keys.encode("ascii") + b"}\0"
    return pe_image(body + extra + bytes(range(255, -1, -1)) * 4, version=version)


def snapshot(folder):
    """Every file below folder with its bytes."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            full = os.path.join(root, name)
            files[os.path.relpath(full, folder)] = read(full)
    return files


def assert_one_sentence(test, stderr, prefix):
    lines = stderr.strip().splitlines()
    test.assertEqual(len(lines), 1, stderr)
    test.assertTrue(lines[0].startswith(prefix) and lines[0].endswith("."), stderr)


def assert_verdict(test, result, refusal):
    """verify accepted (refusal None), or refused in one sentence holding refusal."""
    if refusal is None:
        test.assertEqual(result.returncode, 0, result.stderr)
        return
    test.assertEqual(result.returncode, 1, result.stdout)
    assert_one_sentence(test, result.stderr, "release verify: ")
    test.assertIn(refusal, result.stderr)


class Workspace(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="release-tool-test-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.folder, *parts)


# ---------------------------------------------------------------------------
# The scanner port reads as the setup program does (the same cases as the
# program's own scanner tests).


class ScannerPortTest(unittest.TestCase):
    CASES = [
        ("plain", b'{"version": "1.4.0"}', "version", "1.4.0"),
        ("number takes the next string", b'{"version": 2, "package": "p"}', "version", "package"),
        ("escaped quote", b'{"notes": "say \\"hi\\""}', "notes", 'say "hi"'),
        ("crlf becomes lf", b'{"notes": "a\\r\\nb"}', "notes", "a\nb"),
        ("tab stays the letter t", b'{"notes": "a\\tb"}', "notes", "atb"),
        ("u escape stays text", b'{"notes": "caf\\u00e9"}', "notes", "cafu00e9"),
        ("backslash and slash", b'{"notes": "a\\\\b\\/c"}', "notes", "a\\b/c"),
        ("utf8 widened", '{"notes": "café €"}'.encode(), "notes", "café €"),
        ("key name as an earlier value", b'{"kind": "version", "l": "beta", "version": "1"}',
         "version", "beta"),
        ("key is case-sensitive", b'{"Version": "1.0"}', "version", ""),
        ("key at the very end", b'{"version"', "version", ""),
        ("no opening quote", b'{"version": 12}', "version", ""),
        ("unterminated value runs to the end", b'{"version": "1.2', "version", "1.2"),
        ("trailing backslash is kept", b'{"version": "1.2\\', "version", "1.2\\"),
    ]

    def test_reads_values_as_the_setup_program(self):
        for name, document, key, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(extract_json_string(document, key), expected)

    def test_notes_are_cut_in_utf16_units(self):
        for name, notes, expected in [
            ("180 kept whole", "n" * 180, "n" * 180),
            ("181 cut to 180", "n" * 181, "n" * 180),
            ("pair split in half", "n" * 179 + "\U0001F3AC" + "tail", "n" * 179 + "\ud83c"),
        ]:
            with self.subTest(name):
                self.assertEqual(cut_utf16(notes, 180), expected)

    def test_a_key_inside_an_earlier_value_is_caught(self):
        # Valid JSON whose notes value is the key name "sha256": the scanner
        # matches it there and takes the value after the next colon.
        document = b'{"notes": "sha256", "package": "p", "version": "1", "sha256": "abc"}'
        values = {"version": "1", "package": "p", "notes": "sha256", "sha256": "abc"}
        with self.assertRaises(Refusal) as caught:
            check_reads_back(document, values)
        self.assertIn('would take "sha256" as "p" instead of "abc"', str(caught.exception))


# ---------------------------------------------------------------------------
# pack


class PackTest(Workspace):
    def make_app(self):
        app = self.path("app")
        write(os.path.join(app, "Movora.exe"), b"MZ" + bytes(range(256)) * 40)
        write(os.path.join(app, "lib", "codec.dll"), b"codec")
        write(os.path.join(app, "lib", "deep", "data.bin"), os.urandom(5000))
        write(os.path.join(app, "caf\u00e9 notes.txt"), "n\u00e4me")
        os.makedirs(os.path.join(app, "empty"))
        return app

    def test_the_same_folder_gives_the_same_bytes_and_unpacks_whole(self):
        app = self.make_app()
        first = run_tool("pack", app, self.path("one.zip"))
        self.assertEqual(first.returncode, 0, first.stderr)
        # Other times, and a copy whose files were created in another order.
        for root, _, names in os.walk(app):
            for name in names:
                os.utime(os.path.join(root, name), (1_700_000_000, 1_700_000_000))
        copy = self.path("copy")
        os.makedirs(copy)
        for relative in sorted(snapshot(app), reverse=True):
            write(os.path.join(copy, relative), read(os.path.join(app, relative)))
        os.makedirs(os.path.join(copy, "empty"))
        second = run_tool("pack", copy, self.path("two.zip"))
        self.assertEqual(second.returncode, 0, second.stderr)

        packed = read(self.path("one.zip"))
        self.assertEqual(packed, read(self.path("two.zip")))
        self.assertEqual(first.stdout.split(), [sha256(packed), self.path("one.zip")])

        # The tar tool Windows ships is bsdtar; the host has the same program.
        out = self.path("unpacked")
        os.makedirs(out)
        subprocess.run(["bsdtar", "-xf", self.path("one.zip"), "-C", out], check=True)
        self.assertEqual(snapshot(out), snapshot(app))
        self.assertTrue(os.path.isdir(os.path.join(out, "empty")))

    def test_refusals(self):
        def no_exe(app):
            write(os.path.join(app, "Other.exe"))

        def exe_is_a_folder(app):
            os.makedirs(os.path.join(app, "Movora.exe"))

        def exe_one_folder_down(app):
            write(os.path.join(app, "bin", "Movora.exe"))

        def symlink(app):
            write(os.path.join(app, "Movora.exe"))
            os.symlink("/etc/hostname", os.path.join(app, "link"))

        def case_twins(app):
            write(os.path.join(app, "Movora.exe"))
            write(os.path.join(app, "Readme.txt"))
            write(os.path.join(app, "README.txt"))

        def bad_name(name):
            def fixture(app):
                write(os.path.join(app, "Movora.exe"))
                write(os.path.join(app, "sub", name))
            return fixture

        cases = [
            ("no Movora.exe", no_exe, None, "has no file Movora.exe at its top"),
            ("Movora.exe is a folder", exe_is_a_folder, None, "has no file Movora.exe"),
            ("Movora.exe one folder down", exe_one_folder_down, None, "has no file Movora.exe"),
            ("symbolic link", symlink, None, '"link" in the app folder is a symbolic link'),
            ("names differ in case only", case_twins, None, "differ only in letter case"),
            ("colon in a name", bad_name("a:b.txt"), None, 'holds ":"'),
            ("device name", bad_name("con.txt"), None, 'the Windows device name "CON"'),
            ("trailing dot", bad_name("notes."), None, "ends with a dot or a space"),
            ("output inside the folder", lambda app: write(os.path.join(app, "Movora.exe")),
             os.path.join("app", "out.zip"), "inside the app folder"),
            ("missing folder", None, None, "does not exist"),
        ]
        for name, fixture, out, expected in cases:
            with self.subTest(name):
                app = self.path("app")
                shutil.rmtree(app, ignore_errors=True)
                if fixture is not None:
                    os.makedirs(app)
                    fixture(app)
                target = self.path(out or "out.zip")
                result = run_cli("pack", app, target)
                self.assertEqual(result.returncode, 1, result.stderr)
                assert_one_sentence(self, result.stderr, "release pack: ")
                self.assertIn(expected, result.stderr)
                self.assertFalse(os.path.exists(target))
                self.assertFalse(os.path.exists(target + ".part"))


    def test_carries_the_setup_program_beside_the_app(self):
        app = self.make_app()
        program = setup_program("AB" * 64)
        setup = write(self.path("dist", "MovoraSetup.exe"), program)
        for out in ("one.zip", "two.zip"):
            result = run_tool("pack", app, self.path(out), "--setup", setup)
            self.assertEqual(result.returncode, 0, result.stderr)
        packed = read(self.path("one.zip"))
        self.assertEqual(packed, read(self.path("two.zip")))
        with zipfile.ZipFile(self.path("one.zip")) as archive:
            self.assertEqual(archive.read("MovoraSetup.exe"), program)
        out = self.path("unpacked")
        os.makedirs(out)
        subprocess.run(["bsdtar", "-xf", self.path("one.zip"), "-C", out], check=True)
        self.assertEqual(snapshot(out), {**snapshot(app), "MovoraSetup.exe": program})

    def test_setup_refusals(self):
        cases = [
            ("missing setup program", self.path("none.exe"), None, "cannot be read"),
            ("a folder", self.folder, None, "is a folder, not a program"),
            ("the app folder has its own", None, "movorasetup.EXE",
             'has a "movorasetup.EXE" of its own already'),
        ]
        for name, setup, own, expected in cases:
            with self.subTest(name):
                app = self.path("app")
                shutil.rmtree(app, ignore_errors=True)
                write(os.path.join(app, "Movora.exe"), b"MZ app")
                if own is not None:
                    write(os.path.join(app, own), setup_program())
                setup = setup or write(self.path("dist", "MovoraSetup.exe"), setup_program())
                target = self.path("out.zip")
                result = run_cli("pack", app, target, "--setup", setup)
                self.assertEqual(result.returncode, 1, result.stderr)
                assert_one_sentence(self, result.stderr, "release pack: ")
                self.assertIn(expected, result.stderr)
                self.assertFalse(os.path.exists(target))


# ---------------------------------------------------------------------------
# The carried setup program's header, refused by pack --setup and by publish


def program_header_cases():
    """(name, program bytes, text of the refusal): programs that Windows could
    not start as the users' setup copy."""
    good = setup_program("AB" * 64)
    not_pe = b"MZ" + b"\0" * 58 + struct.pack("<I", 0x40) + b"NE\0\0" + b"\0" * 200
    return [
        ("not MZ", b"#!/bin/sh\necho Movora\n", 'is not a Windows program (it does not start '
                                                  'with "MZ")'),
        ("an MS-DOS program", not_pe, "is not a Windows program (an MS-DOS program"),
        ("PE32", pe_image(magic=0x10B), "is a 32-bit program (PE32), not a 64-bit one"),
        ("ARM64", pe_image(machine=0xAA64),
         "is built for ARM64 (machine 0xAA64), not for 64-bit x86 (AMD64)"),
        ("i386", pe_image(machine=0x14C, magic=0x10B),
         "is built for 32-bit x86 (i386) (machine 0x014C)"),
        ("console", pe_image(subsystem=3), "is a console program, not a windowed one"),
        ("a DLL", pe_image(characteristics=0x2022), "is a DLL or an object file"),
        ("truncated", good[:-300],
         'has a damaged header (its section ".data" ends past the end of the file'),
        ("cut inside its section table", good[:0x160],
         "has a damaged header (its section table runs past the end of the file)"),
        ("cut before its PE header", good[:0x50],
         "has a damaged header (its PE header lies beyond the end of the file)"),
        ("an unknown optional header", pe_image(magic=0x1234),
         "has a damaged header (its optional header has the magic 0x1234)"),
    ]


class CarriedProgramHeaderTest(Workspace):
    """pack --setup and publish take only a 64-bit Windows program with a
    window whose header parses whole as the setup program: anything else
    would be installed as every user's setup copy and fail to start at the
    next update."""

    def app(self):
        app = self.path("app")
        shutil.rmtree(app, ignore_errors=True)
        write(os.path.join(app, "Movora.exe"), b"MZ app")
        return app

    def test_pack_refuses_each_header(self):
        for name, program, expected in program_header_cases():
            with self.subTest(name):
                setup = write(self.path("dist", "MovoraSetup.exe"), program)
                target = self.path("out.zip")
                result = run_cli("pack", self.app(), target, "--setup", setup)
                self.assertEqual(result.returncode, 1, result.stderr)
                assert_one_sentence(self, result.stderr,
                                    f'release pack: The setup program "{setup}" ')
                self.assertIn(expected, result.stderr)
                self.assertIn("ship the 64-bit release build", result.stderr)
                self.assertFalse(os.path.exists(target))

    def test_publish_refuses_a_package_carrying_each_header(self):
        tree = self.path("tree")
        for name, program, expected in program_header_cases():
            for signing_args in ([], ["--signing-key", TEST_KEY, "--allow-test-key"]):
                with self.subTest(name, signed=bool(signing_args)):
                    package = make_zip(self.path("p.zip"), [("Movora.exe", b"MZ app"),
                                                           ("MovoraSetup.exe", program)])
                    result = run_cli("publish", "--tree", tree, "--version", "1.0",
                                     "--package", package, "--base-url", BASE, *signing_args)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    assert_one_sentence(self, result.stderr, 'release publish: The setup '
                                        'program "MovoraSetup.exe" in the package ')
                    self.assertIn(expected, result.stderr)
                    self.assertFalse(os.path.exists(tree))

    def test_publish_names_the_carried_programs_version_and_keys(self):
        team = self.path("team.pem")
        public = run_tool("keygen", "--out", team).stdout.strip()
        for name, version, shown in [
            ("its ProductVersion text", version_resource("2.5.1"), "MovoraSetup.exe 2.5.1, "),
            ("the numbers of its fixed part", version_resource(None, (3, 0, 7, 1)),
             "MovoraSetup.exe 3.0.7.1, "),
            ("no version resource", None, "MovoraSetup.exe (no version resource), "),
        ]:
            with self.subTest(name):
                tree = self.path(f"tree-{name}")
                package = make_zip(self.path("p.zip"), [
                    ("Movora.exe", b"MZ app"),
                    ("MovoraSetup.exe", setup_program(public, version=version))])
                result = run_cli("publish", "--tree", tree, "--version", "1.0", "--package",
                                 package, "--base-url", BASE, "--signing-key", team,
                                 "--public-key", public)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"setup    {shown}trusting the key {public[:16]}...",
                              result.stdout)


# ---------------------------------------------------------------------------
# publish: refusals and warnings


class PublishChecksTest(Workspace):
    """Every refusal and warning of publish, as one table. A refusal exits 1
    with one sentence and leaves the tree exactly as it was."""

    def setUp(self):
        super().setUp()
        self.good = make_zip(self.path("good.zip"), [("Movora.exe", b"app"), ("a.dll", b"x")])
        self.tree = self.path("tree")
        # An earlier release, which every refusal must leave in place.
        result = run_cli("publish", "--tree", self.tree, "--version", "0.9", "--package",
                          self.good, "--base-url", BASE)
        self.assertEqual(result.returncode, 0, result.stderr)

    def fixture_path(self, suffix):
        """A fresh file name for one case's fixture."""
        self.fixtures = getattr(self, "fixtures", 0) + 1
        return self.path(f"case{self.fixtures}{suffix}")

    def package(self, entries, method=zipfile.ZIP_DEFLATED):
        return make_zip(self.fixture_path(".zip"), entries, method)

    def damaged(self):
        path = self.package([("Movora.exe", b"A" * 100)], zipfile.ZIP_STORED)
        data = bytearray(read(path))
        data[data.find(b"A" * 100) + 50] = ord("B")
        return write(path, bytes(data))

    def encrypted(self):
        path = self.package([("Movora.exe", b"app")])
        data = bytearray(read(path))
        central = data.find(b"PK\x01\x02")
        data[central + 8] |= 0x1  # the "encrypted" flag of the central directory entry
        return write(path, bytes(data))

    def notes_file(self, data):
        return ["--notes-file", write(self.fixture_path(".txt"), data)]

    def cases(self):
        """(name, extra arguments or overrides, exit code, expected texts in stderr)."""
        sha = sha256(read(self.good))
        return [
            # The version.
            ("no version", {"--version": None}, 1, ["The version is missing or empty"]),
            ("empty version", {"--version": ""}, 1, ["The version is missing or empty"]),
            ("slash in version", {"--version": "1.0/2"}, 1, ['holds "/"']),
            ("colon in version", {"--version": "1:0"}, 1, ['holds ":"']),
            ("control character in version", {"--version": "1\x01"}, 1, ["U+0001"]),
            ("right-to-left mark in version", {"--version": "1.0\u202e"}, 1, ["U+202E"]),
            ("dot dot in version", {"--version": "1..2"}, 1, ['holds ".."']),
            ("leading dot", {"--version": ".9"}, 1, ["starts or ends with a space or a dot"]),
            ("trailing dot", {"--version": "1.0."}, 1, ["starts or ends"]),
            ("trailing space", {"--version": "1.0 "}, 1, ["starts or ends"]),
            ("device name", {"--version": "nul.1"}, 1, ['the Windows device name "NUL"']),
            ("version too long", {"--version": "1" * 65}, 1, ["keep it to 64"]),
            # The package URL.
            ("no base URL", {"--base-url": None}, 1, ["Give the address the tree is served from"]),
            ("plain http elsewhere", {"--base-url": "http://example.com"}, 1,
             ['("The download has to use HTTPS.")']),
            ("plain http to another loopback address", {"--base-url": "http://127.0.0.2:8080"},
             1, ["has to use HTTPS"]),
            ("not http at all", {"--base-url": "ftp://example.com"}, 1,
             ['("The download address is not valid.")']),
            ("host too long", {"--base-url": "https://" + "h" * 256 + ".com"}, 1,
             ["is not valid"]),
            ("user name in the URL", {"--base-url": "https://me:pw@example.com"}, 1,
             ["user name or password"]),
            ("query in the base URL", {"--base-url": BASE + "/?v=1"}, 1, ["carries a query"]),
            # The program sends a fragment as part of the path, so the package
            # would be asked for under another name.
            ("fragment in the base URL", {"--base-url": BASE + "/#top"}, 1,
             ['ends in the fragment "#top/releases/Movora-1.0.zip"',
              '("/%23top/releases/Movora-1.0.zip")']),
            ("empty fragment in the base URL", {"--base-url": BASE + "#"}, 1,
             ['ends in the fragment "#/releases/Movora-1.0.zip"']),
            ("non-ASCII base URL", {"--base-url": "https://r\u00e9leases.example.com"}, 1,
             ["plain ASCII"]),
            # The notes and the list.
            ("backspace in notes", {"--notes": "a\bb"}, 1, ["U+0008"]),
            ("form feed in notes", {"--notes": "a\fb"}, 1, ["U+000C"]),
            ("NUL in a notes file", self.notes_file(b"a\0b"), 1, ["U+0000"]),
            ("notes file not UTF-8", self.notes_file(b"caf\xe9"), 1, ["is not UTF-8 text"]),
            ("list over 2 MiB", self.notes_file(b"n" * 2_097_152), 1,
             ["more than the 2,097,152 bytes"]),
            # The package.
            ("no Movora.exe", {"--package": self.package([("Other.exe", b"x")])}, 1,
             ["has no Movora.exe at its top or in a folder directly below it"]),
            ("Movora.exe two folders down",
             {"--package": self.package([("a/b/Movora.exe", b"x")])}, 1,
             ['there is one at "a/b/Movora.exe", too deep']),
            ("Movora.exe is a folder",
             {"--package": self.package([("Movora.exe/", None), ("Movora.exe/x", b"1")])}, 1,
             ["is a folder, not the app"]),
            ("entry steps out with ..",
             {"--package": self.package([("Movora.exe", b"x"), ("../evil.txt", b"x")])}, 1,
             ['with ".."']),
            ("name Windows cannot create",
             {"--package": self.package([("Movora.exe", b"x"), ("a|b", b"x")])}, 1,
             ['holds "|"']),
            ("names differ in case only",
             {"--package": self.package([("Movora.exe", b"x"), ("A.txt", b"1"),
                                         ("a.txt", b"2")])}, 1, ["differ only in letter case"]),
            ("compression tar may not know",
             {"--package": self.package([("Movora.exe", b"x" * 50)], zipfile.ZIP_BZIP2)}, 1,
             ["compression method 12"]),
            ("encrypted entry", {"--package": self.encrypted()}, 1, ["is encrypted"]),
            ("damaged data", {"--package": self.damaged()}, 1, ["is damaged"]),
            ("not a zip", {"--package": write(self.fixture_path(".zip"), b"<html>")}, 1,
             ["is not a zip file"]),
            ("missing package", {"--package": self.path("nothing.zip")}, 1, ["does not exist"]),
            ("no package", {"--package": None}, 1, ["Give the package to publish"]),
            ("checksum differs", {"--sha256": "0" * 64}, 1,
             [f"has the SHA-256 {sha}, not the expected {'0' * 64}"]),
            ("checksum malformed", {"--sha256": sha[:-1]}, 1, ["is not 64 hexadecimal digits"]),
            # Accepted, with warnings.
            ("notes of 181 units", {"--notes": "n" * 180 + "XY"}, 0,
             ['the window keeps the first 180: it shows "' + "n" * 180 + '" and drops "XY"']),
            ("cut inside a surrogate pair", {"--notes": "n" * 179 + "\U0001F3AC!"}, 0,
             ['drops "\U0001F3AC!"', "splits the character after it in two"]),
            ("carriage returns", {"--notes": "a\r\nb\rc"}, 0,
             ["turned 2 carriage return(s) in the notes into line feeds"]),
            ("tabs", {"--notes": "a\tb"}, 0, ["turned 1 tab(s) in the notes into spaces"]),
            ("two subfolders hold Movora.exe",
             {"--package": self.package([("Build/Movora.exe", b"1"), ("app/Movora.exe", b"2")])},
             0, ['"app" and "Build" of the package each hold Movora.exe',
                 '"app" on an NTFS volume']),
            # Spelled otherwise than the build writes its origins: the program
            # would not move the package URL to the download origin.
            ("scheme in capitals", {"--base-url": "HTTPS://releases.example.com"}, 0,
             ['"HTTPS://releases.example.com" is not written as the build writes its origins',
              '"https://releases.example.com"']),
            ("host in capitals", {"--base-url": "http://LocalHost:8080/"}, 0,
             ['no default port: "http://localhost:8080"']),
            ("default port", {"--base-url": "https://releases.example.com:443"}, 0,
             ['no default port: "https://releases.example.com"']),
            ("default port of plain HTTP", {"--base-url": "http://localhost:80"}, 0,
             ['no default port: "http://localhost"']),
            # Accepted without a word.
            ("notes of exactly 180 units", {"--notes": "n" * 180}, 0, []),
            ("http to localhost", {"--base-url": "http://localhost:8080"}, 0, []),
            ("a trailing slash, which the package URL drops", {"--base-url": BASE + "/"}, 0, []),
            # A base URL with a path: the tree must be served below it.
            ("a folder below the origin", {"--base-url": BASE + "/movora"}, 0,
             [f'the base URL "{BASE}/movora" has the path "/movora": the package URL is '
              f'"{BASE}/movora/releases/Movora-1.0.zip"']),
            ("a base URL that ends in the tree's folder", {"--base-url": BASE + "/releases/"}, 0,
             [f'has the path "/releases" (it ends in "/releases" already, and the tree adds '
              f'another): the package URL is "{BASE}/releases/releases/Movora-1.0.zip"']),
            # Versions only go up from the tree's current 0.9, by the program's order.
            ("a lower version", {"--version": "0.8.9"}, 1,
             ["The version 0.8.9 is older than the tree's current release 0.9",
              "publish the old app folder under a version above the current one"]),
            ("the same version", {"--version": "0.9"}, 1,
             ["Version 0.9 is the tree's current release already",
              "--allow-same-version"]),
            ("the same leading numbers with a suffix", {"--version": "0.9-hotfix1"}, 1,
             ['The version "0.9-hotfix1" has the same leading numbers as the current release '
              '"0.9"']),
            ("the same leading numbers written longer", {"--version": "0.9.0"}, 1,
             ["has the same leading numbers"]),
            ("no leading number", {"--version": "v2.0"}, 1,
             ['The version "v2.0" does not begin with a number']),
            ("a word", {"--version": "beta"}, 1, ["does not begin with a number"]),
            ("a full-width digit is no number", {"--version": "\uff12.0"}, 1,
             ["does not begin with a number"]),
            ("the same version again, asked for", {"--version": "0.9",
                                                   "--allow-same-version": True}, 0, []),
            ("a suffix with --allow-same-version", {"--version": "0.9-hotfix1",
                                                    "--allow-same-version": True}, 1,
             ["has the same leading numbers"]),
            ("a lower version with --allow-same-version", {"--version": "0.8",
                                                           "--allow-same-version": True}, 1,
             ["is older than the tree's current release"]),
            ("other bytes under the same version",
             {"--version": "0.9", "--allow-same-version": True,
              "--package": self.package([("Movora.exe", b"new")])}, 1,
             ["already holds a different package for version 0.9"]),
            ("nine precedes ten", {"--version": "0.10"}, 0, []),
            ("a suffix on a higher number", {"--version": "1.0-rc1"}, 0, []),
            ("checksum in capitals", {"--sha256": sha.upper()}, 0, []),
        ]

    def test_refusals_and_warnings(self):
        for name, changes, exit_code, expected in self.cases():
            with self.subTest(name):
                options = {"--tree": self.tree, "--version": "1.0", "--package": self.good,
                           "--base-url": BASE}
                extra = []
                if isinstance(changes, dict):
                    options.update(changes)
                else:
                    extra = changes
                # None leaves an option out, True gives it as a flag.
                arguments = [part for option, value in options.items() if value is not None
                             for part in ((option,) if value is True else (option, value))]
                arguments += extra
                before = snapshot(self.tree)
                result = run_cli("publish", *arguments)
                self.assertEqual(result.returncode, exit_code, result.stderr)
                for text in expected:
                    self.assertIn(text, result.stderr)
                if exit_code != 0:
                    assert_one_sentence(self, result.stderr, "release publish: ")
                    self.assertEqual(snapshot(self.tree), before)
                    continue
                if not expected:
                    self.assertEqual(result.stderr, "")
                document = read(os.path.join(self.tree, "releases", "latest.json"))
                self.assertEqual(read_release_list(document)["version"], options["--version"])
                # Put the tree back for the next case.
                shutil.rmtree(self.tree)
                for relative, data in before.items():
                    write(os.path.join(self.tree, relative), data)


# ---------------------------------------------------------------------------
# publish: the tree it writes


class PublishedTreeTest(Workspace):
    def setUp(self):
        super().setUp()
        self.tree = self.path("tree")
        self.package = make_zip(self.path("in.zip"), [("Movora/Movora.exe", os.urandom(70000)),
                                                      ("Movora/readme.txt", b"hi")])

    def publish(self, version, notes="", base=BASE, package=None, *extra):
        arguments = ["publish", "--tree", self.tree, "--version", version, "--package",
                     package or self.package, "--base-url", base, "--notes", notes, *extra]
        result = run_cli(*arguments)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def release_list(self):
        return read(os.path.join(self.tree, "releases", "latest.json"))

    def test_the_list_names_the_package_byte_for_byte(self):
        result = self.publish("2.1.0 beta (\u00fc)", base=BASE + "/")
        document = self.release_list()
        values = read_release_list(document)
        published = read(os.path.join(self.tree, "releases", "Movora-2.1.0 beta (\u00fc).zip"))
        self.assertEqual(published, read(self.package))
        self.assertEqual(values["sha256"], sha256(published))
        self.assertEqual(values["version"], "2.1.0 beta (\u00fc)")
        self.assertEqual(values["package"],
                         BASE + "/releases/Movora-2.1.0%20beta%20%28%C3%BC%29.zip")
        self.assertIn('installs the folder "Movora" of the package', result.stdout)

    def test_every_written_list_reads_back_through_the_scanner(self):
        notes_cases = [
            ("empty", ""),
            ("quotes and backslashes", 'say "hi" to C:\\Movora\\ and \\n stays'),
            ("line breaks", "one\ntwo\n\nthree"),
            ("non-ASCII", "caf\u00e9, na\u00efve, \u65e5\u672c, \U0001F3AC clips"),
            ("key names in quotes", '"version": "9", "package": "x", "sha256": "y", "notes"'),
            ("ends in an escaped quote and a key", 'the \\"sha256'),
            ("JSON escapes as text", "\\u00e9 \\t \\r"),
        ]
        for index, (name, notes) in enumerate(notes_cases):
            with self.subTest(name):
                version = f"3.{index}"
                self.publish(version, notes)
                document = self.release_list()
                self.assertEqual(read_release_list(document), {
                    "version": version,
                    "package": f"{BASE}/releases/Movora-{version}.zip",
                    "notes": notes,
                    "sha256": sha256(read(self.package)),
                })
                self.assertNotIn(b"\\u", document.replace(b"\\\\", b""))
                self.assertEqual(json.loads(document)["notes"], notes)

    def test_older_packages_stay(self):
        older = make_zip(self.path("old.zip"), [("Movora.exe", b"old")])
        self.publish("1.0", package=older)
        self.publish("1.1")
        again = self.publish("1.1", "", BASE, None, "--allow-same-version")
        self.assertIn("(already there)", again.stdout)
        releases = os.path.join(self.tree, "releases")
        self.assertEqual(sorted(os.listdir(releases)),
                         ["Movora-1.0.zip", "Movora-1.1.zip", "latest.json"])
        self.assertEqual(read(os.path.join(releases, "Movora-1.0.zip")), read(older))
        self.assertEqual(read_release_list(self.release_list())["version"], "1.1")

    def test_the_version_follows_the_trees_current_list(self):
        list_path = os.path.join(self.tree, "releases", "latest.json")
        for name, current, code, expected in [
            ("a new tree takes any numbered version", None, 0, ""),
            ("a current list without a leading number orders nothing",
             b'{"version": "beta", "package": "p"}', 0,
             'warning: the current release list offers the version "beta", which does not '
             "begin with a number, so the tool cannot tell whether this release is newer."),
            ("a current list without a version", b'{"package": "p"}', 1,
             f'The current release list "{list_path}" offers no version'),
            ("a version in another key only", b'{"notes": "version 9", "package": "p"}', 1,
             "offers no version"),
        ]:
            with self.subTest(name):
                shutil.rmtree(self.tree, ignore_errors=True)
                if current is not None:
                    write(list_path, current)
                result = run_cli("publish", "--tree", self.tree, "--version", "0.1",
                                 "--package", self.package, "--base-url", BASE)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(expected, result.stderr)
                if code:
                    self.assertEqual(read(list_path), current)
                else:
                    self.assertEqual(read_release_list(self.release_list())["version"], "0.1")

    def test_big_work_shows_progress(self):
        saved = progress.THRESHOLD
        progress.THRESHOLD = 1
        self.addCleanup(setattr, progress, "THRESHOLD", saved)
        captured = io.StringIO()
        with contextlib.redirect_stderr(captured):
            publishing.publish(self.tree, "4.0", self.package, BASE)
        log = captured.getvalue()
        for step in ("checking in.zip", "hashing in.zip", "copying in.zip"):
            self.assertRegex(log, re.escape(step) + r": 100% \(")


class AtomicReplaceTest(Workspace):
    """A client polling the list while releases are published one after
    another only ever reads a whole list."""

    READER = textwrap.dedent("""\
        import json, os, sys
        path, stop = sys.argv[1], sys.argv[2]
        open(stop + ".ready", "w").close()
        reads = bad = 0
        while not os.path.exists(stop):
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                continue
            reads += 1
            try:
                values = json.loads(data)
                ok = values["notes"] == values["version"] * int(values["version"].split("-")[1])
            except (ValueError, KeyError, IndexError):
                ok = False
            bad += not ok
        print(reads, bad)
    """)

    def test_a_reader_never_sees_half_a_list(self):
        tree = self.path("tree")
        package = make_zip(self.path("p.zip"), [("Movora.exe", b"app")])
        list_path = os.path.join(tree, "releases", "latest.json")
        stop = self.path("stop")
        reader = subprocess.Popen([sys.executable, "-c", self.READER, list_path, stop],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(reader.kill)
        deadline = time.monotonic() + 20
        while not os.path.exists(stop + ".ready") and time.monotonic() < deadline:
            time.sleep(0.01)
        quiet = io.StringIO()
        with contextlib.redirect_stderr(quiet):
            for round_ in range(20):
                # Big and small lists in turn: a list written in place would
                # show its reader a short or a mixed text.
                repeat = 40000 if round_ % 2 else 3
                version = f"{round_ + 1}-{repeat}"  # each one newer than the last
                publishing.publish(tree, version, package, BASE, notes=version * repeat)
        write(stop)
        reads, bad = map(int, reader.communicate(timeout=30)[0].split())
        self.assertGreater(reads, 0)
        self.assertEqual(bad, 0, f"{bad} of {reads} reads saw a partial list")
        self.assertEqual([n for n in os.listdir(os.path.dirname(list_path)) if n.startswith(".")],
                         [])


# ---------------------------------------------------------------------------
# Signed release lists: keygen, publish --signing-key, verify


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


def public_key_of(pem_path):
    """The public key as the build takes it, worked out by openssl alone."""
    der = openssl("pkey", "-in", pem_path, "-pubout", "-outform", "DER")
    return der[-64:].hex().upper()


def pub_file(name):
    return read(os.path.join(KEYS, name + ".pub")).decode("ascii").strip()


class KeygenTest(Workspace):
    def test_writes_a_private_key_only_its_owner_reads_and_prints_its_public_key(self):
        out = self.path("keys", "release.pem")
        os.makedirs(os.path.dirname(out))
        # A umask that takes nothing away: the mode must come from the creation itself.
        saved = os.umask(0)
        self.addCleanup(os.umask, saved)
        result = run_tool("keygen", "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o600)
        printed = result.stdout.strip()
        self.assertRegex(printed, r"^[0-9A-F]{128}$")
        self.assertEqual(printed, public_key_of(out))
        self.assertIn(f"-DMOVORA_RELEASE_PUBLIC_KEYS={printed}", result.stderr)
        self.assertIn("never on the release server", result.stderr)
        self.assertEqual(run_tool("public-key", out).stdout.strip(), printed)
        # A second key is a new key.
        other = run_tool("keygen", "--out", self.path("keys", "other.pem"))
        self.assertNotEqual(other.stdout.strip(), printed)

    def test_never_overwrites(self):
        taken = write(self.path("taken.pem"), b"the team's real key")
        # A link to where no file is yet: following it would write the key elsewhere.
        os.symlink(self.path("elsewhere.pem"), self.path("link.pem"))
        for name, out in [("a file", taken), ("a dangling link", self.path("link.pem"))]:
            with self.subTest(name):
                result = run_tool("keygen", "--out", out)
                self.assertEqual(result.returncode, 1, result.stderr)
                assert_one_sentence(self, result.stderr, "release keygen: ")
                self.assertIn("exists already", result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(read(taken), b"the team's real key")
                self.assertEqual(sorted(os.listdir(self.folder)), ["link.pem", "taken.pem"])

    def test_the_tool_knows_the_committed_test_keys(self):
        for pem, name in [(TEST_KEY, "TEST-ONLY-release-signing-key"),
                          (TEST_KEY_2, "TEST-ONLY-release-signing-key-2")]:
            with self.subTest(name):
                self.assertEqual(public_key_of(pem), pub_file(name))
                self.assertEqual(signing.TEST_PUBLIC_KEYS.get(pub_file(name)), name)


class SignedListTest(Workspace):
    """publish --signing-key writes a list that verify accepts, and verify
    refuses the same list with any signed value changed."""

    NOTES = 'Fixes "quotes", C:\\path\\ and\nline feeds; caf\u00e9 \U0001F3AC ' + "n" * 200

    def setUp(self):
        super().setUp()
        self.tree = self.path("tree")
        self.package = make_zip(self.path("p.zip"), [("Movora.exe", b"app")])
        self.key = self.path("team.pem")
        self.public = run_tool("keygen", "--out", self.key).stdout.strip()

    def publish(self, key=None, *extra, version="2.0"):
        # The same release, signed anew with each key a case asks for.
        result = run_cli("publish", "--tree", self.tree, "--version", version, "--package",
                         self.package, "--base-url", BASE, "--notes", self.NOTES,
                         "--signing-key", key or self.key, "--allow-same-version", *extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        return read(os.path.join(self.tree, "releases", "latest.json"))

    def verify(self, document, *public_keys):
        path = write(self.fixture(), document)
        keys = public_keys or (self.public,)
        return run_cli("verify", *[part for key in keys for part in ("--public-key", key)],
                       path)

    def fixture(self):
        self.fixtures = getattr(self, "fixtures", 0) + 1
        return self.path(f"list{self.fixtures}.json")

    def test_the_signature_covers_the_values_as_the_program_reads_them(self):
        document = self.publish()
        self.assertIn(b'"signature": "', document)
        package = BASE + "/releases/Movora-2.0.zip"
        digest = sha256(read(self.package)).encode()
        notes = self.NOTES.encode("utf-8")
        # The message spelled out here, not by the tool's own code.
        message = (b"MovoraSetup release list 1\n" + b"3:2.0\n"
                   + str(len(package)).encode() + b":" + package.encode() + b"\n"
                   + str(len(notes)).encode() + b":" + notes + b"\n"
                   + b"64:" + digest + b"\n")
        signature = bytes.fromhex(json.loads(document)["signature"])
        self.assertEqual(len(signature), 64)
        # openssl checks r and s, re-encoded as DER, over the message with the key file.
        r, s = (int.from_bytes(half, "big") for half in (signature[:32], signature[32:]))
        der = self.der_signature(r, s)
        write(self.path("sig.der"), der)
        write(self.path("message"), message)
        openssl("pkey", "-in", self.key, "-pubout", "-out", self.path("pub.pem"))
        openssl("dgst", "-sha256", "-verify", self.path("pub.pem"), "-signature",
                self.path("sig.der"), self.path("message"))
        result = self.verify(document)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("the release list of Movora 2.0", result.stdout)

    @staticmethod
    def der_signature(r, s):
        def integer(value):
            body = value.to_bytes(33, "big").lstrip(b"\0")
            body = b"\0" + body if not body or body[0] & 0x80 else body
            return b"\x02" + bytes([len(body)]) + body
        content = integer(r) + integer(s)
        return b"\x30" + bytes([len(content)]) + content

    def signed(self, document):
        """document with a signature of this test's key over its values
        added, the way a tool other than publish might sign."""
        message = signing.signed_message(signing.document_values(document))
        signature = signing.sign(signing.load_signing_key(self.key), message).hex()
        return document.replace(b"{", b'{"signature": "%s", ' % signature.encode(), 1)

    def test_verify_refuses_a_changed_list_and_ignores_what_the_program_ignores(self):
        document = self.publish()
        values = json.loads(document)
        signature = values["signature"]
        package = values["package"]

        def replaced(old, new):
            self.assertIn(old, document)
            return document.replace(old, new, 1)

        def value(key):
            return json.dumps(values[key], ensure_ascii=False).encode("utf-8")

        other_key = self.path("other.pem")
        self.assertEqual(run_tool("keygen", "--out", other_key).returncode, 0)
        refused = "The release list is not signed by Movora: "
        cases = [
            # Each signed value changed after signing.
            ("version changed", replaced(b'"2.0"', b'"2.1"'), refused),
            ("package changed", replaced(b"Movora-2.0.zip", b"Movora-2.0.exe"), refused),
            ("sha256 changed", replaced(value("sha256"), value("sha256").replace(b"a", b"b")),
             refused),
            ("notes changed", replaced(b"Fixes", b"Fixed"), refused),
            ("notes changed beyond the window's cut",
             replaced(b"n" * 20 + b'"', b"n" * 19 + b'm"'), refused),
            ("a JSON escape that the program reads as letters",
             replaced(b"Fixes", b"\\u0046ixes"), refused),
            # The signature itself.
            ("another key's signature", self.publish(other_key), refused),
            ("signature removed", replaced(b'"signature": "' + signature.encode() + b'",', b""),
             'it has no "signature"'),
            ("signature empty", replaced(signature.encode(), b""), 'it has no "signature"'),
            ("signature truncated", replaced(signature.encode(), signature[:-2].encode()),
             "is not 128 hexadecimal digits"),
            ("signature overlong", replaced(signature.encode(), signature.encode() + b"00"),
             "is not 128 hexadecimal digits"),
            ("signature not hex", replaced(signature.encode(), b"g" + signature[1:].encode()),
             "is not 128 hexadecimal digits"),
            ("signature with a space", replaced(signature.encode(), b" " + signature[1:].encode()),
             "is not 128 hexadecimal digits"),
            ("a bit flipped in s", replaced(signature.encode(), signature[:-1].encode()
                                            + (b"0" if signature[-1] != "0" else b"1")), refused),
            ("sha256 removed", replaced(b'"sha256": ' + value("sha256") + b",", b""), refused),
            ("signed without sha256", self.signed(b'{"version": "2.0", "package": "%s"}'
                                                  % package.encode()),
             "The release list gives no checksum for the package."),
            ("signed without a package", self.signed(b'{"version": "2.0", "sha256": "%s"}'
                                                     % values["sha256"].encode()),
             "The release list is missing a version."),
            # What a cache or a person may change without touching a value.
            ("signature in capitals", replaced(signature.encode(), signature.upper().encode()),
             None),
            ("keys reordered and reindented",
             json.dumps(dict(reversed(list(values.items()))), ensure_ascii=False,
                        indent=4).encode("utf-8"), None),
            ("another key added", replaced(b"{", b'{"channel": "stable", '), None),
            ("a \\r escape, which the program drops", replaced(b"Fixes", b"Fi\\rxes"), None),
        ]
        for name, changed, expected in cases:
            with self.subTest(name):
                assert_verdict(self, self.verify(changed), expected)


    def test_either_of_two_keys_verifies(self):
        by_second = self.publish(TEST_KEY_2, "--allow-test-key")
        first, second = pub_file("TEST-ONLY-release-signing-key"), \
            pub_file("TEST-ONLY-release-signing-key-2")
        for name, keys, code in [
            ("the second key of two", (first, second), 0),
            ("the second key alone", (second,), 0),
            ("the first key alone", (first,), 1),
            ("the team key and the first", (self.public, first), 1),
        ]:
            with self.subTest(name):
                result = self.verify(by_second, *keys)
                self.assertEqual(result.returncode, code, result.stderr)
                if code:
                    self.assertIn("was not made with", result.stderr)

    def test_verify_refuses_what_is_not_a_public_key(self):
        document = self.publish()
        off_curve = "00" * 31 + "01" + "00" * 31 + "02"
        for name, keys, expected in [
            ("too short", (self.public[:-1],), "is not 128 hexadecimal digits"),
            ("not hex", ("x" * 128,), "is not 128 hexadecimal digits"),
            ("not a point on the curve", (off_curve,), "is not a point on the P-256 curve"),
            ("three keys", (self.public,) * 3, "Give one or two public keys"),
        ]:
            with self.subTest(name):
                result = self.verify(document, *keys)
                self.assertEqual(result.returncode, 1, result.stderr)
                assert_one_sentence(self, result.stderr, "release verify: ")
                self.assertIn(expected, result.stderr)


class SharedVectorTest(unittest.TestCase):
    """The same message and the same signed list as the program's own tests
    (tests/feed/release_signature_test.cpp): the port builds the message the
    program builds and accepts exactly the signature the program accepts."""

    def test_the_message_of_the_programs_vector(self):
        values = {"version": b"2.0.1", "package": b"https://releases.example/p/Movora-2.0.1.zip",
                  "notes": b"Faster start.\nCaf\xc3\xa9", "sha256": b"a" * 64}
        self.assertEqual(signing.signed_message(values),
                         b"MovoraSetup release list 1\n5:2.0.1\n"
                         b"43:https://releases.example/p/Movora-2.0.1.zip\n"
                         b"19:Faster start.\nCaf\xc3\xa9\n64:" + b"a" * 64 + b"\n")
        self.assertEqual(signing.signed_message({}),
                         b"MovoraSetup release list 1\n0:\n0:\n0:\n0:\n")

    def test_the_list_the_program_accepts(self):
        document = (
            b'{"version": "1.2.0",\n'
            b' "package": "https://releases.movora.app/releases/Movora-1.2.0.zip",\n'
            b' "notes": "Caf\xc3\xa9 \\"quoted\\"\\r\\nsecond line",\n'
            b' "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",\n'
            b' "signature": '
            b'"ccff88b6d08919342007a5e150d258ab58cb33aec98ff7d2436c64932f148878'
            b'03fbe7d6087d62bdb8334ce1f9f457f7a07c56be3506a5e01c695db30fb0e101"}')
        first, second = (bytes.fromhex(pub_file(f"TEST-ONLY-release-signing-key{n}"))
                         for n in ("", "-2"))
        self.assertEqual(signing.check_document(document, [second]), ("1.2.0", second))
        with self.assertRaises(Refusal) as refused:
            signing.check_document(document, [first])
        self.assertIn("The release list is not signed by Movora", str(refused.exception))


class SigningKeyRefusalsTest(Workspace):
    """publish refuses a key it must not sign with, in one sentence, before it
    writes anything."""

    def setUp(self):
        super().setUp()
        self.tree = self.path("tree")
        self.package = make_zip(self.path("p.zip"), [("Movora.exe", b"app")])
        result = run_cli("publish", "--tree", self.tree, "--version", "0.9", "--package",
                         self.package, "--base-url", BASE)
        self.assertEqual(result.returncode, 0, result.stderr)

    def key(self, name, *genpkey):
        path = self.path(name)
        write(path, openssl("genpkey", *genpkey))
        return path

    def test_refusals(self):
        team = self.path("team.pem")
        team_public = run_tool("keygen", "--out", team).stdout.strip()
        encrypted = self.path("encrypted.pem")
        openssl("pkey", "-in", team, "-aes256", "-passout", "pass:secret", "-out", encrypted)
        public_only = self.path("public.pem")
        openssl("pkey", "-in", team, "-pubout", "-out", public_only)
        cases = [
            ("missing file", ["--signing-key", self.path("none.pem")], "cannot be read"),
            ("a folder", ["--signing-key", self.folder], "cannot be read"),
            ("garbage", ["--signing-key", write(self.path("garbage.pem"),
                                                b"-----BEGIN PRIVATE KEY-----\nxx")],
             "is not a private key openssl can read"),
            ("a public key", ["--signing-key", public_only],
             "is not a private key openssl can read"),
            ("encrypted", ["--signing-key", encrypted], "is protected by a passphrase"),
            ("RSA", ["--signing-key", self.key("rsa.pem", "-algorithm", "RSA",
                                               "-pkeyopt", "rsa_keygen_bits:1024")],
             "is an RSA key"),
            ("P-384", ["--signing-key", self.key("p384.pem", "-algorithm", "EC",
                                                 "-pkeyopt", "ec_paramgen_curve:P-384")],
             "on another curve than P-256"),
            ("Ed25519", ["--signing-key", self.key("ed.pem", "-algorithm", "ED25519")],
             "is not an ECDSA key"),
            ("test key without the flag", ["--signing-key", TEST_KEY],
             "is the test key TEST-ONLY-release-signing-key, whose private half is public"),
            ("second test key without the flag", ["--signing-key", TEST_KEY_2],
             "is the test key TEST-ONLY-release-signing-key-2"),
            ("a key the build does not trust",
             ["--signing-key", team, "--public-key", pub_file("TEST-ONLY-release-signing-key")],
             f"has the public key {team_public}, which is not one of the given public keys"),
            ("the flag without a key", ["--allow-test-key"], "go with --signing-key"),
        ]
        for name, arguments, expected in cases:
            with self.subTest(name):
                before = snapshot(self.tree)
                result = run_cli("publish", "--tree", self.tree, "--version", "1.0",
                                 "--package", self.package, "--base-url", BASE,
                                 *arguments)
                self.assertEqual(result.returncode, 1, result.stderr)
                assert_one_sentence(self, result.stderr, "release publish: ")
                self.assertIn(expected, result.stderr)
                self.assertEqual(snapshot(self.tree), before)

    def test_the_test_key_signs_with_the_flag_and_a_warning(self):
        result = run_cli("publish", "--tree", self.tree, "--version", "1.0", "--package",
                         self.package, "--base-url", BASE, "--signing-key", TEST_KEY,
                         "--allow-test-key", "--public-key",
                         pub_file("TEST-ONLY-release-signing-key-2"), "--public-key",
                         pub_file("TEST-ONLY-release-signing-key"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("signing with the test key TEST-ONLY-release-signing-key: only a build "
                      "that trusts the test keys", result.stderr)
        document = read(os.path.join(self.tree, "releases", "latest.json"))
        version, signer = signing.check_document(
            document, [bytes.fromhex(pub_file("TEST-ONLY-release-signing-key"))])
        self.assertEqual(version, "1.0")


class ScriptedServer:
    """A loopback HTTP server on a thread of this process (HTTPS with context):
    each request target answers as scripted, anything else 404; every target
    is recorded as it arrived, with its Range header."""

    def __init__(self, test, host="127.0.0.1", context=None):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.targets.append(self.path)
                server.ranges.append(self.headers.get("Range"))
                script = server.scripts.get(self.path, (404, (), b""))
                status, headers, body = script(self.headers) if callable(script) else script
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                if not any(name.lower() == "content-length" for name, _ in headers):
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.scripts = {}
        self.targets = []
        self.ranges = []
        self.httpd = http.server.ThreadingHTTPServer((host, 0), Handler)
        if context is not None:
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        scheme = "https" if context is not None else "http"
        self.origin = f"{scheme}://{'localhost' if context else host}:{self.httpd.server_port}"
        thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        thread.start()
        test.addCleanup(self.httpd.server_close)
        test.addCleanup(self.httpd.shutdown)

    def script(self, target, status=200, body=b"", location=None, headers=()):
        headers = list(headers) + ([("Location", location)] if location is not None else [])
        self.scripts[target] = (status, headers, body)

    def file(self, target, body, ranges=True):
        """Serves body at target as a static file server does: with ranges, a
        "Range: bytes=a-b" gets 206 with those bytes and a Content-Range, or
        416 past the end; without, every request gets the whole file."""
        def answer(request):
            match = re.fullmatch(r"bytes=(\d+)-(\d*)", request.get("Range") or "")
            if not ranges or match is None:
                return 200, [], body
            first = int(match.group(1))
            last = min(int(match.group(2) or len(body) - 1), len(body) - 1)
            if first >= len(body):
                return 416, [("Content-Range", f"bytes */{len(body)}")], b""
            return 206, [("Content-Range", f"bytes {first}-{last}/{len(body)}")], \
                body[first:last + 1]
        self.scripts[target] = answer


def self_signed_localhost(folder):
    """(certificate, key) files of a throwaway certificate for localhost."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


class CarriedSetupProgramTest(Workspace):
    """publish --signing-key ships a setup program only when it trusts the
    signing key and no test key: every user who installs the release gets it
    as the setup copy that checks the lists to come."""

    def setUp(self):
        super().setUp()
        self.tree = self.path("tree")
        result = run_cli("publish", "--tree", self.tree, "--version", "0.9", "--package",
                         make_zip(self.path("old.zip"), [("Movora.exe", b"old")]),
                         "--base-url", BASE)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.team = self.path("team.pem")
        self.team_public = run_tool("keygen", "--out", self.team).stdout.strip()
        self.other_public = run_tool("keygen", "--out", self.path("other.pem")).stdout.strip()

    def package(self, *entries):
        self.fixtures = getattr(self, "fixtures", 0) + 1
        return make_zip(self.path(f"case{self.fixtures}.zip"), entries)

    def beside(self, program, name="MovoraSetup.exe"):
        return self.package(("Movora.exe", b"app"), (name, program))

    def cases(self):
        """(name, package, signing arguments, exit code, texts in the output,
        keys the carried program trusts, to check the list with)."""
        team, other = self.team_public, self.other_public
        first = pub_file("TEST-ONLY-release-signing-key")
        # The team's current key, as given to publish.
        signed = ["--signing-key", self.team, "--public-key", team]
        return [
            ("trusts the signing key", self.beside(setup_program(team)), signed, 0,
             ["setup    MovoraSetup.exe (no version resource), trusting the key "
              f"{team[:16]}..."], [team]),
            ("trusts it as the second of two, in small letters",
             self.beside(setup_program(f"{other.lower()};{team.lower()}")),
             signed + ["--public-key", other.lower()], 0,
             [f"trusting the keys {other[:16]}... and {team[:16]}..."], [other, team]),
            ("beside the app one folder down",
             self.package(("Movora/Movora.exe", b"app"),
                          ("Movora/MovoraSetup.exe", setup_program(team))), signed, 0,
             ["setup    Movora/MovoraSetup.exe (no version resource), trusting"], [team]),
            ("named in other letters", self.beside(setup_program(team), "movorasetup.EXE"),
             signed, 0, ["setup    movorasetup.EXE (no version resource), trusting"], [team]),
            ("a test key, allowed", self.beside(setup_program(f"{first};{team}")),
             signed + ["--allow-test-key", "--public-key", first], 0, [], [team]),
            # Refused: a key that is no longer the team's would come back.
            ("trusts a retired key beside the signing key",
             self.beside(setup_program(f"{other};{team}")), signed, 1,
             [f"trusts the key {other[:16]}..., which is not among the --public-key values "
              "given (the team's current keys)", "repack the app folder with the current "
              "setup program (pack --setup)"], None),
            ("trusts two retired keys",
             self.beside(setup_program(f"{other};{first}")),
             ["--signing-key", TEST_KEY, "--allow-test-key", "--public-key", team,
              "--public-key", first], 1,
             [f"trusts the key {other[:16]}..., which is not among"], None),
            ("no current key given", self.beside(setup_program(team)),
             ["--signing-key", self.team], 1,
             [f"trusts the key {team[:16]}..., and no --public-key names the team's current "
              "keys"], None),
            # Refused: its users would refuse the next lists, or trust anyone.
            ("trusts another key only", self.beside(setup_program(other)), signed, 1,
             [f"trusts the key {other[:16]}..., not the signing key {team[:16]}..."], None),
            ("built without keys", self.beside(setup_program("")), signed, 1,
             ["is built without release keys"], None),
            ("does not say", self.beside(setup_program(marked=False)), signed, 1,
             ["does not say which release keys it trusts"], None),
            ("says it twice, differently",
             self.beside(setup_program(team, extra=MARKER + other.encode() + b"}")), signed, 1,
             ["does not say which release keys"], None),
            ("a key cut short", self.beside(setup_program(team[:-1])), signed, 1,
             ["does not say which release keys"], None),
            ("three keys", self.beside(setup_program(";".join([team, other, first]))), signed,
             1, ["does not say which release keys"], None),
            ("trusts a test key too", self.beside(setup_program(f"{team};{first}")), signed, 1,
             ["trusts the test key TEST-ONLY-release-signing-key, whose private half is "
              "public"], None),
            ("the old key's program in the new key's list", self.beside(setup_program(first)),
             ["--signing-key", TEST_KEY_2, "--allow-test-key", "--public-key",
              pub_file("TEST-ONLY-release-signing-key-2")], 1,
             ["not the signing key 435582759FE552EF..."], None),
            ("a folder of that name",
             self.package(("Movora.exe", b"app"), ("MovoraSetup.exe/x", b"1")), signed, 1,
             ['"MovoraSetup.exe" in the package is a folder, not the setup program'], None),
            # Accepted with a warning: installed setup copies stay as they are.
            ("carries none", self.package(("Movora.exe", b"app")), signed, 0,
             ["warning: the package carries no setup program", "setup    none"], None),
            ("one outside the folder that is installed",
             self.package(("Movora/Movora.exe", b"app"), ("MovoraSetup.exe",
                                                         setup_program(team))), signed, 0,
             ["warning: the package carries no setup program"], None),
            # An unsigned list: nothing to trust, so nothing is checked.
            ("unsigned, a program without keys", self.beside(setup_program("")), [], 0,
             ["setup    MovoraSetup.exe (no version resource), built without release keys"],
             None),
        ]

    def test_refusals_and_acceptance(self):
        before = snapshot(self.tree)
        for name, package, signing_args, code, expected, trusted in self.cases():
            with self.subTest(name):
                # The tree as it was, whatever the case before did to it.
                shutil.rmtree(self.tree)
                for relative, data in before.items():
                    write(os.path.join(self.tree, relative), data)
                result = run_cli("publish", "--tree", self.tree, "--version", "1.0",
                                 "--package", package, "--base-url", BASE, *signing_args)
                self.assertEqual(result.returncode, code, result.stderr)
                for text in expected:
                    self.assertIn(text, result.stdout + result.stderr)
                if code != 0:
                    assert_one_sentence(self, result.stderr, "release publish: ")
                    self.assertEqual(snapshot(self.tree), before)
                    continue
                if trusted is not None:
                    # The program the package carries accepts the list.
                    document = read(os.path.join(self.tree, "releases", "latest.json"))
                    version, _ = signing.check_document(
                        document, [bytes.fromhex(key) for key in trusted])
                    self.assertEqual(version, "1.0")


    def test_a_rollback_ships_the_old_app_with_the_current_setup_program(self):
        team, retired = self.team_public, self.other_public
        during_rotation = write(self.path("rotation", "MovoraSetup.exe"),
                                setup_program(f"{retired};{team}"))
        current = write(self.path("current", "MovoraSetup.exe"), setup_program(team))
        old_app = self.path("app-1.3.0")
        write(os.path.join(old_app, "Movora.exe"), b"MZ Movora 1.3.0")
        new_app = self.path("app-1.4.1")
        write(os.path.join(new_app, "Movora.exe"), b"MZ Movora 1.4.1")
        old_package, new_package = self.path("Movora-1.3.0.zip"), self.path("Movora-1.4.1.zip")
        for app, package, setup in [(old_app, old_package, during_rotation),
                                    (new_app, new_package, current)]:
            self.assertEqual(run_cli("pack", app, package, "--setup", setup).returncode, 0)
        tree = self.path("site")
        signed = ["--signing-key", self.team, "--public-key", team]

        def publish(version, package):
            return run_cli("publish", "--tree", tree, "--version", version, "--package",
                           package, "--base-url", BASE, *signed)
        self.assertEqual(publish("1.4.1", new_package).returncode, 0)
        before = snapshot(tree)
        for name, version, expected in [
            ("the old release as it was", "1.3.0", "is older than the tree's current release"),
            ("the old package under a higher version", "1.4.2",
             f"trusts the key {retired[:16]}..., which is not among the --public-key values"),
        ]:
            with self.subTest(name):
                result = publish(version, old_package)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(expected, result.stderr)
                self.assertEqual(snapshot(tree), before)
        # What the README's rollback section says: the old app folder repacked
        # with the current setup program, under a higher version.
        repacked = self.path("Movora-1.4.2.zip")
        self.assertEqual(run_cli("pack", old_app, repacked, "--setup", current).returncode, 0)
        result = publish("1.4.2", repacked)
        self.assertEqual(result.returncode, 0, result.stderr)
        served = read(os.path.join(tree, "releases", "Movora-1.4.2.zip"))
        with zipfile.ZipFile(io.BytesIO(served)) as archive:
            self.assertEqual(archive.read("Movora.exe"), b"MZ Movora 1.3.0")
            self.assertEqual(setup_program_keys(archive.read("MovoraSetup.exe")), [team])


class BuiltSetupProgramsTest(Workspace):
    """The tool reads the trusted keys out of the programs this source tree
    builds (given by ctest: --built-bin, --release-exe), and refuses to ship
    the build from before a rotation in a list signed with the new key."""

    def built(self, relative):
        if BUILT.bin is None:
            self.skipTest("no --built-bin given (ctest gives the test build's bin folder)")
        path = os.path.join(BUILT.bin, relative)
        self.assertTrue(os.path.isfile(path), f"{path} is not built")
        return path

    def test_reads_what_each_build_trusts(self):
        first, second = (pub_file(f"TEST-ONLY-release-signing-key{n}") for n in ("", "-2"))
        for relative, keys in [("MovoraSetup.exe", []),
                               (os.path.join("test-key", "MovoraSetup.exe"), [second, first]),
                               (os.path.join("test-key-1", "MovoraSetup.exe"), [first])]:
            with self.subTest(relative):
                self.assertEqual(setup_program_keys(read(self.built(relative))), keys)

    def test_the_built_programs_pass_the_header_rule_with_their_version(self):
        programs = ["MovoraSetup.exe", os.path.join("test-key", "MovoraSetup.exe"),
                    os.path.join("test-key-1", "MovoraSetup.exe")]
        paths = [self.built(relative) for relative in programs]
        if BUILT.release_exe is not None and os.path.isfile(BUILT.release_exe):
            paths.append(BUILT.release_exe)
        for path in paths:
            with self.subTest(path):
                program = read(path)
                self.assertIsNone(windows_program.program_problem(program))
                # The resource compiler of the toolchain reads the version block back.
                listed = subprocess.run(["x86_64-w64-mingw32-windres", "-i", path, "-O", "rc"],
                                        capture_output=True, text=True, check=True).stdout
                expected = re.search(r'VALUE "ProductVersion", "([^"]+)"', listed).group(1)
                self.assertEqual(windows_program.program_version(program), expected)

    def test_built_programs_that_cannot_be_the_setup_copy(self):
        cut = write(self.path("cut", "MovoraSetup.exe"),
                    read(self.built("MovoraSetup.exe"))[:300_000])
        for name, setup, expected in [
            ("the tar stand-in, a console program", self.built("tar.exe"),
             "is a console program, not a windowed one"),
            ("the setup program cut short", cut, "has a damaged header (its section "),
        ]:
            with self.subTest(name):
                app = self.path("app")
                shutil.rmtree(app, ignore_errors=True)
                write(os.path.join(app, "Movora.exe"), b"MZ app")
                result = run_cli("pack", app, self.path("out.zip"), "--setup", setup)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(expected, result.stderr)

    def test_the_shipped_build_says_it_has_no_keys(self):
        if BUILT.release_exe is None or not os.path.isfile(BUILT.release_exe):
            self.skipTest("no release build (cmake --preset mingw-release) to read")
        # Link-time optimisation keeps the marked text even when it is empty.
        self.assertEqual(setup_program_keys(read(BUILT.release_exe)), [])

    def test_the_build_from_before_a_rotation_does_not_ship_with_the_new_key(self):
        app = self.path("app")
        write(os.path.join(app, "Movora.exe"), b"MZ app")
        package = self.path("Movora-2.0.zip")
        packed = run_cli("pack", app, package, "--setup",
                         self.built(os.path.join("test-key-1", "MovoraSetup.exe")))
        self.assertEqual(packed.returncode, 0, packed.stderr)
        tree = self.path("tree")
        for key, code in [(TEST_KEY_2, 1), (TEST_KEY, 0)]:
            with self.subTest(os.path.basename(key)):
                result = run_cli("publish", "--tree", tree, "--version", "2.0", "--package",
                                 package, "--base-url", BASE, "--signing-key", key,
                                 "--allow-test-key", "--public-key", public_key_of(key))
                self.assertEqual(result.returncode, code, result.stderr)


class ServedListCase(Workspace):
    """A signed list for release 7.0 and its package, served by a scripted
    loopback server; a second one on 127.0.0.2 must never be asked."""

    KEY = pub_file("TEST-ONLY-release-signing-key")

    PACKAGE = "/releases/Movora-7.0.zip"

    def setUp(self):
        super().setUp()
        self.server = ScriptedServer(self)
        # 127.0.0.2 is this machine, but not an address the program allows
        # plain HTTP to: any request there is a hop the rule should have stopped.
        self.elsewhere = ScriptedServer(self, "127.0.0.2")
        self.package = make_zip(self.path("p.zip"), [("Movora.exe", b"app")])
        self.document = self.signed_list(self.server.origin)
        self.server.script("/releases/latest.json", body=self.document)
        self.server.file(self.PACKAGE, read(self.package))
        self.elsewhere.script("/releases/latest.json", body=self.document)

    def signed_list(self, origin, version="7.0"):
        """The list that publish signs for the package served at origin."""
        tree = self.path(f"tree-{len(os.listdir(self.folder))}")
        published = run_cli("publish", "--tree", tree, "--version", version, "--package",
                            self.package, "--base-url", origin, "--signing-key", TEST_KEY,
                            "--allow-test-key")
        self.assertEqual(published.returncode, 0, published.stderr)
        return read(os.path.join(tree, "releases", "latest.json"))


class VerifyServedListTest(ServedListCase):
    """verify reads a served list as the setup program does: the URL rule on
    the address and on every redirect hop, the redirect limit, the status and
    the size, each with the program's sentence; a refused hop is never made."""

    def verify(self, url):
        return run_cli("verify", "--public-key", self.KEY, url)

    def test_redirects_and_answers_as_the_program_takes_them(self):
        here, there = self.server.origin, self.elsewhere.origin
        for hop in range(1, 7):
            self.server.script(f"/r{hop}", 302,
                               location=f"/r{hop - 1}" if hop > 1 else "/releases/latest.json")
        long_path = "/" + "p" * 2047
        self.server.script("/a/b/c", 307, location="../../releases/latest.json")
        self.server.script("/moved", 301, location=f"{here}/releases/latest.json")
        self.server.script("/see-other", 303, location="//127.0.0.1:%d/releases/latest.json"
                           % self.server.httpd.server_port)
        self.server.script("/to-plain-elsewhere", 302, location=f"{there}/releases/latest.json")
        self.server.script("/to-elsewhere-host-relative", 308,
                           location=f"//127.0.0.2:{self.elsewhere.httpd.server_port}/x")
        self.server.script("/to-ftp", 302, location="ftp://127.0.0.1/releases/latest.json")
        self.server.script("/to-long-path", 302, location=long_path)
        self.server.script("/no-location", 302)
        self.server.script("/large.json", body=self.document + b" " * 2_097_152)
        self.server.script("/gone.json", 410)
        cases = [
            # (name, the address, exit code, text in the output, targets that reach the server)
            # An accepted list is followed by one request for its package.
            ("the list itself", "/releases/latest.json", 0, "the setup program accepts it",
             ["/releases/latest.json", self.PACKAGE]),
            ("five redirects", "/r5", 0, "the setup program accepts it",
             ["/r5", "/r4", "/r3", "/r2", "/r1", "/releases/latest.json", self.PACKAGE]),
            ("a sixth redirect", "/r6", 1,
             "The download server redirected too many times: the release list at ",
             ["/r6", "/r5", "/r4", "/r3", "/r2", "/r1"]),
            ("a relative redirect", "/a/b/c", 0, "accepts it",
             ["/a/b/c", "/releases/latest.json", self.PACKAGE]),
            ("an absolute redirect", "/moved", 0, "accepts it",
             ["/moved", "/releases/latest.json", self.PACKAGE]),
            ("a host-relative redirect to this machine", "/see-other", 0, "accepts it",
             ["/see-other", "/releases/latest.json", self.PACKAGE]),
            ("plain HTTP to another host", "/to-plain-elsewhere", 1,
             f'The download has to use HTTPS: {here}/to-plain-elsewhere redirects (302) to '
             f'{there}/releases/latest.json, and it is plain HTTP to "127.0.0.2"',
             ["/to-plain-elsewhere"]),
            ("a host-relative redirect to another host", "/to-elsewhere-host-relative", 1,
             "The download has to use HTTPS: ", ["/to-elsewhere-host-relative"]),
            ("another scheme", "/to-ftp", 1,
             'The download address is not valid: ', ["/to-ftp"]),
            ("a path longer than the program takes", "/to-long-path", 1,
             "its path is 2,048 characters long, more than the 2,047", ["/to-long-path"]),
            ("a redirect without a Location", "/no-location", 1,
             "The server returned an error: ", ["/no-location"]),
            ("an error status", "/gone.json", 1, "answered 410", ["/gone.json"]),
            ("a list larger than the program reads", "/large.json", 1,
             "The release file was larger than expected: ", ["/large.json"]),
            # The program sends the fragment as part of the path.
            ("a fragment in the address", "/releases/latest.json#x", 1,
             "The server returned an error: ", ["/releases/latest.json%23x"]),
        ]
        for name, target, code, expected, targets in cases:
            with self.subTest(name):
                del self.server.targets[:]
                result = self.verify(here + target)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(expected, result.stdout + result.stderr)
                if code:
                    assert_one_sentence(self, result.stderr, "release verify: ")
                self.assertEqual(self.server.targets, targets)
                self.assertEqual(self.elsewhere.targets, [], "a refused hop was made")

    def test_addresses_the_program_refuses_are_never_requested(self):
        for name, url, expected in [
            ("plain HTTP to another host", f"{self.elsewhere.origin}/releases/latest.json",
             'The download has to use HTTPS: the release list at '),
            ("another scheme", "ftp://127.0.0.1/releases/latest.json",
             'its scheme "ftp" is neither https nor http'),
        ]:
            with self.subTest(name):
                result = self.verify(url)
                self.assertEqual(result.returncode, 1, result.stderr)
                assert_one_sentence(self, result.stderr, "release verify: ")
                self.assertIn(expected, result.stderr)
        self.assertEqual(self.elsewhere.targets, [])

    def test_a_list_changed_on_the_server_is_refused(self):
        self.server.script("/releases/latest.json", body=self.document.replace(b'"7.0"', b'"7.1"'))
        result = self.verify(self.server.origin + "/releases/latest.json")
        self.assertEqual(result.returncode, 1)
        self.assertIn("The release list is not signed by Movora", result.stderr)

    def test_https_takes_the_authority_from_ssl_cert_file_and_never_goes_down_to_http(self):
        cert, key = self_signed_localhost(self.folder)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        secure = ScriptedServer(self, context=context)
        secure.script("/releases/latest.json", body=self.signed_list(secure.origin))
        secure.file(self.PACKAGE, read(self.package))
        secure.script("/down", 302, location=self.server.origin + "/releases/latest.json")
        trusted = dict(os.environ, SSL_CERT_FILE=cert)
        untrusted = {k: v for k, v in os.environ.items() if k != "SSL_CERT_FILE"}
        for name, target, environment, code, expected in [
            ("trusted through SSL_CERT_FILE", "/releases/latest.json", trusted, 0,
             "the setup program accepts it"),
            ("an authority this machine does not trust", "/releases/latest.json", untrusted, 1,
             "Could not reach the download server: "),
            ("from HTTPS down to plain HTTP on this machine", "/down", trusted, 1,
             "The download has to use HTTPS: " + secure.origin + "/down redirects (302) from "
             "HTTPS down to plain HTTP"),
        ]:
            with self.subTest(name):
                del self.server.targets[:]
                result = subprocess.run(
                    [sys.executable, TOOL, "verify", "--public-key", self.KEY,
                     secure.origin + target], capture_output=True, text=True, timeout=60,
                    env=environment)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(expected, result.stdout + result.stderr)
                self.assertEqual(self.server.targets, [], "the plain-HTTP hop was made")


class VerifyPackageTest(ServedListCase):
    """verify asks for the package a served list names, as a user would get
    it: one ranged request for its first byte, and with --full the whole
    package against the list's checksum; --expect-version catches a stale or
    replayed list."""

    def test_the_package_as_served(self):
        data = read(self.package)
        here, there = self.server.origin, self.elsewhere.origin
        length = f"{len(data):,} bytes"

        # Each way of serving the package puts it on the server.
        def as_file(body, ranges=True):
            return lambda: self.server.file(self.PACKAGE, body, ranges)

        def moved(location):
            def serve():
                self.server.script(self.PACKAGE, 302, location=location)
                self.server.file("/cdn/p.zip", data)
            return serve

        def answer(status, headers, body):
            return answering(lambda request: (status, headers, body))

        def answering(script):
            return lambda: self.server.scripts.__setitem__(self.PACKAGE, script)

        missing = lambda: None  # noqa: E731
        whole_length = answer(206, [("Content-Range", f"bytes 0-0/{len(data)}"),
                                    ("Content-Length", str(len(data)))], data[:1])
        no_range = answer(206, [], data[:1])
        unknown_length = answer(206, [("Content-Range", "bytes 0-0/*")], data[:1])
        more_than_asked = answer(206, [("Content-Range", f"bytes 0-9/{len(data)}")], data[:10])
        shorter_whole = answering(
            lambda request: (206, [("Content-Range", f"bytes 0-0/{len(data)}")], data[:1])
            if request.get("Range") else (200, [], data[:-1]))

        other_bytes = make_zip(self.path("other.zip"), [("Movora.exe", b"someone else's")])
        cases = [
            # (name, how the package is served, verify's options, exit code, texts, the
            # targets and Range headers that reach the server after the list)
            ("served with ranges", as_file(data), [], 0,
             [f"  package    {here}{self.PACKAGE} ({length})", "  resumable: yes"],
             [(self.PACKAGE, "bytes=0-0")]),
            ("a server without ranges", as_file(data, ranges=False), [], 0,
             ["  resumable: no", f"warning: the server of {here}{self.PACKAGE} does not resume "
              'downloads: it answered 200 to "Range: bytes=0-0" with the whole package'],
             [(self.PACKAGE, "bytes=0-0")]),
            ("a missing package", missing, [], 1,
             [f"The server returned an error: the package {here}{self.PACKAGE} answered 404 "
              "Not Found, so every install of this list would fail."],
             [(self.PACKAGE, "bytes=0-0")]),
            ("an empty package", as_file(b""), [], 1,
             [f"The server returned an error: the package {here}{self.PACKAGE} answered 416"],
             [(self.PACKAGE, "bytes=0-0")]),
            ("the first byte with the whole length as its Content-Length", whole_length, [], 1,
             [f"The package at {here}{self.PACKAGE} is served with lengths that disagree (the "
              f'first byte came with "Content-Length: {len(data)}" and "Content-Range: bytes '
              f'0-0/{len(data)}")'], [(self.PACKAGE, "bytes=0-0")]),
            ("the first byte without a Content-Range", no_range, [], 1,
             ["is served with lengths that disagree", 'not "bytes 0-0/<the whole length>"'],
             [(self.PACKAGE, "bytes=0-0")]),
            ("an unknown whole length", unknown_length, [], 1,
             ['"Content-Range: bytes 0-0/*"'], [(self.PACKAGE, "bytes=0-0")]),
            ("more than the first byte", more_than_asked, [], 1,
             [f'"Content-Range: bytes 0-9/{len(data)}"'], [(self.PACKAGE, "bytes=0-0")]),
            # --full downloads it.
            ("the whole package, as listed", as_file(data), ["--full"], 0,
             ["  resumable: yes", "  sha256     the downloaded package matches the list"],
             [(self.PACKAGE, "bytes=0-0"), (self.PACKAGE, None)]),
            ("the whole package from a server without ranges", as_file(data, ranges=False), ["--full"], 0,
             ["  resumable: no", "matches the list"],
             [(self.PACKAGE, "bytes=0-0"), (self.PACKAGE, None)]),
            ("someone else's bytes", as_file(read(other_bytes)), ["--full"], 1,
             [f"The download did not match its checksum: the package at {here}{self.PACKAGE} "
              f"has the SHA-256 {sha256(read(other_bytes))}, the list gives {sha256(data)}."],
             [(self.PACKAGE, "bytes=0-0"), (self.PACKAGE, None)]),
            ("a whole download shorter than the first byte's answer", shorter_whole, ["--full"],
             1, [f"the first byte's answer gave {len(data):,} bytes, the whole download's "
                 f"Content-Length {len(data) - 1:,}"],
             [(self.PACKAGE, "bytes=0-0"), (self.PACKAGE, None)]),
            # Redirects as the program follows them, the range asked for again.
            ("behind a redirect", moved(f"{here}/cdn/p.zip"), [], 0, ["resumable: yes"],
             [(self.PACKAGE, "bytes=0-0"), ("/cdn/p.zip", "bytes=0-0")]),
            ("redirected to plain HTTP elsewhere", moved(f"{there}/p.zip"), [], 1,
             [f"The download has to use HTTPS: {here}{self.PACKAGE} redirects (302) to "
              f"{there}/p.zip"], [(self.PACKAGE, "bytes=0-0")]),
            # The version the served list offers.
            ("the expected version", as_file(data), ["--expect-version", "7.0"], 0,
             ["the release list of Movora 7.0"], [(self.PACKAGE, "bytes=0-0")]),
            ("a stale list", as_file(data), ["--expect-version", "7.1"], 1,
             ["The release list offers Movora 7.0, not the expected 7.1: a cache or mirror "
              "may be serving a stale list"], []),
            ("the same leading numbers are not the expected version", as_file(data),
             ["--expect-version", "7.0.0"], 1, ["not the expected 7.0.0"], []),
        ]
        for name, served, options, code, expected, requests in cases:
            with self.subTest(name):
                self.server.scripts.pop(self.PACKAGE, None)
                self.server.scripts.pop("/cdn/p.zip", None)
                served()
                del self.server.targets[:], self.server.ranges[:]
                result = run_cli("verify", "--public-key", self.KEY, *options,
                                 here + "/releases/latest.json")
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                for text in expected:
                    self.assertIn(text, result.stdout + result.stderr)
                if code:
                    assert_one_sentence(self, result.stderr, "release verify: ")
                    self.assertNotIn("accepts it", result.stdout)
                self.assertEqual(list(zip(self.server.targets, self.server.ranges))[1:],
                                 requests)
                self.assertEqual(self.elsewhere.targets, [], "a refused hop was made")

    def test_a_list_read_from_a_file_asks_for_no_package(self):
        path = write(self.path("latest.json"), self.document)
        del self.server.targets[:]
        result = run_cli("verify", "--public-key", self.KEY, path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("package    not asked for: the list was read from a file", result.stdout)
        self.assertEqual(self.server.targets, [])
        result = run_cli("verify", "--public-key", self.KEY, "--full", path)
        self.assertEqual(result.returncode, 1, result.stderr)
        assert_one_sentence(self, result.stderr, "release verify: --full downloads the package")


class VerifyPackageUrlTest(Workspace):
    """verify refuses a signed list whose package the program would not
    download: the URL rule with its limits, and a fragment."""

    def verify(self, package):
        key = signing.load_signing_key(TEST_KEY)
        document = build_document("1.0", package, "a" * 64, "", key)
        path = write(self.path("latest.json"), document)
        return run_cli("verify", "--public-key", key.public_key, path)

    def test_the_package_url_passes_the_programs_rule(self):
        base = "https://releases.example.com"
        for name, package, expected in [
            ("a path of 2,047 characters", base + "/" + "p" * 2046, None),
            ("a path of 2,048 characters", base + "/" + "p" * 2047,
             "The download address is not valid: the list's package URL "),
            ("a query of 1,023 characters", base + "/p?" + "q" * 1022, None),
            ("a query of 1,024 characters", base + "/p?" + "q" * 1023,
             "its query and fragment are 1,024 characters long with the ?, more than the 1,023"),
            ("plain HTTP to localhost", "http://localhost:8080/Movora-1.0.zip", None),
            ("plain HTTP elsewhere", "http://releases.example.com/Movora-1.0.zip",
             'The download has to use HTTPS: the list\'s package URL'),
            ("a fragment", base + "/Movora-1.0.zip#latest",
             'ends in the fragment "#latest", which the setup program sends to the server as '
             'part of the path ("/Movora-1.0.zip%23latest")'),
        ]:
            with self.subTest(name):
                assert_verdict(self, self.verify(package), expected)


class SharedTablesTest(unittest.TestCase):
    """The tables the program's own tests run (tests/feed/*.tsv): the port of
    the URL rule refuses what the program refuses, the tool asks a server for
    what the program asks for, a redirect leads the tool where it leads the
    program, and the tool orders versions as the program does."""

    @staticmethod
    def table(name, columns):
        rows = []
        with open(os.path.join(ROOT, "tests", "feed", name), encoding="utf-8") as stream:
            for line in stream.read().split("\n"):
                if not line or line.startswith("#"):
                    continue
                fields = [re.sub(r"\{(.)\*(\d+)\}", lambda m: m.group(1) * int(m.group(2)), f)
                          for f in line.split("\t")]
                assert len(fields) == columns, line
                rows.append(fields)
        return rows

    def test_the_url_rule(self):
        rows = self.table("url_rule_cases.tsv", 3)
        self.assertTrue(rows)
        for name, url, verdict in rows:
            with self.subTest(name):
                self.assertEqual(urlrule.check_download_url(url) or "accepted", verdict)

    def test_request_targets(self):
        rows = self.table("request_targets.tsv", 3)
        self.assertTrue(rows)
        for name, given, sent in rows:
            with self.subTest(name):
                self.assertEqual(request_target.request_target("http://127.0.0.1:1" + given), sent)

    def test_redirect_locations(self):
        rows = self.table("redirect_locations.tsv", 4)
        self.assertTrue(rows)
        for name, base, location, expected in rows:
            with self.subTest(name):
                self.assertEqual(redirect.resolve_location(base, location), expected)

    def test_version_order(self):
        rows = self.table("version_order_cases.tsv", 4)
        self.assertTrue(rows)
        for name, version, than, verdict in rows:
            with self.subTest(name):
                self.assertIn(verdict, ("older", "not older"))
                self.assertEqual(version_order.is_older_version(version, than),
                                 verdict == "older")


# ---------------------------------------------------------------------------
# serve


class ServeTest(Workspace):
    def start(self, *arguments):
        """Starts serve and returns (process, origin) once it listens."""
        process = subprocess.Popen([sys.executable, TOOL, "serve", *arguments],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, process)
        line = process.stdout.readline()
        match = re.search(r"at (https?://[^/]+)/", line)
        self.assertIsNotNone(match, line + process.stderr.read() if not line else line)
        return process, match.group(1)

    @staticmethod
    def stop(process):
        """Stops the server and returns what it logged."""
        if process.returncode is not None:
            return ""
        process.terminate()
        return process.communicate(timeout=10)[1]

    def get(self, origin, path, context=None):
        scheme, _, hostport = origin.partition("://")
        host, port = hostport.rsplit(":", 1)
        if scheme == "https":
            connection = http.client.HTTPSConnection(host, int(port), context=context, timeout=10)
        else:
            connection = http.client.HTTPConnection(host, int(port), timeout=10)
        with contextlib.closing(connection):
            connection.request("GET", path, headers={"User-Agent": "MovoraSetup/0.1.0"})
            response = connection.getresponse()
            return response.status, response.getheader("Content-Length"), response.read()

    def test_serves_a_published_tree(self):
        tree = self.path("tree")
        os.makedirs(tree)
        process, origin = self.start(tree, "--port", "0")
        package = make_zip(self.path("p.zip"), [("Movora.exe", os.urandom(300000))])
        result = run_tool("publish", "--tree", tree, "--version", "5.0 beta", "--package",
                          package, "--base-url", origin)
        self.assertEqual(result.returncode, 0, result.stderr)

        status, length, body = self.get(origin, "/releases/latest.json")
        self.assertEqual((status, int(length)), (200, len(body)))
        values = read_release_list(body)
        self.assertTrue(values["package"].startswith(origin + "/releases/"), values["package"])
        status, length, body = self.get(origin, values["package"][len(origin):])
        self.assertEqual((status, int(length)), (200, len(body)))
        self.assertEqual(sha256(body), values["sha256"])
        status, length, body = self.get(origin, "/releases/none.json")
        self.assertEqual((status, int(length)), (404, len(body)))

        log = self.stop(process)
        self.assertRegex(log, r'"GET /releases/latest\.json HTTP/1\.1" 200')
        self.assertRegex(log, r'"GET /releases/none\.json HTTP/1\.1" 404')

    def test_answers_ranges_as_a_static_web_server_does(self):
        body = os.urandom(100000)
        write(self.path("tree", "releases", "Movora-1.0.zip"), body)
        _, origin = self.start(self.path("tree"), "--port", "0")
        host, port = origin.rsplit("/", 1)[1].rsplit(":", 1)

        def ask(headers):
            connection = http.client.HTTPConnection(host, int(port), timeout=10)
            with contextlib.closing(connection):
                connection.request("GET", "/releases/Movora-1.0.zip", headers=headers)
                response = connection.getresponse()
                return response.status, dict(response.getheaders()), response.read()

        status, whole, data = ask({})
        self.assertEqual((status, data), (200, body))
        tag, modified = whole["ETag"], whole["Last-Modified"]
        self.assertRegex(tag, r'^"[0-9a-f]+-[0-9a-f]+"$')  # strong: no W/
        self.assertEqual(whole["Accept-Ranges"], "bytes")
        size = len(body)
        # (name, request headers, status, Content-Range, body)
        cases = [
            ("from an offset", {"Range": "bytes=60000-"}, 206,
             f"bytes 60000-{size - 1}/{size}", body[60000:]),
            ("a closed range", {"Range": "bytes=0-0"}, 206, f"bytes 0-0/{size}", body[:1]),
            ("past the end is cut", {"Range": "bytes=99990-200000"}, 206,
             f"bytes 99990-{size - 1}/{size}", body[99990:]),
            ("the last bytes", {"Range": "bytes=-10"}, 206,
             f"bytes {size - 10}-{size - 1}/{size}", body[-10:]),
            ("a start past the end", {"Range": f"bytes={size}-"}, 416, f"bytes */{size}", b""),
            ("If-Range with the ETag", {"Range": "bytes=50000-", "If-Range": tag}, 206,
             f"bytes 50000-{size - 1}/{size}", body[50000:]),
            ("If-Range with the date", {"Range": "bytes=50000-", "If-Range": modified}, 206,
             f"bytes 50000-{size - 1}/{size}", body[50000:]),
            ("If-Range with another ETag", {"Range": "bytes=50000-", "If-Range": '"other"'},
             200, None, body),
            ("If-Range with a weak ETag", {"Range": "bytes=50000-", "If-Range": "W/" + tag},
             200, None, body),
            ("If-Range with another date",
             {"Range": "bytes=50000-", "If-Range": "Mon, 01 Jan 2001 00:00:00 GMT"}, 200, None,
             body),
            ("several ranges", {"Range": "bytes=0-1,5-6"}, 200, None, body),
            ("not bytes", {"Range": "lines=1-2"}, 200, None, body),
            ("an end before the start", {"Range": "bytes=9-3"}, 200, None, body),
        ]
        for name, headers, status, content_range, expected in cases:
            with self.subTest(name):
                got_status, got_headers, got_body = ask(headers)
                self.assertEqual(got_status, status)
                self.assertEqual(got_headers.get("Content-Range"), content_range)
                self.assertEqual(int(got_headers["Content-Length"]), len(expected))
                self.assertEqual(got_body, expected)
                if status != 416:
                    self.assertEqual((got_headers["ETag"], got_headers["Last-Modified"]),
                                     (tag, modified))

        # A file replaced under the same name is another entity.
        later = os.stat(self.path("tree", "releases", "Movora-1.0.zip")).st_mtime + 10
        write(self.path("tree", "releases", "Movora-1.0.zip"), body[::-1])
        os.utime(self.path("tree", "releases", "Movora-1.0.zip"), (later, later))
        status, headers, data = ask({"Range": "bytes=50000-", "If-Range": tag})
        self.assertEqual((status, data), (200, body[::-1]))
        self.assertNotEqual(headers["ETag"], tag)

    def test_verify_finds_the_package_missing_behind_a_base_url_with_a_path(self):
        tree = self.path("tree")
        os.makedirs(tree)
        process, origin = self.start(tree, "--port", "0")
        package = make_zip(self.path("p.zip"), [("Movora.exe", os.urandom(3000))])
        key = ["--public-key", pub_file("TEST-ONLY-release-signing-key")]

        def publish(base, *extra):
            return run_cli("publish", "--tree", tree, "--version", "1.0", "--package", package,
                           "--base-url", base, "--signing-key", TEST_KEY, "--allow-test-key",
                           *key, *extra)
        # The tree is served at the origin, but the base URL names its folder.
        result = publish(origin + "/releases")
        self.assertEqual(result.returncode, 0, result.stderr)
        doubled = f"{origin}/releases/releases/Movora-1.0.zip"
        self.assertIn(f'(it ends in "/releases" already, and the tree adds another): the '
                      f'package URL is "{doubled}"', result.stderr)
        feed = origin + "/releases/latest.json"
        result = run_cli("verify", *key, feed)
        self.assertEqual(result.returncode, 1, result.stdout)
        assert_one_sentence(self, result.stderr, "release verify: The server returned an error: "
                            f"the package {doubled} answered 404")
        # The same release signed again for the right address.
        result = publish(origin, "--allow-same-version")
        self.assertEqual(result.returncode, 0, result.stderr)
        result = run_cli("verify", *key, "--full", feed)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"  package    {origin}/releases/Movora-1.0.zip (", result.stdout)
        self.assertIn("  sha256     the downloaded package matches the list", result.stdout)
        log = self.stop(process)
        self.assertRegex(log, r'"GET /releases/releases/Movora-1\.0\.zip HTTP/1\.1" 404')

    def test_serves_https_with_a_given_certificate(self):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                        "-keyout", self.path("key.pem"), "-out", self.path("cert.pem")],
                       check=True, capture_output=True)
        write(self.path("tree", "releases", "latest.json"), b'{"version": "1"}')
        _, origin = self.start(self.path("tree"), "--port", "0", "--host", "localhost",
                               "--cert", self.path("cert.pem"), "--key", self.path("key.pem"))
        self.assertTrue(origin.startswith("https://localhost:"), origin)
        context = ssl.create_default_context(cafile=self.path("cert.pem"))
        self.assertEqual(self.get(origin, "/releases/latest.json", context),
                         (200, "16", b'{"version": "1"}'))

    def test_refusals(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = str(taken.getsockname()[1])
        write(self.path("bad.pem"), b"not a certificate")
        os.makedirs(self.path("tree"))
        cases = [
            ("port taken", [self.path("tree"), "--port", port],
             f"Port {port} on 127.0.0.1 is taken"),
            ("missing folder", [self.path("none"), "--port", "0"], "does not exist"),
            ("unreadable certificate", [self.path("tree"), "--port", "0", "--cert",
                                        self.path("bad.pem")], "could not be loaded"),
            ("key without certificate", [self.path("tree"), "--port", "0", "--key",
                                         self.path("bad.pem")], "without a certificate"),
        ]
        for name, arguments, expected in cases:
            with self.subTest(name):
                result = run_tool("serve", *arguments, timeout=20)
                self.assertEqual(result.returncode, 1, result.stderr)
                assert_one_sentence(self, result.stderr, "release serve: ")
                self.assertIn(expected, result.stderr)

    def test_only_loopback_names(self):
        result = run_tool("serve", self.folder, "--host", "0.0.0.0")
        self.assertEqual(result.returncode, 2)
        self.assertIn("invalid choice: '0.0.0.0'", result.stderr)


# Built programs to read, when ctest gives them.
BUILT = argparse.Namespace(bin=None, release_exe=None)


def main():
    arguments = argparse.ArgumentParser(add_help=False)
    arguments.add_argument("--built-bin", dest="bin")
    arguments.add_argument("--release-exe")
    options, rest = arguments.parse_known_args()
    BUILT.bin, BUILT.release_exe = options.bin, options.release_exe
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
