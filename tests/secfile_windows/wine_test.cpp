// Protected folders and private files against the real system: under Wine
// what Wine implements (owners, exclusive creation, replacing renames, file
// sharing, the mode bits it derives from a DACL), on Windows the same tests
// and, where Wine only pretends, the exact descriptor read back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "platform/secfile_platform.h"
#include "platform/wide_text.h"
#include "platform/windows/handle_internal.h"
#include "platform/windows/secfile_api_internal.h"
#include "secfile/secfile.h"
#include "sids.h"
#include "support/temp_dir.h"

// Not in every mingw header set.
#ifndef FSCTL_SET_REPARSE_POINT
#define FSCTL_SET_REPARSE_POINT 0x000900a4
#endif
#ifndef IO_REPARSE_TAG_MOUNT_POINT
#define IO_REPARSE_TAG_MOUNT_POINT 0xA0000003L
#endif

namespace durev::secfile {
namespace {

using platform::narrow;
using platform::widen;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsids::currentUserSid;
using testsids::kServiceSid;
using testsids::sidText;

// Wine is recognised by a Wine-only export of ntdll; the tests branch on this where Wine reports a
// DACL it does not really keep.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The DACL as the system gives it back, in SDDL, and whether it is
// protected.
struct ReadBack {
  // Holds the whole DACL as SDDL, or a bracketed error code when it could not be read; it is used
  // in failure messages and to compare a DACL before and after a call.
  std::string sddl;
  bool isProtected = false;
  std::vector<std::string> aces;  // "A;OICI;0x1f01ff;S-1-5-18" per allow entry
};
// Reads the DACL by path and turns it into SDDL, takes the protected flag from the control bits,
// and rewrites each allow entry in a short fixed form so a test can compare whole lists in order;
// entries of any other type show only as their type number.
ReadBack readDacl(const std::string& path) {
  ReadBack out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     &dacl, nullptr, &sd);
  // On failure only sddl is filled, with the error code; aces stays empty and isProtected stays
  // false.
  if (rc != ERROR_SUCCESS) {
    out.sddl = "<GetNamedSecurityInfo " + std::to_string(rc) + ">";
    return out;
  }
  wchar_t* text = nullptr;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    out.sddl = narrow(text);
    ::LocalFree(text);
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(sd, &control, &revision)) out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  // A null DACL yields no entries, and the loop stops at the first entry GetAce cannot return,
  // keeping the entries before it.
  for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) break;
    const auto* header = static_cast<ACE_HEADER*>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.aces.push_back("type " + std::to_string(header->AceType));
      continue;
    }
    const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    char mask[16];
    // The mask is printed as unpadded lowercase hex so it matches expected strings such as
    // 0x1f01ff.
    std::snprintf(mask, sizeof mask, "0x%lx", static_cast<unsigned long>(ace->Mask));
    std::string flags;
    // Only the two inheritance flags are rendered, OI before CI; other flag bits, such as the one
    // marking an entry inherited from the parent, are dropped, so an inherited entry reads the
    // same as an explicit one.
    if (header->AceFlags & OBJECT_INHERIT_ACE) flags += "OI";
    if (header->AceFlags & CONTAINER_INHERIT_ACE) flags += "CI";
    // The SID is stored inline in the ACE starting at SidStart, so that field's address is the
    // SID; the const_cast is needed only because sidText takes a non-const PSID.
    out.aces.push_back("A;" + flags + ";" + mask + ";" + sidText(const_cast<DWORD*>(&ace->SidStart)));
  }
  ::LocalFree(sd);
  return out;
}

// Entries that give anything to everyone, to all users or to the signed-in
// users.
std::vector<std::string> forEveryone(const ReadBack& r) {
  std::vector<std::string> out;
  for (const auto& a : r.aces) {
    // The match is on the suffix, including the leading ';', so the whole SID field must be one of
    // these three; a "type N" entry never matches.
    for (const char* sid : {";S-1-1-0", ";S-1-5-32-545", ";S-1-5-11"}) {
      if (a.size() >= std::strlen(sid) && a.compare(a.size() - std::strlen(sid), std::string::npos, sid) == 0)
        out.push_back(a);
    }
  }
  return out;
}

