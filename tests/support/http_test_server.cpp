/*
 * Runs a scripted HTTP/1.1 server on threads of the test process. Start binds a listener and
 * launches Serve, which accepts each connection and hands it to a thread running Answer. Answer
 * reads the request head and records it, then picks the next ScriptedResponse for the target or
 * path under mutex_. It sends headers and a body in pieces, cutting at dropAfter, stallAfter and
 * closeAfter, and credits the bytes to the recorded request; SendEndlessly produces the hostile
 * answers instead. Every wait goes through stopEvent_, so Stop cuts short all stalls and pauses at
 * once.
 */
#include "tests/support/http_test_server.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

namespace testing_support {

namespace {

// send may accept fewer bytes than offered, so this loops until all are gone. Each call offers at
// most 64 KiB so the count fits the int that send takes. It returns false on the first error or
// zero-byte send, and the caller then does not know how much went out.
bool SendAll(SOCKET socket, const char* data, size_t size) {
    while (size > 0) {
        const int piece = static_cast<int>(std::min<size_t>(size, 64 * 1024));
        const int sent = send(socket, data, piece, 0);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool SendText(SOCKET socket, const std::string& text) {
    return SendAll(socket, text.data(), text.size());
}

// Makes the close a reset instead of an orderly shutdown: the client sees the
// connection break, not an end of data.
void ResetConnection(SOCKET socket) {
    // l_onoff 1 with l_linger 0 makes the later closesocket discard unsent data and send a reset.
    linger hard{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof(hard));
}

// Converting through unsigned char keeps tolower defined for bytes above 127; only ASCII letters
// change.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return text;
}

// Any status not listed, such as 302, gets the generic phrase "Status".
std::string ReasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 503:
        return "Service Unavailable";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// Method and target come from the first and last spaces of the request line, so "GET /a b
// HTTP/1.1" yields target "/a b". A line with a single space leaves both method and target empty.
RecordedRequest ParseRequest(const std::string& head) {
    RecordedRequest request;
    const size_t lineEnd = head.find("\r\n");
    request.requestLine = head.substr(0, lineEnd);
    const size_t firstSpace = request.requestLine.find(' ');
    const size_t lastSpace = request.requestLine.rfind(' ');
    if (firstSpace != std::string::npos && lastSpace > firstSpace) {
        request.method = request.requestLine.substr(0, firstSpace);
        request.target = request.requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    }
    // A head without CRLF is a request line alone, with no headers.
    if (lineEnd == std::string::npos) {
        return request;
    }
    request.rawHeaders = head.substr(lineEnd + 2);
    size_t start = lineEnd + 2;
    while (start < head.size()) {
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos) {
            end = head.size();
        }
        const std::string line = head.substr(start, end - start);
        const size_t colon = line.find(':');
        // Lines without a colon are left out of headers but remain in rawHeaders.
        if (colon != std::string::npos) {
            size_t valueStart = colon + 1;
            // Only spaces after the colon are skipped; tabs and trailing spaces stay in the value.
            while (valueStart < line.size() && line[valueStart] == ' ') {
                ++valueStart;
            }
            request.headers.emplace_back(line.substr(0, colon), line.substr(valueStart));
        }
        // After the last line, end is head.size(), so end + 2 passes it and the loop stops.
        start = end + 2;
    }
    return request;
}

// A static file server's answer to a range request (see ScriptedResponse::ranges).
void AnswerRange(const RecordedRequest& request, ScriptedResponse& response) {
    // A missing header reads as empty; the prefix test below fails first, so back() is never
    // reached on an empty Range.
    const std::string range = request.Header("Range");
    const std::string ifRange = request.Header("If-Range");
    // Only an open-ended "bytes=N-" is honoured. A closed range like "bytes=0-99", a non-200
    // script, or an If-Range matching neither validator leaves the full 200 answer untouched.
    if (response.status != 200 || range.rfind("bytes=", 0) != 0 || range.back() != '-' ||
        (!ifRange.empty() && ifRange != response.etag && ifRange != response.lastModified)) {
        return;
    }
    // From "bytes=100-", substr(6) is "100-" and stoull stops at the dash, giving 100.
    const size_t from = std::stoull(range.substr(6));
    const std::string size = std::to_string(response.body.size());
    if (from >= response.body.size()) {
        response.status = 416;
        response.extraHeaders += "Content-Range: bytes */" + size + "\r\n";
        response.body.clear();
        return;
    }
    // With a 10-byte body and "bytes=4-", the header reads "bytes 4-9/10" and the last 6 bytes
    // remain. Content-Length is later taken from the shortened body.
    response.status = 206;
    response.extraHeaders += "Content-Range: bytes " + std::to_string(from) + "-" +
                             std::to_string(response.body.size() - 1) + "/" + size + "\r\n";
    response.body.erase(0, from);
}

} // namespace

// Both names are lowered on every comparison of the linear scan, so a repeated header yields its
// first value.
std::string RecordedRequest::Header(const std::string& name) const {
    for (const auto& header : headers) {
        if (Lower(header.first) == Lower(name)) {
            return header.second;
        }
    }
    return std::string();
}

// Unlike Header, this tells a header sent with an empty value apart from one never sent.
bool RecordedRequest::HasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return Lower(header.first) == Lower(name); });
}

