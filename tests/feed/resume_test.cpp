// HttpGet on a bad network: a loopback server that drops, stalls, refuses,
// is busy or answers a range wrongly, through the real WinHTTP. The pauses
// between attempts are recorded through the seam and not waited out; stalls
// meet a receive time-out shortened through it.
#include "feed/attempt_rule.h"
#include "feed/http_get.h"

#include "shell/app_state.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testing_support::HttpTestServer;
using testing_support::PatternBytes;
using testing_support::ScriptedResponse;
using testing_support::TempFolder;

namespace {

// kCut is where a cut response closes its body, so a resume asks for "bytes=120000-" and gets the
// remaining 80000 bytes. A resumed transfer therefore costs the server 120000 + 80000 = 200000 =
// kSize body bytes. A transfer that starts again from zero costs kCut + kSize = 320000.
constexpr size_t kSize = 200000;
constexpr size_t kCut = 120000;
const std::string kEntity = PatternBytes(kSize);
// The same length, other bytes: the entity as changed on the server.
const std::string kChanged = std::string(kEntity.rbegin(), kEntity.rend());
// The strong tag the static server sends. kDate serves as the Last-Modified validator and as the
// Date header that Retry-After dates are counted from.
const char kTag[] = "\"v1\"";
const char kDate[] = "Wed, 21 Oct 2015 07:28:00 GMT";

// The exact texts a case expects in transfer.error. kStopped is for attempts that run out on a
// body that keeps breaking, and kServerError for an error status.
const wchar_t kStopped[] = L"The download stopped.";
const wchar_t kServerError[] = L"The server returned an error.";

// Each pause the transfer asks for, in milliseconds and in order, compared with a case's pauses
// list.
std::vector<DWORD> g_pauses;
// Installed as g_transferWaits.pause in SetUp. It only records the request and returns at once, so
// no test sleeps between attempts.
DWORD RecordPause(DWORD askedMs) {
    g_pauses.push_back(askedMs);
    return 0;
}

// Percentages the job status showed, in order.
std::vector<int> g_percents;
// Installed through SetStatusObserver; the status text is ignored. progressPercent is read under
// statusMutex so it is not read while the transfer writes it.
void RecordPercent(const std::wstring&) {
    StatusGuard lock(g_app.statusMutex);
    g_percents.push_back(g_app.progressPercent);
}

// A static server's answer: the entity with its tag, ranges honoured.
ScriptedResponse Static(const std::string& body = kEntity, const char* tag = kTag) {
    // Answers 200 with the whole entity. With ranges set, the server can answer a Range request
    // with the part asked for. Passing kChanged and another tag models the entity changed on the
    // server.
    ScriptedResponse response{200, body};
    response.etag = tag;
    response.ranges = true;
    return response;
}

// The same, closing part-way (every byte sent arrives).
ScriptedResponse StaticCut(size_t at = kCut) {
    // closeAfter closes the connection after that many body bytes. Those bytes still reach the
    // client, so the resume point is exactly at.
    ScriptedResponse response = Static();
    response.closeAfter = at;
    return response;
}

// Header lines are passed raw, each ending in "\r\n". No tag is set and ranges is not enabled, so
// these answers carry only what the caller gives.
ScriptedResponse Status(int status, std::string headers = std::string(), std::string body = {}) {
    ScriptedResponse response{status, std::move(body)};
    response.extraHeaders = std::move(headers);
    return response;
}

// RangeFrom(120000) gives "bytes=120000-", the open-ended form a resuming request is expected to
// carry.
std::string RangeFrom(size_t at) {
    return "bytes=" + std::to_string(at) + "-";
}

// One row of the table. The script's responses answer the requests in order. Rows with a one-entry
// script and several requests rely on that last response answering every later request too.
struct ResumeCase {
    const char* name;
    std::vector<ScriptedResponse> script;
    const wchar_t* error;              // null: the transfer succeeds with expected
    const std::string* expected;       // the file it leaves when it succeeds
    std::vector<std::string> ranges;   // the Range header of each request, "" none
    std::vector<std::string> ifRanges; // the If-Range header of each request
    size_t bytesSent;                  // body bytes the server sent; 0: not exact
    std::vector<DWORD> pauses;         // the pauses asked for, in ms
};

// Without this, gtest would print the row's bytes, including scripted bodies of 200000 bytes; the
// case name is enough.
void PrintTo(const ResumeCase& c, std::ostream* out) {
    *out << c.name;
}

class ResumeTest : public ::testing::TestWithParam<ResumeCase> {
  protected:
    // g_transferWaits is saved before anything replaces it, so TearDown can restore it even after
    // a test installs its own pause. The 1500 ms receive time-out makes a 20000 ms stall end its
    // attempt quickly.
    void SetUp() override {
        savedWaits_ = g_transferWaits;
        g_app.cancelRequested.store(false);
        g_pauses.clear();
        g_percents.clear();
        g_transferWaits.pause = RecordPause;
        g_transferWaits.receiveTimeoutMs = 1500;
        SetStatusObserver(RecordPercent);
        ASSERT_TRUE(server_.Start());
    }
    // The observer is removed first, so no later status report lands in g_percents after the test.
    void TearDown() override {
        SetStatusObserver(nullptr);
        g_transferWaits = savedWaits_;
        server_.Stop();
    }

