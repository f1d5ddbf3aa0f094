// The Uninstall entry, the shortcuts and the autostart value, read back from
// the real registry and real link files.
#include "shell/setup_version.h"
#include "system/autostart.h"
#include "system/shortcuts.h"
#include "system/uninstall_entry.h"

#include "tests/system/system_fixture.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <shlobj.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace system_testing;

namespace {

// Local date as the year, month and day padded to four, two and two digits, eight characters in
// all, the form the tests expect in InstallDate; the 16-character buffer leaves room for the
// terminating null.
std::wstring Today() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    wchar_t text[16] = {};
    swprintf(text, 16, L"%04u%02u%02u", now.wYear, now.wMonth, now.wDay);
    return text;
}

// Reads values back from the Uninstall entry key after the code under test wrote them; SystemTest
// deletes that key around each test, so every test starts without an entry, and folder_ gives each
// test its own scratch folder.
class UninstallEntryTest : public SystemTest {
  protected:
    // found stays false when the key or the value is missing, so callers can tell absence apart
    // from an empty value.
    RegistryValue Value(const wchar_t* name) { return ReadRegistryValue(kUninstallEntryKey, name); }

    // A REG_SZ value stored with its terminating null, as (characters + 1) x 2 bytes.
    void ExpectText(const wchar_t* name, const std::wstring& expected) {
        const RegistryValue value = Value(name);
        // An ASSERT here ends only this helper, not the calling test, so the remaining checks in
        // the test still run and report; the wide name is turned into narrow text for the message.
        ASSERT_TRUE(value.found) << fs::path(name).string();
        EXPECT_EQ(value.type, static_cast<DWORD>(REG_SZ)) << fs::path(name).string();
        EXPECT_EQ(value.bytes.size(), (expected.size() + 1) * 2) << fs::path(name).string();
        EXPECT_EQ(value.Text(), expected) << fs::path(name).string();
    }

    // Dword() yields 0 for any size other than four bytes, so the size check is what separates a
    // wrong-sized value from a stored zero.
    void ExpectDword(const wchar_t* name, DWORD expected) {
        const RegistryValue value = Value(name);
        ASSERT_TRUE(value.found) << fs::path(name).string();
        EXPECT_EQ(value.type, static_cast<DWORD>(REG_DWORD));
        EXPECT_EQ(value.bytes.size(), 4u);
        EXPECT_EQ(value.Dword(), expected) << fs::path(name).string();
    }

    // Removed with everything in it when the test object goes away, after TearDown.
    testing_support::TempFolder folder_;
};

TEST_F(UninstallEntryTest, WritesEveryValueWithItsTypeAndSize) {
    // The folder name with a space checks that the UninstallString quoting keeps the path as one
    // argument.
    const std::wstring appFolder = folder_ / L"Local Data\\Movora\\app";
    const std::wstring appExe = appFolder + L"\\Movora.exe";
    const std::wstring setupExe = folder_ / L"Local Data\\Movora\\MovoraSetup.exe";
    fs::create_directories(appFolder);
    // 5000 bytes is 4.88 KiB, which the size walk later reports as 4.
    testing_support::WriteFileBytes(appExe, std::string(5000, 'x'));

    // Reading the date before and after the write brackets a midnight crossing: the stored date
    // must equal one of the two.
    const std::wstring before = Today();
    WriteUninstallEntry(appExe, setupExe, L"2.4.1");
    const std::wstring after = Today();

    ExpectText(L"DisplayName", L"Movora");
    ExpectText(L"DisplayVersion", L"2.4.1");
    ExpectText(L"Publisher", L"Movora");
    ExpectText(L"InstallLocation", appFolder);
    ExpectText(L"DisplayIcon", appExe + L",0");
    // The path with spaces stays one argument.
    ExpectText(L"UninstallString", L"\"" + setupExe + L"\" --uninstall");
    // The date is read first so the following ExpectText can check its type and byte size against
    // its own text.
    const std::wstring date = Value(L"InstallDate").Text();
    EXPECT_EQ(date.size(), 8u);
    EXPECT_TRUE(date == before || date == after) << fs::path(date).string();
    ExpectText(L"InstallDate", date);
    ExpectDword(L"NoModify", 1);
    ExpectDword(L"NoRepair", 1);
    // The size walk grows with the release, so it is written apart, once the
    // app is back.
    EXPECT_FALSE(Value(L"EstimatedSize").found);
    WriteEstimatedSize(appFolder);
    // 5000 / 1024 = 4 in whole KiB.
    ExpectDword(L"EstimatedSize", 4); // 5000 bytes, rounded down
}

