#pragma once
// Comparing messages that end in the system's own words for a failure. The
// POSIX texts are fixed; on Windows they differ between versions (and under
// Wine), so there only the part before the cause is compared.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace durev::support {

// head is everything up to the cause ("não abriu o log: open <path>: ").
inline void expectSysError(const std::string& got, const std::string& head, const std::string& posixCause) {
#ifdef _WIN32
  (void)posixCause;
  EXPECT_EQ(got.substr(0, head.size()), head) << got;
  EXPECT_GT(got.size(), head.size()) << "no cause in " << got;
#else
  EXPECT_EQ(got, head + posixCause);
#endif
}

// A path with the system's separators, as the agent's cleaned paths have them.
inline std::string nativePath(const std::string& p) { return std::filesystem::path(p).make_preferred().string(); }

// What a program meets opening a folder as a file: POSIX opens it and
// refuses the read, Windows refuses the open.
#ifdef _WIN32
inline constexpr const char* kReadOfFolderOp = "open";
#else
inline constexpr const char* kReadOfFolderOp = "read";
#endif

}  // namespace durev::support
