// The exact Windows calls behind protected folders, owner checks and private
// writes, with recorders in place of the system's functions. Wine stores no
// DACL (it maps one to Unix mode bits) and knows no service accounts, so the
// descriptors, owners and flags that reach the API are checked here; the
// recorders hand most calls on to the real functions, so the files are real.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/secfile_platform.h"
#include "platform/wide_text.h"
#include "platform/windows/secfile_api_internal.h"
#include "secfile/secfile.h"
#include "sids.h"
#include "support/temp_dir.h"

namespace durev::secfile {
namespace {

using platform::narrow;
using platform::widen;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsids::currentUserSid;
using testsids::kServiceSid;
using testsids::sidText;

// Well-known SIDs of LocalSystem, the built-in Administrators and the built-in Users, which the
// SDDL aliases SY, BA and BU resolve to in aces() output.
constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdmins = "S-1-5-32-544";
constexpr const char* kUsers = "S-1-5-32-545";
// FILE_ALL_ACCESS ("FA") and FILE_GENERIC_READ | FILE_GENERIC_EXECUTE ("FRFX").
constexpr DWORD kFull = 0x1f01ff;
constexpr DWORD kReadExecute = 0x1200a9;

// One line per entry: "A OICI 0x1f01ff S-1-5-18"; anything but an allow
// entry with plain inheritance flags shows as such.
std::vector<std::string> aces(PACL acl) {
  std::vector<std::string> out;
  // A null ACL becomes one marker line, so a missing DACL never compares equal to an expected list
  // or to an empty one.
  if (!acl) return {"<no DACL>"};
  for (DWORD i = 0; i < acl->AceCount; i++) {
    void* raw = nullptr;
    if (!::GetAce(acl, i, &raw)) return {"<GetAce failed>"};
    const auto* header = static_cast<ACE_HEADER*>(raw);
    // Entries other than allow entries show their type number and no mask or SID.
    std::string line =
        header->AceType == ACCESS_ALLOWED_ACE_TYPE ? "A " : "type" + std::to_string(header->AceType) + " ";
    BYTE flags = header->AceFlags;
    if (flags & OBJECT_INHERIT_ACE) line += "OI";
    if (flags & CONTAINER_INHERIT_ACE) line += "CI";
    // Any flag besides the two inheritance bits is appended as a number, so an inherited or
    // inherit-only entry compares unequal to the plain form.
    flags &= static_cast<BYTE>(~(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
    if (flags) line += "+" + std::to_string(flags);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      char mask[16];
      std::snprintf(mask, sizeof mask, "0x%lx", static_cast<unsigned long>(ace->Mask));
      line += std::string(" ") + mask + " " + sidText(const_cast<DWORD*>(&ace->SidStart));
    }
    out.push_back(line);
  }
  return out;
}

// Builds the line aces() prints for an allow entry with both OI and CI, for example ace(kSystem,
// kFull).
std::string ace(const char* sid, DWORD mask) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(mask));
  return std::string("A OICI ") + buf + " " + sid;
}

// Per-call records keep only the arguments that decide security, as comparable values; each
// ...Null flag notes a parameter that must stay unset.
struct SetCall {
  std::string path;
  SE_OBJECT_TYPE type;
  SECURITY_INFORMATION info;
  bool ownerNull, groupNull, saclNull;
  std::vector<std::string> dacl;
};
struct DirCall {
  std::string path;
  bool withDescriptor = false, inheritHandle = false, protectedDacl = false;
  std::vector<std::string> dacl;
};
struct OpenCall {
  std::string path;
  DWORD access, share, disposition, flags;
  bool saNull;
};
struct RenameCall {
  int infoClass;
  DWORD flags;
  std::string target;
  bool rootNull;
};
struct MoveCall {
  std::string from, to;
  DWORD flags;
};
struct OwnerQuery {
  std::string path;
  SE_OBJECT_TYPE type;
  SECURITY_INFORMATION info;
  bool othersNull;
};

// What the recorders saw, and what they answer instead of the system.
struct Recorded {
  std::vector<std::string> calls;
  std::vector<std::string> sddl;
  std::vector<SetCall> sets;
  std::vector<DirCall> dirs;
  std::vector<OpenCall> opens;
  std::vector<RenameCall> renames;
  std::vector<MoveCall> moves;
  std::vector<OwnerQuery> ownerQueries;
  std::map<std::string, std::string> owners;  // path -> owner SID text
  std::map<std::string, DWORD> ownerErrors;   // path -> error of the owner query
  std::map<std::string, DWORD> attributes;    // path -> attributes reported
  bool renameRefused = true;                  // answers the rename by handle as an older system does
  std::optional<std::string> convertInstead;  // SDDL converted in place of the one asked for
  DWORD setError = ERROR_SUCCESS;             // answer of SetNamedSecurityInfo instead of applying
};
// Global because the fakes are plain function pointers with no context; SetUp resets it for each
// test.
Recorded rec;
// The original function table, copied in SetUp so the fakes can forward to the system and TearDown
// can put it back.
platform::SecfileApi real;

// Records the SDDL asked for, then converts either it or convertInstead, so a test can hand the
// code a descriptor it did not ask for.
BOOL WINAPI fakeConvert(LPCWSTR text, DWORD revision, PSECURITY_DESCRIPTOR* sd, PULONG size) {
  rec.calls.emplace_back("ConvertStringSecurityDescriptorToSecurityDescriptor");
  rec.sddl.push_back(narrow(text));
  EXPECT_EQ(revision, static_cast<DWORD>(SDDL_REVISION_1));
  if (rec.convertInstead)
    return real.convertStringSecurityDescriptor(widen(*rec.convertInstead).c_str(), revision, sd, size);
  return real.convertStringSecurityDescriptor(text, revision, sd, size);
}

DWORD WINAPI fakeSetNamed(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                          PACL dacl, PACL sacl) {
  rec.calls.emplace_back("SetNamedSecurityInfo");
  rec.sets.push_back({narrow(name), type, info, owner == nullptr, group == nullptr, sacl == nullptr, aces(dacl)});
  // An injected error returns before anything is applied, so the real folder keeps its descriptor.
  if (rec.setError != ERROR_SUCCESS) return rec.setError;
  return real.setNamedSecurityInfo(name, type, info, owner, group, dacl, sacl);
}

DWORD WINAPI fakeGetNamed(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                          PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* sd) {
  rec.calls.emplace_back("GetNamedSecurityInfo");
  const std::string path = narrow(name);
  // othersNull is true only when group, DACL and SACL were all left unrequested.
  rec.ownerQueries.push_back({path, type, info, group == nullptr && dacl == nullptr && sacl == nullptr});
  // An injected error wins over an injected owner; paths with neither go to the real query.
  if (auto it = rec.ownerErrors.find(path); it != rec.ownerErrors.end()) return it->second;
  if (auto it = rec.owners.find(path); it != rec.owners.end()) {
    // A descriptor of the same kind the system hands out: one LocalAlloc
    // block that the caller frees, the owner pointing into it.
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!real.convertStringSecurityDescriptor(widen("O:" + it->second).c_str(), SDDL_REVISION_1, &made, nullptr))
      return ::GetLastError();
    BOOL defaulted = FALSE;
    // owner points into made, so it stays valid until the caller frees *sd.
    if (!::GetSecurityDescriptorOwner(made, owner, &defaulted)) return ::GetLastError();
    *sd = made;
    return ERROR_SUCCESS;
  }
  return real.getNamedSecurityInfo(name, type, info, owner, group, dacl, sacl, sd);
}

