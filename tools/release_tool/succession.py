"""Versions only go up: which version may follow the one a tree's current
release list offers.

A signed list stays valid for ever, and a setup program built with release
keys refuses a list older than the installed release, by its own order of
versions (version_order.py). So a release published under a lower version
than the current one stops every installed keyed client ("The release list
offers an older version than the one installed."), and one whose leading
numbers equal an earlier signed release's, or that has no leading number at
all, is no newer to the program: an older signed list could be replayed in its
place and be taken. Hence a version must begin with a number and be newer
than the current one by that order; the same version again only when asked
for, to sign the same release anew.
"""
from .errors import Refusal
from .scanner import extract_json_string
from .version_order import begins_with_number, compare_versions


def current_version(list_path):
    """The version the release list at list_path offers, as the setup program
    reads it; None when there is no list yet. Refuses a list without a
    version: what it offered cannot be told."""
    try:
        with open(list_path, "rb") as stream:
            document = stream.read()
    except FileNotFoundError:
        return None
    version = extract_json_string(document, "version")
    if not version:
        raise Refusal(f'The current release list "{list_path}" offers no version, so the tool '
                      "cannot tell whether this release is newer; put the list that is served "
                      "there, or remove it to start a new tree.")
    return version


def succession_problem(version, current, allow_same_version=False):
    """Why version may not follow current (the tree's current version, None
    for a new tree), as a whole sentence, or None when it may."""
    if not begins_with_number(version):
        return (f'The version "{version}" does not begin with a number, so setup programs '
                "built with release keys cannot order it: they would take an older signed list "
                "in its place. Give a version such as 1.4.0.")
    if current is None or not begins_with_number(current):
        return None
    order = compare_versions(version, current)
    if order > 0:
        return None
    if version == current:
        if allow_same_version:
            return None
        return (f"Version {version} is the tree's current release already; publish a newer "
                "version, or pass --allow-same-version to sign the same release again.")
    if order == 0:
        return (f'The version "{version}" has the same leading numbers as the current '
                f'release "{current}", and setup programs compare only those: to them it is '
                "no newer release, so an older signed list could be put back in its place. "
                "Raise a number (for instance the last one).")
    return (f"The version {version} is older than the tree's current release {current}: every "
            "installed setup program with release keys would stop with \"The release list "
            "offers an older version than the one installed.\" To roll back, publish the old "
            "app folder under a version above the current one.")


def check_succession(tree_list, version, allow_same_version=False):
    """Refuses version unless it may follow the version of the release list at
    tree_list; returns the warnings: one when the current version has no
    leading number, so that nothing can be compared."""
    current = current_version(tree_list)
    problem = succession_problem(version, current, allow_same_version)
    if problem is not None:
        raise Refusal(problem)
    if current is not None and not begins_with_number(current):
        return [f'the current release list offers the version "{current}", which does not '
                "begin with a number, so the tool cannot tell whether this release is newer."]
    return []