// Holding any of these bits lets someone change an object's contents, attributes, permissions or
// owner, delete it, or delete the children of a folder.
constexpr DWORD kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | DELETE |
                         WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD;

// For "A;OICI;0x1200a9;S-1-5-32-545", the parse starts at "0x1200a9;…"; stoul in base 16 accepts
// the 0x prefix and stops at ';'. An entry with no mask, such as "type N", counts as granting
// write, so the check fails on it.
bool grantsWrite(const std::string& ace) {
  const size_t a = ace.find(";0x");
  if (a == std::string::npos) return true;
  return (std::stoul(ace.substr(a + 1), nullptr, 16) & kWrite) != 0;
}

// A file that cannot be opened reads as an empty string.
std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates or creates the file; errors are not reported.
void writeAll(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Returns the names without "." and "..", sorted so they can be compared with a fixed list; a
// folder that cannot be listed gives an empty list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW fd{};
  HANDLE find = ::FindFirstFileW(widen(dir + "\\*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::string n = narrow(fd.cFileName);
    if (n != "." && n != "..") names.push_back(n);
  } while (::FindNextFileW(find, &fd));
  ::FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own fresh temporary folder; path() joins a relative name onto it with a
// backslash.
class SecfileWineTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.path(); }
  std::string path(const std::string& rel) const { return root_ + "\\" + rel; }

  support::TempDir tmp_{"durev-secfile-wine"};
  std::string root_;
};

TEST_F(SecfileWineTest, NewFilesAndFoldersBelongToTheCurrentUser) {
  // WritePrivate must also create the missing data folder, so both the file and the folder are
  // checked.
  const std::string file = path("data\\agent.json");
  ASSERT_FALSE(WritePrivate(file, "{}"));
  const std::string me = currentUserSid();
  for (const auto& p : {file, path("data")}) {
    auto owner = platform::FileOwner(p);
    ASSERT_TRUE(owner.ok()) << owner.error().text();
    EXPECT_EQ(owner->id, me) << p;
    EXPECT_TRUE(owner->currentUser) << p;
    EXPECT_FALSE(CheckOwner(p)) << p;
  }
  EXPECT_FALSE(checkAdminOwner(path("data")));
  // The service account must differ from the test's user, so the ownership seen above belongs to
  // the test's user.
  EXPECT_NE(me, kServiceSid);
}

TEST_F(SecfileWineTest, MissingPathsPassTheOwnerCheck) {
  writeAll(path("file"), "x");
  // The three cases are a plain missing name, a name under a missing parent, and a name below a
  // regular file; each must pass the owner check and be reported as missing, not as some other
  // error.
  for (const std::string& p : {path("missing"), path("no\\such\\parent"), path("file\\below-a-file")}) {
    EXPECT_FALSE(CheckOwner(p)) << p << ": " << CheckOwner(p).text();
    auto owner = platform::FileOwner(p);
    ASSERT_FALSE(owner.ok()) << p;
    EXPECT_TRUE(platform::IsPathMissing(owner.error())) << owner.error().text();
  }
}

TEST_F(SecfileWineTest, CreateNewRefusesAnExistingFile) {
  const std::string p = path("taken");
  // The existing content must survive the refused creation.
  writeAll(p, "de outro");
  auto again = platform::NewFile::Create(p);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), platform::ErrExist)) << again.error().text();
  const auto* node = As<platform::SysErrorNode>(again.error());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->code(), ERROR_FILE_EXISTS);
  EXPECT_EQ(readAll(p), "de outro");

  // The second refusal happens while the first handle is still open, so exclusive creation cannot
  // rely on the file having been closed.
  auto first = platform::NewFile::Create(path("fresh"));
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = platform::NewFile::Create(path("fresh"));
  ASSERT_FALSE(second.ok()) << "taken while the first is still open";
  EXPECT_TRUE(Is(second.error(), platform::ErrExist));
}

