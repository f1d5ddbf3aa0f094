#include "tests/install/sequence_fixture.h"

#include "install/fs_calls.h"
#include "install/install_sequence.h"
#include "shell/app_state.h"
#include "system/shortcuts.h"
#include "system/uninstall_entry.h"
#include "tests/support/tar_standin.h"

#include <bcrypt.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;
using namespace testing_support;
using namespace system_testing;

namespace install_testing {

// The '<' in the mark cannot occur in a lowercase hex digest, so a folder entry never equals a
// file entry.
const char kFolderMark[] = "<folder>";

namespace {

const std::string& AppBytes() {
    // Read once per process and shared by every release made afterwards.
    static const std::string bytes = ReadFileBytes(BuiltProgram(L"Movora.exe"));
    return bytes;
}

// The release's own files, relative to its folder, '/' between names.
std::vector<std::pair<std::string, std::string>> ReleaseFiles(const std::string& version) {
    std::string codec = "codec of " + version + "\n";
    // The text is doubled, plus the version, until it passes 997 characters, and then grows by 997
    // characters plus the version each time. For "2.0" the size goes 13, 29, 61, 125, 253, 509,
    // 1021, and then rises by 1000 per step until it stops at 70021 bytes.
    while (codec.size() < 70000) {
        codec += codec.substr(0, 997) + version;
    }
    // These include an empty file, a folder name with a space and files in nested folders, so
    // trees and unpacking cover those cases.
    return {{"Movora.exe", AppBytes()},
            {"release.txt", "Movora " + version + "\n"},
            {"lib/codec.dll", codec},
            {"lib/empty.dat", ""},
            {"docs/read me.txt", "Notes for " + version + "\n"}};
}

std::wstring Widen(const std::string& text) {
    // u8path reads text as UTF-8, so non-ASCII names and versions widen correctly.
    return fs::u8path(text).wstring();
}

// The tree that files make below one folder.
Tree TreeOf(const std::vector<std::pair<std::string, std::string>>& files) {
    Tree tree;
    for (const auto& [name, bytes] : files) {
        std::wstring relative = Widen(name);
        // The separators are made backslashes so that the keys match those DigestTree produces.
        for (wchar_t& c : relative) {
            if (c == L'/') {
                c = L'\\';
            }
        }
        tree[relative] = Sha256Hex(bytes);
        // Every parent prefix gets the folder mark. For example, "a\b\c.txt" adds "a" and "a\b",
        // just as iterating a real folder would list them.
        for (size_t slash = relative.find(L'\\'); slash != std::wstring::npos;
             slash = relative.find(L'\\', slash + 1)) {
            tree[relative.substr(0, slash)] = kFolderMark;
        }
    }
    return tree;
}

void AddFiles(std::vector<ZipEntry>& entries, const std::string& prefix,
              const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, bytes] : files) {
        entries.push_back(ZipFile(prefix + name, bytes));
    }
}

} // namespace

Tree DigestTree(const std::wstring& folder) {
    Tree tree;
    // Iteration errors go into error instead of being thrown, so a folder that cannot be read does
    // not abort the test with an exception.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        // lexically_relative yields names such as "lib\codec.dll", the same form that TreeOf
        // builds.
        std::wstring relative = it->path().lexically_relative(folder).wstring();
        for (wchar_t& c : relative) {
            if (c == L'/') {
                c = L'\\';
            }
        }
        tree[relative] = it->is_directory() ? std::string(kFolderMark)
                                            : Sha256Hex(ReadFileBytes(it->path().wstring()));
    }
    return tree;
}

