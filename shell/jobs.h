// The worker jobs: all slow work runs on one worker thread at a time, and each
// job ends with one final SetJobResult.
#pragma once

// The sentence shown when the system cannot create the worker thread.
inline constexpr wchar_t kJobStartFailedMessage[] = L"The setup could not start its work.";

// UI thread only. Starts the check job (install off: Checking, "Looking up the
// current version.") or the install job (install on: Working, "Downloading").
// Dropped without a word while a job runs. A previous job's ended thread is
// joined first. If no thread can be created, the status becomes Failed with
// kJobStartFailedMessage and no job is active.
void StartCheckOrInstallJob(bool install);

// UI thread only. Starts the uninstall job (Working, "Closing Movora"), on the
// same terms as StartCheckOrInstallJob.
void StartUninstallJob();

// UI thread only. Raises the cancel flag and blocks until the worker thread, if
// any, has ended; leaves g_app.worker empty.
void CancelAndJoinWorker();

// Worker thread bodies. The check job fetches the release list and ends in
// Ready; with install it fetches the list afresh and installs, ending in Done,
// and then goes on to clear the old release away (FinishInstall) while the
// window shows Done. Any failure ends in Failed with the engine's sentence,
// or "Something went wrong." when it left none or raised instead of
// returning; a cancel flag raised before the swap began ends in
// "Cancelled.". In update mode, when the list offers the installed release
// (ReadInstalledRelease), nothing is installed: the job ends in Done, "Movora
// is up to date.", with alreadyCurrent set and no appExePath, so the app that
// runs is neither stopped nor started. Each job sets exactly one final status.
void CheckAndInstallJob(bool install);

// Removes the app; Done "Movora has been removed.", or Failed with the
// engine's sentence, "Movora could not be removed." when it left none or
// raised, or "Cancelled.".
void UninstallJob();

// UI thread, once the worker has been joined: the process exit code the run
// ends with. Update mode: 0 when it ended in Done (installed, or already
// current), else 1 (failed, cancelled, closed early). Install mode: 0 when no
// install job was started, else 0 only when the last one ended in Done.
// Uninstall mode: 1 when it ended in Failed (failed or cancelled), else 0
// (removed, or closed without starting).
int ExitCodeOfRun();