TEST_F(SecfileWineTest, RenameReplacesAnExistingFileButNotAFolder) {
  writeAll(path("new"), "novo");
  // The target is longer than the source, so an in-place overwrite would leave trailing bytes that
  // the exact comparison below would catch.
  writeAll(path("old"), std::string(5000, 'o'));
  ASSERT_FALSE(platform::RenameReplace(path("new"), path("old")));
  EXPECT_EQ(readAll(path("old")), "novo");
  EXPECT_EQ(entries(root_), std::vector<std::string>{"old"});

  ASSERT_TRUE(::CreateDirectoryW(widen(path("dir")).c_str(), nullptr));
  writeAll(path("dir\\inside"), "fica");
  writeAll(path("other"), "x");
  // Replacing a folder must fail, and neither the folder's content nor the source file may change.
  Error err = platform::RenameReplace(path("other"), path("dir"));
  EXPECT_THAT(err.text(), StartsWith("rename " + path("other") + " " + path("dir") + ": "));
  EXPECT_EQ(readAll(path("dir\\inside")), "fica");
  EXPECT_EQ(readAll(path("other")), "x");
}

// A live write's temporary file is open without delete sharing: the clean-up
// of leftovers cannot take it, and removes only what nobody holds.
TEST_F(SecfileWineTest, OpenTemporaryFileSurvivesTheCleanUp) {
  auto live = platform::NewFile::Create(path(".agent.json.tmp-111"));
  ASSERT_TRUE(live.ok()) << live.error().text();
  EXPECT_TRUE(live->Lock());
  ASSERT_FALSE(live->Write("escrevendo"));
  writeAll(path(".agent.json.tmp-222"), "{\"key\":\"velha\"}");

  EXPECT_FALSE(::DeleteFileW(widen(path(".agent.json.tmp-111")).c_str()));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Removal is by name prefix; the held file survives, so only .agent.json.tmp-222 goes.
  platform::RemoveStaleTemporaries(root_, ".agent.json.tmp-");
  EXPECT_EQ(entries(root_), std::vector<std::string>{".agent.json.tmp-111"});
  ASSERT_FALSE(live->Close());
  // Once the file is closed nothing holds it, and a second pass removes it too.
  platform::RemoveStaleTemporaries(root_, ".agent.json.tmp-");
  EXPECT_TRUE(entries(root_).empty());
}

