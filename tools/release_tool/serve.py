"""A local release server for development and tests: serves a published tree
over HTTP on loopback, or over HTTPS with a given certificate, with a
Content-Length on every answer and one log line per request on stderr.

Files are served as a common static web server serves them, so that a local
try resumes a download as production does: every file carries a strong
"ETag" and a "Last-Modified"; a single "Range" gets "206" with its
"Content-Range", or "416" when it starts past the end; an "If-Range" that no
longer names the file (another ETag, or a date that is not its own) gets the
whole file with "200".

It always listens on 127.0.0.1; --host only chooses the name in the printed
address (a certificate usually names "localhost").
"""
import errno
import functools
import http.server
import os
import re
import signal
import ssl
import sys

from .errors import Refusal

LOOPBACK = "127.0.0.1"
HOST_NAMES = ("127.0.0.1", "localhost")


class ReleaseHandler(http.server.SimpleHTTPRequestHandler):
    """Static files (with Content-Length, as the base class sends them); a
    release list is never cached, so a new release shows at once."""

    def end_headers(self):
        if self.path.split("?", 1)[0].endswith(".json"):
            self.send_header("Cache-Control", "no-cache")
        super().end_headers()

    def send_head(self):
        """Headers for a file, ranged where the request allows; the base class
        answers everything else (folders, missing files, If-Modified-Since)."""
        path = self.translate_path(self.path)
        if not os.path.isfile(path) or self.headers.get("If-Modified-Since"):
            return super().send_head()
        try:
            source = open(path, "rb")
        except OSError:
            return super().send_head()
        try:
            status = os.fstat(source.fileno())
            size = status.st_size
            tag = f'"{size:x}-{status.st_mtime_ns:x}"'
            modified = self.date_time_string(int(status.st_mtime))
            first, last = self.requested_range(size, tag, modified)
            if first is not None and first >= size:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                source.close()
                return None
            if first is None:
                self.send_response(200)
                first, last = 0, size - 1
            else:
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
            self.send_header("Content-Type", self.guess_type(path))
            self.send_header("Content-Length", str(last - first + 1))
            self.send_header("Last-Modified", modified)
            self.send_header("ETag", tag)
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()
            source.seek(first)
            return BoundedReader(source, last - first + 1)
        except BaseException:
            source.close()
            raise

    def requested_range(self, size, tag, modified):
        """(first, last) of the one byte range asked for, (None, None) for
        the whole file: no Range, a form this server does not serve (several
        ranges), or an If-Range that names another version of the file. A
        first past the end is returned as it is, for the 416."""
        asked = self.headers.get("Range")
        match = re.fullmatch(r"\s*bytes=(\d*)-(\d*)\s*", asked or "")
        if match is None or match.group(1) == match.group(2) == "":
            return None, None
        condition = self.headers.get("If-Range")
        if condition is not None and condition.strip() not in (tag, modified):
            return None, None
        if match.group(1) == "":
            # The last n bytes.
            count = int(match.group(2))
            if count == 0:
                return size, size
            return max(size - count, 0), size - 1
        first = int(match.group(1))
        if first >= size:
            return first, first
        last = int(match.group(2)) if match.group(2) else size - 1
        if last < first:
            return None, None
        return first, min(last, size - 1)

    def log_message(self, format, *args):
        sys.stderr.write(f"{self.address_string()} {self.log_date_time_string()} {format % args}\n")
        sys.stderr.flush()


class BoundedReader:
    """The next count bytes of a file, for the body of a ranged answer."""

    def __init__(self, source, count):
        self.source, self.left = source, count

    def read(self, size=-1):
        if size is None or size < 0 or size > self.left:
            size = self.left
        data = self.source.read(size)
        self.left -= len(data)
        return data

    def close(self):
        self.source.close()


class ReleaseServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, handler, tls=None):
        self.tls = tls
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a client
        # that connects and says nothing cannot hold up the others.
        if self.tls is not None:
            request.settimeout(30)
            request = self.tls.wrap_socket(request, server_side=True)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        sys.stderr.write(f"{client_address[0]} connection ended: {error}\n")
        sys.stderr.flush()


def tls_context(cert, key):
    """A server TLS context for the certificate (and key, when it is not in the
    certificate file); refuses files that cannot be loaded."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    try:
        context.load_cert_chain(cert, key)
    except (OSError, ssl.SSLError) as error:
        which = f'"{cert}"' + (f' with the key "{key}"' if key else "")
        reason = getattr(error, "strerror", None) or getattr(error, "reason", None) or error
        raise Refusal(f"The certificate {which} could not be loaded ({reason}).") from None
    return context


def make_server(folder, port, host, cert=None, key=None):
    """A bound, listening server for folder; refuses a folder that is not
    there, a port that is taken and a certificate that cannot be loaded."""
    if not os.path.isdir(folder):
        raise Refusal(f'The folder "{folder}" does not exist.')
    if host not in HOST_NAMES:
        raise Refusal(f'The host "{host}" is not loopback; the server only serves 127.0.0.1 '
                      "or localhost.")
    if key and not cert:
        raise Refusal("A key was given without a certificate; give both with --cert and --key.")
    tls = tls_context(cert, key) if cert else None
    handler = functools.partial(ReleaseHandler, directory=os.path.abspath(folder))
    try:
        return ReleaseServer((LOOPBACK, port), handler, tls)
    except OSError as error:
        if error.errno == errno.EADDRINUSE:
            raise Refusal(f"Port {port} on {LOOPBACK} is taken by another program; stop it or "
                          "choose another port with --port.") from None
        if error.errno == errno.EACCES:
            raise Refusal(f"Port {port} on {LOOPBACK} needs rights this account lacks; "
                          "choose a port above 1023.") from None
        raise Refusal(f"Cannot listen on port {port} of {LOOPBACK} ({error.strerror}).") from None


def run(folder, port, host, cert=None, key=None):
    """Serves folder until interrupted (Ctrl+C or SIGTERM); returns 0."""
    server = make_server(folder, port, host, cert, key)
    scheme = "https" if server.tls else "http"
    origin = f"{scheme}://{host}:{server.server_address[1]}"
    print(f'serving "{os.path.abspath(folder)}" at {origin}/ '
          f"(release list: {origin}/releases/latest.json); Ctrl+C stops it", flush=True)

    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    print("stopped", flush=True)
    return 0