// The size comes after the setup lock is let go: an uninstall may have
// removed the entry meanwhile, and the size must not bring it back.
TEST_F(UninstallEntryTest, SizeIsNeverWrittenWithoutAnEntry) {
    const std::wstring appFolder = folder_ / L"app";
    fs::create_directories(appFolder);
    testing_support::WriteFileBytes(appFolder + L"\\Movora.exe", std::string(5000, 'x'));
    // SetUp's clean-up deleted the entry key, so this holds unless clean-up failed.
    ASSERT_FALSE(RegistryKeyExists(kUninstallEntryKey));
    WriteEstimatedSize(appFolder);
    EXPECT_FALSE(RegistryKeyExists(kUninstallEntryKey));
}

TEST_F(UninstallEntryTest, EmptyVersionNamesTheSetupVersion) {
    const std::wstring appExe = folder_ / L"app\\Movora.exe";
    WriteUninstallEntry(appExe, folder_ / L"MovoraSetup.exe", L"");
    // Adjacent literals join into one wide string when one of them is wide, so the empty L"" makes
    // the macro's narrow text a wide literal to compare with.
    ExpectText(L"DisplayVersion", L"" MOVORA_SETUP_VERSION_TEXT);
}

// The version the program installed last, read back as the floor below which
// a build with release keys installs nothing: whole however long, also when
// stored without its terminating null, and nothing from a value of another
// type or a missing entry.
TEST_F(UninstallEntryTest, InstalledVersionReadsTheDisplayVersionBack) {
    // With no entry written yet, the read yields empty text.
    EXPECT_EQ(ReadInstalledVersion(), L"") << "no entry";
    const std::wstring appExe = folder_ / L"app\\Movora.exe";
    WriteUninstallEntry(appExe, folder_ / L"MovoraSetup.exe", L"4.2.0-beta");
    EXPECT_EQ(ReadInstalledVersion(), L"4.2.0-beta");
    // 602 characters, so any fixed-size read buffer would cut the value.
    const std::wstring longVersion = L"7." + std::wstring(600, L'1');
    WriteUninstallEntry(appExe, folder_ / L"MovoraSetup.exe", longVersion);
    EXPECT_EQ(ReadInstalledVersion(), longVersion) << "a long version was cut";

    // Writes DisplayVersion directly, bypassing WriteUninstallEntry, to store types and sizes that
    // function never writes; the ASSERT inside ends only the lambda.
    const auto store = [](DWORD type, const void* data, DWORD bytes) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kUninstallEntryKey, L"DisplayVersion", type,
                                  data, bytes),
                  ERROR_SUCCESS);
    };
    // 3 characters x 2 bytes = 6 bytes, no terminating null.
    store(REG_SZ, L"5.1", 3 * sizeof(wchar_t));
    EXPECT_EQ(ReadInstalledVersion(), L"5.1") << "stored without its null";
    const DWORD number = 6;
    store(REG_DWORD, &number, sizeof(number));
    EXPECT_EQ(ReadInstalledVersion(), L"") << "a number is no version text";
    // Text bytes with their null, but of binary type, so the type alone must reject them.
    store(REG_BINARY, L"6.0", 4 * sizeof(wchar_t));
    EXPECT_EQ(ReadInstalledVersion(), L"") << "bytes are no version text";
}

// The app folder's size decides EstimatedSize; an app folder too small to
// count (or missing) writes none and leaves an earlier value alone.
struct SizeCase {
    // The case's name, used both as the test name and in failure messages.
    const char* name;
    // Each entry is a path relative to the app folder and a byte count of filler; nested paths get
    // their parent folders created.
    std::vector<std::pair<const wchar_t*, size_t>> files; // below the app folder
    // False only together with an empty file list, since writing a file would create the folder
    // anyway.
    bool createFolder;
    DWORD expected; // 0: no value written, the earlier 77 stays
    // A folder link "linked" in the app folder leading to 10 KiB elsewhere,
    // which must not count.
    bool linkedFolder = false;
};

// GoogleTest prints a parameter through this overload instead of dumping its bytes.
void PrintTo(const SizeCase& c, std::ostream* out) {
    *out << c.name;
}

