"""`verify`: checks a release list as a setup program built with given keys
reads it, and what a user would then download.

The list comes from a file or from an address, fetched as the program fetches
it (transfer.py). It must carry a signature of one of the keys over the values
the program reads, a checksum, a version (the one expected, when the caller
names it) and a package URL the program downloads from. For a list read from
an address, the package itself is asked for with one ranged request for its
first byte: a missing package, or answers that disagree on its length, fail;
whether the server resumes downloads is reported. With `full`, the package is
downloaded and its SHA-256 compared with the list's.
"""
import hashlib
import http.client
import re

from . import signing, transfer
from .errors import Refusal
from .progress import Progress
from .request_target import fragment_problem
from .scanner import LIST_CAP, utf8_to_wide
from .urlrule import url_problem

FIRST_BYTE = ("Range", "bytes=0-0")
_CONTENT_RANGE = re.compile(r"bytes 0-0/(\d+)")
# The sentence the program ends an install with when the download does not match.
NOT_MATCHING = "The download did not match its checksum."


class Verdict:
    """What verify found out about a list that passed: its version, the key
    that signed it, and for a served list the package's length (None when
    the server does not say), whether the server resumes downloads, and the
    warnings to show."""

    def __init__(self, version, signer):
        self.version = version
        self.signer = signer
        self.package = None  # the package URL, once it was asked for
        self.length = None
        self.resumable = None
        self.full = False
        self.warnings = []


def is_address(where):
    """True when where is meant as an address (scheme://...), not a file."""
    return re.match(r"[A-Za-z][A-Za-z0-9+.-]*://", where) is not None


def read_list(where):
    """The bytes of a release list from an address, fetched as the setup
    program fetches it (the URL rule on the address and on every redirect
    hop), or from a file; at most what the program reads."""
    if is_address(where):
        return transfer.get(where, LIST_CAP, "the release list")[0]
    with open(where, "rb") as stream:
        document = stream.read(LIST_CAP + 1)
    if len(document) > LIST_CAP:
        transfer.refuse(transfer.TOO_LARGE, f'the release list "{where}" is larger than the '
                                            f"{LIST_CAP:,} bytes the setup program reads")
    return document


def check_package_url(package):
    """Refuses a package URL the setup program would not download from: an
    address the URL rule refuses (the program's sentence, when the install
    starts), or one with a fragment, which the program sends as part of the
    path."""
    problem = url_problem(package)
    if problem:
        transfer.refuse(problem[0], f"the list's package URL {package} would be refused when "
                                    f"the install starts: {problem[1]}")
    fragment = fragment_problem(package)
    if fragment:
        raise Refusal(f"The list's package URL {package} would not download the package: "
                      f"{fragment}.")


def check_expected_version(version, expected):
    """Refuses a list that offers another version than the one expected: a
    stale list in a cache, or an older signed list replayed."""
    if expected is not None and version != expected:
        raise Refusal(f'The release list offers Movora {version}, not the expected {expected}: '
                      "a cache or mirror may be serving a stale list, or an older signed list "
                      "was put back; upload the current list again.")


def _disagree(url, found):
    raise Refusal(f"The package at {url} is served with lengths that disagree ({found}); a cache "
                  "or proxy in front of the server may be mixing two files, so purge it and "
                  "upload the package again.")


def _read_first_byte(response, url):
    """The length of the package from a 206 answer to the first-byte request;
    refuses an answer whose Content-Range, Content-Length and body disagree."""
    content_range = response.getheader("Content-Range") or ""
    match = _CONTENT_RANGE.fullmatch(content_range.strip())
    if match is None or int(match.group(1)) == 0:
        _disagree(url, f'it answered the request for the first byte with "Content-Range: '
                       f'{content_range}", not "bytes 0-0/<the whole length>"')
    length = int(match.group(1))
    declared = response.getheader("Content-Length")
    if declared is not None and declared.strip() != "1":
        _disagree(url, f'the first byte came with "Content-Length: {declared}" and '
                       f'"Content-Range: {content_range}"')
    try:
        body = response.read(2)
    except (OSError, http.client.HTTPException) as error:
        transfer.refuse(transfer.STOPPED, f"the package at {url} broke off ({error!r})")
    if len(body) != 1:
        _disagree(url, f"the answer for its first byte carried {len(body)} bytes")
    return length


