"""The setup program's order of release versions (feed/version_order.cpp),
ported number for number, so that the tool calls a version newer exactly when
a program built with release keys would.

A version is read as its leading run of dot-separated decimal numbers ("1.10.2"
of "1.10.2-beta"; the run ends at anything but a dot followed by a digit), and
two runs compare number by number, a missing number counting as 0. Numbers of
any length compare by value. A text that does not begin with an ASCII digit has
no number to compare: the program never calls it older, nor anything older
than it.

tests/feed/version_order_cases.tsv holds the pairs that both the program's
tests and this port's tests run.
"""


def begins_with_number(version):
    """True when version begins with an ASCII digit, so that it takes part in
    the order at all."""
    return bool(version) and "0" <= version[0] <= "9"


def _take_number(rest):
    """(the next number of the leading run as digits without leading zeros,
    empty for zero and once the run has ended; what follows it, past the dot
    that joins the next number, or empty where the run ends)."""
    end = 0
    while end < len(rest) and "0" <= rest[end] <= "9":
        end += 1
    digits = rest[:end].lstrip("0")
    if end + 1 < len(rest) and rest[end] == "." and "0" <= rest[end + 1] <= "9":
        return digits, rest[end + 1:]
    return digits, ""


def compare_versions(version, than):
    """-1, 0 or 1 as version is older than, the same as or newer than than by
    their leading numbers; None when either has no leading number."""
    if not begins_with_number(version) or not begins_with_number(than):
        return None
    while version or than:
        ours, version = _take_number(version)
        theirs, than = _take_number(than)
        # Without leading zeros, the longer number is the larger one.
        if (len(ours), ours) != (len(theirs), theirs):
            return -1 if (len(ours), ours) < (len(theirs), theirs) else 1
    return 0


def is_older_version(version, than):
    """The program's IsOlderVersion: True when version is older than than."""
    return compare_versions(version, than) == -1
