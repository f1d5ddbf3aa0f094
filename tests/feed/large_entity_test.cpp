// Lengths and offsets past 4 GiB, which no loopback test can send in
// reasonable time: a stand-in for WinHTTP through the seam answers with the
// headers of such an entity and a little of its body. Under Wine the number
// form of a header query clamps 5,000,000,000 to 2,147,483,647, so the
// transfer must read these headers as text; the stand-in answers only the
// text form, as Wine's 64-bit form fails.
#include "feed/attempt_rule.h"
#include "feed/http_get.h"
#include "feed/winhttp_calls.h"

#include "shell/app_state.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testing_support::TempFolder;

namespace {

// Tests HttpGet against a fake WinHTTP table installed through ReplaceWinHttpCalls, covering
// entity lengths and resume offsets past 32 bits and malformed Content-Length values. Each
// FakeSendRequest takes the next scripted response, and every later step (headers, data available,
// read, close) is reported synchronously through the callback the transfer registered, inside the
// call that starts it. All fake state lives in the global g_fake, which SetUp resets before each
// test. A test fills g_fake.script, calls HttpGet, then checks the transfer fields, the headers
// sent and the file on disk.
constexpr std::uint64_t kFourGiB = 4294967296ull;
constexpr std::uint64_t kLarge = 5000000000ull;
// Cap on the bytes one data-available notification reports, so a body of deliver bytes arrives in
// pieces of at most this size.
constexpr DWORD kPiece = 65536;

// One scripted answer of the stand-in: status, headers by name, and how many
// body bytes it delivers before its body ends.
struct FakeResponse {
    DWORD status = 200;
    std::map<std::wstring, std::wstring> headers;
    std::uint64_t deliver = 0;
};

// The stand-in's state. Handles are small numbers; the request's context
// comes back in every notification, as WinHTTP gives it.
struct FakeServer {
    std::vector<FakeResponse> script;
    // Index of the next script entry; FakeSendRequest clamps it so the last entry repeats for any
    // further request.
    size_t next = 0;
    FakeResponse current;
    // Body bytes still owed for the current response; set on each send and reduced by
    // FakeReadData.
    std::uint64_t left = 0;
    // One entry per send, empty when no additional headers were given, so tests can check the
    // Range and If-Range of each attempt.
    std::vector<std::wstring> sentHeaders;
    WINHTTP_STATUS_CALLBACK callback = nullptr;
    DWORD_PTR context = 0;
    // Counts request opens, letting a test tell whether the transfer tried again.
    int openRequests = 0;
} g_fake;

// Fixed nonzero values so none reads as a null handle; only kRequest is compared, in FakeSetOption
// and FakeCloseHandle.
const HINTERNET kSession = reinterpret_cast<HINTERNET>(1);
const HINTERNET kConnection = reinterpret_cast<HINTERNET>(2);
const HINTERNET kRequest = reinterpret_cast<HINTERNET>(3);

// Runs the transfer's callback on the caller's thread before the fake call returns; the callback
// must already be registered, as nothing here checks it.
void Notify(DWORD status, void* info, DWORD length) {
    g_fake.callback(kRequest, g_fake.context, status, info, length);
}

HINTERNET WINAPI FakeOpen(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD) {
    return kSession;
}
BOOL WINAPI FakeSetOption(HINTERNET handle, DWORD option, void* buffer, DWORD) {
    if (handle == kRequest && option == WINHTTP_OPTION_CONTEXT_VALUE) {
        // Only the request's context is kept; every later Notify hands it back.
        g_fake.context = *static_cast<DWORD_PTR*>(buffer);
    }
    return TRUE;
}
BOOL WINAPI FakeSetTimeouts(HINTERNET, int, int, int, int) {
    return TRUE;
}
WINHTTP_STATUS_CALLBACK WINAPI FakeSetStatusCallback(HINTERNET, WINHTTP_STATUS_CALLBACK callback,
                                                     DWORD, DWORD_PTR) {
    g_fake.callback = callback;
    return nullptr;
}
HINTERNET WINAPI FakeConnect(HINTERNET, LPCWSTR, INTERNET_PORT, DWORD) {
    return kConnection;
}
HINTERNET WINAPI FakeOpenRequest(HINTERNET, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR*, DWORD) {
    ++g_fake.openRequests;
    return kRequest;
}
BOOL WINAPI FakeSendRequest(HINTERNET, LPCWSTR headers, DWORD length, void*, DWORD, DWORD,
                            DWORD_PTR) {
    g_fake.sentHeaders.push_back(
        headers == WINHTTP_NO_ADDITIONAL_HEADERS ? std::wstring() : std::wstring(headers, length));
    // With a two-entry script, the third send takes min(2, 1) = 1, so the 500 answer repeats.
    g_fake.current = g_fake.script[std::min(g_fake.next++, g_fake.script.size() - 1)];
    g_fake.left = g_fake.current.deliver;
    Notify(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, nullptr, 0);
    return TRUE;
}
BOOL WINAPI FakeReceiveResponse(HINTERNET, void*) {
    Notify(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, nullptr, 0);
    return TRUE;
}
BOOL WINAPI FakeQueryHeaders(HINTERNET, DWORD level, LPCWSTR name, void* buffer, DWORD* size,
                             DWORD*) {
    // The status is the only query answered in number form; any other level, such as a number-form
    // Content-Length query, fails below, leaving text as the only way to read headers.
    if (level == (WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER)) {
        *static_cast<DWORD*>(buffer) = g_fake.current.status;
        return TRUE;
    }
    const auto found = g_fake.current.headers.find(name);
    if (level != WINHTTP_QUERY_CUSTOM || found == g_fake.current.headers.end()) {
        SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
        return FALSE;
    }
    const DWORD bytes = static_cast<DWORD>(found->second.size() * sizeof(wchar_t));
    // Sizes are in bytes with room for the terminator: "5000000000" is 10 wide characters, so a
    // null or short buffer gets 10 * sizeof(wchar_t) + sizeof(wchar_t), while success reports the
    // size without the terminator.
    if (buffer == nullptr || *size < bytes + sizeof(wchar_t)) {
        *size = bytes + sizeof(wchar_t);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::copy(found->second.begin(), found->second.end(), static_cast<wchar_t*>(buffer));
    static_cast<wchar_t*>(buffer)[found->second.size()] = L'\0';
    *size = bytes;
    return TRUE;
}
BOOL WINAPI FakeQueryDataAvailable(HINTERNET, DWORD*) {
    // Reports min(left, 65536); with deliver of 3 * kPiece that is 65536 three times, then 0 once
    // the body is spent.
    DWORD available = static_cast<DWORD>(std::min<std::uint64_t>(g_fake.left, kPiece));
    Notify(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE, &available, sizeof(available));
    return TRUE;
}
BOOL WINAPI FakeReadData(HINTERNET, void* buffer, DWORD size, DWORD*) {
    // Clipped to both the bytes owed and the caller's buffer; filled with 'b' so the tests can
    // check what reached the file.
    const DWORD read = static_cast<DWORD>(std::min<std::uint64_t>(g_fake.left, size));
    std::fill_n(static_cast<char*>(buffer), read, 'b');
    g_fake.left -= read;
    Notify(WINHTTP_CALLBACK_STATUS_READ_COMPLETE, buffer, read);
    return TRUE;
}
BOOL WINAPI FakeCloseHandle(HINTERNET handle) {
    if (handle == kRequest) {
        // Clearing the context after the closing notification keeps a stale context from reaching
        // later notifications.
        Notify(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, &handle, sizeof(handle));
        g_fake.context = 0;
    }
    return TRUE;
}

// Installed as the pause between attempts, so retries run at once.
DWORD SkipPause(DWORD) {
    return 0;
}

class LargeEntityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Kept so TearDown can restore the real waits.
        savedWaits_ = g_transferWaits;
        // g_fake is shared by every test, so it starts empty each time.
        g_fake = FakeServer{};
        // Starts from the current table so any entry not replaced below keeps its usual function.
        calls_ = *GetWinHttpCalls();
        calls_.open = FakeOpen;
        calls_.setOption = FakeSetOption;
        calls_.setTimeouts = FakeSetTimeouts;
        calls_.setStatusCallback = FakeSetStatusCallback;
        calls_.connect = FakeConnect;
        calls_.openRequest = FakeOpenRequest;
        calls_.sendRequest = FakeSendRequest;
        calls_.receiveResponse = FakeReceiveResponse;
        calls_.queryHeaders = FakeQueryHeaders;
        calls_.queryDataAvailable = FakeQueryDataAvailable;
        calls_.readData = FakeReadData;
        calls_.closeHandle = FakeCloseHandle;
        ReplaceWinHttpCalls(&calls_);
        g_transferWaits.pause = SkipPause;
        // Cleared so a cancel left set elsewhere does not end these transfers early.
        g_app.cancelRequested.store(false);
        transfer_.toFile = true;
        transfer_.filePath = folder_ / L"large.zip";
    }
    void TearDown() override {
        ReplaceWinHttpCalls(nullptr);
        g_transferWaits = savedWaits_;
    }

