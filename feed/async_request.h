// Asynchronous WinHTTP calls that the worker waits for together with the
// cancel flag. A synchronous read blocked in a stall ends only with the
// receive time-out, whatever another thread closes; waiting here instead lets
// a close of the window end the transfer at once.
#pragma once

#include "feed/winhttp_calls.h"

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <cstdint>
#include <memory>

// What the body reading holds for the worker at most.
inline constexpr DWORD kBodyRingBytes = 0x80000;

// What the status callback hands to the worker for one request: the end of
// each call it started. Made by AttachCompletion, freed by the callback when
// the request's handle has closed, which WinHTTP may report long after the
// worker has moved on (a request closed in a stall closes at the receive
// time-out): until then, or until the process ends, it stays valid.
struct Completion {
    HANDLE done = nullptr; // auto-reset event, set as a call completes
    DWORD error = 0;       // the failed call's error; 0 once taken

    // The body (StartBodyReading): the callback starts each next query and
    // read itself, so the reading goes on in WinHTTP's own thread, piece
    // after piece (8 KiB under Wine), into a ring the worker empties. Waking
    // the worker for every piece would cost two trips to the system each.
    decltype(&WinHttpQueryDataAvailable) queryDataAvailable = nullptr;
    decltype(&WinHttpReadData) readData = nullptr;
    std::unique_ptr<char[]> ring;
    std::atomic<std::uint64_t> taken{0}; // bytes the worker took out of the ring
    std::atomic<std::uint64_t> read{0};  // bytes read into the ring
    // A call of the reading is under way; false once it stopped: at the end
    // of the body (ended), at a failure (error), at a full ring or a stop.
    std::atomic<bool> reading{false};
    std::atomic<bool> stop{false};    // start no further call
    std::atomic<bool> waiting{false}; // the worker waits for the event
    std::atomic<ULONGLONG> waitingSince{0};
    bool ended = false;
};

// The notifications a session passes to OnRequestStatus: every completion,
// and the handle closing that frees a request's Completion.
inline constexpr DWORD kRequestNotifications =
    WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES;

// The status callback of an asynchronous session; its requests inherit it.
void CALLBACK OnRequestStatus(HINTERNET handle, DWORD_PTR context, DWORD status, void* info,
                              DWORD length);

// Gives request (just opened on such a session) a Completion as its context.
// Null when no event or context could be set; the request is then closed
// without one.
Completion* AttachCompletion(const WinHttpCalls& http, HINTERNET request);

enum class CallEnd { Completed, Failed, Cancelled };

// Waits for the call (sending the request or receiving the response) that
// started returned, looking at the cancel flag before and every 50 ms after. Failed: error holds
// the Windows error (the call's own when it did not start). Cancelled: the call may still be
// running; the caller closes the request and never waits for it.
CallEnd AwaitCall(Completion& completion, BOOL started, DWORD& error);

// Starts reading the body of request, whose response has arrived, into the
// ring; called again once the reading stopped at a full ring and the worker
// emptied it. False when the first query did not start (error holds why).
bool StartBodyReading(Completion& completion, HINTERNET request);

// The bytes read and not yet taken that lie in one piece of the ring, at
// data; 0 when there are none.
DWORD PendingBody(const Completion& completion, const char*& data);

// Frees the first bytes of what PendingBody showed.
void TakeBody(Completion& completion, DWORD bytes);

// Waits until a quarter of the ring waits to be taken, any piece has waited
// up to 10 ms, or the reading has stopped; for at most 50 ms, and not at all
// once the cancel is raised.
void AwaitBody(Completion& completion);

// Stops the reading before the worker gives up the body: no further call
// starts, and the one under way ends before this returns, unless the cancel
// is raised (the caller then closes the request and never waits for it).
void StopBodyReading(Completion& completion);