// Not recorded; it answers only for listed paths, so checkPlainDir can be shown a reparse point
// without creating one.
DWORD WINAPI fakeAttributes(LPCWSTR name) {
  if (auto it = rec.attributes.find(narrow(name)); it != rec.attributes.end()) return it->second;
  return real.getFileAttributes(name);
}

BOOL WINAPI fakeCreateDirectory(LPCWSTR name, LPSECURITY_ATTRIBUTES sa) {
  rec.calls.emplace_back("CreateDirectory");
  // withDescriptor stays false when no attributes or no descriptor are passed, as for ordinary
  // parent folders.
  DirCall call{narrow(name)};
  if (sa && sa->lpSecurityDescriptor) {
    call.withDescriptor = true;
    call.inheritHandle = sa->bInheritHandle != FALSE;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (::GetSecurityDescriptorControl(sa->lpSecurityDescriptor, &control, &revision))
      call.protectedDacl = (control & SE_DACL_PROTECTED) != 0;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // Only a present DACL is listed; an absent one leaves dacl empty.
    if (::GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &dacl, &defaulted) && present)
      call.dacl = aces(dacl);
  }
  rec.dirs.push_back(call);
  return real.createDirectory(name, sa);
}

HANDLE WINAPI fakeCreateFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                             DWORD flags, HANDLE tmpl) {
  rec.calls.emplace_back("CreateFile");
  // saNull records whether the file was given security attributes of its own.
  rec.opens.push_back({narrow(name), access, share, disposition, flags, sa == nullptr});
  return real.createFile(name, access, share, sa, disposition, flags, tmpl);
}