    TransferWaits savedWaits_;
    WinHttpCalls calls_;
    TempFolder folder_;
    HttpTransfer transfer_;
};

// Never contacted: the connection is faked, so only the path and host matter to the transfer.
const std::wstring kUrl = L"http://127.0.0.1:1/large.zip";

TEST_F(LargeEntityTest, LengthPastFourGibibytesIsRecordedWhole) {
    g_fake.script = {
        FakeResponse{200, {{L"Content-Length", L"5000000000"}, {L"ETag", L"\"big\""}}, 3 * kPiece},
        FakeResponse{500, {}, 0}};
    // The first answer ends after 196608 of 5000000000 bytes, so the transfer resumes from there;
    // the 500 then ends it with failure, leaving what was recorded from the first answer.
    EXPECT_FALSE(HttpGet(kUrl, transfer_, false));
    EXPECT_EQ(transfer_.total, kLarge);
    EXPECT_EQ(transfer_.have, 3 * kPiece);
    EXPECT_EQ(transfer_.validator, L"\"big\"");
    ASSERT_EQ(g_fake.sentHeaders.size(), 2u);
    EXPECT_EQ(g_fake.sentHeaders[1], L"Range: bytes=196608-\r\nIf-Range: \"big\"");
    EXPECT_EQ(fs::file_size(fs::path(transfer_.filePath)), 3 * kPiece);
}

