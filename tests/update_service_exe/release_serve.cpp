// The release side of the Windows service's update test, a Windows program
// run under Wine beside the agent:
//
//   durev-release-serve keygen --private-key FILE
//       writes a new signing key (never over a file) and prints its public
//       key: the build setting of the tests' agent builds;
//   durev-release-serve serve --private-key FILE --dir DIR --version V --artifact EXE [--corrupt]
//       publishes EXE as release V for windows/amd64, signed with the key,
//       on an HTTPS server on 127.0.0.1 with a CA of its own (--corrupt:
//       one byte of the served program differs from what was signed); writes
//       DIR/ca.pem and then DIR/manifest-url, serves until its standard
//       input ends, and leaves the targets it was asked for, one a line, in
//       DIR/requests.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "release.h"
#include "support/release/release_server.h"

namespace {

namespace fs = std::filesystem;

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(fs::path(path), std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Readers poll for the file: it appears whole, by a rename.
bool writeFile(const std::string& path, std::string_view data) {
  const fs::path target = fs::path(path);
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  return !ec;
}

int fail(const std::string& what) {
  std::cerr << "durev-release-serve: " << what << "\n";
  return 1;
}

// "--name value" pairs after the subcommand.
std::string option(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == name) return args[i + 1];
  }
  return {};
}

int keygen(const std::string& keyFile) {
  if (keyFile.empty()) return fail("keygen --private-key FILE");
  if (fs::exists(fs::path(keyFile))) return fail(keyFile + " já existe");
  auto kp = durev::release::NewKeyPair();
  if (!kp) return fail(kp.error().text());
  if (!writeFile(keyFile, kp->PrivatePEM)) return fail("não gravou " + keyFile);
  std::cout << kp->PublicB64 << "\n";
  return 0;
}

int serve(const std::vector<std::string>& args) {
  const std::string keyFile = option(args, "--private-key");
  const std::string dir = option(args, "--dir");
  const std::string version = option(args, "--version");
  const std::string artifact = option(args, "--artifact");
  if (keyFile.empty() || dir.empty() || version.empty() || artifact.empty()) {
    return fail("serve --private-key FILE --dir DIR --version V --artifact EXE [--corrupt]");
  }
  std::string key;
  std::string exe;
  if (!readFile(keyFile, key)) return fail("não leu " + keyFile);
  if (!readFile(artifact, exe) || exe.empty()) return fail("não leu " + artifact);

  durev::testsupport::ReleaseServer srv;
  srv.publish(key, version, {{"windows", "amd64", exe}});
  if (srv.file("/agent/stable/manifest.json.sig").empty()) return fail("não assinou o manifesto");
  if (std::find(args.begin(), args.end(), "--corrupt") != args.end()) {
    exe[exe.size() / 2] ^= 1;
    srv.put("/agent/" + version + "/windows-amd64/durev-iziru", exe);
  }
  if (!writeFile(dir + "/ca.pem", srv.caPEM())) return fail("não gravou ca.pem");
  if (!writeFile(dir + "/manifest-url", srv.manifestURL() + "\n")) return fail("não gravou manifest-url");

  // Served by the server's own threads until the test closes the input.
  std::string line;
  while (std::getline(std::cin, line)) {}
  std::string asked;
  for (const auto& r : srv.requests()) asked += r.method + " " + r.target + "\n";
  if (!writeFile(dir + "/requests", asked)) return fail("não gravou requests");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "keygen") return keygen(option(args, "--private-key"));
  if (!args.empty() && args[0] == "serve") return serve(args);
  return fail("keygen --private-key FILE | serve --private-key FILE --dir DIR --version V --artifact EXE [--corrupt]");
}
