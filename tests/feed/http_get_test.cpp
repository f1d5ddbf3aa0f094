// HttpGet and CheckDownloadUrl through the real WinHTTP against a loopback
// server in this process.
#include "feed/http_get.h"

#include "feed/attempt_rule.h"
#include "shell/app_state.h"
#include "shell/setup_version.h"
#include "tests/support/http_test_server.h"
#include "tests/support/small_volume.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;
using testing_support::HttpTestServer;
using testing_support::PatternBytes;
using testing_support::ScriptedResponse;
using testing_support::TempFolder;

namespace {

std::string ReadFileBytes(const std::wstring& path) {
    std::ifstream in(fs::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string BodyText(const HttpTransfer& transfer) {
    return std::string(transfer.body.begin(), transfer.body.end());
}

// ---------------------------------------------------------------------------
// The URL rule, without any network traffic.

struct UrlCase {
    const wchar_t* url;
    bool accepted;
    const wchar_t* hostOrError; // the host when accepted, else the sentence
    const wchar_t* pathAndQuery;
    INTERNET_PORT port;
    bool secure;
};

// Names the ctest cases after their URL (shortened) instead of raw bytes.
void PrintTo(const UrlCase& c, std::ostream* out) {
    std::string url = fs::path(c.url).string();
    *out << (url.size() > 48 ? url.substr(0, 48) + "..." : url);
}

const wchar_t kInvalid[] = L"The download address is not valid.";
const wchar_t kNeedsHttps[] = L"The download has to use HTTPS.";

class UrlRuleTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlRuleTest, AcceptsOrRejectsWithTheRightSentence) {
    const UrlCase& c = GetParam();
    std::wstring host = L"untouched";
    std::wstring path = L"untouched";
    INTERNET_PORT port = 1;
    bool secure = true;
    std::wstring error = L"untouched";
    const bool accepted = CheckDownloadUrl(c.url, host, path, port, secure, error);
    ASSERT_EQ(accepted, c.accepted) << "error: " << fs::path(error).string();
    if (c.accepted) {
        EXPECT_EQ(host, c.hostOrError);
        EXPECT_EQ(path, c.pathAndQuery);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(secure, c.secure);
        EXPECT_EQ(error, L"untouched");
    } else {
        EXPECT_EQ(error, c.hostOrError);
        EXPECT_EQ(host, L"untouched");
        EXPECT_EQ(path, L"untouched");
        EXPECT_EQ(port, 1);
        EXPECT_TRUE(secure);
    }
}

const std::wstring kLongHost255 = std::wstring(255, L'a');
const std::wstring kLongHost256 = std::wstring(256, L'a');
const std::wstring kUrlHost255 = L"https://" + kLongHost255 + L"/p";
const std::wstring kUrlHost256 = L"https://" + kLongHost256 + L"/p";
const std::wstring kUrlLongPath = L"https://example.org/" + std::wstring(2100, L'p');
const std::wstring kUrlLongQuery = L"https://example.org/p?" + std::wstring(1100, L'q');

INSTANTIATE_TEST_SUITE_P(
    Table, UrlRuleTest,
    ::testing::Values(
        UrlCase{L"https://example.org/releases/latest.json", true, L"example.org",
                L"/releases/latest.json", 443, true},
        UrlCase{L"https://example.org:8443/a?b=1&c=%20d#top", true, L"example.org",
                L"/a?b=1&c=%20d#top", 8443, true},
        UrlCase{L"https://user:secret@example.org/p", true, L"example.org", L"/p", 443, true},
        UrlCase{L"http://localhost/p", true, L"localhost", L"/p", 80, false},
        UrlCase{L"http://LocalHost:47811/p?x", true, L"LocalHost", L"/p?x", 47811, false},
        UrlCase{L"http://LOCALHOST:1/", true, L"LOCALHOST", L"/", 1, false},
        UrlCase{L"http://127.0.0.1:65535/q", true, L"127.0.0.1", L"/q", 65535, false},
        UrlCase{L"HTTP://127.0.0.1/q", true, L"127.0.0.1", L"/q", 80, false},
        UrlCase{L"http://example.org/p", false, kNeedsHttps, L"", 0, false},
        UrlCase{L"http://127.0.0.2/p", false, kNeedsHttps, L"", 0, false},
        UrlCase{L"http://localhost.example.org/p", false, kNeedsHttps, L"", 0, false},
        UrlCase{L"http://mylocalhost/p", false, kNeedsHttps, L"", 0, false},
        UrlCase{L"http://user:pw@example.org/p", false, kNeedsHttps, L"", 0, false},
        UrlCase{L"ftp://localhost/p", false, kInvalid, L"", 0, false},
        UrlCase{L"", false, kInvalid, L"", 0, false},
        UrlCase{L"releases/latest.json", false, kInvalid, L"", 0, false},
        UrlCase{L"https//example.org/p", false, kInvalid, L"", 0, false},
        UrlCase{kUrlHost255.c_str(), true, kLongHost255.c_str(), L"/p", 443, true},
        UrlCase{kUrlHost256.c_str(), false, kInvalid, L"", 0, false},
        UrlCase{kUrlLongPath.c_str(), false, kInvalid, L"", 0, false},
        UrlCase{kUrlLongQuery.c_str(), false, kInvalid, L"", 0, false}),
    // Indexed: the long hosts are equal for longer than a name runs.
    [](const ::testing::TestParamInfo<UrlCase>& info) {
        return "Url" + std::to_string(info.index) + "_" + testing_support::CaseName(info.param.url);
    });

// ---------------------------------------------------------------------------
// Transfers against the loopback server.

// Transfers that fail try again under the attempt rule, without waiting out
// its pauses in the test executables (resume_test.cpp checks them).
class HttpGetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_app.cancelRequested.store(false);
        ASSERT_TRUE(server_.Start());
    }
    void TearDown() override {
        g_app.cancelRequested.store(false);
        server_.Stop();
    }

