// The setup window's procedure.
#pragma once

#include <windows.h>

inline constexpr wchar_t kWindowClassName[] = L"MovoraSetup";
inline constexpr wchar_t kWindowTitle[] = L"Movora Setup";

// The window takes a status notification at most once in this many
// milliseconds; one that comes sooner waits on a timer. Progress then costs
// the worker a post and the window a paint about 30 times a second, not once
// per received chunk, and the last status is still painted.
inline constexpr UINT kStatusIntervalMs = 33;

// One small handler per message; every other message goes to DefWindowProcW.
// Creation shows the first job's status by mode and the first paint starts
// the job (a window never painted starts it on a timer); destruction cancels
// and joins it and ends the message loop with the run's exit code
// (ExitCodeOfRun).
LRESULT CALLBACK SetupWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// What every close of the window does (close glyph, Escape, the system's
// close, the accessible close action). The cancel flag goes up first, before
// the window is hidden or destroyed, since hiding it can take seconds (about
// 2 under Wine) and a running transfer is to stop at once. Before the
// install's swap the window is then destroyed. Once the swap has begun the
// job finishes what it began: the window hides at once and goes when the job
// has reported, in update mode after it has started the new app. UI thread
// only.
void CloseSetupWindow(HWND window);
