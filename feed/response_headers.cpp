/*
 * Reads the response header values that a resumed or retried transfer acts on, as text: plain
 * decimal numbers (also turned back into digits), Content-Range triples and Retry-After waits.
 * ParseDecimal underlies the range and retry readers. RetryAfterMs tries seconds first, then an
 * HTTP date read through the WinHttpCalls table, measured against the response Date or the local
 * clock.
 */
#include "feed/response_headers.h"

#include <windows.h>

namespace {

// 2^63 - 1, the largest value a signed 64-bit file offset holds.
constexpr std::uint64_t kLargestOffset = 0x7FFFFFFFFFFFFFFFull;

// An HTTP date as 100 ns units since 1601; false when WinHTTP cannot read it.
bool ReadHttpDate(const WinHttpCalls& http, const std::wstring& text, std::uint64_t& when) {
    SYSTEMTIME time{};
    FILETIME file{};
    if (text.empty() || !http.timeToSystemTime(text.c_str(), &time) ||
        !SystemTimeToFileTime(&time, &file)) {
        return false;
    }
    when = (static_cast<std::uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
    return true;
}

} // namespace

bool ParseDecimal(std::wstring_view text, std::uint64_t& value) {
    if (text.empty()) {
        return false;
    }
    std::uint64_t number = 0;
    for (wchar_t unit : text) {
        // Checked before multiplying: number at most (max - digit) / 10 keeps number * 10 + digit
        // within kLargestOffset, so a 20-digit value fails instead of wrapping.
        if (unit < L'0' || unit > L'9' || number > (kLargestOffset - (unit - L'0')) / 10) {
            return false;
        }
        number = number * 10 + (unit - L'0');
    }
    value = number;
    return true;
}

std::wstring DecimalText(std::uint64_t value) {
    std::wstring digits;
    do {
        digits.insert(digits.begin(), static_cast<wchar_t>(L'0' + value % 10));
        value /= 10;
    } while (value != 0);
    return digits;
}

bool IsHeaderText(std::wstring_view text) {
    for (wchar_t unit : text) {
        if (unit < L' ' || unit > L'~') {
            return false;
        }
    }
    return true;
}

bool ParseContentRange(std::wstring_view text, ContentRange& range) {
    constexpr std::wstring_view kUnit = L"bytes ";
    if (text.substr(0, kUnit.size()) != kUnit) {
        return false;
    }
    text.remove_prefix(kUnit.size());
    const size_t dash = text.find(L'-');
    const size_t slash = text.find(L'/');
    ContentRange read;
    // "bytes 100-199/500" gives first 100, last 199, complete 500; "bytes 200-100/500" or "bytes
    // 0-500/500" fail the order checks.
    if (dash == std::wstring_view::npos || slash == std::wstring_view::npos || slash < dash ||
        !ParseDecimal(text.substr(0, dash), read.first) ||
        !ParseDecimal(text.substr(dash + 1, slash - dash - 1), read.last) ||
        !ParseDecimal(text.substr(slash + 1), read.complete) || read.first > read.last ||
        read.last >= read.complete) {
        return false;
    }
    range = read;
    return true;
}

long long RetryAfterMs(const WinHttpCalls& http, const std::wstring& retryAfter,
                       const std::wstring& date) {
    std::uint64_t seconds = 0;
    if (ParseDecimal(retryAfter, seconds)) {
        // "120" asks for 120000 ms and is cut to 60000; comparing against the limit divided by
        // 1000 keeps the multiplication from overflowing.
        return seconds > kLongestRetryAfterMs / 1000 ? kLongestRetryAfterMs : seconds * 1000;
    }
    std::uint64_t until = 0;
    if (!ReadHttpDate(http, retryAfter, until)) {
        return -1;
    }
    // The server's clock against its own date: this machine's clock may be
    // off by hours.
    std::uint64_t now = 0;
    if (!ReadHttpDate(http, date, now)) {
        FILETIME clock{};
        GetSystemTimeAsFileTime(&clock);
        now = (static_cast<std::uint64_t>(clock.dwHighDateTime) << 32) | clock.dwLowDateTime;
    }
    if (until <= now) {
        return 0;
    }
    // FILETIME ticks are 100 ns, so dividing by 10000 gives milliseconds.
    const std::uint64_t ms = (until - now) / 10000;
    return ms > kLongestRetryAfterMs ? kLongestRetryAfterMs : static_cast<long long>(ms);
}
