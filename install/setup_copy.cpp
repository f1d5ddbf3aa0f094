#include "install/setup_copy.h"

#include "install/file_identity.h"
#include "install/fs_calls.h"
#include "install/locations.h"
#include "install/program_image.h"
#include "shell/scoped.h"

namespace {

struct SetupCopyPaths {
    std::wstring setupCopy;
    std::wstring incoming;
    std::wstring aside;
};

SetupCopyPaths PathsIn(const std::wstring& installRoot) {
    return SetupCopyPaths{JoinPath(installRoot, kSetupCopyName),
                          JoinPath(installRoot, kIncomingSetupCopyName),
                          JoinPath(installRoot, kSetupCopyAsideName)};
}

// Renames the incoming copy to the setup copy's name, the current one aside
// first. copyRuns: the current setup copy is the running program, so the
// copy aside cannot be deleted until this process ends.
void MoveIncomingIntoPlace(const SetupCopyPaths& paths, bool copyRuns) {
    const bool hadCopy = raising::Exists(paths.setupCopy);
    if (hadCopy) {
        raising::Rename(paths.setupCopy, paths.aside);
    }
    try {
        raising::Rename(paths.incoming, paths.setupCopy);
    } catch (const FileError&) {
        if (hadCopy) {
            // Cut short, this would leave no setup copy at all.
            raising::Rename(paths.aside, paths.setupCopy, OnCancel::KeepTrying);
        }
        throw;
    }
    if (copyRuns) {
        tolerant::RemoveOnce(paths.aside);
    } else {
        tolerant::Remove(paths.aside);
    }
}

// Copies the release's setup program in; true when it can start on this
// machine, checked on the copy so that what is checked is what moves in.
bool TakeCarriedProgram(const std::wstring& carried, const std::wstring& incoming) {
    if (!raising::Exists(carried) || raising::IsFolder(carried)) {
        return false;
    }
    raising::CopyFileOver(carried, incoming);
    return IsRunnableSetupImage(incoming);
}

} // namespace

void RefreshSetupCopy(const std::wstring& installRoot) {
    const SetupCopyPaths paths = PathsIn(installRoot);
    // Whatever ends this step, no incoming copy stays (nor one of a run that died).
    ScopeExit dropIncoming([&] { tolerant::Remove(paths.incoming); });

    // What lies aside ran an earlier install and has ended, or still runs and
    // stays for a later run.
    tolerant::Remove(paths.aside);

    const std::wstring running = RunningProgramPath();
    const bool copyRuns = !running.empty() && IsSameFile(running, paths.setupCopy);
    const std::wstring carried = JoinPath(JoinPath(installRoot, kAppFolderName), kCarriedSetupName);
    if (TakeCarriedProgram(carried, paths.incoming)) {
        MoveIncomingIntoPlace(paths, copyRuns);
        return;
    }
    if (running.empty() || copyRuns ||
        RunningProgramVersion() < ReadSetupProgramVersion(paths.setupCopy)) {
        return;
    }
    raising::CopyFileOver(running, paths.incoming);
    MoveIncomingIntoPlace(paths, false);
}

void RestoreSetupCopyLeftAside(const std::wstring& installRoot) {
    if (installRoot.empty()) {
        return;
    }
    const SetupCopyPaths paths = PathsIn(installRoot);
    try {
        if (!raising::Exists(paths.setupCopy) && raising::Exists(paths.aside)) {
            raising::Rename(paths.aside, paths.setupCopy, OnCancel::KeepTrying);
        }
    } catch (const FileError&) {
        // Left aside; the next run tries again.
    }
}