// Each byte is the top 8 bits of a 32-bit multiply-add sequence from a fixed seed. Equal sizes
// give equal bytes, and a shorter result is a prefix of a longer one, so a shifted or cut body
// shows in a comparison.
std::string PatternBytes(size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 0x12345678u;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

HttpTestServer::HttpTestServer() {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
    // Manual reset and initially unset: once Stop sets it, every Wait returns at once until Start
    // resets it.
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

HttpTestServer::~HttpTestServer() {
    Stop();
    CloseHandle(stopEvent_);
    WSACleanup();
}

bool HttpTestServer::Start(std::uint16_t port, const char* listenAddress) {
    // Reset first so a server that was stopped and started again waits normally.
    ResetEvent(stopEvent_);
    in_addr boundAddress{};
    // Anything but dotted IPv4 text is rejected before a socket is made.
    if (inet_pton(AF_INET, listenAddress, &boundAddress) != 1) {
        return false;
    }
    address_ = listenAddress;
    // A bind or listen failure closes that socket and retries with a new one every 100 ms, until
    // five seconds have passed.
    const ULONGLONG deadline = GetTickCount64() + 5000;
    for (;;) {
        SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (listener == INVALID_SOCKET) {
            return false;
        }
        // Earlier connections on a fixed port linger in TIME_WAIT; they must
        // not keep the next test's server from listening there.
        BOOL reuse = TRUE;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
                   sizeof(reuse));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr = boundAddress;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            listen(listener, SOMAXCONN) == 0) {
            // With port 0 the system chooses; getsockname reads back the real port for port_ and
            // Url.
            int length = sizeof(address);
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
            listener_ = listener;
            port_ = ntohs(address.sin_port);
            break;
        }
        closesocket(listener);
        if (GetTickCount64() >= deadline) {
            return false;
        }
        Sleep(100);
    }
    // Serve starts only after listener_ holds the bound socket.
    thread_ = std::thread([this] { Serve(); });
    return true;
}

// Order matters: the event ends every Wait, and closing the listener makes accept fail so Serve
// returns and thread_ joins. Only then are connections_ taken, since nothing else adds to them
// after that.
void HttpTestServer::Stop() {
    SetEvent(stopEvent_);
    if (listener_ != INVALID_SOCKET) {
        closesocket(listener_);
        listener_ = INVALID_SOCKET;
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    // The threads are swapped out under the lock but joined outside it. Each finishing thread
    // takes mutex_ to drop its socket from openSockets_, so joining under the lock would deadlock.
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A connection still open waits for a client that has gone quiet.
        for (SOCKET open : openSockets_) {
            // shutdown makes a blocked recv in Answer return at once instead of after its 15 s
            // timeout. The socket itself is closed by its own thread.
            shutdown(open, SD_BOTH);
        }
        connections.swap(connections_);
    }
    for (std::thread& connection : connections) {
        connection.join();
    }
}

