// HTTP GET over WinHTTP: the URL rule for the address and every redirect,
// the transfer into memory or into a file, resumed or tried again when the
// network or the server fails for a moment, cancellable at any wait, with
// progress reports.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <string>
#include <vector>

// What a caller hands to HttpGet and finds there afterwards.
struct HttpTransfer {
    std::wstring error;     // passed empty; one sentence after a failure
    std::vector<char> body; // memory mode: the received bytes, in arrival order
    std::wstring filePath;  // file mode: the file that receives the bytes
    bool toFile = false;    // true: file mode, false: memory mode
    // One attempt only: an attempt that ends early or meets a busy server
    // fails the transfer at once, with no pause and no Retry-After wait.
    bool singleAttempt = false;

    // What a later request needs to ask for the rest of the entity in
    // filePath, kept up to date by HttpGet: a caller that passes them on (the
    // same record to another URL) resumes there.
    std::uint64_t have = 0;  // bytes of the entity held, from its first
    std::uint64_t total = 0; // its Content-Length; 0 when unknown (no resume)
    std::wstring validator;  // its strong ETag or Last-Modified; empty: no resume

    // File mode, when set: called on the transferring thread with the file
    // flushed up to have (have 0 once a body from zero begins to replace what
    // it held, or the bytes held are found unusable), as each body begins,
    // about once a second while it arrives and when it ends; so that a
    // process that dies leaves a true account of its bytes behind.
    void (*flushed)(const HttpTransfer& transfer, void* context) = nullptr;
    void* flushedContext = nullptr;
};

// Largest body that memory mode accepts; one byte more fails the transfer.
inline constexpr size_t kMemoryBodyCap = 0x200000;

// Splits url and applies the transport rule: HTTPS towards any host, plain
// HTTP only towards "localhost" (any letter case) or exactly "127.0.0.1".
// Returns true and sets host, pathAndQuery (path followed by the query or
// fragment), port and secure; user name and password in the URL are dropped.
// On failure only error is set: "The download address is not valid." or
// "The download has to use HTTPS.".
bool CheckDownloadUrl(const std::wstring& url, std::wstring& host, std::wstring& pathAndQuery,
                      INTERNET_PORT& port, bool& secure, std::wstring& error);

// Fetches url over asynchronous WinHTTP, following up to five redirects
// (301, 302, 303, 307, 308) itself: each Location, read against the URL that
// answered, must pass CheckDownloadUrl (with its sentence) before its request
// is made, and a hop from HTTPS to plain HTTP fails with "The download has to
// use HTTPS.". A sixth redirect fails with "The download server redirected
// too many times."; a redirect without a Location with "The server returned
// an error.". Memory mode puts the final body in transfer.body (at most
// kMemoryBodyCap bytes); file mode streams it into transfer.filePath, which is
// created or truncated only once a 2xx status has arrived, and a chunk that
// cannot be written whole (a full disk) fails with "Could not save the
// download.", the file cut back to the bytes written whole. With
// reportProgress, "Downloading" and 0..99 percent of the bytes held go to
// SetJobProgress whenever bytes have been kept.
//
// An attempt that ends early (the connection breaks, the receive time-out
// passes without data, the body ends short of its length, the connection
// cannot be made) or meets a busy server (429, 502, 503, 504) is followed by
// another under the attempt rule (attempt_rule.h), after its pause or the
// Retry-After the server gave. In file mode, with part of an entity held whose
// length and strong validator are known, the next attempt asks for the rest
// (Range and If-Range): a 206 that goes on at that byte with the same length
// is appended; a 200 of that length replaces the file; any other 200 fails
// the attempt and keeps the bytes; a 206 that does not fit, or a 416, makes
// the next attempt start from zero. Every other status fails at once with
// "The server returned an error."; a refused certificate is never tried again.
// Every wait (for the server, between attempts) ends within 50 ms of a cancel
// with "Cancelled.".
//
// Returns true when the whole body arrived. On failure transfer.error holds the
// last attempt's sentence; a partial file stays on disk for the caller to
// remove or to resume (have, total and validator say what it holds), and body
// keeps what the last attempt appended. Every WinHTTP handle is closed before
// this returns; one closed in the middle of a call may finish closing later.
bool HttpGet(const std::wstring& url, HttpTransfer& transfer, bool reportProgress);
