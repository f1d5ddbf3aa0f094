"""The setup program a package carries, and the release keys it trusts.

A package may carry the setup program as "MovoraSetup.exe" beside Movora.exe.
Every install of that release makes it the setup copy in the install root,
which the app starts for every later update: from then on the users of the
release accept only lists signed with a key that program trusts. So it must be
a program Windows can start there (windows_program.py), and before a signed
release goes out, its setup program must trust the signing key, no test key,
and no key the team has retired.

A setup program keeps its trusted keys as text behind a marker (see
feed/release_keys.cpp.in): "MovoraSetup trusted keys{" then the keys as the
build was configured with them (none, or one or two of 128 hexadecimal digits
in either letter case, separated by ";"), then "}".
"""
import re
import zipfile

from .errors import Refusal
from .signing import TEST_PUBLIC_KEYS
from .windows_program import program_problem, program_version

SETUP_EXE = "MovoraSetup.exe"
_MARKED_KEYS = re.compile(rb"MovoraSetup trusted keys\{([^}\x00]{0,400})\}")
_KEY = re.compile(r"[0-9A-Fa-f]{128}")


def trusted_keys(program):
    """The public keys (in capitals) that a setup program's bytes say it
    trusts: an empty list for a build without keys; None when the program
    does not say, or says it in more than one way."""
    found = set(_MARKED_KEYS.findall(program))
    if len(found) != 1:
        return None
    text = found.pop().decode("ascii", "replace")
    if not text:
        return []
    keys = text.split(";")
    if len(keys) > 2 or not all(_KEY.fullmatch(key) for key in keys):
        return None
    return [key.upper() for key in keys]


# What to give instead of a program that cannot be the setup copy.
_SHIP_THE_RELEASE_BUILD = ("ship the 64-bit release build, build/release/bin/MovoraSetup.exe "
                           "(signed)")


def check_program(program, where):
    """Refuses the bytes of a setup program that Windows could not start as
    the users' setup copy; where names it ('The setup program "x"')."""
    problem = program_problem(program)
    if problem is not None:
        raise Refusal(f"{where} {problem}; {_SHIP_THE_RELEASE_BUILD}.")


def check_program_file(path):
    """Refuses a file that cannot be the setup program to pack: missing, not a
    file, or not a 64-bit Windows program with a window whose header parses
    whole."""
    try:
        with open(path, "rb") as stream:
            program = stream.read()
    except IsADirectoryError:
        raise Refusal(f'The setup program "{path}" is a folder, not a program.') from None
    except OSError as error:
        raise Refusal(f'The setup program "{path}" cannot be read ({error.strerror}).') from None
    check_program(program, f'The setup program "{path}"')


def carried_program(package, entry):
    """The bytes of the setup program that package carries as entry (from
    PackageShape.setup_entry)."""
    with zipfile.ZipFile(package) as archive:
        return archive.read(entry)


def _short(key):
    return f"{key[:16]}..."


def _names(keys):
    return " and ".join(_short(key) for key in keys)


def check_carried(package, entry):
    """Refuses a package whose setup program (entry, None when it carries
    none) Windows could not start as the users' setup copy."""
    if entry is not None:
        check_program(carried_program(package, entry),
                      f'The setup program "{entry}" in the package')


def check_for_signing(package, entry, key, allow_test_key, current_keys=()):
    """Warnings about the setup program a release signed with key carries as
    entry (None: it carries none). Refuses a program whose trusted keys cannot
    be read, one built without keys, one that does not trust key, one that
    trusts a test key unless allow_test_key, and one that trusts a key outside
    current_keys (the team's current public keys, as given): users who
    install it would refuse the next lists, or trust anyone, or a key the team
    has retired."""
    if entry is None:
        return [f"the package carries no setup program ({SETUP_EXE} beside Movora.exe; "
                "pack --setup adds it), so installed setup copies stay as they are: they "
                "must trust the keys of the lists to come."]
    keys = trusted_keys(carried_program(package, entry))
    where = f'The setup program "{entry}" in the package'
    if keys is None:
        raise Refusal(f"{where} does not say which release keys it trusts (it is no "
                      "MovoraSetup.exe built from this source tree), so nothing shows that "
                      "its users would accept the lists signed after this release.")
    if not keys:
        raise Refusal(f"{where} is built without release keys (MOVORA_RELEASE_PUBLIC_KEYS): "
                      "it would install unsigned lists, so it must not ship in a signed release.")
    if key.public_key not in keys:
        raise Refusal(f"{where} trusts the key{'s' if len(keys) > 1 else ''} {_names(keys)}, "
                      f"not the signing key {_short(key.public_key)}, so every user who "
                      "installs this release would refuse its next lists.")
    test_keys = [k for k in keys if k in TEST_PUBLIC_KEYS]
    if test_keys and not allow_test_key:
        raise Refusal(f"{where} trusts the test key {TEST_PUBLIC_KEYS[test_keys[0]]}, whose "
                      "private half is public, so anyone could sign lists for its users; ship "
                      "a setup program built with the team's keys, or pass --allow-test-key for "
                      "a test or the demo.")
    current = {text.strip().upper() for text in current_keys}
    stale = [k for k in keys if k not in current]
    if stale and not current:
        raise Refusal(f"{where} trusts the key{'s' if len(keys) > 1 else ''} {_names(keys)}, and "
                      "no --public-key names the team's current keys; give each current key "
                      "with --public-key, so that a retired key cannot come back with this "
                      "release.")
    if stale:
        many = len(stale) > 1
        raise Refusal(f"{where} trusts the key{'s' if many else ''} {_names(stale)}, which "
                      f"{'are' if many else 'is'} not among the --public-key values given (the "
                      "team's current keys), so every user who installs this release would "
                      f"trust {'them' if many else 'it'} again; if retired, repack the app "
                      "folder with the current setup program (pack --setup) and publish it under "
                      "a higher version, else give the key with --public-key.")
    return []


def describe(package, entry):
    """One line on what the package carries, for publish's report: the
    program, the version its version resource gives, and the keys it
    trusts."""
    if entry is None:
        return f"none (the package carries no {SETUP_EXE}; setup copies stay as they are)"
    program = carried_program(package, entry)
    version = program_version(program)
    named = f"{entry} {version}" if version else f"{entry} (no version resource)"
    keys = trusted_keys(program)
    if keys is None:
        return f"{named}, which does not say which keys it trusts"
    if not keys:
        return f"{named}, built without release keys"
    return f"{named}, trusting the key{'s' if len(keys) > 1 else ''} {_names(keys)}"