std::string Sha256Hex(const std::string& bytes) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[32] = {};
    // The && chain stops at the first call that fails. The handles that were opened are released
    // below either way, and the failure is reported through EXPECT_TRUE instead of by throwing.
    const bool ok =
        BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
        BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
        BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                       static_cast<ULONG>(bytes.size()), 0) == 0 &&
        BCryptFinishHash(hash, digest, sizeof(digest), 0) == 0;
    if (hash != nullptr) {
        BCryptDestroyHash(hash);
    }
    if (algorithm != nullptr) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    EXPECT_TRUE(ok) << "CNG could not hash";
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : digest) {
        // Each byte becomes two lowercase hex digits, high nibble first (0xA7 becomes "a7"), which
        // gives 64 characters in all.
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

RegistryPicture PictureOfKey(const wchar_t* keyPath) {
    RegistryPicture picture;
    HKEY rawKey = nullptr;
    // A key that cannot be opened, for example because it is absent, gives an empty snapshot. That
    // lets a test compare "no entry" with an earlier state.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, keyPath, 0, KEY_QUERY_VALUE, &rawKey) != ERROR_SUCCESS) {
        return picture;
    }
    UniqueKey key(rawKey);
    for (DWORD index = 0;; ++index) {
        wchar_t name[256] = {};
        // RegEnumValueW overwrites nameLength and size with the lengths it read, so both are reset
        // for every index. Enumeration ends at the first result other than ERROR_SUCCESS,
        // including ERROR_NO_MORE_ITEMS and a name or value too big for these buffers.
        DWORD nameLength = 256;
        DWORD type = 0;
        BYTE data[4096] = {};
        DWORD size = sizeof(data);
        if (RegEnumValueW(key.get(), index, name, &nameLength, nullptr, &type, data, &size) !=
            ERROR_SUCCESS) {
            break;
        }
        // size is the byte count RegEnumValueW stored, so the snapshot holds exactly the value's
        // data.
        picture[name] = {type, std::vector<BYTE>(data, data + size)};
    }
    return picture;
}

TestRelease MakeRelease(const std::string& version, Layout layout, const std::string& folderName) {
    TestRelease release;
    release.version = version;
    const auto files = ReleaseFiles(version);
    const std::vector<std::pair<std::string, std::string>> loose = {
        {"README.txt", "Read me first.\n"}, {"extras/notes.txt", "Not part of the app.\n"}};
    // Only Top and OneFolderDown fill expectedApp. The loose files are never part of it, because
    // only the folder holding Movora.exe is installed.
    switch (layout) {
    case Layout::Top:
        AddFiles(release.entries, "", files);
        release.expectedApp = TreeOf(files);
        break;
    case Layout::OneFolderDown:
        AddFiles(release.entries, "", loose);
        AddFiles(release.entries, folderName + "/", files);
        release.expectedApp = TreeOf(files);
        break;
    case Layout::TwoLevelsDown:
        AddFiles(release.entries, "outer/" + folderName + "/", files);
        break;
    case Layout::TwoSubfolders:
        AddFiles(release.entries, "first/", files);
        // The second folder's files use a different version text, so the two app copies differ
        // byte for byte.
        AddFiles(release.entries, "second/", ReleaseFiles(version + "-second"));
        break;
    case Layout::NoApp:
        AddFiles(release.entries, "", loose);
        break;
    }
    return release;
}

void AddSetupProgram(TestRelease& release, const std::string& bytes) {
    const std::string app = "Movora.exe";
    const auto beside =
        std::find_if(release.entries.begin(), release.entries.end(), [&](const ZipEntry& e) {
            // std::min keeps folder at 0 for names shorter than "Movora.exe" instead of wrapping
            // around. A match needs the whole name or a '/' just before it. For example, "Movora
            // release/Movora.exe" gives folder 15, with '/' at index 14, while "xMovora.exe" does
            // not match.
            const size_t folder = e.name.size() - std::min(e.name.size(), app.size());
            return e.name.compare(folder, std::string::npos, app) == 0 &&
                   (folder == 0 || e.name[folder - 1] == '/');
        });
    if (beside == release.entries.end()) {
        ADD_FAILURE() << "the release has no Movora.exe to put a setup program beside";
        return;
    }
    // The prefix keeps its trailing '/', so the setup program lands in the same zip folder, for
    // example "Movora release/MovoraSetup.exe".
    const std::string folder = beside->name.substr(0, beside->name.size() - app.size());
    release.entries.push_back(ZipFile(folder + "MovoraSetup.exe", bytes));
    // Layouts that cannot be installed keep an empty expectedApp, so adding a setup program does
    // not make them look installable.
    if (!release.expectedApp.empty()) {
        release.expectedApp[L"MovoraSetup.exe"] = Sha256Hex(bytes);
    }
}

Tree PlaceRelease(const TestRelease& release, const std::wstring& folder) {
    for (const ZipEntry& entry : release.entries) {
        // Every entry is written, loose files included, and the returned tree is read back from
        // the disk rather than derived from the entries.
        const fs::path path = fs::path(folder) / fs::u8path(entry.name);
        fs::create_directories(path.parent_path());
        WriteFileBytes(path.wstring(), entry.data);
    }
    return DigestTree(folder);
}

std::string ZipBytes(const std::vector<ZipEntry>& entries) {
    TempFolder folder;
    const std::wstring path = folder / L"package.zip";
    WriteZip(path, entries);
    return ReadFileBytes(path);
}