class EstimatedSizeTest : public UninstallEntryTest,
                          public ::testing::WithParamInterface<SizeCase> {};

// Prepares the app folder as the case describes, seeds an earlier EstimatedSize of 77, then writes
// the entry and the size and checks the result.
TEST_P(EstimatedSizeTest, FollowsTheAppFolder) {
    const SizeCase& c = GetParam();
    const std::wstring appFolder = folder_ / L"app";
    if (c.createFolder) {
        fs::create_directories(appFolder);
    }
    for (const auto& [name, size] : c.files) {
        const fs::path file = fs::path(appFolder) / name;
        fs::create_directories(file.parent_path());
        testing_support::WriteFileBytes(file.wstring(), std::string(size, 'x'));
    }
    // The removal is registered before the link exists, so it also runs when the test is skipped
    // or an assertion ends it; RemoveLeftLink does nothing when no link was made.
    const std::wstring link = appFolder + L"\\linked";
    ScopeExit removeLink([&] { RemoveLeftLink(link); });
    if (c.linkedFolder) {
        const std::wstring elsewhere = folder_ / L"elsewhere";
        fs::create_directories(elsewhere);
        testing_support::WriteFileBytes(elsewhere + L"\\behind.bin", std::string(10240, 'x'));
        if (!MakeFolderLink(link, elsewhere)) {
            GTEST_SKIP() << "this platform makes no folder links";
        }
        // Confirms the link really leads to the 10 KiB file, so a size of 2 proves the walk passed
        // over it rather than the link being broken.
        ASSERT_TRUE(fs::exists(link + L"\\behind.bin")) << "the link does not lead to its target";
    }
    {
        // A block of its own so the key handle is closed before the code under test opens the same
        // key.
        HKEY rawKey = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kUninstallEntryKey, 0, nullptr, 0,
                                  KEY_SET_VALUE, nullptr, &rawKey, nullptr),
                  ERROR_SUCCESS);
        UniqueKey key(rawKey);
        const DWORD earlier = 77;
        // Seeded before the entry is written, so a case expecting no value checks that neither
        // WriteUninstallEntry nor WriteEstimatedSize removes or replaces the 77.
        RegSetValueExW(key.get(), L"EstimatedSize", 0, REG_DWORD,
                       reinterpret_cast<const BYTE*>(&earlier), sizeof(earlier));
    }

    WriteUninstallEntry(appFolder + L"\\Movora.exe", folder_ / L"MovoraSetup.exe", L"1.0");
    WriteEstimatedSize(appFolder);
    ExpectDword(L"EstimatedSize", c.expected != 0 ? c.expected : 77);
}