// Widens byte by byte, so only ASCII addresses and paths come through unchanged.
std::wstring HttpTestServer::Url(const std::string& pathAndQuery) const {
    std::wstring url =
        L"http://" + std::wstring(address_.begin(), address_.end()) + L":" + std::to_wstring(port_);
    return url + std::wstring(pathAndQuery.begin(), pathAndQuery.end());
}

void HttpTestServer::Script(const std::string& path, ScriptedResponse response) {
    Script(path, std::vector<ScriptedResponse>{std::move(response)});
}

void HttpTestServer::Script(const std::string& path, std::vector<ScriptedResponse> responses) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replacing a path's script also resets its count, so the new sequence starts from its first
    // response.
    scripts_[path] = std::move(responses);
    answered_[path] = 0;
}

std::vector<RecordedRequest> HttpTestServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, so the caller can read it while connection threads keep appending.
    return requests_;
}

size_t HttpTestServer::BodyBytesSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t sent = 0;
    for (const RecordedRequest& request : requests_) {
        sent += request.bodyBytesSent;
    }
    return sent;
}

void HttpTestServer::AddBodyBytesSent(size_t request, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // requests_ can reallocate on push_back, so callers keep an index rather than a reference, and
    // update it under the lock.
    requests_[request].bodyBytesSent += bytes;
}

bool HttpTestServer::Wait(DWORD ms) {
    // True when the whole time passed, false when the stop event was set; callers drop the
    // connection on false.
    return WaitForSingleObject(stopEvent_, ms) == WAIT_TIMEOUT;
}

// Each connection is answered on a thread of its own and closed there.
void HttpTestServer::Serve() {
    for (;;) {
        SOCKET client = accept(listener_, nullptr, nullptr);
        if (client == INVALID_SOCKET) {
            return; // the listener was closed by Stop
        }
        // These timeouts bound each recv and send, so a silent or non-reading client cannot hold a
        // connection thread indefinitely.
        DWORD timeoutMs = 15000;
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
                   sizeof(timeoutMs));
        setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeoutMs),
                   sizeof(timeoutMs));
        // The socket is registered before its thread starts, so Stop never misses it. Holding the
        // lock also keeps the thread's own erase from running before this push.
        std::lock_guard<std::mutex> lock(mutex_);
        openSockets_.push_back(client);
        connections_.emplace_back([this, client] {
            Answer(client);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                openSockets_.erase(std::find(openSockets_.begin(), openSockets_.end(), client));
            }
            // Closed only after leaving openSockets_, so Stop never shuts down a handle already
            // closed.
            closesocket(client);
        });
    }
}

