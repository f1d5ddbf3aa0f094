// Where everything lives: the install root below the account's local
// application data folder, the names of its entries, and the two files the
// setup program puts into the temporary folder.
#pragma once

#include "install/paths.h"

#include <windows.h>
#include <shlobj.h>

#include <string>

// Names inside the install root (each one path component).
inline constexpr wchar_t kInstallRootName[] = L"Movora";
inline constexpr wchar_t kAppFolderName[] = L"app";
inline constexpr wchar_t kAppExeName[] = L"Movora.exe";
inline constexpr wchar_t kStagingFolderName[] = L"staging";
inline constexpr wchar_t kPreviousFolderName[] = L"app.previous";
// The old release once an install has been reported: "app.previous" renamed
// so that the setup lock can be let go while it is removed. What a removal
// cut short leaves there, the next install or the uninstall removes.
inline constexpr wchar_t kRemovingFolderName[] = L"app.removing";
inline constexpr wchar_t kSetupCopyName[] = L"MovoraSetup.exe";
// Replacing the setup copy: the new one is copied in under the incoming name,
// then the current one is renamed aside (it may be the running program, which
// can be renamed but not overwritten) and the new one renamed to its place.
// The one aside is removed at once, or, while it still runs, by the next
// install or the uninstall.
inline constexpr wchar_t kIncomingSetupCopyName[] = L"MovoraSetup.new";
inline constexpr wchar_t kSetupCopyAsideName[] = L"MovoraSetup.old";
// A name this program never writes: an old setup program that something else
// may have left in the install root. Only the uninstall removes it.
inline constexpr wchar_t kForeignOldSetupName[] = L"MovoraSetup.exe.old";
inline constexpr const wchar_t* kDataFolderNames[] = {L"logs", L"buffer", L"thumbnails",
                                                      L"clipmeta"};
inline constexpr wchar_t kSettingsFileName[] = L"settings.json";

// Names inside the app folder: the setup program a release may carry beside
// the app executable, which becomes the setup copy.
inline constexpr wchar_t kCarriedSetupName[] = L"MovoraSetup.exe";

// Names inside the temporary folder.
inline constexpr wchar_t kUninstallCopyName[] = L"Movora-uninstall.exe";
// The copy that a setup program started from inside the app folder hands its
// run over to: Windows cannot move a folder that a running program lies in.
inline constexpr wchar_t kHandOverCopyName[] = L"Movora-setup.exe";

// The path of a known folder (SHGetKnownFolderPath, default flags, this
// account); empty when it cannot be resolved.
std::wstring GetKnownFolderPath(REFKNOWNFOLDERID id);

// The install root's path (local application data + "Movora") without
// creating anything; empty when the known folder cannot be resolved. For
// looking before anything is written.
std::wstring LocateInstallRoot();

// Returns the install root (local application data + "Movora"), creating it
// and any missing parent. Throws FileError when the
// known folder cannot be resolved (error 3, path not found) or the folder
// cannot be created. Never returns an empty or relative root.
std::wstring GetInstallRoot();

// True when path names directory itself or something below it: a
// case-insensitive prefix test on the absolute directory text (trailing
// separators stripped) followed by the end of path or a '\' or '/'. path is
// used unchanged. Throws FileError when directory
// cannot be made absolute.
bool IsPathInside(const std::wstring& path, const std::wstring& directory);

// The account's temporary folder as GetTempPathW gives it (with its trailing
// backslash); empty when the call fails or the folder does not fit its
// 260-character buffer.
std::wstring GetTempFolder();

// The file name "Movora-<version>.zip" with every character a Windows file
// name cannot hold ('\', '/', ':', '*', '?', '"', '<', '>', '|' and control
// characters) replaced by '_', and the version cut so the name stays within
// 255 characters. The release list's version is not trusted to be a name: a
// separator, a ".." or a drive colon in it would otherwise place the download
// (and its later deletion) outside the temporary folder.
std::wstring PackageFileName(const std::wstring& version);

// "<temp>\<PackageFileName(version)>": where the package is downloaded to,
// always one plain file directly inside the temporary folder. Empty when the
// temporary folder is unknown, never a path relative to the current folder.
std::wstring GetPackageFilePath(const std::wstring& version);

// "<temp>\Movora-uninstall.exe": the copy an uninstall runs from.
std::wstring GetUninstallCopyPath();