// Worked sizes: 1024 + 2048 = 3072 bytes is 3 KiB; 1023 bytes rounds down to 0, so no value is
// written; the linked case counts only its own 2048 bytes (2), where entering the link would add
// 10240 and give 12.
INSTANTIATE_TEST_SUITE_P(
    Sizes, EstimatedSizeTest,
    ::testing::Values(
        SizeCase{"FiveThousandBytes", {{L"Movora.exe", 5000}}, true, 4},
        SizeCase{"NestedFilesCount", {{L"Movora.exe", 1024}, {L"a\\b\\c.dat", 2048}}, true, 3},
        SizeCase{"BelowOneKiB", {{L"Movora.exe", 1023}}, true, 0},
        SizeCase{"EmptyFolder", {}, true, 0}, SizeCase{"MissingFolder", {}, false, 0},
        SizeCase{"LinkedFolderIsNotEntered", {{L"Movora.exe", 2048}}, true, 2, true}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

TEST_F(UninstallEntryTest, FolderOverFourTebibytesIsClamped) {
    // The file sits directly in folder_, which holds nothing else, so the folder's size is this
    // file's size.
    const std::wstring big = folder_ / L"big.bin";
    UniqueHandle file(CreateFileW(big.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(Valid(file));
    LARGE_INTEGER size{};
    // 5 x 2^40 bytes is 5 x 2^30 = 5368709120 KiB, above the 4294967295 a DWORD holds, so the
    // result must be clamped to that maximum.
    size.QuadPart = 5LL << 40; // 5 TiB, sparse on the host's file system
    if (!SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN) || !SetEndOfFile(file.get())) {
        GTEST_SKIP() << "this file system cannot hold a 5 TiB file";
    }
    // Closes the file before the size walk reads it.
    file.reset();
    EXPECT_EQ(GetFolderSizeKiB(folder_.path()), 0xFFFFFFFFu);
}

TEST_F(UninstallEntryTest, FolderSizeOfAFileOrMissingPath) {
    // A missing path counts as zero KiB rather than failing.
    EXPECT_EQ(GetFolderSizeKiB(folder_ / L"missing"), 0u);
    testing_support::WriteFileBytes(folder_ / L"single.bin", std::string(4096, 'x'));
    // folder_ holds only the 4096-byte file at this point, so the folder's size is exactly 4 KiB.
    EXPECT_EQ(GetFolderSizeKiB(folder_.path()), 4u);
}

// ComSystemTest initialises COM for each test, which CoCreateInstance below needs.
class ShortcutTest : public ComSystemTest {
  protected:
    // The link's properties as the shell reads them back.
    struct Link {
        std::wstring target, folder, description, icon;
        int iconIndex = -1;
    };
    // Uses EXPECT rather than ASSERT because it returns a value; on any failure the fields it
    // could not read stay empty and iconIndex stays -1.
    static Link ReadLink(const std::wstring& path) {
        Link link;
        IShellLinkW* shellLink = nullptr;
        EXPECT_TRUE(
            SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IShellLinkW, reinterpret_cast<void**>(&shellLink))));
        if (shellLink == nullptr) {
            return link;
        }
        IPersistFile* file = nullptr;
        // IPersistFile loads the link file into the shell link object; without a successful Load
        // the getters below report nothing of the file.
        shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
        EXPECT_TRUE(file != nullptr && SUCCEEDED(file->Load(path.c_str(), STGM_READ)))
            << "cannot load " << fs::path(path).string();
        // One buffer serves every getter; each successful call overwrites it before it is copied
        // out.
        wchar_t text[MAX_PATH] = {};
        // SLGP_RAWPATH asks for the stored path without expanding environment variables, so the
        // comparison sees exactly what was written.
        if (SUCCEEDED(shellLink->GetPath(text, MAX_PATH, nullptr, SLGP_RAWPATH))) {
            link.target = text;
        }
        if (SUCCEEDED(shellLink->GetWorkingDirectory(text, MAX_PATH))) {
            link.folder = text;
        }
        if (SUCCEEDED(shellLink->GetDescription(text, MAX_PATH))) {
            link.description = text;
        }
        if (SUCCEEDED(shellLink->GetIconLocation(text, MAX_PATH, &link.iconIndex))) {
            link.icon = text;
        }
        // Released in the reverse order of acquisition; file is null when QueryInterface failed.
        if (file != nullptr) {
            file->Release();
        }
        shellLink->Release();
        return link;
    }
};

TEST_F(ShortcutTest, StartMenuAndDesktopLinksPointAtTheApp) {
    // The target must exist on disk before the shortcuts are created for it.
    PlaceApp(AppExePath());
    CreateAppShortcut(AppExePath());
    for (const std::wstring& folder : {ProgramsFolder(), DesktopFolder()}) {
        const std::wstring path = folder + L"\\Movora.lnk";
        ASSERT_TRUE(fs::exists(path)) << fs::path(path).string();
        const Link link = ReadLink(path);
        // Compared without regard to case, as Windows paths are.
        EXPECT_EQ(_wcsicmp(link.target.c_str(), AppExePath().c_str()), 0)
            << fs::path(link.target).string();
        EXPECT_EQ(_wcsicmp(link.folder.c_str(), AppFolderPath().c_str()), 0)
            << fs::path(link.folder).string();
        EXPECT_EQ(link.description, L"Movora");
        EXPECT_EQ(_wcsicmp(link.icon.c_str(), AppExePath().c_str()), 0);
        // Index 0 is the same icon the Uninstall entry names with ",0".
        EXPECT_EQ(link.iconIndex, 0);
    }
}

TEST_F(ShortcutTest, WriteCreatesTheFolderAndOverwrites) {
    testing_support::TempFolder folder;
    // Neither "new" nor "deeper" exists yet, so the write must create both folders.
    const std::wstring link = folder / L"new\\deeper\\Movora.lnk";
    WriteShortcutFile(link, L"C:\\first\\Movora.exe");
    WriteShortcutFile(link, L"C:\\second\\Movora.exe");
    const Link read = ReadLink(link);
    EXPECT_EQ(read.target, L"C:\\second\\Movora.exe");
    // The working folder is the target's own folder, taken from the second, overwriting write.
    EXPECT_EQ(read.folder, L"C:\\second");
}

TEST_F(ShortcutTest, RemovingTwiceRemovesBothLinksThenNothing) {
    PlaceApp(AppExePath());
    CreateAppShortcut(AppExePath());
    // An unrelated link in the same folder stays.
    const std::wstring other = ProgramsFolder() + L"\\Other.lnk";
    // Points at the same program but under another name, so removal must go by the link's name,
    // not by its target.
    WriteShortcutFile(other, AppExePath());
    ScopeExit removeOther([&] { DeleteFileW(other.c_str()); });

    RemoveAppShortcut();
    EXPECT_FALSE(fs::exists(ProgramsFolder() + L"\\Movora.lnk"));
    EXPECT_FALSE(fs::exists(DesktopFolder() + L"\\Movora.lnk"));
    EXPECT_TRUE(fs::exists(other));
    // A second removal, with no app links left, must neither fail nor touch the other link.
    RemoveAppShortcut();
    EXPECT_TRUE(fs::exists(other));
    // A missing link is passed over.
    DeleteShortcutFile(ProgramsFolder() + L"\\Movora.lnk");
}

class AutostartTest : public SystemTest {};

TEST_F(AutostartTest, DeletesOnlyTheMovoraValue) {
    // SystemTest's clean-up removes this value, so only the neighbour needs a clean-up of its own.
    WriteRegistryString(kRunKey, kAutostartValueName, L"\"C:\\x\\Movora.exe\" --tray");
    WriteRegistryString(kRunKey, L"MovoraTestNeighbour", L"C:\\other.exe");
    // Runs even when an assertion ends the test early, so the neighbour never outlives the test.
    ScopeExit removeNeighbour([] {
        HKEY run = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &run) == ERROR_SUCCESS) {
            RegDeleteValueW(run, L"MovoraTestNeighbour");
            RegCloseKey(run);
        }
    });

    RemoveAutostartValue();
    EXPECT_FALSE(ReadRegistryValue(kRunKey, kAutostartValueName).found);
    EXPECT_EQ(ReadRegistryValue(kRunKey, L"MovoraTestNeighbour").Text(), L"C:\\other.exe");
    // A missing value: nothing happens, the neighbour still stays.
    RemoveAutostartValue();
    EXPECT_EQ(ReadRegistryValue(kRunKey, L"MovoraTestNeighbour").Text(), L"C:\\other.exe");
}

