// The response headers a resumed transfer acts on, read as text. Lengths and
// offsets are 64-bit: WinHTTP's number form clamps a length past 2 GiB to
// 2,147,483,647, and its 64-bit form fails under Wine.
#pragma once

#include "feed/winhttp_calls.h"

#include <cstdint>
#include <string>
#include <string_view>

// Longest wait that a Retry-After header buys, in milliseconds.
inline constexpr std::uint32_t kLongestRetryAfterMs = 60000;

// A plain decimal number: one or more ASCII digits and nothing else, at most
// 2^63 - 1 (what a file offset holds). Returns false otherwise, value untouched.
bool ParseDecimal(std::wstring_view text, std::uint64_t& value);

// value in decimal digits (the formatting library would bring its whole
// printf engine into the program for this one number).
std::wstring DecimalText(std::uint64_t value);

// True when text holds only visible ASCII and spaces: a value that may go
// back into a request header.
bool IsHeaderText(std::wstring_view text);

// The part of the entity that a 206 carries: "bytes first-last/complete".
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t complete = 0;
};

// Reads "bytes first-last/complete" with three plain decimal numbers and
// first <= last < complete. Returns false for anything else ("*" forms,
// spaces, signs), range untouched.
bool ParseContentRange(std::wstring_view text, ContentRange& range);

// How long a Retry-After value asks to wait, in milliseconds, at most
// kLongestRetryAfterMs: a number of seconds, or an HTTP date as WinHTTP reads
// it, measured against date (the response's Date header) or, when that is
// empty or unreadable, this machine's clock; a date in the past is 0. Returns
// -1 when retryAfter is empty or neither form.
long long RetryAfterMs(const WinHttpCalls& http, const std::wstring& retryAfter,
                       const std::wstring& date);