TEST_F(SecfileWineTest, PrivateWriteRoundTripKeepsEveryByte) {
  const std::string file = path("a\\b\\agent.json");
  // Line ends, a NUL and bytes above 0x7f: nothing is translated on the way.
  static constexpr char kBytes[] = "linha\r\nsó\n\0fim\x1a\xff";
  const std::string first(kBytes, sizeof kBytes - 1);
  // sizeof kBytes - 1 drops only the terminator; the count of 17 (5 + 2 + 3 for "só" in UTF-8 + 1
  // + 1 + 3 + 1 + 1) shows that the embedded NUL did not cut the string short.
  ASSERT_EQ(first.size(), 17u);
  ASSERT_FALSE(WritePrivate(file, first));
  auto got = platform::ReadFile(file);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, first);
  EXPECT_EQ(readAll(file), first);

  const std::string big(300000, 'k');
  // A large write and then an empty one must each replace the content completely; after all three
  // writes only the target is left and it is not read-only.
  ASSERT_FALSE(WritePrivate(file, big));
  EXPECT_EQ(readAll(file), big);
  ASSERT_FALSE(WritePrivate(file, ""));
  EXPECT_EQ(readAll(file), "");
  EXPECT_EQ(entries(path("a\\b")), std::vector<std::string>{"agent.json"}) << "no temporary file left";
  const DWORD attrs = ::GetFileAttributesW(widen(file).c_str());
  EXPECT_EQ(attrs & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_F(SecfileWineTest, ReplaceWaitsForAReaderToLetGo) {
  const std::string file = path("status.json");
  ASSERT_FALSE(WritePrivate(file, "antes"));
  // A reader as the agent's own readers open files: sharing everything.
  platform::Handle reader(::CreateFileW(widen(file).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_NE(reader.get(), INVALID_HANDLE_VALUE);
  // WritePrivate starts while the reader is still open; this thread drops the handle after 30 ms,
  // and the write must still end with the new content and no temporary left behind.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    reader.reset();
  });
  Error err = WritePrivate(file, "depois");
  // The join comes before the checks, so the reader thread has finished with the captured handle
  // by then.
  closer.join();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(readAll(file), "depois");
  EXPECT_EQ(entries(root_), std::vector<std::string>{"status.json"});
}

TEST_F(SecfileWineTest, ProtectedFoldersReadBack) {
  struct Case {
    const char* name;
    Error (*fn)(const std::string&);
    std::vector<std::string> exact;  // what Windows itself gives back
    bool othersRead;                 // Users may read
  };
  const std::string svc = kServiceSid;
  // Only the config folder lets Users read, and the update folder gets no entry for the service
  // account.
  const Case cases[] = {
      {"data",
       EnsureDir,
       {"A;OICI;0x1f01ff;S-1-5-18", "A;OICI;0x1f01ff;S-1-5-32-544", "A;OICI;0x1f01ff;" + svc},
       false},
      {"config",
       EnsureConfigDir,
       {"A;OICI;0x1f01ff;S-1-5-18", "A;OICI;0x1f01ff;S-1-5-32-544", "A;OICI;0x1200a9;S-1-5-32-545",
        "A;OICI;0x1200a9;" + svc},
       true},
      {"update", EnsureAdminDir, {"A;OICI;0x1f01ff;S-1-5-18", "A;OICI;0x1f01ff;S-1-5-32-544"}, false},
  };
  for (const auto& c : cases) {
    // A folder the call makes, and one that was there before with what its
    // parent hands down (everyone reads here).
    const std::string made = path(std::string("new-") + c.name);
    const std::string existing = path(std::string("old-") + c.name);
    // The pre-existing folder starts with the DACL it inherits, which the call must replace; the
    // new folder shows what the call creates.
    ASSERT_TRUE(::CreateDirectoryW(widen(existing).c_str(), nullptr));
    for (const auto& dir : {made, existing}) {
      ASSERT_FALSE(c.fn(dir)) << dir;
      const ReadBack r = readDacl(dir);
      if (!underWine()) {
        EXPECT_TRUE(r.isProtected) << dir << ": " << r.sddl;
        // The comparison is of the whole list in order, and inherited entries would show up as
        // extras because readDacl does not mark them.
        EXPECT_EQ(r.aces, c.exact) << dir << ": " << r.sddl;
        // Everyone-style entries must be present exactly when the case lets others read.
        EXPECT_EQ(forEveryone(r).empty(), !c.othersRead) << dir << ": " << r.sddl;
        continue;
      }
      // Wine keeps no DACL: it turns one into Unix mode bits, only ever
      // adding bits (entries for accounts it does not know open the others'
      // read), and builds a DACL from the bits when asked (owner, everyone).
      // What shows through is that nobody else may write.
      for (const auto& a : forEveryone(r)) EXPECT_FALSE(grantsWrite(a)) << dir << ": " << a;
    }
  }
}

// A folder made by the agent never has its parent's inherited entries, not
// even until its own protection is applied.
TEST_F(SecfileWineTest, NewFolderIsBornProtected) {
  const std::string dir = path("new\\data");
  if (underWine()) {
    // Wine shows the protection at creation as mode bits: others lose the
    // read that the test folder gives them.
    ASSERT_FALSE(forEveryone(readDacl(root_)).empty())
        << "the test folder lets everyone read: " << readDacl(root_).sddl;
    ASSERT_FALSE(platform::MakeDirAll(dir, platform::DirKind::kPrivate));
    EXPECT_TRUE(forEveryone(readDacl(dir)).empty()) << readDacl(dir).sddl;
    // The folder on the way is an ordinary one.
    EXPECT_FALSE(forEveryone(readDacl(path("new"))).empty()) << readDacl(path("new")).sddl;
    return;
  }
  // Creating the folder for "new\\data" also creates "new" as an ordinary folder along the way.
  ASSERT_FALSE(platform::MakeDirAll(dir, platform::DirKind::kPrivate));
  const ReadBack r = readDacl(dir);
  EXPECT_TRUE(r.isProtected) << r.sddl;
  // The private kind gets the same two entries as the update folder in the previous test and
  // nothing from its parent.
  EXPECT_EQ(r.aces, (std::vector<std::string>{"A;OICI;0x1f01ff;S-1-5-18", "A;OICI;0x1f01ff;S-1-5-32-544"})) << r.sddl;
  const ReadBack parent = readDacl(path("new"));
  EXPECT_FALSE(parent.isProtected) << "the folder on the way inherits: " << parent.sddl;
}

TEST_F(SecfileWineTest, PlainFileInTheWayFailsAtCreation) {
  const std::string file = path("file");
  writeAll(file, "x");
  // With a regular file in the way, each folder kind must fail at mkdir with its path in the
  // message and must leave the file's content alone.
  for (auto fn : {EnsureDir, EnsureConfigDir, EnsureAdminDir}) {
    EXPECT_THAT(fn(file).text(), StartsWith("não criou " + file + ": mkdir " + file + ": "));
    EXPECT_EQ(readAll(file), "x");
  }
  // The plain-folder check refuses a file with the same text it uses for links, while a missing
  // path gives a read error that still counts as not existing.
  EXPECT_EQ(checkPlainDir(file).text(), file + " não é uma pasta comum (junção ou link?): atualização recusada");
  EXPECT_THAT(checkPlainDir(path("missing")).text(), StartsWith("não leu " + path("missing") + ": "));
  EXPECT_TRUE(Is(checkPlainDir(path("missing")), ErrNotExist));
}

// A junction to another folder, made as any user can on Windows.
bool makeJunction(const std::string& link, const std::string& target) {
  if (!::CreateDirectoryW(widen(link).c_str(), nullptr)) return false;
  // Backup semantics are needed to open a folder, and opening the reparse point works on the link
  // itself; no sharing is allowed while the data is set.
  platform::Handle h(::CreateFileW(widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    h.release();
    return false;
  }
  const std::wstring substitute = L"\\??\\" + widen(target);
  const std::wstring print = widen(target);
  const size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  // Layout: the tag (4 bytes), the data length (2), 2 reserved bytes left zero by the vector, then
  // four WORDs giving the substitute offset and length and the print offset and length, then both
  // names each with a terminator.
  std::vector<char> buf(8 + 8 + names);
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  // The data length counts everything after the 8-byte header; the lengths exclude terminators,
  // and the offsets are relative to the start of the name area.
  const auto dataLength = static_cast<WORD>(8 + names);
  const WORD offsets[4] = {0, static_cast<WORD>(substitute.size() * sizeof(wchar_t)),
                           static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t)),
                           static_cast<WORD>(print.size() * sizeof(wchar_t))};
  std::memcpy(buf.data(), &tag, 4);
  std::memcpy(buf.data() + 4, &dataLength, 2);
  std::memcpy(buf.data() + 8, offsets, 8);
  std::memcpy(buf.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buf.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  // Success here is only the system's answer; callers also check the reparse attribute.
  return ::DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                           &returned, nullptr) != FALSE;
}