void HttpTestServer::Answer(SOCKET client) {
    std::string head;
    char buffer[4096];
    // Reads until the blank line ending the head, giving up at 64 KiB. Bytes after the blank line,
    // such as a request body, are ignored, and a failed recv returns without recording anything.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
        const int received = recv(client, buffer, sizeof(buffer), 0);
        if (received <= 0) {
            return;
        }
        head.append(buffer, static_cast<size_t>(received));
    }
    // If the 64 KiB cap ended the loop, find gives npos and the whole buffer is parsed as the
    // head.
    RecordedRequest request = ParseRequest(head.substr(0, head.find("\r\n\r\n")));
    const std::string path = request.target.substr(0, request.target.find('?'));
    ScriptedResponse response;
    size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // This request's slot in requests_, used later to credit the body bytes sent.
        index = requests_.size();
        requests_.push_back(request);
        // An exact target with its query beats the bare path. The count is kept under whichever
        // key matched, so the two have separate sequences.
        auto found = scripts_.find(request.target);
        if (found == scripts_.end()) {
            found = scripts_.find(path);
        }
        if (found != scripts_.end()) {
            size_t& answered = answered_[found->first];
            // Example: with three responses, requests one to three get them in order and every
            // later request gets the third.
            response = found->second[std::min(answered, found->second.size() - 1)];
            ++answered;
        } else {
            response.status = 404;
        }
    }
    // Range handling may rewrite the status, body and Content-Range. It runs before the validators
    // are added, so ETag and Last-Modified go out with 206 and 416 too.
    if (response.ranges) {
        AnswerRange(request, response);
    }
    if (!response.etag.empty()) {
        response.extraHeaders += "ETag: " + response.etag + "\r\n";
    }
    if (!response.lastModified.empty()) {
        response.extraHeaders += "Last-Modified: " + response.lastModified + "\r\n";
    }

    // A stall sends nothing; the connection closes when the wait ends or Stop sets the event.
    if (response.stallBeforeHeadersMs > 0) {
        Wait(response.stallBeforeHeadersMs);
        return;
    }

    // A delay cut short by Stop drops the connection instead of answering.
    if (response.delayBeforeHeadersMs > 0 && !Wait(response.delayBeforeHeadersMs)) {
        return;
    }

    const std::string statusLine = "HTTP/1.1 " + std::to_string(response.status) + " " +
                                   ReasonPhrase(response.status) + "\r\n";
    if (response.endlessHeaders || response.endlessBody) {
        SendEndlessly(client, statusLine, response);
        return;
    }

    std::string headers = statusLine;
    // A scripted contentLength changes only the announced length; the real body is still sent, so
    // the two may disagree.
    headers += response.chunked
                   ? "Transfer-Encoding: chunked\r\n"
                   : "Content-Length: " +
                         (response.contentLength.empty() ? std::to_string(response.body.size())
                                                         : response.contentLength) +
                         "\r\n";
    headers += response.extraHeaders;
    // Each connection answers one request and then closes.
    headers += "Connection: close\r\n\r\n";
    if (!SendText(client, headers)) {
        return;
    }

    const std::string& body = response.body;
    // A chunkSize of 0 is raised to 1 so the loop always advances.
    const size_t chunkSize = std::max<size_t>(response.chunkSize, 1);
    size_t sent = 0;
    while (sent < body.size()) {
        size_t piece = std::min(chunkSize, body.size() - sent);
        // Cut the piece so a drop or a stall happens at its exact byte.
        for (size_t mark : {response.dropAfter, response.stallAfter, response.closeAfter}) {
            // Example: with chunkSize 4096 and dropAfter 1000, the first piece is cut to 1000
            // bytes. The next pass starts at sent == 1000 and resets.
            if (mark > sent && mark < sent + piece) {
                piece = mark - sent;
            }
        }
        // Checked before sending, so exactly dropAfter bytes have gone out; dropAfter 0 resets
        // straight after the headers.
        if (sent == response.dropAfter) {
            ResetConnection(client);
            return;
        }
        // Leaves for the orderly close below. With chunked encoding, sent then falls short of the
        // size, so no final chunk is sent.
        if (sent == response.closeAfter) {
            break;
        }
        if (sent == response.stallAfter && !Wait(response.stallMs)) {
            return;
        }
        // Pauses fall only between pieces, never before the first.
        if (sent > 0 && response.pauseBetweenPiecesMs > 0 && !Wait(response.pauseBetweenPiecesMs)) {
            return;
        }
        bool ok = true;
        if (response.chunked) {
            char size[32];
            // The chunk size line is hexadecimal: a 4096-byte piece is announced as "1000".
            snprintf(size, sizeof(size), "%zx\r\n", piece);
            ok = SendText(client, size) && SendAll(client, body.data() + sent, piece) &&
                 SendText(client, "\r\n");
        } else {
            ok = SendAll(client, body.data() + sent, piece);
        }
        if (!ok) {
            return;
        }
        sent += piece;
        // Credited per piece, so a test can read progress while the body is still going out.
        AddBodyBytesSent(index, piece);
    }
    // A dropAfter at or past the end sends the whole body and then resets instead of closing. For
    // example, dropAfter equal to the body's size does this.
    if (response.dropAfter != kWholeBody && response.dropAfter >= body.size()) {
        ResetConnection(client);
        return;
    }
    if (response.chunked && sent == body.size()) {
        if (body.empty()) {
            // Wine 8's WinHTTP fails WinHttpQueryDataAvailable with error 122
            // in about one run of four when the headers and the last chunk of
            // an empty chunked body arrive in one read; Windows does not. Let
            // them arrive apart, so the test sees the program, not that defect.
            Sleep(50);
        }
        SendText(client, "0\r\n\r\n");
    }
    // Half-closes so the client sees end of data, then drains input until the client closes or the
    // receive timeout passes. Closing with unread input would turn the close into a reset.
    shutdown(client, SD_SEND);
    // Let the client read everything before the socket goes away.
    while (recv(client, buffer, sizeof(buffer), 0) > 0) {
    }
}