BOOL WINAPI fakeSetInformation(HANDLE h, FILE_INFO_BY_HANDLE_CLASS cls, LPVOID info, DWORD size) {
  rec.calls.emplace_back("SetFileInformationByHandle");
  // info is read as FILE_RENAME_INFO; FileNameLength counts bytes, so dividing by sizeof(wchar_t)
  // gives characters.
  const auto* rename = static_cast<FILE_RENAME_INFO*>(info);
  rec.renames.push_back({static_cast<int>(cls), rename->Flags,
                         narrow(std::wstring_view(rename->FileName, rename->FileNameLength / sizeof(wchar_t))),
                         rename->RootDirectory == nullptr});
  // By default the rename by handle fails with ERROR_INVALID_PARAMETER, which sends the code on to
  // MoveFileEx; clearing renameRefused lets it through.
  if (rec.renameRefused) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return real.setFileInformationByHandle(h, cls, info, size);
}

BOOL WINAPI fakeMove(LPCWSTR from, LPCWSTR to, DWORD flags) {
  rec.calls.emplace_back("MoveFileEx");
  rec.moves.push_back({narrow(from), narrow(to), flags});
  return real.moveFileEx(from, to, flags);
}

class SecfileCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = Recorded{};
    // real is a copy of the live table, while api refers to the table itself, so assigning its
    // members redirects the code under test.
    real = platform::secfileApi();
    auto& api = platform::secfileApi();
    api.convertStringSecurityDescriptor = fakeConvert;
    api.setNamedSecurityInfo = fakeSetNamed;
    api.getNamedSecurityInfo = fakeGetNamed;
    api.getFileAttributes = fakeAttributes;
    api.createDirectory = fakeCreateDirectory;
    api.createFile = fakeCreateFile;
    api.setFileInformationByHandle = fakeSetInformation;
    api.moveFileEx = fakeMove;
    root_ = tmp_.path();
  }
  // Restoring the whole table gives later tests in the process the real functions back.
  void TearDown() override { platform::secfileApi() = real; }
  // Paths are joined with backslashes, the form the code passes to the API.
  std::string path(const std::string& rel) const { return root_ + "\\" + rel; }

  support::TempDir tmp_{"durev-secfile-calls"};
  std::string root_;
};

TEST_F(SecfileCallsTest, EachKindOfFolderGetsItsExactProtectedDACL) {
  struct Case {
    const char* name;
    Error (*fn)(const std::string&);
    std::string sddl;
    std::vector<std::string> dacl;
  };
  // The data folder gives the service account full access, the config folder gives users and the
  // service read and execute, and the update folder admits only SYSTEM and Administrators.
  const std::string svc = kServiceSid;
  const Case cases[] = {
      {"data",
       EnsureDir,
       "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + svc + ")",
       {ace(kSystem, kFull), ace(kAdmins, kFull), ace(kServiceSid, kFull)}},
      {"config",
       EnsureConfigDir,
       "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)(A;OICI;FRFX;;;" + svc + ")",
       {ace(kSystem, kFull), ace(kAdmins, kFull), ace(kUsers, kReadExecute), ace(kServiceSid, kReadExecute)}},
      {"update", EnsureAdminDir, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", {ace(kSystem, kFull), ace(kAdmins, kFull)}},
  };
  for (const auto& c : cases) {
    const std::string dir = path(c.name);
    // Applied on creation and again when the folder is already there.
    for (int round = 0; round < 2; round++) {
      // Cleared each round; sddl.back() is used because creating the folder first converts the
      // admins-only creation descriptor.
      rec.sddl.clear();
      rec.sets.clear();
      Error err = c.fn(dir);
      ASSERT_FALSE(err) << c.name << ": " << err.text();
      ASSERT_FALSE(rec.sddl.empty()) << c.name;
      EXPECT_EQ(rec.sddl.back(), c.sddl) << c.name;
      // Exactly one SetNamedSecurityInfo per call, both on creation and when reapplying.
      ASSERT_EQ(rec.sets.size(), 1u) << c.name << " round " << round;
      const SetCall& set = rec.sets[0];
      EXPECT_EQ(set.path, dir);
      EXPECT_EQ(set.type, SE_FILE_OBJECT);
      // The DACL only, protected: owner, group and SACL stay as they are.
      EXPECT_EQ(set.info,
                static_cast<SECURITY_INFORMATION>(DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION));
      EXPECT_TRUE(set.ownerNull && set.groupNull && set.saclNull) << c.name;
      EXPECT_EQ(set.dacl, c.dacl) << c.name;
    }
  }
}

