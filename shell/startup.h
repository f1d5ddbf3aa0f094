// Start-up: mode, feed URL, uninstall hand-over, the window and its message loop.
#pragma once

#include <windows.h>

#include <string>

// The release server origin followed by "/releases/latest.json".
std::wstring GetDefaultFeedUrl();

// Window size in physical pixels for a DPI: 480 x 560 logical pixels scaled
// with MulDiv by dpi / 96.
SIZE ComputeWindowSize(UINT dpi);

// Top-left corner that centres a window of the given size in a work area
// (integer division truncating toward zero; may be negative when the window is
// larger than the area).
POINT CenterInWorkArea(const RECT& work, SIZE size);

// When the running executable lies inside the install root, copies it to
// "<temp>\Movora-uninstall.exe" (overwriting), starts the copy with the single
// argument "--uninstall" and the temporary folder as its current folder, and
// returns true: the caller then exits with code 0. Returns false when the
// executable lies elsewhere, when the copy fails, or when the install root
// cannot be found or created: the uninstall then goes on in this process.
bool HandOverUninstall();

// When the running executable lies inside the app folder (a release carries
// the setup program there), copies it to "<temp>\Movora-setup.exe"
// (overwriting), starts the copy with this run's arguments and the temporary
// folder as its current folder, and returns true: the caller then exits with
// code 2, as it cannot know how the copy's run ends. Windows refuses to move
// a folder that holds a running program (or a process's current folder), so
// an install or update run from there could never swap; it is handed over
// before anything is stopped. Returns false when the executable lies
// elsewhere or the install root is unknown, and when the copy cannot be made:
// the run then goes on in this process. Whether the copy starts is not looked
// at, as for the uninstall's copy.
bool HandOverFromAppFolder();

// The whole start-up: options, hand-overs, window class, window, message
// loop, font clean-up. With "--check" only the check runs (RunCheck, its
// code returned), whatever the other options say. Otherwise returns the exit
// code the window's end leaves (ExitCodeOfRun), 0 after the uninstall's
// hand-over, 2 after the hand-over from the app folder, 1 when the window
// cannot be created.
int RunSetup(HINSTANCE instance);