// The hostile answers: header lines or body pieces until the client stops
// taking them (a failed send), the server stops, or the byte limit is reached.
void HttpTestServer::SendEndlessly(SOCKET client, const std::string& statusLine,
                                   const ScriptedResponse& response) {
    size_t sent = 0;
    // sent counts every byte offered, including the piece that crosses the limit, which is then
    // not sent.
    auto sendCounted = [&](const std::string& text) {
        sent += text.size();
        // A zero-time check of the stop event lets Stop end the flood between sends.
        return WaitForSingleObject(stopEvent_, 0) == WAIT_TIMEOUT &&
               sent <= response.hostileLimitBytes && SendText(client, text);
    };
    if (response.endlessHeaders) {
        // Each header line is about 115 bytes, so the default limit allows over two million lines.
        const std::string filler(100, 'x');
        if (sendCounted(statusLine)) {
            for (size_t line = 0;; ++line) {
                if (!sendCounted("X-Filler-" + std::to_string(line) + ": " + filler + "\r\n")) {
                    break;
                }
            }
        }
        // The header flood ends with the connection thread's ordinary close, not a reset.
        return;
    }

    std::string headers = statusLine;
    if (response.chunked) {
        headers += "Transfer-Encoding: chunked\r\n";
    } else if (!response.contentLength.empty()) {
        headers += "Content-Length: " + response.contentLength + "\r\n";
    }
    headers += "Connection: close\r\n\r\n";
    // An empty body becomes one "x", so there is something to repeat and the modulo below never
    // divides by zero.
    const std::string body = response.body.empty() ? std::string(1, 'x') : response.body;
    const size_t chunkSize = std::max<size_t>(response.chunkSize, 1);
    bool going = sendCounted(headers);
    for (size_t at = 0, pieces = 0; going; ++pieces) {
        if (pieces > 0 && response.pauseBetweenPiecesMs > 0 &&
            !Wait(response.pauseBetweenPiecesMs)) {
            break;
        }
        std::string piece = body.substr(at, chunkSize);
        // Example: a 10-byte body with chunkSize 4 sends bytes 0-3, 4-7 and 8-9, then 0-3 again; a
        // piece never spans the wrap.
        at = (at + piece.size()) % body.size();
        if (response.chunked) {
            char size[32];
            snprintf(size, sizeof(size), "%zx\r\n", piece.size());
            piece = size + piece + "\r\n";
        }
        going = sendCounted(piece);
    }
    // The body flood always ends in a reset, so the client sees a broken connection rather than a
    // complete answer.
    ResetConnection(client);
}

} // namespace testing_support