def ask_for_first_byte(package, verdict):
    """One ranged request for the package's first byte (redirects followed as
    the program follows them): refuses a package the server does not give, or
    answers that disagree on its length; notes in verdict its length and
    whether the server resumes downloads."""
    connection, response, url = transfer.open_url(package, "the package", [FIRST_BYTE])
    try:
        status = response.status
        if status == 206:
            verdict.length = _read_first_byte(response, url)
            verdict.resumable = True
        elif 200 <= status <= 299:
            declared = response.getheader("Content-Length")
            verdict.length = int(declared) if declared and declared.strip().isdigit() else None
            verdict.resumable = False
            verdict.warnings.append(
                f"the server of {url} does not resume downloads: it answered {status} to "
                '"Range: bytes=0-0" with the whole package, so a download that breaks off '
                "starts again from its first byte; serve the packages from a server that "
                "answers ranges.")
        else:
            transfer.refuse(transfer.SERVER_ERROR,
                            f"the package {url} answered {status} {response.reason}, so every "
                            "install of this list would fail")
    finally:
        connection.close()
    verdict.package = url


def download_and_compare(package, sha256, verdict):
    """Downloads the whole package as the program does and compares its
    SHA-256 with the list's (any letter case); refuses a package whose bytes,
    or whose length, are not what the list and the server's other answers
    say."""
    connection, response, url = transfer.open_url(package, "the package")
    try:
        if not 200 <= response.status <= 299:
            transfer.refuse(transfer.SERVER_ERROR, f"the package {url} answered "
                                                   f"{response.status} {response.reason}")
        declared = response.getheader("Content-Length")
        total = int(declared) if declared and declared.strip().isdigit() else None
        if total is not None and verdict.length is not None and total != verdict.length:
            _disagree(url, f"the first byte's answer gave {verdict.length:,} bytes, the whole "
                           f"download's Content-Length {total:,}")
        digest = hashlib.sha256()
        received = 0
        progress = Progress(f"downloading {url.rsplit('/', 1)[-1]}", total or 0)
        try:
            while data := response.read(1024 * 1024):
                digest.update(data)
                received += len(data)
                progress.advance(len(data))
        except (OSError, http.client.HTTPException) as error:
            transfer.refuse(transfer.STOPPED, f"the package at {url} broke off after "
                                              f"{received:,} bytes ({error!r})")
        progress.finish()
    finally:
        connection.close()
    expected_length = verdict.length if verdict.length is not None else total
    if expected_length is not None and received != expected_length:
        _disagree(url, f"{received:,} bytes came, {expected_length:,} were announced")
    if digest.hexdigest() != sha256.lower():
        transfer.refuse(NOT_MATCHING, f"the package at {url} has the SHA-256 "
                                      f"{digest.hexdigest()}, the list gives {sha256}")
    verdict.length = received
    verdict.full = True


def verify(where, points, expected_version=None, full=False):
    """Checks the release list at where (an address or a file) as a setup
    program built with the public keys points reads it, and for a served
    list what a user would download; returns the Verdict, or refuses in one
    sentence: the program's where it has one, and the reason."""
    if len(points) > 2:
        raise Refusal("Give one or two public keys: the program is built with at most two.")
    served = is_address(where)
    if full and not served:
        raise Refusal("--full downloads the package that a served list names; give the list's "
                      "address, not a file.")
    document = read_list(where)
    version, signer = signing.check_document(document, points)
    values = signing.document_values(document)
    package = utf8_to_wide(values["package"])
    check_package_url(package)
    check_expected_version(version, expected_version)
    verdict = Verdict(version, signer)
    if served:
        ask_for_first_byte(package, verdict)
        if full:
            download_and_compare(package, utf8_to_wide(values["sha256"]), verdict)
    return verdict
