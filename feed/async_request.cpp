#include "feed/async_request.h"

#include "shell/app_state.h"

namespace {

constexpr DWORD kCancelCheckMs = 50;

} // namespace

void CALLBACK OnRequestStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info,
                              DWORD length) {
    auto* completion = reinterpret_cast<Completion*>(context);
    // The session's and the connection's own notifications carry no context.
    if (completion == nullptr) {
        return;
    }
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        // The last notification of the request: nothing refers to it after this.
        CloseHandle(completion->done);
        delete completion;
        return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        completion->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        completion->count = *static_cast<DWORD*>(info);
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        completion->count = length;
        break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        break;
    default:
        return;
    }
    if (GetCurrentThreadId() == completion->waiter) {
        completion->completedWithin = true;
    } else {
        SetEvent(completion->done);
    }
}

Completion* AttachCompletion(const WinHttpCalls& http, HINTERNET request) {
    auto* completion = new Completion;
    completion->done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    completion->waiter = GetCurrentThreadId();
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
    if (completion.completedWithin) {
        completion.completedWithin = false;
    } else {
        do {
            if (g_app.cancelRequested.load()) {
                return CallEnd::Cancelled;
            }
        } while (WaitForSingleObject(completion.done, kCancelCheckMs) == WAIT_TIMEOUT);
    }
    error = completion.error;
    completion.error = 0;
    return error == 0 ? CallEnd::Completed : CallEnd::Failed;
}
