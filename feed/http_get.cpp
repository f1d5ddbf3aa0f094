#include "feed/http_get.h"

#include "feed/async_request.h"
#include "feed/attempt_rule.h"
#include "feed/resolve_location.h"
#include "feed/response_headers.h"
#include "feed/winhttp_calls.h"
#include "install/fs_calls.h"
#include "shell/app_state.h"
#include "shell/scoped.h"
#include "shell/setup_version.h"

#include <winhttp.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>

namespace {

constexpr wchar_t kUserAgent[] = L"MovoraSetup/" MOVORA_SETUP_VERSION_TEXT;
constexpr wchar_t kProgressLabel[] = L"Downloading";
constexpr int kResolveTimeoutMs = 8000;
constexpr int kConnectTimeoutMs = 8000;
constexpr int kSendTimeoutMs = 20000;
constexpr int kHighestPercent = 99;
// How often a file body is flushed for HttpTransfer::flushed: a process that
// dies loses at most this much of its download, and each flush waits for the
// disk, so not more often.
constexpr ULONGLONG kFlushEveryMs = 1000;
// A chain of redirects longer than this ends the transfer; it also ends a
// server that sends the client round in a circle.
constexpr int kMostRedirects = 5;

constexpr DWORD kHostBufferChars = 256;
constexpr DWORD kPathBufferChars = 2048;
constexpr DWORD kExtraBufferChars = 1024;

constexpr wchar_t kCannotOpen[] = L"Could not open a connection.";
constexpr wchar_t kCannotReach[] = L"Could not reach the download server.";
constexpr wchar_t kServerError[] = L"The server returned an error.";
constexpr wchar_t kStopped[] = L"The download stopped.";
constexpr wchar_t kCannotSave[] = L"Could not save the download.";
constexpr wchar_t kCancelled[] = L"Cancelled.";

struct InternetCloser {
    void operator()(HINTERNET handle) const { GetWinHttpCalls()->closeHandle(handle); }
};
using UniqueInternet = std::unique_ptr<std::remove_pointer_t<HINTERNET>, InternetCloser>;

// Whole-text comparisons: WinHttpCrackUrl keeps a NUL inside the host, and a
// C-string comparison would stop there and take "localhost\0.evil" as local.
bool IsLocalHost(const std::wstring& host) {
    constexpr wchar_t kLocalHost[] = L"localhost";
    return (host.size() == std::size(kLocalHost) - 1 && _wcsicmp(host.c_str(), kLocalHost) == 0) ||
           host == L"127.0.0.1";
}

// Where one request goes, as CheckDownloadUrl splits a URL.
struct Target {
    std::wstring host;
    std::wstring pathAndQuery;
    INTERNET_PORT port = 0;
    bool secure = false;
};

// The handles of one request; the request closes before its connection.
struct Exchange {
    UniqueInternet connection;
    UniqueInternet request;
    Completion* completion = nullptr; // belongs to the request (async_request.h)
};

// How one attempt of a transfer ended.
enum class AttemptEnd {
    Whole, // the whole entity is held
    Again, // ended early: another attempt may go on from where it stopped
    Final, // the transfer fails with the sentence in error
};

// What the attempts of one HttpGet share.
struct Transfer {
    const WinHttpCalls& http;
    HINTERNET session;
    const std::wstring& url;
    HttpTransfer& record;
    bool reportProgress;
    long long retryAfterMs; // what a busy server asked for; -1 when it did not
};

// Errors of a connection that broke or could not be made, which another
// attempt may get past; any other (a refused certificate above all) is final.
bool IsPassingError(DWORD error) {
    switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case WSAECONNRESET:
    case WSAETIMEDOUT:
    case WSAECONNREFUSED:
        return true;
    default:
        return false;
    }
}

// Waits for one asynchronous step of the request. Returns Whole when it
// completed; otherwise the end of the attempt, with its sentence in error:
// "Cancelled." for a cancel, "Could not reach the download server." for a
// failure, which another attempt may get past when the error is a passing
// one.
AttemptEnd Await(Completion& completion, BOOL started, std::wstring& error) {
    DWORD code = 0;
    switch (AwaitCall(completion, started, code)) {
    case CallEnd::Completed:
        return AttemptEnd::Whole;
    case CallEnd::Cancelled:
        error = kCancelled;
        return AttemptEnd::Final;
    case CallEnd::Failed:
        break;
    }
    error = kCannotReach;
    return IsPassingError(code) ? AttemptEnd::Again : AttemptEnd::Final;
}