bool isReparsePoint(const std::string& p) {
  const DWORD attrs = ::GetFileAttributesW(widen(p).c_str());
  // A missing path gives INVALID_FILE_ATTRIBUTES and so reads as not a reparse point.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST_F(SecfileWineTest, JunctionsAndLinksAreRefused) {
  const std::string target = path("real");
  ASSERT_TRUE(::CreateDirectoryW(widen(target).c_str(), nullptr));
  // The target's DACL is captured before any call so the test can show that nothing was applied
  // through a link.
  const std::string before = readDacl(target).sddl;
  std::vector<std::string> links;
  // A kind of link is tested only if the system really made a reparse point, not merely reported
  // success.
  if (makeJunction(path("junction"), target) && isReparsePoint(path("junction"))) links.push_back(path("junction"));
  const std::string link = path("link");
  if (::CreateSymbolicLinkW(widen(link).c_str(), widen(target).c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      isReparsePoint(link))
    links.push_back(link);
  if (links.empty()) {
    // Wine 8: FSCTL_SET_REPARSE_POINT answers ERROR_NOT_SUPPORTED and
    // CreateSymbolicLinkW reports success without making anything.
    GTEST_SKIP() << "this system makes neither junctions nor folder links (Wine 8 does not)";
  }
  for (const auto& l : links) {
    // Each link must be refused with the exact text, and the descriptor of the folder behind it
    // must stay as it was.
    for (auto fn : {EnsureAdminDir, EnsureConfigDir}) {
      EXPECT_EQ(fn(l).text(), l + " não é uma pasta comum (junção ou link?): atualização recusada");
    }
    EXPECT_EQ(readDacl(target).sddl, before) << "the folder behind the link keeps its descriptor";
  }
}

}  // namespace
}  // namespace durev::secfile
