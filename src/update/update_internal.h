#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/c_handles.h"
#include "base/context.h"
#include "base/error.h"
#include "update/update.h"

namespace durev::update {

struct Semver {
  bool valid = false;
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  bool pre = false;
};
Semver parseSemver(std::string_view text);

// GET address, reading at most limit bytes of its body.
Result<std::string> get(const Context& ctx, const Client& client, const std::string& address, int64_t limit);

Error copyVerified(const std::string& source, const std::string& destination, std::string_view sha256);

// rename(2) by default; tests make a step fail.
using RenameFunc = std::function<Error(const std::string& from, const std::string& to)>;
Error renameFile(const std::string& from, const std::string& to);
Error replace(const std::string& staging, const std::string& executable, const RenameFunc& rename = renameFile);
Error applyWith(const std::string& downloaded, const std::string& executable, std::string_view sha256,
                const RenameFunc& rename);

// Lower-case hexadecimal digest of a running SHA-256.
class Sha256Stream {
 public:
  Sha256Stream();
  void update(std::string_view bytes);
  std::string hex();

 private:
  EvpMdCtxPtr ctx_;
};

}  // namespace durev::update