TEST_F(SecfileCallsTest, DescriptorFailures) {
  const std::string dir = path("data");
  ASSERT_TRUE(::CreateDirectoryW(widen(dir).c_str(), nullptr));

  // A descriptor without DACL would leave the folder open to everyone.
  rec.convertInstead = "O:SYG:SY";
  // The error quotes the SDDL that was meant, not the substitute, and nothing is applied.
  Error err = EnsureDir(dir);
  EXPECT_THAT(err.text(), StartsWith("permissões da pasta: descritor sem DACL: D:P(A;OICI;FA;;;SY)"));
  EXPECT_TRUE(rec.sets.empty());

  // An invalid right makes the conversion fail, and the message names the API and the intended
  // SDDL.
  rec.convertInstead = "D:P(A;OICI;NOPE;;;SY)";
  err = EnsureAdminDir(dir);
  EXPECT_THAT(err.text(), StartsWith("permissões da pasta: ConvertStringSecurityDescriptorToSecurityDescriptor "
                                     "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA): "));
  EXPECT_TRUE(rec.sets.empty());
  rec.convertInstead.reset();

  // Access denied while applying is reported as a permission error that IsPermission recognises,
  // after a single attempt.
  rec.setError = ERROR_ACCESS_DENIED;
  err = EnsureConfigDir(dir);
  EXPECT_THAT(err.text(), StartsWith("não restringiu " + dir + ": SetNamedSecurityInfo " + dir + ": "));
  EXPECT_TRUE(platform::IsPermission(err)) << "something an administrator could do";
  EXPECT_EQ(rec.sets.size(), 1u);
}

// A new folder never exists with its parent's inherited entries: it is
// created with the administrators-only descriptor, then gets its own.
TEST_F(SecfileCallsTest, NewFolderIsCreatedProtected) {
  const std::string dir = path("a\\b\\data");
  ASSERT_FALSE(EnsureDir(dir));
  // Three CreateDirectory calls in order from the top: two parents, then the leaf.
  ASSERT_EQ(rec.dirs.size(), 3u);
  EXPECT_EQ(rec.dirs[0].path, path("a"));
  EXPECT_EQ(rec.dirs[1].path, path("a\\b"));
  // Folders on the way are ordinary ones, as the system makes them.
  EXPECT_FALSE(rec.dirs[0].withDescriptor);
  EXPECT_FALSE(rec.dirs[1].withDescriptor);
  const DirCall& leaf = rec.dirs[2];
  EXPECT_EQ(leaf.path, dir);
  ASSERT_TRUE(leaf.withDescriptor) << "created with the inherited entries of its parent";
  EXPECT_TRUE(leaf.protectedDacl);
  // The attributes' handle-inheritance flag is off.
  EXPECT_FALSE(leaf.inheritHandle);
  // Creation uses the admins-only descriptor whatever the kind; EnsureDir then sets its own
  // three-entry DACL.
  EXPECT_EQ(leaf.dacl, (std::vector<std::string>{ace(kSystem, kFull), ace(kAdmins, kFull)}));
  // Then the folder's own protection.
  ASSERT_EQ(rec.sets.size(), 1u);
  EXPECT_EQ(rec.sets[0].dacl.size(), 3u);

  // An existing folder is not created again.
  rec.dirs.clear();
  // Another kind's call finds the folder present and skips CreateDirectory.
  ASSERT_FALSE(EnsureAdminDir(dir));
  EXPECT_TRUE(rec.dirs.empty());
}

