"""What the setup program sends as the request target for an address the URL
rule accepted: WinHTTP escapes the path and query by default, and a fragment is
not dropped but sent as part of the path.

tests/feed/request_targets.tsv holds the cases that both the program's tests
and this port's tests run.
"""
import urllib.parse

from .urlrule import split_url

# What WinHTTP escapes in a request's path and query by default: the space,
# the characters a URL may not hold as they are, control characters and
# everything outside ASCII. The percent sign stays, so an escaped URL is sent
# as it is.
_ESCAPED = set(' "#<>[\\]^`{|}')


def request_target(url):
    """The path and query that the setup program sends for an address the rule
    accepted: the path followed by the query and fragment, escaped as WinHTTP
    escapes them, so a fragment reaches the server as "%23..." in the path."""
    _, _, _, _, path, extra = split_url(url)
    target = path + extra
    if not target.startswith("/"):
        target = "/" + target
    return "".join(urllib.parse.quote(char, safe="")
                   if char in _ESCAPED or ord(char) < 0x20 or ord(char) >= 0x7F else char
                   for char in target)


def fragment_problem(url):
    """Why a package URL must not carry a fragment, or None when it has none:
    the program does not drop a fragment, it sends it to the server as part of
    the path, so it would download another file than the URL names."""
    parts = split_url(url)
    extra = parts[5] if parts else ""
    at = extra.find("#")
    if at < 0:
        return None
    fragment = extra[at:]
    return (f'it ends in the fragment "{fragment}", which the setup program sends to the '
            f'server as part of the path ("{request_target(url)}"), so it would ask for another '
            "file than the URL names")
