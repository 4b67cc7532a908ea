// The service account's SID: pure arithmetic, the same on every system.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secfile/secfile.h"

namespace durev::secfile {
namespace {

// "S-1-5-80" and five decimal numbers without leading zeros (GoogleTest's
// regular expressions on Windows have no brackets).
bool fiveDecimalSubAuthorities(const std::string& sid) {
  const std::string prefix = "S-1-5-80-";
  if (sid.compare(0, prefix.size(), prefix) != 0) return false;
  size_t parts = 0;
  size_t start = prefix.size();
  for (;;) {
    const size_t end = sid.find('-', start);
    const std::string part = sid.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Each part must be 1 to 10 digits, and the stoull bound then limits it to 32 bits: 4294967296
    // has ten digits but is rejected.
    if (part.empty() || part.size() > 10 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    // Leading zeros are refused except for a lone 0.
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::stoull(part) > 0xffffffffULL) return false;
    parts++;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Exactly five parts; a trailing dash makes an empty part, which already failed above.
  return parts == 5;
}

TEST(ServiceSIDTest, SubAuthorityCheckItself) {
  EXPECT_TRUE(fiveDecimalSubAuthorities("S-1-5-80-0-1-22-333-4294967295"));
  // Each bad string breaks one rule: too few, too many, leading zero, trailing dash, non-digit,
  // wrong prefix, over 32 bits.
  for (const char* bad : {"S-1-5-80-1-2-3-4", "S-1-5-80-1-2-3-4-5-6", "S-1-5-80-01-2-3-4-5", "S-1-5-80-1-2-3-4-",
                          "S-1-5-80-1-2-x-4-5", "S-1-5-81-1-2-3-4-5", "S-1-5-80-1-2-3-4-4294967296"}) {
    EXPECT_FALSE(fiveDecimalSubAuthorities(bad)) << bad;
  }
}

TEST(ServiceSIDTest, TrustedInstallerWellKnownSID) {
  EXPECT_EQ(ServiceSID("TrustedInstaller"), "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
}

TEST(ServiceSIDTest, LetterCaseDoesNotMatter) {
  const std::vector<std::vector<std::string>> groups = {
      {"TrustedInstaller", "trustedinstaller", "TRUSTEDINSTALLER", "tRuStEdInStAlLeR"},
      {"durev-iziru", "DUREV-IZIRU", "Durev-Iziru"},
      // Beyond ASCII the mapping is Unicode's, not byte-wise.
      {"serviço-ação", "SERVIÇO-AÇÃO", "Serviço-Ação"},
      {"ǆemal", "ǄEMAL"},
  };
  for (const auto& g : groups) {
    // Every spelling in a group must give the SID of the group's first name, so letter case never
    // changes the result.
    for (const auto& name : g) EXPECT_EQ(ServiceSID(name), ServiceSID(g[0])) << name;
  }
  EXPECT_NE(ServiceSID("durev-iziru"), ServiceSID("durev-iziru2"));
  // Names that still differ after case folding, including by one accent, give different SIDs.
  EXPECT_NE(ServiceSID("serviço"), ServiceSID("servico"));
}

TEST(ServiceSIDTest, FiveDecimalSubAuthorities) {
  for (const char* name : {"durev-iziru", "", "x", "Um nome bem mais comprido que o normal para um serviço"}) {
    EXPECT_TRUE(fiveDecimalSubAuthorities(ServiceSID(name))) << name << ": " << ServiceSID(name);
  }
  // Reference values computed outside this code (Python hashlib over UTF-16LE).
  EXPECT_EQ(ServiceSID(""), "S-1-5-80-4003674586-223046494-4022293810-2417516693-151509167");
  EXPECT_EQ(ServiceSID("durev-iziru"), "S-1-5-80-32105607-1767082146-1435016751-2751854736-1519829478");
}

}  // namespace
}  // namespace durev::secfile