// Connects to target, sends the GET with extraHeaders and receives the
// response headers. Whole when that worked; otherwise as Await says. The
// handles opened so far stay in exchange for its owner to close.
AttemptEnd OpenExchange(const WinHttpCalls& http, HINTERNET session, const Target& target,
                        const std::wstring& extraHeaders, Exchange& exchange, std::wstring& error) {
    exchange.connection.reset(http.connect(session, target.host.c_str(), target.port, 0));
    if (exchange.connection) {
        exchange.request.reset(http.openRequest(exchange.connection.get(), L"GET",
                                                target.pathAndQuery.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                target.secure ? WINHTTP_FLAG_SECURE : 0));
    }
    if (exchange.request) {
        exchange.completion = AttachCompletion(http, exchange.request.get());
    }
    if (exchange.completion == nullptr) {
        error = kCannotReach;
        return AttemptEnd::Final;
    }
    HINTERNET request = exchange.request.get();
    Completion& completion = *exchange.completion;
    AttemptEnd end = Await(
        completion,
        http.sendRequest(
            request, extraHeaders.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extraHeaders.c_str(),
            static_cast<DWORD>(extraHeaders.size()), WINHTTP_NO_REQUEST_DATA, 0, 0,
            reinterpret_cast<DWORD_PTR>(&completion)),
        error);
    if (end == AttemptEnd::Whole) {
        end = Await(completion, http.receiveResponse(request, nullptr), error);
    }
    return end;
}