std::wstring TempFolderPath() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    return temp;
}

std::string RecordBytes(const std::wstring& text) {
    // On Windows wchar_t is two bytes, so this gives the UTF-16LE bytes of text with no terminator
    // added.
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

std::string PartialRecord(const std::wstring& sha256, size_t have, size_t total,
                          const std::string& validator) {
    std::string bytes;
    // Both counts come first, each as 8 bytes with the low byte first, because static_cast<char>
    // keeps only the low 8 bits of each shift from 0 to 56. The record is therefore 16 + (72 + 512
    // + 1024) × 2 = 3232 bytes long.
    for (const std::uint64_t count : {std::uint64_t{have}, std::uint64_t{total}}) {
        for (int shift = 0; shift < 64; shift += 8) {
            bytes += static_cast<char>(count >> shift);
        }
    }
    // The texts in fields of 72, 512 and 1024 characters, each ending in NUL.
    const std::pair<std::wstring, size_t> fields[] = {
        {sha256, 72}, {Widen(validator), 512}, {L"http://127.0.0.1/x", 1024}};
    for (const auto& [text, characters] : fields) {
        std::wstring field = text;
        field.resize(characters, L'\0');
        bytes += RecordBytes(field);
    }
    return bytes;
}

std::vector<std::wstring> PackageFilesInTemp() {
    std::vector<std::wstring> files;
    WIN32_FIND_DATAW entry{};
    // The trailing '*' after ".zip" also matches files whose names continue past it.
    // FindFirstFileW failing, as when nothing matches, gives an empty list.
    HANDLE find = FindFirstFileW((TempFolderPath() + L"Movora-*.zip*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        return files;
    }
    do {
        files.push_back(TempFolderPath() + entry.cFileName);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return files;
}

// ---- StatusRecorder ----------------------------------------------------------

namespace {

// What the one live recorder has seen; the observer is a plain function.
std::mutex g_recordedMutex;
// Only the constructor clears this, and only Record adds to it. All access goes through
// g_recordedMutex because status texts may be set from other threads.
std::vector<std::wstring> g_recorded;

} // namespace

StatusRecorder::StatusRecorder() {
    std::lock_guard<std::mutex> lock(g_recordedMutex);
    // The clear comes before the observer is set, so a new recorder never returns texts from an
    // earlier one.
    g_recorded.clear();
    SetStatusObserver(&StatusRecorder::Record);
}

StatusRecorder::~StatusRecorder() {
    // Unhooking here stops status changes after the recorder's lifetime from landing in the
    // vector.
    SetStatusObserver(nullptr);
}

void StatusRecorder::Record(const std::wstring& message) {
    std::lock_guard<std::mutex> lock(g_recordedMutex);
    // Only a repeat of the text just before it is dropped: A, A, B, A is kept as A, B, A.
    if (g_recorded.empty() || g_recorded.back() != message) {
        g_recorded.push_back(message);
    }
}

// A copy is returned under the lock, so callers can iterate it while engines keep setting texts.
std::vector<std::wstring> StatusRecorder::Texts() {
    std::lock_guard<std::mutex> lock(g_recordedMutex);
    return g_recorded;
}

bool StatusRecorder::Saw(const std::wstring& text) {
    for (const std::wstring& seen : Texts()) {
        if (seen == text) {
            return true;
        }
    }
    return false;
}

// ---- SequenceTest ------------------------------------------------------------

namespace {

void RemovePackageFiles() {
    for (const std::wstring& file : PackageFilesInTemp()) {
        // Failures to delete are ignored, as a file still held is left for the next cleanup.
        DeleteFileW(file.c_str());
    }
}

// Ends a tar tool (or whatever stands in for it) still running from the
// system folder, so the stand-in can be put back.
void EndTarProcesses() {
    for (const DWORD id : FindProcessesByImage(SystemTarPath())) {
        KillProcess(id);
    }
}

} // namespace

void SequenceTest::SetUp() {
    ComSystemTest::SetUp();
    // Faults are disarmed first, so a fault left armed by an earlier test cannot refuse the
    // set-up's own file calls.
    file_faults::Disarm();
    EndTarProcesses();
    ASSERT_TRUE(InstallTarStandIn());
    RemovePackageFiles();
    SetRelease(L"", L"", L"");
    {
        // appExePath is shared with the engines, so it is cleared under the same mutex they use.
        StatusGuard lock(g_app.statusMutex);
        g_app.appExePath.clear();
    }
    ASSERT_TRUE(server_.Start());
}

void SequenceTest::TearDown() {
    file_faults::Disarm();
    server_.Stop();
    g_app.window = nullptr;
    EndTarProcesses();
    const std::wstring variant =
        SystemTarPath().substr(0, SystemTarPath().size() - 4) + L".variant";
    DeleteFileW(variant.c_str());
    InstallTarStandIn();
    RemovePackageFiles();
    ComSystemTest::TearDown();
}

std::wstring SequenceTest::Root(const std::wstring& relative) const {
    // For example, Root(L"app") is the install root followed by "\app".
    return InstallRootPath() + L"\\" + relative;
}

void SequenceTest::Publish(const TestRelease& release, HttpTestServer& server,
                           std::string urlPath) {
    if (urlPath.empty()) {
        // The default path follows the version, so "2.0" is served at "/releases/Movora-2.0.zip".
        urlPath = "/releases/Movora-" + release.version + ".zip";
    }
    ScriptedResponse response;
    response.body = ZipBytes(release.entries);
    server.Script(urlPath, response);
    // The checksum is computed from the exact body served, so a matching download passes
    // verification unless a test changes it through SetChecksum.
    SetRelease(server.Url(urlPath), Widen(release.version), Widen(Sha256Hex(response.body)));
}

void SequenceTest::SetChecksum(const std::wstring& sha256) {
    StatusGuard lock(g_app.statusMutex);
    g_app.packageSha256 = sha256;
}

void SequenceTest::SetVersion(const std::wstring& version) {
    StatusGuard lock(g_app.statusMutex);
    g_app.latestVersion = version;
}

void SequenceTest::SetRelease(const std::wstring& packageUrl, const std::wstring& version,
                              const std::wstring& sha256) {
    StatusGuard lock(g_app.statusMutex);
    g_app.packageUrl = packageUrl;
    g_app.latestVersion = version;
    g_app.packageSha256 = sha256;
}

std::wstring SequenceTest::AppExePathInState() {
    StatusGuard lock(g_app.statusMutex);
    return g_app.appExePath;
}

Tree SequenceTest::InstallEarlier(const TestRelease& release) {
    const Tree tree = PlaceRelease(release, AppFolder());
    // The entry names the setup copy at the install root, but nothing is written there; tests that
    // need a setup copy write it themselves.
    WriteUninstallEntry(AppExePath(), Root(L"MovoraSetup.exe"), Widen(release.version));
    CreateAppShortcut(AppExePath());
    return tree;
}

bool SequenceTest::Install() {
    // Cleared first, so a message from an earlier call is never mistaken for this one's.
    error_.clear();
    return RunInstall(error_);
}

void SequenceTest::ExpectOldReleaseKept(const Tree& oldApp, const RegistryPicture& oldEntry) {
    EXPECT_EQ(DigestTree(AppFolder()), oldApp) << "the old release changed";
    EXPECT_EQ(PictureOfKey(kUninstallEntryKey), oldEntry) << "the Uninstall entry changed";
    EXPECT_EQ(PackageFilesInTemp(), std::vector<std::wstring>()) << "a package file stayed";
}

void SequenceTest::ExpectInstalled(const TestRelease& release) {
    EXPECT_EQ(DigestTree(AppFolder()), release.expectedApp);
    EXPECT_FALSE(fs::exists(Staging()));
    EXPECT_FALSE(fs::exists(Previous()));
    EXPECT_FALSE(fs::exists(Root(L"app.removing")));
    EXPECT_EQ(PackageFilesInTemp(), std::vector<std::wstring>()) << "a package file stayed";
    EXPECT_EQ(ReadRegistryValue(kUninstallEntryKey, L"DisplayVersion").Text(),
              Widen(release.version));
    EXPECT_EQ(ReadRegistryValue(kUninstallEntryKey, L"InstallLocation").Text(), AppFolder());
    EXPECT_EQ(AppExePathInState(), AppExePath());
    EXPECT_TRUE(fs::exists(ProgramsFolder() + L"\\Movora.lnk"));
    std::error_code ignored;
    // Sizes are compared rather than bytes, which is enough to tell the running program apart from
    // the setup programs the tests write.
    EXPECT_EQ(fs::file_size(Root(L"MovoraSetup.exe"), ignored),
              fs::file_size(BuiltProgram(L"install_sequence_tests.exe"), ignored))
        << "the setup copy is not a copy of the running program";
}

} // namespace install_testing