    HttpTransfer Memory() { return HttpTransfer{}; }
    HttpTransfer File(const std::wstring& name) {
        HttpTransfer transfer;
        transfer.toFile = true;
        transfer.filePath = folder_ / name;
        return transfer;
    }

    HttpTestServer server_;
    TempFolder folder_;
};

TEST_F(HttpGetTest, SendsOneGetWithTheQueryUnchangedAndTheBuildsUserAgent) {
    server_.Script("/releases/latest.json", ScriptedResponse{200, "hello"});
    HttpTransfer transfer = Memory();
    ASSERT_TRUE(
        HttpGet(server_.Url("/releases/latest.json?channel=beta&x=%2F%20y"), transfer, false))
        << fs::path(transfer.error).string();
    EXPECT_EQ(BodyText(transfer), "hello");
    EXPECT_TRUE(transfer.error.empty());

    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/releases/latest.json?channel=beta&x=%2F%20y");
    EXPECT_EQ(requests[0].Header("User-Agent"), "MovoraSetup/" MOVORA_SETUP_VERSION_TEXT);
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
}

TEST_F(HttpGetTest, NeverSendsCredentialsFromTheUrl) {
    server_.Script("/p", ScriptedResponse{200, "x"});
    const std::wstring url =
        L"http://someone:secret@localhost:" + std::to_wstring(server_.port()) + L"/p";
    HttpTransfer transfer = Memory();
    ASSERT_TRUE(HttpGet(url, transfer, false)) << fs::path(transfer.error).string();
    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/p");
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
    EXPECT_EQ(requests[0].rawHeaders.find("secret"), std::string::npos);
    EXPECT_EQ(requests[0].rawHeaders.find("someone"), std::string::npos);
}

TEST_F(HttpGetTest, RefusedUrlsSendNothing) {
    for (const wchar_t* url : {L"http://example.org/p", L"ftp://127.0.0.1/p", L"::"}) {
        HttpTransfer transfer = Memory();
        EXPECT_FALSE(HttpGet(url, transfer, false)) << fs::path(url).string();
        EXPECT_FALSE(transfer.error.empty());
    }
    HttpTransfer transfer = Memory();
    EXPECT_FALSE(
        HttpGet(L"http://10.0.0.1:" + std::to_wstring(server_.port()) + L"/p", transfer, false));
    EXPECT_EQ(transfer.error, kNeedsHttps);
    EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpGetTest, LocalhostInAnyCaseReachesTheServerOverPlainHttp) {
    server_.Script("/p", ScriptedResponse{200, "ok"});
    for (const wchar_t* host : {L"localhost", L"LOCALHOST", L"LocalHost"}) {
        HttpTransfer transfer = Memory();
        const std::wstring url =
            std::wstring(L"http://") + host + L":" + std::to_wstring(server_.port()) + L"/p";
        EXPECT_TRUE(HttpGet(url, transfer, false)) << fs::path(transfer.error).string();
        EXPECT_EQ(BodyText(transfer), "ok");
    }
}

struct StatusCase {
    int status;
    bool accepted;
    size_t requests = 1; // a busy server is asked again under the attempt rule
};

void PrintTo(const StatusCase& c, std::ostream* out) {
    *out << "status " << c.status;
}

