#include "paths/paths.h"

#include <cstdlib>

#include "platform/platform.h"

namespace durev::paths {
namespace {

struct Rules {
  bool windows;
  char sep;
  bool isSep(char c) const { return c == '/' || (windows && c == '\\'); }
};

constexpr Rules kPosix{false, '/'};
constexpr Rules kWindows{true, '\\'};

const Rules& rules(Flavor f) { return f == Flavor::Windows ? kWindows : kPosix; }

bool isSlash(char c) { return c == '/' || c == '\\'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// prefix matches s without regard to case and with either slash, and is a
// whole element of it.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (isSlash(prefix[i])) {
      if (!isSlash(s[i])) return false;
    } else if (upper(prefix[i]) != upper(s[i])) {
      return false;
    }
  }
  return s.size() == prefix.size() || isSlash(s[prefix.size()]);
}

// Length of \\host\share at the start of path, counted from prefixLen.
size_t uncLen(std::string_view path, size_t prefixLen) {
  int count = 0;
  for (size_t i = prefixLen; i < path.size(); i++) {
    if (isSlash(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

// Length of the volume name at the start of a Windows path: a drive ("C:"),
// a UNC share ("\\host\share") or a device path ("\\.\COM1", "\\?\C:").
size_t volumeNameLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.empty() || !isSlash(path[0])) return 0;
  if (hasPrefixFold(path, R"(\\.\UNC)")) return uncLen(path, 8);
  if (hasPrefixFold(path, R"(\\.)") || hasPrefixFold(path, R"(\\?)") || hasPrefixFold(path, R"(\??)")) {
    if (path.size() == 3) return 3;
    std::string_view rest = path.substr(4);
    for (size_t i = 0; i < rest.size(); i++) {
      if (isSlash(rest[i])) return 4 + i;
    }
    return path.size();
  }
  if (path.size() >= 2 && isSlash(path[1])) return uncLen(path, 2);
  return 0;
}

size_t volumeLen(const Rules& r, std::string_view path) { return r.windows ? volumeNameLen(path) : 0; }

std::string fromSlash(const Rules& r, std::string s) {
  if (r.windows) {
    for (auto& c : s) {
      if (c == '/') c = '\\';
    }
  }
  return s;
}

std::string cleanWith(const Rules& r, std::string_view original) {
  const size_t volLen = volumeLen(r, original);
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    // A bare share ("\\host\share") is complete; a bare drive means its
    // current folder.
    if (volLen > 1 && r.isSep(original[0]) && r.isSep(original[1])) return fromSlash(r, std::string(original));
    return std::string(original) + ".";
  }
  const bool rooted = r.isSep(path[0]);
  const size_t n = path.size();
  std::string out;
  out.reserve(n + 2);
  size_t i = 0;
  size_t dotdot = 0;  // where ".." can no longer back up
  if (rooted) {
    out += r.sep;
    i = dotdot = 1;
  }
  while (i < n) {
    if (r.isSep(path[i])) {
      i++;
    } else if (path[i] == '.' && (i + 1 == n || r.isSep(path[i + 1]))) {
      i++;
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || r.isSep(path[i + 2]))) {
      i += 2;
      if (out.size() > dotdot) {
        // Back up over the last element and the separator before it.
        size_t w = out.size() - 1;
        while (w > dotdot && !r.isSep(out[w])) w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += r.sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += r.sep;
      // A relative path whose first element holds a ':' ("a/../c:x") must
      // not turn into a drive path.
      if (r.windows && out.empty() && volLen == 0 && i != 0) {
        for (size_t k = i; k < n && !r.isSep(path[k]); k++) {
          if (path[k] == ':') {
            out += '.';
            out += r.sep;
            break;
          }
        }
      }
      for (; i < n && !r.isSep(path[i]); i++) out += path[i];
    }
  }
  if (out.empty()) out += '.';
  return fromSlash(r, std::string(original.substr(0, volLen)) + out);
}

std::string joinWith(const Rules& r, std::string_view a, std::string_view b) {
  if (!r.windows) {
    if (a.empty() && b.empty()) return "";
    if (a.empty()) return cleanWith(r, b);
    if (b.empty()) return cleanWith(r, a);
    std::string s(a);
    s += '/';
    s += b;
    return cleanWith(r, s);
  }
  std::string s;
  char last = 0;
  for (std::string_view e : {a, b}) {
    if (s.empty()) {
      // the first non-empty element as it is
    } else if (isSlash(last)) {
      // Never make a UNC path ("\\") out of two plain elements.
      while (!e.empty() && isSlash(e.front())) e.remove_prefix(1);
      if (s.size() == 1 && e.substr(0, 2) == "??" && (e.size() == 2 || isSlash(e[2]))) s += ".\\";
    } else if (last == ':') {
      // "C:" + "x" stays relative to the drive's current folder.
    } else {
      s += '\\';
      last = '\\';
    }
    if (!e.empty()) {
      s += e;
      last = e.back();
    }
  }
  if (s.empty()) return "";
  return cleanWith(r, s);
}

}  // namespace

