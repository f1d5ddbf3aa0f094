// Asynchronous WinHTTP calls that the worker waits for together with the
// cancel flag. A synchronous read blocked in a stall ends only with the
// receive time-out, whatever another thread closes; waiting here instead lets
// a close of the window end the transfer at once.
#pragma once

#include "feed/winhttp_calls.h"

#include <windows.h>
#include <winhttp.h>

// What the status callback hands to the worker for one request: the end of
// each call it started. Made by AttachCompletion, freed by the callback when
// the request's handle has closed, which WinHTTP may report long after the
// worker has moved on (a request closed in a stall closes at the receive
// time-out): until then, or until the process ends, it stays valid.
struct Completion {
    HANDLE done = nullptr; // auto-reset event, set once per call completed elsewhere
    DWORD waiter = 0;      // the worker's thread
    // Set instead of the event when the call completed within itself, on the
    // worker's thread (as it mostly does while data is at hand): each event
    // costs a round trip to the system, twice per chunk otherwise.
    bool completedWithin = false;
    DWORD error = 0; // the failed call's error; 0 once taken
    DWORD count = 0; // bytes the call announced or read
};

// The notifications a session passes to OnRequestStatus: every completion,
// and the handle closing that frees a request's Completion.
inline constexpr DWORD kRequestNotifications =
    WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES;

// The status callback of an asynchronous session; its requests inherit it.
void CALLBACK OnRequestStatus(HINTERNET handle, DWORD_PTR context, DWORD status, void* info,
                              DWORD length);

// Gives request (just opened on such a session) a Completion as its context,
// waited for by the calling thread.
// Null when no event or context could be set; the request is then closed
// without one.
Completion* AttachCompletion(const WinHttpCalls& http, HINTERNET request);

enum class CallEnd { Completed, Failed, Cancelled };

// Waits for the call that started returned, unless it completed within
// itself, looking at the cancel flag before and every 50 ms after. Completed:
// completion.count holds what the call announced or read. Failed: error holds the Windows error
// (the call's own when it did not start). Cancelled: the call may still be running; the caller
// closes the request and never waits for it.
CallEnd AwaitCall(Completion& completion, BOOL started, DWORD& error);