// A partial file of 4 GiB (sparse) resumed past the 32-bit boundary: the
// request, the Content-Range check and the offset of the appended bytes.
TEST_F(LargeEntityTest, ResumesPastFourGibibytes) {
    {
        UniqueHandle file(CreateFileW(transfer_.filePath.c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(Valid(file));
        LARGE_INTEGER end{};
        // Sets the end of the file at exactly 4 GiB without writing, standing for the bytes
        // already received.
        end.QuadPart = static_cast<LONGLONG>(kFourGiB);
        ASSERT_TRUE(SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) &&
                    SetEndOfFile(file.get()));
    }
    transfer_.have = kFourGiB;
    transfer_.total = kLarge;
    transfer_.validator = L"\"big\"";
    // 5000000000 - 4294967296 = 705032704 bytes remain, matching the Content-Range start the
    // transfer asked for.
    g_fake.script = {FakeResponse{206,
                                  {{L"Content-Length", L"705032704"},
                                   {L"Content-Range", L"bytes 4294967296-4999999999/5000000000"}},
                                  2 * kPiece},
                     FakeResponse{500, {}, 0}};
    int percent = -1;
    // The observer lambda captures nothing, so it reaches the local through this static pointer.
    static int* seen = nullptr;
    seen = &percent;
    SetStatusObserver([](const std::wstring&) {
        StatusGuard lock(g_app.statusMutex);
        *seen = g_app.progressPercent;
    });
    EXPECT_FALSE(HttpGet(kUrl, transfer_, true));
    SetStatusObserver(nullptr);
    EXPECT_EQ(transfer_.error, L"The server returned an error.");
    ASSERT_EQ(g_fake.sentHeaders.size(), 2u);
    EXPECT_EQ(g_fake.sentHeaders[0], L"Range: bytes=4294967296-\r\nIf-Range: \"big\"");
    // The retry starts at 4294967296 + 2 * 65536 = 4295098368, a value past 32 bits.
    EXPECT_EQ(g_fake.sentHeaders[1], L"Range: bytes=4295098368-\r\nIf-Range: \"big\"");
    EXPECT_EQ(transfer_.have, kFourGiB + 2 * kPiece);
    EXPECT_EQ(fs::file_size(fs::path(transfer_.filePath)), kFourGiB + 2 * kPiece);
    // The last progress seen is 4295098368 / 5000000000 = 0.859..., shown as 85.
    EXPECT_EQ(percent, 85);
    std::string tail(2 * kPiece, '\0');
    {
        UniqueHandle file(CreateFileW(transfer_.filePath.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(kFourGiB);
        DWORD read = 0;
        ASSERT_TRUE(SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN) &&
                    ReadFile(file.get(), tail.data(), 2 * kPiece, &read, nullptr));
        EXPECT_EQ(read, 2 * kPiece);
    }
    EXPECT_EQ(tail, std::string(2 * kPiece, 'b'));
}

// Lengths that are not a plain decimal number that fits are refused, never
// cut to what they start with.
TEST_F(LargeEntityTest, LengthThatIsNoPlainNumberFailsAtOnce) {
    for (const wchar_t* length :
         {L"5000000000x", L"-1", L"+5", L" 5", L"0x10", L"99999999999999999999", L""}) {
        // Reset per case so openRequests counts only this case's attempts.
        g_fake = FakeServer{};
        g_fake.script = {FakeResponse{200, {{L"Content-Length", length}}, kPiece}};
        HttpTransfer transfer;
        transfer.toFile = true;
        transfer.filePath = transfer_.filePath;
        const bool ok = HttpGet(kUrl, transfer, false);
        if (*length == L'\0') {
            // An empty value counts as no length: a body to its end.
            EXPECT_TRUE(ok);
            continue;
        }
        EXPECT_FALSE(ok) << fs::path(length).string();
        EXPECT_EQ(transfer.error, L"The server returned an error.");
        // One open shows the refusal ended the transfer instead of starting another attempt.
        EXPECT_EQ(g_fake.openRequests, 1) << "tried again after " << fs::path(length).string();
    }
}

} // namespace