std::string cleanPosix(std::string_view path) { return cleanWith(kPosix, path); }
std::string cleanWindows(std::string_view path) { return cleanWith(kWindows, path); }
std::string joinPosix(std::string_view a, std::string_view b) { return joinWith(kPosix, a, b); }
std::string joinWindows(std::string_view a, std::string_view b) { return joinWith(kWindows, a, b); }
std::string clean(Flavor f, std::string_view path) { return cleanWith(rules(f), path); }
std::string join(Flavor f, std::string_view a, std::string_view b) { return joinWith(rules(f), a, b); }

std::string dir(Flavor f, std::string_view path) {
  const Rules& r = rules(f);
  const size_t vol = volumeLen(r, path);
  size_t i = path.size();
  while (i > vol && !r.isSep(path[i - 1])) i--;
  std::string d = cleanWith(r, path.substr(vol, i - vol));
  if (d == "." && vol > 2) return fromSlash(r, std::string(path.substr(0, vol)));  // a UNC share
  return fromSlash(r, std::string(path.substr(0, vol))) + d;
}

std::string base(Flavor f, std::string_view path) {
  const Rules& r = rules(f);
  if (path.empty()) return ".";
  while (!path.empty() && r.isSep(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeLen(r, path));
  size_t i = path.size();
  while (i > 0 && !r.isSep(path[i - 1])) i--;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, r.sep);
  return std::string(path);
}

std::string credentialFile(Flavor f, std::string_view dataDir) { return join(f, dataDir, "agent.json"); }
std::string statusFile(Flavor f, std::string_view dataDir) { return join(f, dataDir, "status.json"); }
std::string logDir(Flavor f, std::string_view dataDir) { return join(f, dataDir, "logs"); }
std::string updateDir(Flavor f, std::string_view dataDir) {
  return join(f, dir(f, dataDir), base(f, dataDir) + "-update");
}

std::string Paths::CredentialFile() const { return credentialFile(kNative, DataDir); }
std::string Paths::StatusFile() const { return statusFile(kNative, DataDir); }
std::string Paths::LogDir() const { return logDir(kNative, DataDir); }
std::string Paths::UpdateDir() const { return updateDir(kNative, DataDir); }

namespace {

std::string programData(const Getenv& getenv) {
  std::string base = getenv ? getenv("ProgramData") : std::string();
  return base.empty() ? std::string(R"(C:\ProgramData)") : base;
}

}  // namespace

std::string defaultConfigFileWindows(const Getenv& getenv) {
  return joinWindows(joinWindows(programData(getenv), "ZirodAgent"), "config.yaml");
}

std::string defaultDataDirWindows(const Getenv& getenv) {
  return joinWindows(joinWindows(programData(getenv), "ZirodAgent"), "data");
}

std::string systemGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

Paths resolve(Flavor f, std::string_view configFlag, std::string_view dataFlag, const Getenv& getenv,
              std::string_view defaultConfig, std::string_view defaultData) {
  auto pick = [&](std::string_view flag, std::string_view env, std::string_view def) {
    if (!flag.empty()) return clean(f, flag);
    std::string v = getenv ? getenv(env) : std::string();
    if (!v.empty()) return clean(f, v);
    return clean(f, def);
  };
  return Paths{pick(configFlag, kConfigEnv, defaultConfig), pick(dataFlag, kDataEnv, defaultData)};
}

Paths Resolve(std::string_view configFlag, std::string_view dataFlag) {
  // Computed on every call, so a changed environment counts at the next command.
  const std::string defConfig = platform::DefaultConfigFile();
  const std::string defData = platform::DefaultDataDir();
  return resolve(kNative, configFlag, dataFlag, systemGetenv, defConfig, defData);
}

}  // namespace durev::paths
