// When a transfer that ended early tries again, and how long it pauses first.
// A transfer may try as long as its attempts bring the file further; a server
// that trickles a byte and stalls must not keep the setup busy for days.
#pragma once

#include <windows.h>

#include <cstdint>

// Attempts in a row that bring the entity no further before the transfer
// gives up.
inline constexpr int kFruitlessAttempts = 3;
// The first pause, doubled after each fruitless attempt up to the longest.
inline constexpr DWORD kFirstPauseMs = 1000;
inline constexpr DWORD kLongestPauseMs = 30000;

// The record of one transfer's attempts.
struct AttemptRule {
    std::uint64_t furthest = 0; // most bytes of the entity ever held
    int fruitless = 0;          // attempts in a row that brought it no further
};

// Counts an attempt that ended early with reached bytes of an entity of total
// bytes (0: unknown). It brought the entity further when reached passes the
// furthest point so far by at least 1 MiB or 1% of total, whichever is
// smaller. Returns false after kFruitlessAttempts fruitless ones in a row;
// otherwise true with the pause before the next attempt in pauseMs: 1 s after
// an attempt that brought it further, doubling with each fruitless one.
bool EarnsAnotherAttempt(AttemptRule& rule, std::uint64_t reached, std::uint64_t total,
                         DWORD& pauseMs);

// Waits ms, looking at the cancel flag every 50 ms. Returns false as soon as
// it is raised.
bool PauseUnlessCancelled(DWORD ms);

// Test seam: the receive time-out of every transfer and the pauses between
// attempts. pause, when set, is told every pause asked for and returns the
// milliseconds to wait instead. The program never changes these.
struct TransferWaits {
    DWORD receiveTimeoutMs = 20000;
    DWORD (*pause)(DWORD askedMs) = nullptr;
};
extern TransferWaits g_transferWaits;