    TransferWaits savedWaits_;
    HttpTestServer server_;
    TempFolder folder_;
};

TEST_P(ResumeTest, EndsWithTheRightBytesAfterTheRightRequests) {
    const ResumeCase& c = GetParam();
    server_.Script("/p.zip", c.script);
    HttpTransfer transfer;
    transfer.toFile = true;
    transfer.filePath = folder_ / L"p.zip";

    // transfer.filePath is the only file the checks below read.
    const bool ok = HttpGet(server_.Url("/p.zip"), transfer, true);

    if (c.error == nullptr) {
        // The wide error text is converted to a narrow string so gtest can print it when the
        // transfer fails.
        ASSERT_TRUE(ok) << fs::path(transfer.error).string();
        EXPECT_TRUE(transfer.error.empty());
        // Compared with == rather than EXPECT_EQ, so a failure does not print two strings of
        // 200000 bytes.
        EXPECT_TRUE(testing_support::ReadFileBytes(transfer.filePath) == *c.expected)
            << "the file differs from the entity";
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(transfer.error, c.error);
    }
    const std::vector<testing_support::RecordedRequest> requests = server_.Requests();
    std::vector<std::string> ranges;
    std::vector<std::string> ifRanges;
    for (const auto& request : requests) {
        ranges.push_back(request.Header("Range"));
        ifRanges.push_back(request.Header("If-Range"));
    }
    // Comparing whole vectors also checks the number of requests. The first entry is always "",
    // since a first request carries no Range.
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(ifRanges, c.ifRanges);
    // Rows give 0 where the server's count is not checked.
    if (c.bytesSent != 0) {
        EXPECT_EQ(server_.BodyBytesSent(), c.bytesSent);
    }
    EXPECT_EQ(g_pauses, c.pauses);
}

// kTag as a std::string: the If-Range value expected on a resume after a drop under the strong
// tag.
const std::string kTagged = kTag;

INSTANTIATE_TEST_SUITE_P(
    Table, ResumeTest,
    ::testing::Values(
        ResumeCase{"DropOnceResumesWithTheStrongTag",
                   {StaticCut(), Static()},
                   nullptr,
                   &kEntity,
                   {"", RangeFrom(kCut)},
                   {"", kTagged},
                   kSize,
                   {1000}},
        ResumeCase{"StallPastTheReceiveTimeoutResumes",
                   {[] {
                        // A pause of 20000 ms after 50000 bytes, far past the 1500 ms receive
                        // time-out. The attempt ends with 50000 bytes on disk, and the resume asks
                        // from there: 50000 + 150000 = kSize bytes sent.
                        ScriptedResponse stall = Static();
                        stall.stallAfter = 50000;
                        stall.stallMs = 20000;
                        return stall;
                    }(),
                    Static()},
                   nullptr,
                   &kEntity,
                   {"", RangeFrom(50000)},
                   {"", kTagged},
                   kSize,
                   {1000}},
        ResumeCase{"LastModifiedServesWhenThereIsNoTag",
                   {[] {
                        // Without a tag, the Last-Modified date becomes the validator and is sent
                        // as If-Range. Both responses carry it, so the resumed part is accepted.
                        ScriptedResponse cut = StaticCut();
                        cut.etag.clear();
                        cut.lastModified = kDate;
                        return cut;
                    }(),
                    [] {
                        ScriptedResponse rest = Static();
                        rest.etag.clear();
                        rest.lastModified = kDate;
                        return rest;
                    }()},
                   nullptr,
                   &kEntity,
                   {"", RangeFrom(kCut)},
                   {"", kDate},
                   kSize,
                   {1000}},
        ResumeCase{"NoValidatorStartsAgainFromZero",
                   {[] {
                        // Neither tag nor date is given, so there is nothing to send as If-Range.
                        // The second request asks for the whole entity again: 120000 + 200000
                        // bytes are sent.
                        ScriptedResponse cut = StaticCut();
                        cut.etag.clear();
                        return cut;
                    }(),
                    Static()},
                   nullptr,
                   &kEntity,
                   {"", ""},
                   {"", ""},
                   kCut + kSize,
                   {1000}},
        ResumeCase{"WeakTagStartsAgainFromZero",
                   {[] {
                        // A weak tag does not allow a resume. Per the expected row, the client
                        // does not fall back to the Last-Modified date given alongside it either,
                        // and starts again from zero.
                        ScriptedResponse cut = StaticCut();
                        cut.etag = "W/\"v1\"";
                        cut.lastModified = kDate;
                        return cut;
                    }(),
                    Static()},
                   nullptr,
                   &kEntity,
                   {"", ""},
                   {"", ""},
                   kCut + kSize,
                   {1000}},
        ResumeCase{"ServerIgnoringRangeSendsTheWholeAgain",
                   {StaticCut(), ScriptedResponse{200, kEntity}},
                   nullptr,
                   &kEntity,
                   {"", RangeFrom(kCut)},
                   {"", kTagged},
                   kCut + kSize,
                   {1000}},
        ResumeCase{"IgnoringRangeAndDroppingAtTheSamePointGivesUp",
                   {[] {
                       // This single response answers every request: a 200 that ignores Range and
                       // always breaks at 120000. The attempts make no headway, and the transfer
                       // gives up after the fourth request. That costs 4 * 120000 bytes and the
                       // pauses 1000, 1000, 2000.
                       ScriptedResponse cut{200, kEntity};
                       cut.etag = kTag;
                       cut.closeAfter = kCut;
                       return cut;
                   }()},
                   kStopped,
                   nullptr,
                   {"", RangeFrom(kCut), RangeFrom(kCut), RangeFrom(kCut)},
                   {"", kTagged, kTagged, kTagged},
                   4 * kCut,
                   {1000, 1000, 2000}},
        ResumeCase{"EntityChangedBetweenAttemptsIsTakenWhole",
                   {StaticCut(), Static(kChanged, "\"v2\"")},
                   nullptr,
                   &kChanged,
                   {"", RangeFrom(kCut)},
                   {"", kTagged},
                   kCut + kSize,
                   {1000}},
        ResumeCase{
            "PartialStartingElsewhereStartsAgainFromZero",
            {StaticCut(),
             Status(206, "Content-Range: bytes 120001-199999/200000\r\n", kEntity.substr(kCut + 1)),
             Static()},
            nullptr,
            &kEntity,
            {"", RangeFrom(kCut), ""},
            {"", kTagged, ""},
            0,
            {1000, 1000}},
        ResumeCase{
            "PartialOfAnotherLengthStartsAgainFromZero",
            {StaticCut(),
             Status(206, "Content-Range: bytes 120000-199999/200001\r\n", kEntity.substr(kCut)),
             Static()},
            nullptr,
            &kEntity,
            {"", RangeFrom(kCut), ""},
            {"", kTagged, ""},
            0,
            {1000, 1000}},
        ResumeCase{"PartialThatWasNotAskedForIsRefused",
                   {Status(206, "Content-Range: bytes 0-199999/200000\r\n", kEntity), Static()},
                   nullptr,
                   &kEntity,
                   {"", ""},
                   {"", ""},
                   0,
                   {1000}},
        ResumeCase{"LoginPageInsteadOfTheRestKeepsThePartialFile",
                   {StaticCut(), Status(200, "", "<html>Sign in to the network</html>"), Static()},
                   nullptr,
                   &kEntity,
                   {"", RangeFrom(kCut), RangeFrom(kCut)},
                   {"", kTagged, kTagged},
                   0,
                   {1000, 1000}},
        ResumeCase{"RangeNotSatisfiableStartsAgainFromZero",
                   {StaticCut(), Status(416, "Content-Range: bytes */200000\r\n"), Static()},
                   nullptr,
                   &kEntity,
                   {"", RangeFrom(kCut), ""},
                   {"", kTagged, ""},
                   kCut + kSize,
                   {1000, 1000}},
        ResumeCase{"BusyWithRetryAfterSecondsWaitsThem",
                   {Status(503, "Retry-After: 7\r\n"), Static()},
                   nullptr,
                   &kEntity,
                   {"", ""},
                   {"", ""},
                   kSize,
                   {7000}},
        ResumeCase{"TooManyRequestsWithoutRetryAfterWaitsTheGrowingPause",
                   {Status(429), Status(429), Static()},
                   nullptr,
                   &kEntity,
                   {"", "", ""},
                   {"", "", ""},
                   kSize,
                   {1000, 2000}},
        ResumeCase{"RetryAfterADateCountsFromTheResponsesDate",
                   {Status(503, "Retry-After: Wed, 21 Oct 2015 07:28:12 GMT\r\nDate: " +
                                    std::string(kDate) + "\r\n"),
                    Static()},
                   nullptr,
                   &kEntity,
                   {"", ""},
                   {"", ""},
                   kSize,
                   {12000}},
        ResumeCase{"RetryAfterADateInThePastDoesNotWait",
                   {Status(502, "Retry-After: Wed, 21 Oct 2015 07:27:00 GMT\r\nDate: " +
                                    std::string(kDate) + "\r\n"),
                    Static()},
                   nullptr,
                   &kEntity,
                   {"", ""},
                   {"", ""},
                   kSize,
                   {0}},
        ResumeCase{"RetryAfterADayIsCappedAtAMinute",
                   {Status(504, "Retry-After: 86400\r\n"), Static()},
                   nullptr,
                   &kEntity,
                   {"", ""},
                   {"", ""},
                   kSize,
                   {60000}},
        ResumeCase{"BusyThreeTimesGivesUp",
                   {Status(503, "Retry-After: 1\r\n")},
                   kServerError,
                   nullptr,
                   {"", "", ""},
                   {"", "", ""},
                   0,
                   {1000, 1000}},
        ResumeCase{"OtherErrorStatusFailsAtOnce",
                   {Status(500), Static()},
                   kServerError,
                   nullptr,
                   {""},
                   {""},
                   0,
                   {}}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

// Drawn percentages only rise across a drop: the resumed transfer goes on
// from the bytes on disk.
TEST_F(ResumeTest, PercentNeverFallsAcrossADrop) {
    // The second answer, from byte 120000 on, breaks 30000 bytes later.
    server_.Script("/p.zip", {StaticCut(), StaticCut(30000), Static()});
    // The Range requests go from 120000, then from 150000, since the second answer breaks 30000
    // bytes in.
    HttpTransfer transfer;
    transfer.toFile = true;
    transfer.filePath = folder_ / L"p.zip";
    ASSERT_TRUE(HttpGet(server_.Url("/p.zip"), transfer, true))
        << fs::path(transfer.error).string();
    // Three requests confirm that both drops happened, so the percent check below spans two
    // resumes.
    ASSERT_EQ(server_.Requests().size(), 3u);
    ASSERT_FALSE(g_percents.empty());
    // Every report must be at least the one before it; a resumed attempt may not start its
    // percentage from zero.
    for (size_t i = 1; i < g_percents.size(); ++i) {
        ASSERT_GE(g_percents[i], g_percents[i - 1]) << "at report " << i;
    }
    EXPECT_EQ(g_percents.back(), 99);
}

// A connection refused in between: the pause seam takes the server away for
// one attempt; the next resumes where the first stopped.
TEST_F(ResumeTest, RefusedReconnectionOnceIsTriedAgain) {
    server_.Script("/p.zip", {StaticCut(), Static()});
    // The pause lambda captures nothing, so it reaches the server and its port through these
    // statics. They are reassigned on each run of this test.
    static HttpTestServer* server = nullptr;
    server = &server_;
    static std::uint16_t port = 0;
    // The port is kept so the restart listens where the URL already points.
    port = server_.port();
    g_transferWaits.pause = [](DWORD askedMs) -> DWORD {
        g_pauses.push_back(askedMs);
        // The first pause follows the cut and takes the server down, so the next attempt is
        // refused. The second pause follows the refusal and brings the server back on the same
        // port.
        if (g_pauses.size() == 1) {
            server->Stop();
        } else {
            EXPECT_TRUE(server->Start(port));
        }
        return 0;
    };
    HttpTransfer transfer;
    transfer.toFile = true;
    transfer.filePath = folder_ / L"p.zip";
    ASSERT_TRUE(HttpGet(server_.Url("/p.zip"), transfer, true))
        << fs::path(transfer.error).string();
    EXPECT_EQ(testing_support::ReadFileBytes(transfer.filePath), kEntity);
    const auto requests = server_.Requests();
    // The refused attempt never reached the server, so only two requests are recorded. The refusal
    // wrote nothing, so the second request still asks from 120000.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Header("Range"), RangeFrom(kCut));
    // The refused attempt brought nothing: the pause after it grows.
    EXPECT_EQ(g_pauses, (std::vector<DWORD>{1000, 1000}));
}

// A server that resets the connection mid-body (bytes in flight may be lost
// with it): the next request asks for the rest of what truly arrived.
TEST_F(ResumeTest, ResetMidBodyResumesFromTheBytesOnDisk) {
    // dropAfter resets rather than closes, so some bytes already sent may never land. The resume
    // point is then anywhere from 1 to 120000.
    ScriptedResponse reset = Static();
    reset.dropAfter = kCut;
    server_.Script("/p.zip", {reset, Static()});
    HttpTransfer transfer;
    transfer.toFile = true;
    transfer.filePath = folder_ / L"p.zip";
    ASSERT_TRUE(HttpGet(server_.Url("/p.zip"), transfer, true))
        << fs::path(transfer.error).string();
    EXPECT_TRUE(testing_support::ReadFileBytes(transfer.filePath) == kEntity);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string range = requests[1].Header("Range");
    ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
    // substr(6) skips "bytes="; stoul stops at the trailing "-".
    const size_t from = std::stoul(range.substr(6));
    EXPECT_GT(from, 0u);
    EXPECT_LE(from, kCut);
    // The server sends 120000 first, then 200000 - from; for example, from = 110000 gives 210000
    // in all.
    EXPECT_EQ(server_.BodyBytesSent(), kCut + kSize - from);
}

// The account of flushed bytes that keeps a download across a process that
// dies: given as a body begins, about once a second while it arrives and as
// it ends, never more bytes than the file holds, those bytes the entity's
// own; and zero as soon as a body from zero (here the entity changed on the
// server) begins to replace them.
struct FlushedCall {
    // Value of HttpTransfer::have when the flushed callback ran.
    std::uint64_t have;
    // Actual on-disk size of the file at that call, read back by the callback.
    std::uint64_t fileSize;
    std::string held; // the file's first have bytes at the call
};
std::vector<FlushedCall> g_flushed;

TEST_F(ResumeTest, FlushedAccountFollowsTheBodyAndIsVoidedByARestart) {
    // 120000 bytes in pieces of 20000 with 400 ms between them take about 2.4 s, long enough for
    // accounts while the body arrives. The second response is the changed entity under a new tag.
    // The If-Range with the old tag gets the whole new entity from zero.
    ScriptedResponse paced = StaticCut();
    paced.chunkSize = 20000;
    paced.pauseBetweenPiecesMs = 400;
    server_.Script("/p.zip", {paced, Static(kChanged, "\"v2\"")});
    g_flushed.clear();
    HttpTransfer transfer;
    transfer.toFile = true;
    transfer.filePath = folder_ / L"p.zip";
    // The callback reads the file back at each call, so the check covers the bytes really on disk
    // and not only the count. The context must come back as the pointer set below.
    transfer.flushed = [](const HttpTransfer& t, void* context) {
        EXPECT_EQ(context, &g_flushed);
        const std::string bytes = testing_support::ReadFileBytes(t.filePath);
        g_flushed.push_back({t.have, bytes.size(), bytes.substr(0, t.have)});
    };
    transfer.flushedContext = &g_flushed;
    // Memory checks below rely on the file alone; transfer.body is not read.
    ASSERT_TRUE(HttpGet(server_.Url("/p.zip"), transfer, false))
        << fs::path(transfer.error).string();
    EXPECT_TRUE(testing_support::ReadFileBytes(transfer.filePath) == kChanged);

    // From zero; accounts of the paced part (it takes about 2.4 s) and its
    // end; from zero again for the changed entity, and its end.
    ASSERT_FALSE(g_flushed.empty());
    // The first account comes as the first body begins, before any byte, so have is 0.
    EXPECT_EQ(g_flushed.front().have, 0u);
    // restart becomes the first later account with have == 0: the changed entity's body beginning
    // from zero.
    size_t restart = 1;
    while (restart < g_flushed.size() && g_flushed[restart].have != 0) {
        ++restart;
    }
    ASSERT_LT(restart, g_flushed.size()) << "the restart did not void the account";
    // The account just before the restart must be the full cut body, 120000. Otherwise the end of
    // the first body went unreported.
    EXPECT_EQ(g_flushed[restart - 1].have, kCut) << "no account as the cut body ended";
    // Index 0 is the start and restart - 1 is the end, so restart >= 3 requires at least one
    // account in between.
    EXPECT_GE(restart, 3u) << "no account while the paced part arrived";
    EXPECT_EQ(g_flushed.back().have, kSize);
    for (size_t i = 1; i < g_flushed.size(); ++i) {
        const FlushedCall& call = g_flushed[i];
        // Accounts before the restart must hold kEntity's prefix, and those from it on kChanged's
        // prefix.
        const std::string& entity = i < restart ? kEntity : kChanged;
        // have may only grow, except at the restart, where it falls back to 0.
        if (i != restart) {
            EXPECT_GE(call.have, g_flushed[i - 1].have);
        }
        EXPECT_LE(call.have, call.fileSize);
        EXPECT_TRUE(call.held == entity.substr(0, call.have)) << "at " << call.have;
    }
}

} // namespace
