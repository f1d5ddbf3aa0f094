"""Where a redirect leads, as the setup program reads a Location header
(feed/resolve_location.cpp): against the URL that answered with it.

tests/feed/redirect_locations.tsv holds the cases that both the program's
tests and this port's tests run.
"""
from .urlrule import first_of

def _has_scheme(text):
    """True when text starts with a URL scheme: an ASCII letter, then ASCII
    letters, digits, +, - or ., then a colon."""
    colon = text.find(":")
    if colon <= 0 or not (text[0].isascii() and text[0].isalpha()):
        return False
    return all(c.isascii() and (c.isalnum() or c in "+-.") for c in text[1:colon])


def _remove_dot_segments(path):
    """path (starting with /) with its . and .. segments worked out; a ..
    above the root stays at the root."""
    kept = []
    segments = path[1:].split("/")
    for index, segment in enumerate(segments):
        if segment == "..":
            if kept:
                kept.pop()
        elif segment != ".":
            kept.append(segment)
        # "a/.." and "a/." name the folder itself: keep its trailing /.
        if index == len(segments) - 1 and segment in (".", ".."):
            kept.append("")
    return "/" + "/".join(kept) if kept else "/"


def resolve_location(base, location):
    """The URL a redirect's Location names, read against base, the URL that
    answered with it (which passed the URL rule): absolute, "//host/p",
    "/p", "?q", "#f" and relative paths, as the setup program reads them."""
    if _has_scheme(location):
        return location
    scheme_end = base.find("://")
    if scheme_end < 0:
        return location
    if location.startswith("//"):
        return base[:scheme_end + 1] + location
    authority_end = _first_of_from(base, "/?#", scheme_end + 3)
    origin = base[:authority_end]
    base_path_end = _first_of_from(base, "?#", authority_end)
    without_fragment = base[:_first_of_from(base, "#", authority_end)]
    if not location:
        return without_fragment
    if location[0] == "?":
        return base[:base_path_end] + location
    if location[0] == "#":
        return without_fragment + location
    path_end = first_of(location, "?#")
    path = location[:path_end]
    if not path.startswith("/"):
        base_path = base[authority_end:base_path_end] or "/"
        path = base_path[:base_path.rfind("/") + 1] + path
    return origin + _remove_dot_segments(path) + location[path_end:]


def _first_of_from(text, marks, start):
    """Index of the first of marks in text at or after start, or its length."""
    return start + first_of(text[start:], marks)