TEST_F(AutostartTest, MissingRunKeyIsPassedOver) {
    // The Run key is copied aside, deleted for the call and copied back after.
    const wchar_t kSaved[] = L"Software\\MovoraTestSavedRun";
    // Clears a saved copy left by an earlier run that did not finish, so the copy below starts
    // empty.
    RegDeleteTreeW(HKEY_CURRENT_USER, kSaved);
    // Returns false when the source key cannot be opened or the target cannot be created;
    // RegCopyTreeW copies all values and subkeys.
    const auto copyKey = [](const wchar_t* from, const wchar_t* to) {
        HKEY rawFrom = nullptr;
        HKEY rawTo = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, from, 0, KEY_READ, &rawFrom) != ERROR_SUCCESS) {
            return false;
        }
        UniqueKey source(rawFrom);
        if (RegCreateKeyExW(HKEY_CURRENT_USER, to, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &rawTo,
                            nullptr) != ERROR_SUCCESS) {
            return false;
        }
        UniqueKey target(rawTo);
        return RegCopyTreeW(source.get(), nullptr, target.get()) == ERROR_SUCCESS;
    };
    // On a system without a Run key there is nothing to set aside or to bring back.
    const bool hadRunKey = RegistryKeyExists(kRunKey);
    if (hadRunKey) {
        ASSERT_TRUE(copyKey(kRunKey, kSaved));
        ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kRunKey), ERROR_SUCCESS);
    }
    // Registered before the assertions below, so the real Run key is put back however the test
    // ends.
    ScopeExit restore([&] {
        if (hadRunKey) {
            copyKey(kSaved, kRunKey);
        }
        RegDeleteTreeW(HKEY_CURRENT_USER, kSaved);
    });
    ASSERT_FALSE(RegistryKeyExists(kRunKey));

    RemoveAutostartValue();
    // Removing a value must not create the key that would have held it.
    EXPECT_FALSE(RegistryKeyExists(kRunKey)) << "the Run key must not be created";
}

} // namespace