TEST_F(SecfileCallsTest, OwnersAdmittedByAccount) {
  struct Case {
    std::string owner;
    bool checkOwner;       // start-up check
    bool checkAdminOwner;  // update and configuration folders
  };
  // Both functions judge each owner: the start-up check also admits the current user and the
  // service's own account, while the update and configuration check admits the current user but
  // not the service account.
  const Case cases[] = {
      {kSystem, true, true},
      {kAdmins, true, true},
      {currentUserSid(), true, true},
      {kServiceSid, true, false},
      {"S-1-5-21-1111-2222-3333-1001", false, false},  // another user of the machine
      {kUsers, false, false},
      {ServiceSID("outro-servico"), false, false},  // another service's account
      {"S-1-5-19", false, false},                   // LocalService
  };
  const std::string dir = path("owned");
  ASSERT_TRUE(::CreateDirectoryW(widen(dir).c_str(), nullptr));
  for (const auto& c : cases) {
    rec.owners[dir] = c.owner;
    rec.ownerQueries.clear();
    Error start = CheckOwner(dir);
    Error admin = checkAdminOwner(dir);
    if (c.checkOwner) {
      EXPECT_FALSE(start) << c.owner << ": " << start.text();
    } else {
      EXPECT_EQ(start.text(), "a pasta " + dir + " pertence a " + c.owner +
                                  ", não ao SYSTEM nem aos Administradores: reinstale o agente ou apague a pasta");
    }
    if (c.checkAdminOwner) {
      EXPECT_FALSE(admin) << c.owner << ": " << admin.text();
    } else {
      EXPECT_EQ(admin.text(), "a pasta " + dir + " pertence a " + c.owner +
                                  ", não ao SYSTEM nem aos Administradores: atualização recusada");
    }
    // Each function reads the owner once, and only the owner.
    ASSERT_EQ(rec.ownerQueries.size(), 2u);
    for (const auto& q : rec.ownerQueries) {
      EXPECT_EQ(q.path, dir);
      EXPECT_EQ(q.type, SE_FILE_OBJECT);
      EXPECT_EQ(q.info, static_cast<SECURITY_INFORMATION>(OWNER_SECURITY_INFORMATION)) << "the owner only";
      EXPECT_TRUE(q.othersNull);
    }
  }
}

TEST_F(SecfileCallsTest, RefusedOwnerLeavesTheDescriptorAlone) {
  const std::string dir = path("staging");
  ASSERT_TRUE(::CreateDirectoryW(widen(dir).c_str(), nullptr));
  // With a machine user as owner, both admin kinds refuse and no descriptor is set, while
  // EnsureDir still applies one.
  rec.owners[dir] = "S-1-5-21-1111-2222-3333-1001";
  for (auto fn : {EnsureAdminDir, EnsureConfigDir}) {
    EXPECT_THAT(fn(dir).text(), HasSubstr(" pertence a S-1-5-21-1111-2222-3333-1001, "));
  }
  EXPECT_TRUE(rec.sets.empty());
  // The data folder has no owner check: it is the agent's own.
  EXPECT_FALSE(EnsureDir(dir));
  EXPECT_EQ(rec.sets.size(), 1u);
}

TEST_F(SecfileCallsTest, OwnerReadFailures) {
  const std::string p = path("x");
  // Not found and path not found: a missing path passes the start-up check.
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND}) {
    rec.ownerErrors[p] = code;
    EXPECT_FALSE(CheckOwner(p)) << code;
    // checkAdminOwner does not share that leniency: the same codes are errors for it.
    EXPECT_THAT(checkAdminOwner(p).text(), StartsWith("não leu o dono de " + p + ": GetNamedSecurityInfo " + p + ": "));
  }
  for (DWORD code : {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_INVALID_NAME}) {
    rec.ownerErrors[p] = code;
    Error err = CheckOwner(p);
    EXPECT_THAT(err.text(), StartsWith("não leu o dono de " + p + ": GetNamedSecurityInfo " + p + ": ")) << code;
    // The system code is kept in a SysErrorNode inside the error, so callers can inspect the
    // original value.
    const auto* node = As<platform::SysErrorNode>(err);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->code(), static_cast<int64_t>(code));
  }
}

