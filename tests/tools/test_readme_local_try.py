#!/usr/bin/env python3
"""The local try that the README links to (docs/local-try.md), run as it
stands there: the commands of the fenced block tagged "local-try" (found by
that tag, wherever the text moves in that file), in the source tree, inside
a test environment of their own (a fresh Wine prefix, home and virtual
display, so the run's own prefix stays as it was). Then what
they left is checked: release 1.1.0 installed by the update that the setup
copy made, as the app starts it, from the download origin while the release
server was down, and the signed setup program as the setup copy.

The try clears and fills build/try of the source tree, as that document says
each try does, and binds the test build's origin ports (47810, 47811).

    test_readme_local_try.py [-v]
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LOCAL_TRY = os.path.join(ROOT, "docs", "local-try.md")
TRY = os.path.join(ROOT, "build", "try")
TAG = "local-try"
# Generous: a cold build of the three programs the try asks for comes first.
TIMEOUT_SECONDS = 900

# After the document's commands, in the same environment: what they left.
CHECKS = r"""
set +x
echo "--- checks"
folders='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders'
local_appdata=$(wine reg query "$folders" /v "Local AppData" </dev/null | tr -d '\r' |
    sed -n 's/^ *Local AppData *REG_SZ *//p')
root=$(winepath -u "$local_appdata\\Movora")
wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Movora' \
    /v DisplayVersion </dev/null | tr -d '\r'
echo "app variant: $(cat "$root/app/Movora.variant")"
cmp "$root/MovoraSetup.exe" build/try/MovoraSetup.exe && echo "setup copy: the signed program"
osslsigncode verify -CAfile build/try/codesign.pem -in "$root/MovoraSetup.exe" | tr -d '\r' |
    grep "Signature verification"
"""


def tagged_blocks(text, tag):
    """The bodies of the fenced code blocks whose info string names tag."""
    pattern = re.compile(r"^```[^\n`]*\b" + re.escape(tag) + r"\b[^\n`]*\n(.*?)^```[ \t]*$",
                         re.MULTILINE | re.DOTALL)
    return [match.group(1) for match in pattern.finditer(text)]


def step_times(trace):
    """[(seconds, command)] of each traced command: how long it ran, up to
    the next traced command."""
    stamps = []
    for line in trace.splitlines():
        match = re.match(r"\++ (\d+\.\d+) (.*)", line)
        if match:
            stamps.append((float(match.group(1)), match.group(2)))
    return [(after[0] - before[0], before[1]) for before, after in zip(stamps, stamps[1:])]


class TaggedBlockTest(unittest.TestCase):
    """How the block is found: by its tag alone."""

    def test_finds_the_block_by_its_tag_wherever_it_stands(self):
        text = ("# A\n```\nnot this\n```\n## B\n\nprose\n\n```sh local-try\necho one\n"
                "echo two\n```\n```local-tryout\nnot this\n```\n")
        self.assertEqual(tagged_blocks(text, TAG), ["echo one\necho two\n"])
        self.assertEqual(tagged_blocks("```sh\nx\n```\n", TAG), [])

    def test_the_document_has_exactly_one(self):
        with open(LOCAL_TRY, encoding="utf-8") as stream:
            blocks = tagged_blocks(stream.read(), TAG)
        self.assertEqual(len(blocks), 1, f'docs/local-try.md needs one block tagged "{TAG}"')
        self.assertIn("tools/test/run-setup-copy --update", blocks[0])


class LocalTryTest(unittest.TestCase):
    def test_the_local_try_installs_and_updates_as_written(self):
        with open(LOCAL_TRY, encoding="utf-8") as stream:
            block = tagged_blocks(stream.read(), TAG)[0]
        work = tempfile.mkdtemp(prefix="readme-try-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        trace, log = os.path.join(work, "trace"), os.path.join(work, "log")
        script = os.path.join(work, "local-try.sh")
        with open(script, "w") as stream:
            stream.write("set -euo pipefail\n"
                         f'exec {{trace}}>"{trace}"; BASH_XTRACEFD=$trace\n'
                         "PS4='+ $EPOCHREALTIME '; set -x\n"
                         + block + CHECKS)
        # A test environment of the try's own, not the run's.
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith(("MOVORA_", "WINE")) and k not in ("HOME",)}
        environment["MOVORA_TEST_RUN_DIR"] = os.path.join(work, "run")
        started = time.monotonic()
        with open(log, "wb") as output:
            process = subprocess.Popen(
                [os.path.join(ROOT, "tools", "test", "with-test-env"), "bash", script],
                cwd=ROOT, env=environment, stdin=subprocess.DEVNULL, stdout=output,
                stderr=subprocess.STDOUT, start_new_session=True)
            try:
                code = process.wait(TIMEOUT_SECONDS)
            except subprocess.TimeoutExpired:
                self.stop(process, environment)
                code = None
        seconds = time.monotonic() - started
        with open(log, encoding="utf-8", errors="replace") as stream:
            output = stream.read()
        with open(trace, encoding="utf-8", errors="replace") as stream:
            steps = step_times(stream.read())
        self.assertIsNotNone(code, f"the local try did not end in {TIMEOUT_SECONDS} s:\n"
                                   f"{output[-4000:]}")
        self.assertEqual(code, 0, f"the local try failed:\n{output[-4000:]}")

        # Installed by the update, the release the app was updated to.
        self.assertRegex(output, r"DisplayVersion\s+REG_SZ\s+1\.1\.0")
        self.assertIn("app variant: version 1.1.0", output)
        self.assertIn("setup copy: the signed program", output)
        self.assertIn("Signature verification: ok", output)
        self.assertIn("the downloaded package matches the list", output)
        # The install came from the release server, the update from the
        # download origin while the release server was down.
        with open(os.path.join(TRY, "release-server.log"), encoding="utf-8") as stream:
            release_server = stream.read()
        with open(os.path.join(TRY, "download-origin.log"), encoding="utf-8") as stream:
            download_origin = stream.read()
        self.assertRegex(release_server, r'"GET /releases/Movora-1\.0\.0\.zip HTTP/1\.1" 200')
        self.assertNotIn("Movora-1.1.0.zip", release_server)
        self.assertRegex(download_origin, r'"GET /releases/latest\.json HTTP/1\.1" 200')
        self.assertRegex(download_origin, r'"GET /releases/Movora-1\.1\.0\.zip HTTP/1\.1" 200')

        # What the try cost, step by step (the slow ones), and in all.
        for duration, command in steps:
            if duration >= 2 or "--update" in command:
                print(f"local try: {duration:6.1f} s  {command}", file=sys.stderr)
        print(f"local try: {seconds:6.1f} s in all, the test environment included",
              file=sys.stderr)

    @staticmethod
    def stop(process, environment):
        """Ends the try's processes (the servers, Xvfb) and its Wine processes."""
        for signum in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(process.pid, signum)
            except ProcessLookupError:
                break
            try:
                process.wait(10)
                break
            except subprocess.TimeoutExpired:
                continue
        prefix = os.path.join(environment["MOVORA_TEST_RUN_DIR"], "wineprefix")
        subprocess.run(["wineserver", "-k"], env=dict(environment, WINEPREFIX=prefix),
                       capture_output=True, timeout=30)


if __name__ == "__main__":
    unittest.main()
