// The setup copy in the install root: the program that the Uninstall entry
// and update mode start, kept current by every install.
#pragma once

#include <string>

// Makes installRoot\MovoraSetup.exe the setup program that the installed
// release carries beside Movora.exe in the app folder, whichever program runs
// the install, provided that it is a program this machine can start as the
// setup program (IsRunnableSetupImage): a setup copy that cannot start would
// leave no way to update or uninstall but a program downloaded by hand. When
// the release carries none, or none that can start, the running program
// becomes the setup copy, unless it is the setup copy itself (the same file,
// however spelled) or older than it (a setup copy without a version counts as
// the oldest): an older program must not take back the newer one's fixes and
// release keys.
//
// A running program cannot be overwritten, only renamed, so the new copy is
// copied in under a name of its own ("MovoraSetup.new"), the current setup
// copy is renamed aside ("MovoraSetup.old") and the new one renamed to its
// place; when that last rename is refused, the current one is renamed back,
// and a cancel does not cut that short. The copy aside is then removed; when
// it is the running program, which Windows cannot delete, with a single
// attempt that leaves it for the next install or the uninstall.
//
// Best effort: reports nothing. On every single refused call the setup copy
// is whole at its name, the old program or the new one, and no ".new" stays;
// only when renaming back is refused too does the old program wait aside,
// where the next run puts it back (RestoreSetupCopyLeftAside). Throws
// FileError when a step is refused; the caller ignores it.
void RefreshSetupCopy(const std::wstring& installRoot);

// A run that died between renaming the setup copy aside and renaming the new
// one in left the only setup copy aside, so the Uninstall entry and the app's
// updates name a missing file: renames it back to "MovoraSetup.exe". Run at
// the start of every install, before anything can fail. A cancel does not cut
// its retries short. Best effort: reports nothing and never throws; an empty
// root does nothing.
void RestoreSetupCopyLeftAside(const std::wstring& installRoot);