TEST_F(SecfileCallsTest, ReparsePointsAreRefusedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    DWORD attributes;
    bool plain;
  };
  const Case cases[] = {
      {"junction or folder link", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, false},
      {"mount point, hidden", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_HIDDEN, false},
      {"file link", FILE_ATTRIBUTE_REPARSE_POINT, false},
      {"file", FILE_ATTRIBUTE_ARCHIVE, false},
      {"plain folder", FILE_ATTRIBUTE_DIRECTORY, true},
      {"read-only hidden system folder",
       FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, true},
  };
  const std::string dir = path("link");
  for (const auto& c : cases) {
    // The path never exists on disk, so each result comes only from the injected attributes.
    rec.attributes[dir] = c.attributes;
    rec.sets.clear();
    Error err = checkPlainDir(dir);
    // Read-only, hidden or system bits keep a folder plain; a reparse bit or a missing directory
    // bit does not.
    if (c.plain) {
      EXPECT_FALSE(err) << c.what << ": " << err.text();
      continue;
    }
    EXPECT_EQ(err.text(), dir + " não é uma pasta comum (junção ou link?): atualização recusada") << c.what;
    // For folder-like cases both ensure helpers refuse with the same text and apply no descriptor;
    // file cases skip this part.
    if (c.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      for (auto fn : {EnsureAdminDir, EnsureConfigDir}) {
        EXPECT_EQ(fn(dir).text(), dir + " não é uma pasta comum (junção ou link?): atualização recusada") << c.what;
      }
      EXPECT_TRUE(rec.sets.empty()) << c.what << ": no descriptor applied";
    }
  }
}

TEST_F(SecfileCallsTest, PrivateWriteCallsAndFlags) {
  const std::string file = path("agent.json");
  // The first write creates the target, and recording is cleared so only the replacing write is
  // checked.
  ASSERT_FALSE(WritePrivate(file, "antigo"));
  rec.opens.clear();
  rec.renames.clear();
  rec.moves.clear();
  ASSERT_FALSE(WritePrivate(file, "novo"));

  // Two opens: one creating the temporary and one reopening it for the rename.
  ASSERT_EQ(rec.opens.size(), 2u);
  const OpenCall& temp = rec.opens[0];
  // The temporary name is made from the cleaned path: a TMPDIR with forward
  // slashes (Wine takes a Unix one) comes back with backslashes.
  std::string cleanRoot = root_;
  std::replace(cleanRoot.begin(), cleanRoot.end(), '/', '\\');
  const std::string prefix = cleanRoot + "\\.agent.json.tmp-";
  ASSERT_THAT(temp.path, StartsWith(prefix));
  EXPECT_GT(temp.path.size(), prefix.size());
  // Only digits follow the prefix.
  EXPECT_EQ(temp.path.find_first_not_of("0123456789", prefix.size()), std::string::npos) << temp.path;
  EXPECT_EQ(temp.access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
  EXPECT_EQ(temp.disposition, static_cast<DWORD>(CREATE_NEW)) << "a new file or nothing";
  // No delete sharing: the clean-up of leftovers cannot take a live write.
  EXPECT_EQ(temp.share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
  // No descriptor of its own (the folder's is inherited), no inheritable handle.
  EXPECT_TRUE(temp.saNull);

  // The rename opens the temporary name itself, not what a link there
  // would point to, and writes through.
  const OpenCall& rename = rec.opens[1];
  EXPECT_EQ(rename.path, temp.path);
  EXPECT_EQ(rename.disposition, static_cast<DWORD>(OPEN_EXISTING));
  // DELETE access is needed to rename through the handle.
  EXPECT_TRUE(rename.access & DELETE);
  EXPECT_EQ(rename.flags & FILE_FLAG_OPEN_REPARSE_POINT, static_cast<DWORD>(FILE_FLAG_OPEN_REPARSE_POINT));
  EXPECT_EQ(rename.flags & FILE_FLAG_WRITE_THROUGH, static_cast<DWORD>(FILE_FLAG_WRITE_THROUGH));
  ASSERT_EQ(rec.renames.size(), 1u);
  EXPECT_EQ(rec.renames[0].infoClass, 22) << "FileRenameInfoEx";
  EXPECT_EQ(rec.renames[0].flags,
            static_cast<DWORD>(FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS));
  EXPECT_EQ(rec.renames[0].target, file);
  // No root directory handle, so the target is given as a full path.
  EXPECT_TRUE(rec.renames[0].rootNull);
  // A system without it: MoveFileEx, replacing and writing through.
  ASSERT_EQ(rec.moves.size(), 1u);
  EXPECT_EQ(rec.moves[0].from, temp.path);
  EXPECT_EQ(rec.moves[0].to, file);
  EXPECT_EQ(rec.moves[0].flags, static_cast<DWORD>(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));

  // The content shows the MoveFileEx path completed the replacement.
  auto got = platform::ReadFile(file);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "novo");
}

}  // namespace
}  // namespace durev::secfile
