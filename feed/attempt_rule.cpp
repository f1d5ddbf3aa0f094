/*
 * Decides whether a transfer that ended early may try again and how long it pauses first, then
 * sleeps that pause in short slices so that a raised cancel ends it early.
 */
#include "feed/attempt_rule.h"

#include "shell/app_state.h"

#include <algorithm>

namespace {

constexpr std::uint64_t kEnoughProgress = 1 << 20;
constexpr DWORD kCancelCheckMs = 50;

} // namespace

TransferWaits g_transferWaits;

bool EarnsAnotherAttempt(AttemptRule& rule, std::uint64_t reached, std::uint64_t total,
                         DWORD& pauseMs) {
    // Unknown total needs 1 MiB of progress; a total of 50,000,000 bytes needs 500,000.
    const std::uint64_t step =
        total == 0 ? kEnoughProgress : std::min(kEnoughProgress, total / 100);
    if (reached > rule.furthest && reached - rule.furthest >= step) {
        rule.fruitless = 0;
    } else if (++rule.fruitless >= kFruitlessAttempts) {
        return false;
    }
    rule.furthest = std::max(rule.furthest, reached);
    // Fruitless counts 0, 1 and 2 give pauses of 1000, 1000 and 2000 ms.
    pauseMs = std::min<DWORD>(kFirstPauseMs << (rule.fruitless > 0 ? rule.fruitless - 1 : 0),
                              kLongestPauseMs);
    return true;
}

bool PauseUnlessCancelled(DWORD ms) {
    if (g_transferWaits.pause != nullptr) {
        ms = g_transferWaits.pause(ms);
    }
    for (;;) {
        if (g_app.cancelRequested.load()) {
            return false;
        }
        if (ms == 0) {
            return true;
        }
        // Sleeps at most 50 ms at a time, so a cancel is seen within one slice.
        const DWORD slice = std::min(ms, kCancelCheckMs);
        Sleep(slice);
        ms -= slice;
    }
}