class HttpStatusTest : public HttpGetTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(HttpStatusTest, OnlyTwoHundredsAreAccepted) {
    const StatusCase& c = GetParam();
    ScriptedResponse response{c.status, "body"};
    server_.Script("/s", response);
    HttpTransfer transfer = Memory();
    EXPECT_EQ(HttpGet(server_.Url("/s"), transfer, false), c.accepted);
    if (c.accepted) {
        EXPECT_TRUE(transfer.error.empty());
    } else {
        EXPECT_EQ(transfer.error, L"The server returned an error.");
        EXPECT_TRUE(transfer.body.empty());
    }
    EXPECT_EQ(server_.Requests().size(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(Table, HttpStatusTest,
                         ::testing::Values(StatusCase{200, true}, StatusCase{203, true},
                                           StatusCase{299, true}, StatusCase{300, false},
                                           StatusCase{400, false}, StatusCase{404, false},
                                           StatusCase{500, false}, StatusCase{503, false, 3}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) {
                             return "Status" + std::to_string(info.param.status);
                         });

TEST_F(HttpGetTest, NotFoundInFileModeCreatesNoFile) {
    HttpTransfer transfer = File(L"package.zip");
    EXPECT_FALSE(HttpGet(server_.Url("/missing.zip"), transfer, true));
    EXPECT_EQ(transfer.error, L"The server returned an error.");
    EXPECT_FALSE(fs::exists(fs::path(transfer.filePath)));
}

TEST_F(HttpGetTest, NotFoundInFileModeLeavesAnExistingFileAsItWas) {
    HttpTransfer transfer = File(L"package.zip");
    testing_support::WriteFileBytes(transfer.filePath, "earlier download");
    EXPECT_FALSE(HttpGet(server_.Url("/missing.zip"), transfer, true));
    EXPECT_EQ(transfer.error, L"The server returned an error.");
    EXPECT_EQ(ReadFileBytes(transfer.filePath), "earlier download");
}

TEST_F(HttpGetTest, EmptyBodySucceeds) {
    server_.Script("/empty", ScriptedResponse{200, ""});
    ScriptedResponse noContent{204, ""};
    server_.Script("/none", noContent);
    ScriptedResponse chunked{200, ""};
    chunked.chunked = true;
    server_.Script("/chunked", chunked);

    for (const char* path : {"/empty", "/none", "/chunked"}) {
        HttpTransfer memory = Memory();
        EXPECT_TRUE(HttpGet(server_.Url(path), memory, false))
            << path << fs::path(memory.error).string();
        EXPECT_TRUE(memory.body.empty()) << path;

        HttpTransfer file = File(L"empty.bin");
        testing_support::WriteFileBytes(file.filePath, "stale content");
        EXPECT_TRUE(HttpGet(server_.Url(path), file, true))
            << path << fs::path(file.error).string();
        ASSERT_TRUE(fs::exists(fs::path(file.filePath))) << path;
        EXPECT_EQ(fs::file_size(fs::path(file.filePath)), 0u) << path;
    }
}

TEST_F(HttpGetTest, FileModeWritesTheWholeBodyWithAndWithoutLength) {
    const std::string body = PatternBytes(300000);
    server_.Script("/sized.zip", ScriptedResponse{200, body});
    ScriptedResponse chunked{200, body};
    chunked.chunked = true;
    chunked.chunkSize = 7000;
    server_.Script("/chunked.zip", chunked);
    for (const char* path : {"/sized.zip", "/chunked.zip"}) {
        HttpTransfer transfer = File(L"package.zip");
        ASSERT_TRUE(HttpGet(server_.Url(path), transfer, false)) << path;
        EXPECT_TRUE(transfer.body.empty());
        EXPECT_EQ(ReadFileBytes(transfer.filePath), body) << path;
    }
}

TEST_F(HttpGetTest, FileThatCannotBeOpenedFailsAfterTheStatus) {
    server_.Script("/p.zip", ScriptedResponse{200, "zip"});
    HttpTransfer transfer = File(L"no such folder\\p.zip");
    EXPECT_FALSE(HttpGet(server_.Url("/p.zip"), transfer, true));
    EXPECT_EQ(transfer.error, L"Could not save the download.");
    EXPECT_EQ(server_.Requests().size(), 1u);
}

// The memory cap: exactly 2 MiB is fine, one byte more is not, in either
// framing. File mode has no cap.
TEST_F(HttpGetTest, MemoryModeCapIsExactlyTwoMebibytes) {
    const std::string atCap = PatternBytes(2097152);
    const std::string overCap = PatternBytes(2097153);
    for (bool chunked : {false, true}) {
        ScriptedResponse at{200, atCap};
        at.chunked = chunked;
        server_.Script("/at", at);
        ScriptedResponse over{200, overCap};
        over.chunked = chunked;
        server_.Script("/over", over);

        HttpTransfer fits = Memory();
        EXPECT_TRUE(HttpGet(server_.Url("/at"), fits, false)) << fs::path(fits.error).string();
        EXPECT_EQ(fits.body.size(), 2097152u);
        EXPECT_TRUE(BodyText(fits) == atCap);

        HttpTransfer tooLarge = Memory();
        EXPECT_FALSE(HttpGet(server_.Url("/over"), tooLarge, false));
        EXPECT_EQ(tooLarge.error, L"The release file was larger than expected.");
        EXPECT_GT(tooLarge.body.size(), 2097152u);

        HttpTransfer file = File(L"large.bin");
        EXPECT_TRUE(HttpGet(server_.Url("/over"), file, false));
        EXPECT_EQ(fs::file_size(fs::path(file.filePath)), 2097153u);
    }
}

TEST_F(HttpGetTest, CancelFlagAlreadySetStopsBeforeAnyByte) {
    server_.Script("/p.zip", ScriptedResponse{200, PatternBytes(50000)});
    g_app.cancelRequested.store(true);

    HttpTransfer memory = Memory();
    EXPECT_FALSE(HttpGet(server_.Url("/p.zip"), memory, false));
    EXPECT_EQ(memory.error, L"Cancelled.");
    EXPECT_TRUE(memory.body.empty());

    // Every wait looks at the flag before the server's answer: the file is
    // never created.
    HttpTransfer file = File(L"p.zip");
    EXPECT_FALSE(HttpGet(server_.Url("/p.zip"), file, true));
    EXPECT_EQ(file.error, L"Cancelled.");
    EXPECT_FALSE(fs::exists(fs::path(file.filePath)));
}

TEST_F(HttpGetTest, CancelBetweenChunksStopsTheTransfer) {
    ScriptedResponse slow{200, PatternBytes(40000)};
    slow.chunkSize = 4000;
    slow.pauseBetweenPiecesMs = 100;
    server_.Script("/slow.zip", slow);
    HttpTransfer transfer = File(L"slow.zip");
    bool result = true;
    std::thread worker([&] { result = HttpGet(server_.Url("/slow.zip"), transfer, false); });
    // Wait until some bytes have arrived, then cancel.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline &&
           (!fs::exists(fs::path(transfer.filePath)) ||
            fs::file_size(fs::path(transfer.filePath)) == 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    g_app.cancelRequested.store(true);
    worker.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(transfer.error, L"Cancelled.");
    EXPECT_LT(fs::file_size(fs::path(transfer.filePath)), 40000u);
}

// The server announces a length and resets the connection part-way.
TEST_F(HttpGetTest, DroppedConnectionFailsAsStopped) {
    const std::string body = PatternBytes(100000);
    for (size_t dropAfter : {size_t{0}, size_t{30000}, size_t{99999}}) {
        for (bool toFile : {false, true}) {
            ScriptedResponse dropped{200, body};
            dropped.dropAfter = dropAfter;
            server_.Script("/dropped", dropped);
            HttpTransfer transfer = toFile ? File(L"dropped.zip") : Memory();
            EXPECT_FALSE(HttpGet(server_.Url("/dropped"), transfer, false))
                << "after " << dropAfter << " file " << toFile;
            EXPECT_EQ(transfer.error, L"The download stopped.");
            EXPECT_LE(transfer.body.size(), dropAfter);
        }
    }
}

// Without a length only the HTTP stack can notice the break: on Windows it
// fails the read; Wine sometimes ends the body quietly instead. Either way
// nothing but the bytes that were sent arrives.
TEST_F(HttpGetTest, DroppedChunkedConnectionNeverInventsBytes) {
    const std::string body = PatternBytes(100000);
    ScriptedResponse dropped{200, body};
    dropped.chunked = true;
    dropped.dropAfter = 30000;
    server_.Script("/dropped", dropped);
    HttpTransfer transfer = Memory();
    if (!HttpGet(server_.Url("/dropped"), transfer, false)) {
        EXPECT_EQ(transfer.error, L"The download stopped.");
    }
    ASSERT_LE(transfer.body.size(), 30000u);
    EXPECT_TRUE(std::equal(transfer.body.begin(), transfer.body.end(), body.begin()));
}

TEST_F(HttpGetTest, NothingListeningCannotBeReached) {
    const std::wstring url = server_.Url("/p");
    server_.Stop();
    HttpTransfer transfer = File(L"p.zip");
    EXPECT_FALSE(HttpGet(url, transfer, true));
    EXPECT_EQ(transfer.error, L"Could not reach the download server.");
    EXPECT_FALSE(fs::exists(fs::path(transfer.filePath)));
}

// A server that never answers: each attempt ends when the server gives up
// (WinHTTP under Wine does not time out while waiting for the headers).
TEST_F(HttpGetTest, ServerThatClosesWithoutAnswerCannotBeReached) {
    ScriptedResponse silent;
    silent.stallBeforeHeadersMs = 500;
    server_.Script("/silent", silent);
    HttpTransfer transfer = Memory();
    EXPECT_FALSE(HttpGet(server_.Url("/silent"), transfer, false));
    EXPECT_EQ(transfer.error, L"Could not reach the download server.");
}

// The one case that waits out the real 20 s receive time-out: a stall in the
// middle of the body ends that attempt, and the next asks for the rest.
TEST_F(HttpGetTest, StallInTheBodyEndsWithTheReceiveTimeoutAndResumes) {
    const std::string body = PatternBytes(20000);
    ScriptedResponse stall{200, body};
    stall.etag = "\"s\"";
    stall.ranges = true;
    stall.stallAfter = 5000;
    stall.stallMs = 60000;
    ScriptedResponse rest = stall;
    rest.stallAfter = testing_support::kWholeBody;
    server_.Script("/stall", {stall, rest});
    HttpTransfer transfer = File(L"stall.zip");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(HttpGet(server_.Url("/stall"), transfer, false))
        << fs::path(transfer.error).string();
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(ReadFileBytes(transfer.filePath), body);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Header("Range"), "bytes=5000-");
    EXPECT_GE(seconds, 15.0);
    EXPECT_LE(seconds, 45.0);
}

// A real volume that fills up part-way: the transfer must not pass a cut file
// off as a whole download. A volume with room left takes the same body.
TEST_F(HttpGetTest, FullVolumeFailsTheDownloadAsNotSaved) {
    testing_support::SmallVolume volume;
    std::string whyNot;
    if (!volume.Mount(64 * 1024, whyNot)) {
        GTEST_SKIP() << whyNot;
    }
    const std::string body = PatternBytes(300000);
    server_.Script("/small.zip", ScriptedResponse{200, body.substr(0, 20000)});
    ScriptedResponse sized{200, body};
    server_.Script("/sized.zip", sized);
    ScriptedResponse chunked{200, body};
    chunked.chunked = true;
    chunked.chunkSize = 7000;
    server_.Script("/chunked.zip", chunked);
    const std::wstring target = volume.path() + L"\\package.zip";

    HttpTransfer fits = File(L"unused");
    fits.filePath = target;
    ASSERT_TRUE(HttpGet(server_.Url("/small.zip"), fits, true)) << fs::path(fits.error).string();
    EXPECT_EQ(ReadFileBytes(target), body.substr(0, 20000));

    for (const char* path : {"/sized.zip", "/chunked.zip"}) {
        HttpTransfer transfer = File(L"unused");
        transfer.filePath = target;
        EXPECT_FALSE(HttpGet(server_.Url(path), transfer, true)) << path;
        EXPECT_EQ(transfer.error, L"Could not save the download.") << path;
        // What fitted stays for the caller to remove.
        const std::string kept = ReadFileBytes(target);
        EXPECT_LT(kept.size(), body.size()) << path;
        EXPECT_EQ(kept, body.substr(0, kept.size())) << path;
        ASSERT_TRUE(DeleteFileW(target.c_str())) << GetLastError();
    }
}

// ---------------------------------------------------------------------------
// A transfer that falls behind the link.

// The body is read on WinHTTP's own thread into a ring that the transfer
// empties. When the transfer falls behind (a slow disk, a busy machine), the
// reading stops at a full ring and starts again once the transfer has
// emptied it. Here each progress report takes 15 ms, in which the loopback
// link brings more than the ring holds, so a 3 MB body fills it again and
// again; a stall then finds the ring full of bytes that must still be kept.
void SlowProgressReport(const std::wstring&) {
    Sleep(15);
}

struct BehindCase {
    const char* name;
    bool chunked;
    size_t stallAfter; // kWholeBody: no stall
};

void PrintTo(const BehindCase& c, std::ostream* out) {
    *out << c.name;
}

class BehindTheLinkTest : public HttpGetTest, public ::testing::WithParamInterface<BehindCase> {
  protected:
    void SetUp() override {
        HttpGetTest::SetUp();
        savedWaits_ = g_transferWaits;
        g_transferWaits.receiveTimeoutMs = 1500;
        SetStatusObserver(SlowProgressReport);
    }
    void TearDown() override {
        SetStatusObserver(nullptr);
        g_transferWaits = savedWaits_;
        HttpGetTest::TearDown();
    }

    TransferWaits savedWaits_;
};

TEST_P(BehindTheLinkTest, KeepsEveryByteOnceAndInOrder) {
    const BehindCase& c = GetParam();
    const std::string body = PatternBytes(3000000);
    ScriptedResponse first{200, body};
    first.chunked = c.chunked;
    first.chunkSize = 65536;
    first.etag = "\"b\"";
    first.ranges = true;
    first.stallAfter = c.stallAfter;
    first.stallMs = 20000;
    ScriptedResponse rest = first;
    rest.stallAfter = testing_support::kWholeBody;
    server_.Script("/p.zip", {first, rest});
    HttpTransfer transfer = File(L"p.zip");

    ASSERT_TRUE(HttpGet(server_.Url("/p.zip"), transfer, true))
        << fs::path(transfer.error).string();
    EXPECT_TRUE(ReadFileBytes(transfer.filePath) == body) << "the file differs from the body";
    const auto requests = server_.Requests();
    if (c.stallAfter == testing_support::kWholeBody) {
        EXPECT_EQ(requests.size(), 1u);
    } else {
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(c.stallAfter) + "-");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BehindTheLinkTest,
    ::testing::Values(BehindCase{"WithLength", false, testing_support::kWholeBody},
                      BehindCase{"Chunked", true, testing_support::kWholeBody},
                      BehindCase{"StallAfterTheRingFilled", false, 1700000}),
    [](const ::testing::TestParamInfo<BehindCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Redirects: every hop passes the URL rule before it is made.

// A second server on 127.0.0.2: this machine, but not an address to which the
// URL rule allows plain HTTP. Any request there is a hop the rule should have
// stopped.
class RedirectTest : public HttpGetTest {
  protected:
    void SetUp() override {
        HttpGetTest::SetUp();
        ASSERT_TRUE(elsewhere_.Start(0, "127.0.0.2")) << "nothing can listen on 127.0.0.2";
        elsewhere_.Script("/target", ScriptedResponse{200, "from elsewhere"});
    }
    void TearDown() override {
        elsewhere_.Stop();
        HttpGetTest::TearDown();
    }

    // path answers status with location as its Location header (none when
    // location is empty); "{here}" and "{elsewhere}" stand for the ports of
    // the two servers.
    void Redirect(const std::string& path, std::string location, int status = 302) {
        for (const auto& [mark, port] :
             {std::pair<std::string, std::uint16_t>{"{here}", server_.port()},
              {"{elsewhere}", elsewhere_.port()}}) {
            for (size_t at; (at = location.find(mark)) != std::string::npos;) {
                location.replace(at, mark.size(), std::to_string(port));
            }
        }
        ScriptedResponse response{status, ""};
        if (!location.empty()) {
            response.extraHeaders = "Location: " + location + "\r\n";
        }
        server_.Script(path, response);
    }

    std::vector<std::string> TargetsRequested() const {
        std::vector<std::string> targets;
        for (const auto& request : server_.Requests()) {
            targets.push_back(request.target);
        }
        return targets;
    }

    HttpTestServer elsewhere_;
};

struct RefusedHopCase {
    const char* name;
    const char* location; // empty: no Location header at all
    const wchar_t* sentence;
};

void PrintTo(const RefusedHopCase& c, std::ostream* out) {
    *out << c.name;
}

class RefusedRedirectTest : public RedirectTest,
                            public ::testing::WithParamInterface<RefusedHopCase> {};

TEST_P(RefusedRedirectTest, EndsTheTransferWithoutMakingTheHop) {
    const RefusedHopCase& c = GetParam();
    Redirect("/start", c.location);
    HttpTransfer transfer = File(L"package.zip");
    EXPECT_FALSE(HttpGet(server_.Url("/start"), transfer, true));
    EXPECT_EQ(transfer.error, c.sentence);
    EXPECT_TRUE(elsewhere_.Requests().empty()) << "the refused hop was made";
    EXPECT_EQ(TargetsRequested(), std::vector<std::string>{"/start"});
    EXPECT_FALSE(fs::exists(fs::path(transfer.filePath)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedRedirectTest,
    ::testing::Values(RefusedHopCase{"PlainHttpToAnotherHost",
                                     "http://127.0.0.2:{elsewhere}/target", kNeedsHttps},
                      RefusedHopCase{"SchemeRelativeToAnotherHost",
                                     "//127.0.0.2:{elsewhere}/target", kNeedsHttps},
                      RefusedHopCase{"OtherScheme", "ftp://127.0.0.1:{here}/target", kInvalid},
                      RefusedHopCase{"NoLocation", "", L"The server returned an error."}),
    [](const ::testing::TestParamInfo<RefusedHopCase>& info) {
        return std::string(info.param.name);
    });

struct FollowedHopCase {
    const char* name;
    int status;
    const char* start;     // path and query of the first request
    const char* location;  // "{here}": the server's port
    const char* arrivesAt; // path and query of the second request
};

void PrintTo(const FollowedHopCase& c, std::ostream* out) {
    *out << c.name;
}

class FollowedRedirectTest : public RedirectTest,
                             public ::testing::WithParamInterface<FollowedHopCase> {};

TEST_P(FollowedRedirectTest, ResolvesTheLocationAgainstTheUrlThatAnswered) {
    const FollowedHopCase& c = GetParam();
    const std::string start = c.start;
    Redirect(start, c.location, c.status);
    const std::string arrival = c.arrivesAt;
    server_.Script(arrival, ScriptedResponse{200, "arrived"});

    HttpTransfer transfer = Memory();
    ASSERT_TRUE(HttpGet(server_.Url(start), transfer, false)) << fs::path(transfer.error).string();
    EXPECT_EQ(BodyText(transfer), "arrived");
    EXPECT_EQ(TargetsRequested(), (std::vector<std::string>{start, arrival}));
    EXPECT_TRUE(elsewhere_.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, FollowedRedirectTest,
    ::testing::Values(
        FollowedHopCase{"MovedToAnAbsoluteUrl", 301, "/a/b/c", "http://localhost:{here}/d/e?f=1",
                        "/d/e?f=1"},
        FollowedHopCase{"FoundAtAnAbsolutePath", 302, "/a/b/c", "/d", "/d"},
        FollowedHopCase{"SeeOtherRelativeWithQuery", 303, "/a/b/c?x=1", "d?y=2", "/a/b/d?y=2"},
        FollowedHopCase{"TemporaryToTheParentFolder", 307, "/a/b/c", "../d", "/a/d"},
        FollowedHopCase{"PermanentNotAboveTheRoot", 308, "/a/b/c", "../../../../d", "/d"},
        FollowedHopCase{"QueryOnly", 302, "/a/b/c?old=1", "?new=2", "/a/b/c?new=2"},
        FollowedHopCase{"SchemeRelativeToLocalhost", 302, "/a/b/c", "//localhost:{here}/d", "/d"},
        FollowedHopCase{"DotSegments", 302, "/a/b/c", "./d/./e/../f", "/a/b/d/f"},
        FollowedHopCase{"RelativeFromTheRoot", 302, "/c", "d", "/d"}),
    [](const ::testing::TestParamInfo<FollowedHopCase>& info) {
        return std::string(info.param.name);
    });

// A relative Location after a first hop is read against the URL that gave
// it, not the one the transfer started from.
struct TwoHopCase {
    const char* name;
    const char* firstLocation;  // from "/a/b/c"; "{here}": the server's port
    const char* secondPath;     // where the first hop lands
    const char* secondLocation; // relative, given there
    const char* arrivesAt;
};

void PrintTo(const TwoHopCase& c, std::ostream* out) {
    *out << c.name;
}

class TwoHopRedirectTest : public RedirectTest, public ::testing::WithParamInterface<TwoHopCase> {};

TEST_P(TwoHopRedirectTest, SecondRelativeLocationIsReadAgainstTheFirstHop) {
    const TwoHopCase& c = GetParam();
    Redirect("/a/b/c", c.firstLocation);
    Redirect(c.secondPath, c.secondLocation);
    server_.Script(c.arrivesAt, ScriptedResponse{200, "arrived"});

    HttpTransfer transfer = Memory();
    ASSERT_TRUE(HttpGet(server_.Url("/a/b/c"), transfer, false))
        << fs::path(transfer.error).string();
    EXPECT_EQ(BodyText(transfer), "arrived");
    EXPECT_EQ(TargetsRequested(), (std::vector<std::string>{"/a/b/c", c.secondPath, c.arrivesAt}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TwoHopRedirectTest,
    ::testing::Values(TwoHopCase{"IntoAnotherFolder", "/x/y/mid", "/x/y/mid", "d", "/x/y/d"},
                      TwoHopCase{"IntoAnotherFolderThenUp", "/x/y/mid", "/x/y/mid", "../d", "/x/d"},
                      TwoHopCase{"ToAnotherHostName", "http://localhost:{here}/x/y/mid", "/x/y/mid",
                                 "d", "/x/y/d"},
                      TwoHopCase{"ToAnotherHostNameThenUp", "http://localhost:{here}/x/y/mid",
                                 "/x/y/mid", "../d?q=1", "/x/d?q=1"}),
    [](const ::testing::TestParamInfo<TwoHopCase>& info) { return std::string(info.param.name); });

// "/hopN" redirects to "/hop(N-1)"; "/hop0" answers.
TEST_F(RedirectTest, FiveRedirectsAreFollowedAndASixthEndsTheTransfer) {
    for (int hop = 1; hop <= 6; ++hop) {
        Redirect("/hop" + std::to_string(hop), "/hop" + std::to_string(hop - 1));
    }
    server_.Script("/hop0", ScriptedResponse{200, "arrived"});

    HttpTransfer five = Memory();
    ASSERT_TRUE(HttpGet(server_.Url("/hop5"), five, false)) << fs::path(five.error).string();
    EXPECT_EQ(BodyText(five), "arrived");
    EXPECT_EQ(server_.Requests().size(), 6u);

    HttpTransfer six = File(L"package.zip");
    EXPECT_FALSE(HttpGet(server_.Url("/hop6"), six, true));
    EXPECT_EQ(six.error, L"The download server redirected too many times.");
    const std::vector<std::string> targets = TargetsRequested();
    EXPECT_EQ(std::vector<std::string>(targets.begin() + 6, targets.end()),
              (std::vector<std::string>{"/hop6", "/hop5", "/hop4", "/hop3", "/hop2", "/hop1"}));
    EXPECT_FALSE(fs::exists(fs::path(six.filePath)));
}

// The window closes while the server is still answering the first request
// with a redirect: the next hop is not started.
TEST_F(RedirectTest, CancelBeforeAHopEndsTheTransfer) {
    ScriptedResponse slowRedirect{302, ""};
    slowRedirect.extraHeaders = "Location: /target\r\n";
    slowRedirect.delayBeforeHeadersMs = 500;
    server_.Script("/start", slowRedirect);
    server_.Script("/target", ScriptedResponse{200, "arrived"});
    std::thread closer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server_.Requests().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        g_app.cancelRequested.store(true);
    });
    HttpTransfer transfer = File(L"package.zip");
    const bool fetched = HttpGet(server_.Url("/start"), transfer, true);
    closer.join();
    EXPECT_FALSE(fetched);
    EXPECT_EQ(transfer.error, L"Cancelled.");
    EXPECT_EQ(TargetsRequested(), std::vector<std::string>{"/start"});
    EXPECT_FALSE(fs::exists(fs::path(transfer.filePath)));
}

TEST_F(RedirectTest, RedirectLoopEndsWithOneSentence) {
    Redirect("/loop", "/loop");
    Redirect("/ping", "http://localhost:{here}/pong", 307);
    Redirect("/pong", "/ping", 301);
    for (const char* start : {"/loop", "/ping"}) {
        HttpTransfer transfer = Memory();
        EXPECT_FALSE(HttpGet(server_.Url(start), transfer, false)) << start;
        EXPECT_EQ(transfer.error, L"The download server redirected too many times.") << start;
    }
    EXPECT_EQ(server_.Requests().size(), 12u) << "six requests for each start";
}

// ---------------------------------------------------------------------------
// Progress reports, seen through the window that the status notifications go
// to: the transfer runs on a worker, this thread pumps the notifications.

class HttpProgressTest : public HttpGetTest {
  protected:
    void SetUp() override {
        HttpGetTest::SetUp();
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"HttpProgressTestWindow";
        RegisterClassW(&windowClass);
        window_ = CreateWindowExW(0, L"HttpProgressTestWindow", L"", WS_POPUP, 0, 0, 10, 10,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(window_, nullptr);
        TakeStatusNotification();
        g_app.window = window_;
        StatusGuard lock(g_app.statusMutex);
        g_app.statusMessage = L"before";
        g_app.progressPercent = 55;
    }
    void TearDown() override {
        g_app.window = nullptr;
        DestroyWindow(window_);
        HttpGetTest::TearDown();
    }

    struct Seen {
        int notifications = 0;
        std::vector<int> percents; // sampled at each notification
        std::wstring lastMessage;
        int lastPercent = -1;
    };

    Seen Run(const std::string& path, HttpTransfer& transfer, bool reportProgress, bool& result) {
        Seen seen;
        std::atomic<bool> finished{false};
        std::thread worker([&] {
            result = HttpGet(server_.Url(path), transfer, reportProgress);
            finished.store(true);
        });
        auto take = [&] {
            MSG message{};
            while (
                PeekMessageW(&message, window_, WM_STATUS_CHANGED, WM_STATUS_CHANGED, PM_REMOVE)) {
                ++seen.notifications;
                // As the window does: take it before reading the status.
                TakeStatusNotification();
                StatusGuard lock(g_app.statusMutex);
                seen.percents.push_back(g_app.progressPercent);
            }
        };
        while (!finished.load()) {
            take();
            Sleep(1);
        }
        worker.join();
        take();
        StatusGuard lock(g_app.statusMutex);
        seen.lastMessage = g_app.statusMessage;
        seen.lastPercent = g_app.progressPercent;
        return seen;
    }

    // A 60,000-byte package sent in six pieces with pauses, fetched into a
    // file with progress reports.
    Seen RunPacedDownload(bool chunked) {
        ScriptedResponse paced{200, PatternBytes(60000)};
        paced.chunked = chunked;
        paced.chunkSize = 10000;
        paced.pauseBetweenPiecesMs = 50;
        server_.Script("/p.zip", paced);
        HttpTransfer transfer = File(L"p.zip");
        bool result = false;
        Seen seen = Run("/p.zip", transfer, true, result);
        EXPECT_TRUE(result) << fs::path(transfer.error).string();
        EXPECT_EQ(seen.lastMessage, L"Downloading");
        return seen;
    }

    HWND window_ = nullptr;
};

TEST_F(HttpProgressTest, WithLengthRisesToNinetyNineAndNeverReachesHundred) {
    Seen seen = RunPacedDownload(false);
    EXPECT_EQ(seen.lastPercent, 99);
    // At least one report for each piece the server sent separately.
    EXPECT_GE(seen.notifications, 6);
    for (size_t i = 0; i < seen.percents.size(); ++i) {
        EXPECT_LE(seen.percents[i], 99);
        if (i > 0) {
            EXPECT_GE(seen.percents[i], seen.percents[i - 1]);
        }
    }
    ASSERT_FALSE(seen.percents.empty());
    EXPECT_LT(seen.percents.front(), 99);
}

// Past 42,949,672 bytes the received total times 100 no longer fits 32 bits;
// a package just beyond that must still climb to 99 without ever falling back.
TEST_F(HttpProgressTest, PackageLargerThanFortyThreeMillionBytesStillEndsAtNinetyNine) {
    constexpr size_t kSize = 43000000;
    ScriptedResponse large{200, std::string(kSize, 'm')};
    large.chunkSize = size_t{1} << 20; // fewer sends; WinHTTP still reads 8 KiB a pass
    server_.Script("/large.zip", large);
    HttpTransfer transfer = File(L"large.zip");
    bool result = false;
    Seen seen = Run("/large.zip", transfer, true, result);
    ASSERT_TRUE(result) << fs::path(transfer.error).string();
    EXPECT_EQ(fs::file_size(fs::path(transfer.filePath)), kSize);
    EXPECT_EQ(seen.lastPercent, 99);
    EXPECT_TRUE(std::is_sorted(seen.percents.begin(), seen.percents.end()))
        << "the percent fell back during the download";
}

TEST_F(HttpProgressTest, WithoutLengthStaysAtZero) {
    Seen seen = RunPacedDownload(true);
    EXPECT_EQ(seen.lastPercent, 0);
    EXPECT_GE(seen.notifications, 6);
    for (int percent : seen.percents) {
        EXPECT_EQ(percent, 0);
    }
}

TEST_F(HttpProgressTest, WithoutReportProgressNothingIsAnnounced) {
    server_.Script("/list.json", ScriptedResponse{200, PatternBytes(30000)});
    HttpTransfer transfer = Memory();
    bool result = false;
    Seen seen = Run("/list.json", transfer, false, result);
    ASSERT_TRUE(result);
    EXPECT_EQ(seen.notifications, 0);
    EXPECT_EQ(seen.lastMessage, L"before");
    EXPECT_EQ(seen.lastPercent, 55);
}

} // namespace
