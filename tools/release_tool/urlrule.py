"""The setup program's rule for every address it downloads from.

HTTPS everywhere; plain HTTP only when the host is "localhost" (any letter
case) or exactly "127.0.0.1". The program splits an address with WinHTTP into
fixed buffers (feed/http_get.cpp, CheckDownloadUrl): 256 characters for the
host, 2,048 for the path and 1,024 for the query and fragment together, each
with room for the terminating NUL. An address that cannot be split, or whose
host, path or query is longer than that, is not valid at all.

tests/feed/url_rule_cases.tsv holds the cases that both the program's tests
and this port's tests run. What the program sends for an accepted address is
in request_target.py, how it reads a redirect in redirect.py.
"""

NOT_VALID = "The download address is not valid."
NEEDS_HTTPS = "The download has to use HTTPS."

HOST_LIMIT = 255  # characters of the host name
PATH_LIMIT = 2047  # characters of the path, with its leading /
EXTRA_LIMIT = 1023  # characters of the query and fragment, with the ? or #

DEFAULT_PORTS = {"http": "80", "https": "443"}


def first_of(text, marks):
    """Index of the first of marks in text, or its length when there is none."""
    return min((at for at in map(text.find, marks) if at >= 0), default=len(text))


def split_url(url):
    """(scheme, user info, host, port text, path, extra) of an absolute URL,
    or None when it has no "scheme://" part."""
    scheme, sep, rest = url.partition("://")
    if not sep or not scheme:
        return None
    cut = first_of(rest, "/?#")
    authority, tail = rest[:cut], rest[cut:]
    extra_at = first_of(tail, "?#")
    path, extra = tail[:extra_at], tail[extra_at:]
    userinfo, at_sign, hostport = authority.rpartition("@")
    if not at_sign:
        userinfo = None
    if hostport.startswith("["):  # IPv6 literal: the port follows the bracket
        close = hostport.find("]") + 1
        host, port = hostport[:close], hostport[close:].removeprefix(":")
    else:
        host, _, port = hostport.partition(":")
    return scheme, userinfo, host, port, path, extra


def is_local_host(host):
    return host.lower() == "localhost" or host == "127.0.0.1"


def url_problem(url):
    """(the program's sentence, why) when the setup program would refuse to
    download from url, or None when it would accept the address."""
    parts = split_url(url)
    if parts is None:
        return NOT_VALID, "it is not an absolute address (scheme://host/path)"
    scheme, _, host, port, path, extra = parts
    scheme = scheme.lower()
    if scheme not in ("http", "https"):
        return NOT_VALID, f'its scheme "{scheme}" is neither https nor http'
    if not host:
        return NOT_VALID, "it names no host"
    if len(host) > HOST_LIMIT:
        return NOT_VALID, (f"its host name is {len(host):,} characters long, more than the "
                           f"{HOST_LIMIT} the setup program takes")
    if port and (not port.isdigit() or not 0 < int(port) <= 65535):
        return NOT_VALID, f'its port "{port}" is not a number from 1 to 65535'
    if len(path) > PATH_LIMIT:
        return NOT_VALID, (f"its path is {len(path):,} characters long, more than the "
                           f"{PATH_LIMIT:,} the setup program takes")
    if len(extra) > EXTRA_LIMIT:
        return NOT_VALID, (f"its query and fragment are {len(extra):,} characters long with the "
                           f"{extra[0]}, more than the {EXTRA_LIMIT:,} the setup program takes")
    if scheme == "https" or is_local_host(host):
        return None
    return NEEDS_HTTPS, (f'it is plain HTTP to "{host}", and the setup program takes plain HTTP '
                         "only to localhost or 127.0.0.1")


def check_download_url(url):
    """The sentence the setup program would fail with for url, or None when it
    would accept the address."""
    problem = url_problem(url)
    return problem[0] if problem else None


def is_secure(url):
    """True for an https address (any letter case), which the rule accepted."""
    return url.partition("://")[0].lower() == "https"
