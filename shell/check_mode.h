// "--check": tells a caller (the app) whether a newer signed release is
// offered, through the exit code and one line of JSON, without a window.
#pragma once

#include <windows.h>

#include <string>

// The exit codes of a check.
inline constexpr int kCheckCurrent = 0; // the list offers the installed version
inline constexpr int kCheckNoAnswer = 1;
inline constexpr int kCheckNewer = 10; // the list offers a newer version

// How long a whole check may take before its transfer is cancelled.
inline constexpr DWORD kCheckDeadlineMs = 30000;
// Test seam: the deadline the check keeps; the program never changes it.
extern DWORD g_checkDeadlineMs;

// The answer for installed (empty: nothing usable installed) against the
// offered version: kCheckCurrent when the texts are equal, kCheckNewer when
// installed is older (IsOlderVersion), else kCheckNoAnswer (an older offer,
// or one the version order cannot place after the installed one).
int CompareWithInstalled(const std::wstring& installed, const std::wstring& offered);

// The whole check: reads what is installed, then the release list under the
// rules of the other modes (one attempt per origin, no pause), all within
// g_checkDeadlineMs, which cancels the transfer when it passes. Writes the
// answer line, {"installed": "...", "offered": "...", "notes": "..."} and a
// line feed in UTF-8 (each string escaped as JSON requires, control
// characters included), to the standard output only when this process was
// given standard handles (STARTF_USESTDHANDLES) and the answer is 0 or 10. Writes
// nothing to disk or registry, takes no setup lock, creates no window.
// Returns kCheckCurrent, kCheckNewer or kCheckNoAnswer (nothing installed,
// the list could not be read or was refused, the deadline passed).
int RunCheck();