bool IsRedirectStatus(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A busy server: another attempt, after the wait it asks for.
bool IsPassingStatus(DWORD status) {
    return status == 429 || status == 502 || status == 503 || status == 504;
}

DWORD QueryStatus(const WinHttpCalls& http, HINTERNET request) {
    DWORD status = 0;
    DWORD size = sizeof(status);
    http.queryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    return status;
}

// The response header name as text; empty when it is missing. Its length is
// bounded by the stack's limit on response headers.
std::wstring QueryText(const WinHttpCalls& http, HINTERNET request, const wchar_t* name) {
    DWORD size = 0;
    std::wstring text;
    // Without a buffer the query can only fail; asking for more room is what
    // says the header is there.
    if (!http.queryHeaders(request, WINHTTP_QUERY_CUSTOM, name, nullptr, &size,
                           WINHTTP_NO_HEADER_INDEX) &&
        GetLastError() == ERROR_INSUFFICIENT_BUFFER && size >= sizeof(wchar_t)) {
        text.assign(size / sizeof(wchar_t), L'\0');
        if (!http.queryHeaders(request, WINHTTP_QUERY_CUSTOM, name, text.data(), &size,
                               WINHTTP_NO_HEADER_INDEX)) {
            size = 0;
        }
        text.resize(size / sizeof(wchar_t));
    }
    return text;
}

// What a later request may name in If-Range: the strong ETag, or without any
// ETag the Last-Modified date. A weak ETag says the bytes may differ while it
// stays the same, so nothing may be resumed then. Empty as well when the value
// holds anything but visible ASCII and spaces: it goes back into a request
// header.
std::wstring StrongValidator(const WinHttpCalls& http, HINTERNET request) {
    const std::wstring etag = QueryText(http, request, L"ETag");
    std::wstring validator = etag.empty() ? QueryText(http, request, L"Last-Modified") : etag;
    if (etag.rfind(L"W/", 0) == 0) {
        validator.clear();
    }
    return IsHeaderText(validator) ? validator : std::wstring();
}

// The partial bytes cannot be used: the next attempt starts from zero.
// Hands the account of the bytes held to the transfer's flushed callback,
// once file (none: nothing to flush) has them on disk.
void Account(HttpTransfer& record, HANDLE file) {
    if (record.flushed != nullptr && (file == nullptr || FlushFileBuffers(file))) {
        record.flushed(record, record.flushedContext);
    }
}

AttemptEnd ForgetPartial(HttpTransfer& record) {
    record.have = 0;
    record.total = 0;
    record.validator.clear();
    record.error = kStopped;
    Account(record, nullptr);
    return AttemptEnd::Again;
}

int ProgressPercent(std::uint64_t have, std::uint64_t total) {
    if (total == 0) {
        return 0;
    }
    const std::uint64_t percent = have / total >= 1 ? 100 : have * 100 / total;
    return percent > kHighestPercent ? kHighestPercent : static_cast<int>(percent);
}

// Ends file at offset at.
bool CutBack(HANDLE file, std::uint64_t at) {
    LARGE_INTEGER offset{};
    offset.QuadPart = static_cast<LONGLONG>(at);
    return SetFilePointerEx(file, offset, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

// Opens the file for the body of one response that starts at offset from of
// the entity: created or truncated for a body from zero, cut back to from
// otherwise. Invalid when it cannot be opened or placed.
UniqueHandle OpenBodyFile(const std::wstring& path, std::uint64_t from) {
    UniqueHandle file(CreateFileW(
        WindowsPathArgument(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, from == 0 ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (Valid(file) && !CutBack(file.get(), from)) {
        file.reset();
    }
    return file;
}

// Puts piece, the next bytes of the body, into the file or the body of the
// record. Whole when they are kept; Final when they cannot be.
AttemptEnd Keep(HttpTransfer& record, HANDLE file, const char* piece, DWORD bytes) {
    if (record.toFile) {
        // A full disk must not pass for a complete download: a short file
        // would otherwise be blamed on the checksum, or unpacked as it is
        // when the list carries none. The file is cut back to the bytes
        // written whole.
        DWORD written = 0;
        if (!WriteFile(file, piece, bytes, &written, nullptr) || written != bytes) {
            CutBack(file, record.have);
            record.error = kCannotSave;
            return AttemptEnd::Final;
        }
    } else {
        // A piece can be as large as the reading's ring: what is kept in
        // memory stops one byte past the cap, whatever the server sends.
        bytes =
            static_cast<DWORD>(std::min<size_t>(bytes, kMemoryBodyCap + 1 - record.body.size()));
        record.body.insert(record.body.end(), piece, piece + bytes);
        if (record.body.size() > kMemoryBodyCap) {
            record.error = L"The release file was larger than expected.";
            return AttemptEnd::Final;
        }
    }
    record.have += bytes;
    return AttemptEnd::Whole;
}

// Reads the body of an accepted response, starting at offset from of the
// entity and ending at end (0: where the server ends it), into the file or
// the body of the record.
AttemptEnd ReceiveBody(Transfer& transfer, HINTERNET request, Completion& completion,
                       std::uint64_t from, std::uint64_t end) {
    HttpTransfer& record = transfer.record;
    // The file is created (or truncated) only now, after an accepted status;
    // others may read and write it meanwhile.
    UniqueHandle file;
    if (record.toFile) {
        file = OpenBodyFile(record.filePath, from);
        if (!Valid(file)) {
            record.error = kCannotSave;
            return AttemptEnd::Final;
        }
    } else {
        record.body.clear();
    }
    record.have = from;
    // The account follows the bytes to disk: as the body begins (one from
    // zero voids what an earlier one left), as it goes, and however it ends.
    Account(record, file.get());
    const ScopeExit finalAccount([&] { Account(record, file.get()); });
    ULONGLONG flushAt = GetTickCount64() + kFlushEveryMs;

    record.error = kStopped;
    if (!StartBodyReading(completion, request)) {
        return AttemptEnd::Again;
    }
    for (;;) {
        // Looked at before the bytes are taken, so that all the reading
        // brought before it stopped is kept below.
        const bool stopped = !completion.reading.load();
        const std::uint64_t had = record.have;
        const char* piece = nullptr;
        for (DWORD bytes = 0; (bytes = PendingBody(completion, piece)) != 0;) {
            if (Keep(record, file.get(), piece, bytes) != AttemptEnd::Whole) {
                StopBodyReading(completion);
                return AttemptEnd::Final;
            }
            TakeBody(completion, bytes);
        }
        if (GetTickCount64() >= flushAt) {
            Account(record, file.get());
            flushAt = GetTickCount64() + kFlushEveryMs;
        }
        if (transfer.reportProgress && record.have != had) {
            SetJobProgress(kProgressLabel, ProgressPercent(record.have, record.total));
        }
        if (g_app.cancelRequested.load()) {
            record.error = kCancelled;
            return AttemptEnd::Final;
        }
        if (!stopped) {
            AwaitBody(completion);
        } else if (completion.error != 0) {
            return AttemptEnd::Again;
        } else if (completion.ended) {
            // A connection that breaks part-way can look like the end of the
            // body to the HTTP stack; the announced length tells them apart.
            // A range that ends before the entity does leaves the rest to the
            // next attempt.
            if ((end != 0 && record.have != end) || record.have < record.total) {
                return AttemptEnd::Again;
            }
            return AttemptEnd::Whole;
        } else if (!StartBodyReading(completion, request)) {
            // The ring was full and is empty again.
            return AttemptEnd::Again;
        }
    }
}

// Takes the accepted response of one attempt. A ranged request (resuming at
// the bytes held) takes a 206 that goes on exactly there with the same
// complete length, or a 200 of the whole entity of that length; an answer
// that says the partial bytes are of no use makes the next attempt start from
// zero, any other 200 (a portal's login page) keeps them for the next.
AttemptEnd TakeResponse(Transfer& transfer, HINTERNET request, Completion& completion, DWORD status,
                        bool ranged) {
    HttpTransfer& record = transfer.record;
    const WinHttpCalls& http = transfer.http;
    const std::wstring lengthText = QueryText(http, request, L"Content-Length");
    std::uint64_t length = 0;
    if (!lengthText.empty() && !ParseDecimal(lengthText, length)) {
        record.error = kServerError;
        return AttemptEnd::Final;
    }
    if (status == 206) {
        ContentRange range;
        if (!ranged || !ParseContentRange(QueryText(http, request, L"Content-Range"), range) ||
            range.first != record.have || range.complete != record.total ||
            (!lengthText.empty() && length != range.last - range.first + 1)) {
            return ForgetPartial(record);
        }
        return ReceiveBody(transfer, request, completion, range.first, range.last + 1);
    }
    if (ranged && (lengthText.empty() || length != record.total)) {
        record.error = kServerError;
        return AttemptEnd::Again;
    }
    // The whole entity from its first byte: a body without a length cannot
    // be resumed.
    record.total = length;
    record.validator = lengthText.empty() ? std::wstring() : StrongValidator(http, request);
    return ReceiveBody(transfer, request, completion, 0, length);
}

// One attempt: the GET (asking for the rest when the record holds part of an
// entity it can name) and its redirects, then the body.
AttemptEnd RunAttempt(Transfer& transfer) {
    HttpTransfer& record = transfer.record;
    const WinHttpCalls& http = transfer.http;
    const bool ranged =
        record.toFile && record.have > 0 && record.total > 0 && !record.validator.empty();
    std::wstring extraHeaders;
    if (ranged) {
        extraHeaders =
            L"Range: bytes=" + DecimalText(record.have) + L"-\r\nIf-Range: " + record.validator;
    }
    std::wstring currentUrl = transfer.url;
    Target target;
    Exchange exchange;
    DWORD status = 0;
    if (!CheckDownloadUrl(currentUrl, target.host, target.pathAndQuery, target.port, target.secure,
                          record.error)) {
        return AttemptEnd::Final;
    }
    for (int redirects = 0;; ++redirects) {
        // A cancel already raised sends nothing more.
        if (g_app.cancelRequested.load()) {
            record.error = kCancelled;
            return AttemptEnd::Final;
        }
        // The previous hop's handles close first, request before connection.
        exchange.request.reset();
        exchange.completion = nullptr;
        exchange.connection.reset();
        const AttemptEnd opened =
            OpenExchange(http, transfer.session, target, extraHeaders, exchange, record.error);
        if (opened != AttemptEnd::Whole) {
            return opened;
        }
        status = QueryStatus(http, exchange.request.get());
        if (!IsRedirectStatus(status)) {
            break;
        }
        if (redirects == kMostRedirects) {
            record.error = L"The download server redirected too many times.";
            return AttemptEnd::Final;
        }
        const std::wstring location = QueryText(http, exchange.request.get(), L"Location");
        if (location.empty()) {
            record.error = kServerError;
            return AttemptEnd::Final;
        }
        currentUrl = ResolveLocation(currentUrl, location);
        const bool wasSecure = target.secure;
        if (!CheckDownloadUrl(currentUrl, target.host, target.pathAndQuery, target.port,
                              target.secure, record.error)) {
            return AttemptEnd::Final;
        }
        // Once on TLS, a hop back to plain HTTP would expose the rest of the
        // transfer, even towards this machine.
        if (wasSecure && !target.secure) {
            record.error = L"The download has to use HTTPS.";
            return AttemptEnd::Final;
        }
    }
    HINTERNET request = exchange.request.get();
    if (IsPassingStatus(status)) {
        transfer.retryAfterMs = RetryAfterMs(http, QueryText(http, request, L"Retry-After"),
                                             QueryText(http, request, L"Date"));
        record.error = kServerError;
        return AttemptEnd::Again;
    }
    if (ranged && status == 416) {
        return ForgetPartial(record);
    }
    if (status < 200 || status > 299) {
        record.error = kServerError;
        return AttemptEnd::Final;
    }
    return TakeResponse(transfer, request, *exchange.completion, status, ranged);
}

} // namespace

bool CheckDownloadUrl(const std::wstring& url, std::wstring& host, std::wstring& pathAndQuery,
                      INTERNET_PORT& port, bool& secure, std::wstring& error) {
    wchar_t hostBuffer[kHostBufferChars] = {};
    wchar_t pathBuffer[kPathBufferChars] = {};
    wchar_t extraBuffer[kExtraBufferChars] = {};
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = hostBuffer;
    parts.dwHostNameLength = kHostBufferChars;
    parts.lpszUrlPath = pathBuffer;
    parts.dwUrlPathLength = kPathBufferChars;
    parts.lpszExtraInfo = extraBuffer;
    parts.dwExtraInfoLength = kExtraBufferChars;
    // Scheme name, user name and password stay unrequested: credentials in a
    // URL are never used.
    const WinHttpCalls* http = GetWinHttpCalls();
    if (http == nullptr ||
        !http->crackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
        error = L"The download address is not valid.";
        return false;
    }
    std::wstring crackedHost(hostBuffer, parts.dwHostNameLength);
    bool isSecure = false;
    if (parts.nScheme == INTERNET_SCHEME_HTTPS) {
        isSecure = true;
    } else if (parts.nScheme != INTERNET_SCHEME_HTTP || !IsLocalHost(crackedHost)) {
        error = L"The download has to use HTTPS.";
        return false;
    }
    host = std::move(crackedHost);
    pathAndQuery.assign(pathBuffer, parts.dwUrlPathLength);
    pathAndQuery.append(extraBuffer, parts.dwExtraInfoLength);
    port = parts.nPort;
    secure = isSecure;
    return true;
}

bool HttpGet(const std::wstring& url, HttpTransfer& transfer, bool reportProgress) {
    const WinHttpCalls* http = GetWinHttpCalls();
    if (http == nullptr) {
        transfer.error = kCannotOpen;
        return false;
    }
    Target target;
    if (!CheckDownloadUrl(url, target.host, target.pathAndQuery, target.port, target.secure,
                          transfer.error)) {
        return false;
    }

    // Asynchronous, so that every wait for the server is also a wait for the
    // cancel flag (async_request.h).
    UniqueInternet session(http->open(kUserAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                      WINHTTP_FLAG_ASYNC));
    // Redirects are taken here, one hop at a time, so that every address the
    // transfer goes to passes the URL rule; the stack must never follow one.
    DWORD redirectPolicy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!session ||
        !http->setOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirectPolicy,
                         sizeof(redirectPolicy)) ||
        http->setStatusCallback(session.get(), OnRequestStatus, kRequestNotifications, 0) ==
            WINHTTP_INVALID_STATUS_CALLBACK) {
        transfer.error = kCannotOpen;
        return false;
    }
    http->setTimeouts(session.get(), kResolveTimeoutMs, kConnectTimeoutMs, kSendTimeoutMs,
                      static_cast<int>(g_transferWaits.receiveTimeoutMs));

    // A failed attempt's sentence does not outlive a later success.
    const std::wstring passedError = transfer.error;
    Transfer run{*http, session.get(), url, transfer, reportProgress, -1};
    AttemptRule rule;
    rule.furthest = transfer.have;
    for (;;) {
        run.retryAfterMs = -1;
        const AttemptEnd end = RunAttempt(run);
        if (end == AttemptEnd::Whole) {
            transfer.error = passedError;
            return true;
        }
        if (end == AttemptEnd::Final || transfer.singleAttempt) {
            return false;
        }
        DWORD pauseMs = 0;
        if (!EarnsAnotherAttempt(rule, transfer.have, transfer.total, pauseMs)) {
            return false;
        }
        if (run.retryAfterMs >= 0) {
            pauseMs = static_cast<DWORD>(run.retryAfterMs);
        }
        if (!PauseUnlessCancelled(pauseMs)) {
            transfer.error = kCancelled;
            return false;
        }
    }
}
