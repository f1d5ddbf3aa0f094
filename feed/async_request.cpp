#include "feed/async_request.h"

#include "shell/app_state.h"

#include <algorithm>

namespace {

constexpr DWORD kCancelCheckMs = 50;
// The reading wakes a waiting worker once this much waits in the ring, or
// with any piece once the worker has waited this long: on a fast link the
// worker wakes for many pieces at once, on a slow one for each.
constexpr DWORD kWakeBytes = kBodyRingBytes / 4;
constexpr DWORD kWakeAfterMs = 10;

// Reads what the last query announced, as far as the ring has room in one
// piece. False when the reading stops here: at a stop, a full ring (until the
// worker has emptied it) or a read that did not start (error holds why).
bool ReadNext(Completion& completion, HINTERNET request, DWORD available) {
    const std::uint64_t read = completion.read.load();
    const std::uint64_t room = kBodyRingBytes - (read - completion.taken.load());
    const auto at = static_cast<DWORD>(read % kBodyRingBytes);
    const DWORD piece = static_cast<DWORD>(
        std::min<std::uint64_t>({available, room, static_cast<DWORD>(kBodyRingBytes - at)}));
    if (completion.stop.load() || piece == 0) {
        return false;
    }
    if (!completion.readData(request, completion.ring.get() + at, piece, nullptr)) {
        completion.error = GetLastError();
        return false;
    }
    return true;
}

// Asks for what comes next. False when the reading stops here: at a stop, or
// a query that did not start (error holds why).
bool QueryNext(Completion& completion, HINTERNET request) {
    if (completion.stop.load()) {
        return false;
    }
    if (!completion.queryDataAvailable(request, nullptr)) {
        completion.error = GetLastError();
        return false;
    }
    return true;
}

// A completion while the body is read: the next call, or the end of the
// reading, which hands the body over to the worker.
void ContinueBody(Completion& completion, HINTERNET request, DWORD status, void* info,
                  DWORD length) {
    bool going = false;
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        length = *static_cast<DWORD*>(info);
        // Nothing more to read: the end of the body, or of the connection.
        completion.ended = length == 0;
        going = length != 0 && ReadNext(completion, request, length);
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        completion.ended = length == 0;
        if (length != 0) {
            const std::uint64_t read = completion.read.load() + length;
            completion.read.store(read);
            if ((read - completion.taken.load() >= kWakeBytes ||
                 GetTickCount64() - completion.waitingSince.load() >= kWakeAfterMs) &&
                completion.waiting.exchange(false)) {
                SetEvent(completion.done);
            }
            going = QueryNext(completion, request);
        }
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        completion.error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        break;
    default:
        return;
    }
    if (!going) {
        completion.reading.store(false);
        if (completion.waiting.exchange(false)) {
            SetEvent(completion.done);
        }
    }
}

} // namespace

void CALLBACK OnRequestStatus(HINTERNET handle, DWORD_PTR context, DWORD status, void* info,
                              DWORD length) {
    auto* completion = reinterpret_cast<Completion*>(context);
    // The session's and the connection's own notifications carry no context.
    if (completion == nullptr) {
        return;
    }
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        // The last notification of the request: nothing refers to it after this.
        CloseHandle(completion->done);
        delete completion;
        return;
    }
    if (completion->ring) {
        ContinueBody(*completion, handle, status, info, length);
        return;
    }
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        completion->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        break;
    default:
        return;
    }
    SetEvent(completion->done);
}

Completion* AttachCompletion(const WinHttpCalls& http, HINTERNET request) {
    auto* completion = new Completion;
    completion->done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    completion->queryDataAvailable = http.queryDataAvailable;
    completion->readData = http.readData;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(completion);
    if (completion->done != nullptr &&
        http.setOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
        return completion;
    }
    if (completion->done != nullptr) {
        CloseHandle(completion->done);
    }
    delete completion;
    return nullptr;
}

CallEnd AwaitCall(Completion& completion, BOOL started, DWORD& error) {
    if (!started) {
        error = GetLastError();
        return CallEnd::Failed;
    }
    do {
        if (g_app.cancelRequested.load()) {
            return CallEnd::Cancelled;
        }
    } while (WaitForSingleObject(completion.done, kCancelCheckMs) == WAIT_TIMEOUT);
    error = completion.error;
    completion.error = 0;
    return error == 0 ? CallEnd::Completed : CallEnd::Failed;
}

bool StartBodyReading(Completion& completion, HINTERNET request) {
    if (!completion.ring) {
        completion.ring = std::make_unique_for_overwrite<char[]>(kBodyRingBytes);
    }
    completion.reading.store(true);
    if (completion.queryDataAvailable(request, nullptr)) {
        return true;
    }
    completion.error = GetLastError();
    completion.reading.store(false);
    return false;
}

DWORD PendingBody(const Completion& completion, const char*& data) {
    const std::uint64_t taken = completion.taken.load();
    const auto at = static_cast<DWORD>(taken % kBodyRingBytes);
    data = completion.ring.get() + at;
    return static_cast<DWORD>(
        std::min<std::uint64_t>(completion.read.load() - taken, kBodyRingBytes - at));
}

void TakeBody(Completion& completion, DWORD bytes) {
    completion.taken.store(completion.taken.load() + bytes);
}

void AwaitBody(Completion& completion) {
    completion.waitingSince.store(GetTickCount64());
    completion.waiting.store(true);
    const auto waitOn = [&completion] {
        return completion.reading.load() &&
               completion.read.load() - completion.taken.load() < kWakeBytes &&
               !g_app.cancelRequested.load();
    };
    // A piece that came while the worker was busy, or in its first 10 ms of
    // waiting, woke nobody: the worker looks again after 10 ms, and waits on
    // only while nothing came (a piece then wakes it at once). So each piece
    // of a slow link is taken, and reported, within 10 ms of its arrival.
    if (waitOn() && WaitForSingleObject(completion.done, kWakeAfterMs) == WAIT_TIMEOUT &&
        completion.read.load() == completion.taken.load() && waitOn()) {
        WaitForSingleObject(completion.done, kCancelCheckMs - kWakeAfterMs);
    }
    completion.waiting.store(false);
}

void StopBodyReading(Completion& completion) {
    completion.stop.store(true);
    // Only when a body is given up (a full disk, the memory cap): the call
    // under way ends within one piece, and looking every 10 ms is enough.
    while (completion.reading.load() && !g_app.cancelRequested.load()) {
        Sleep(kWakeAfterMs);
    }
}
