// durev-iziru-release: the makers' side of self-update.
//
//   durev-iziru-release keygen --private-key release.key
//       writes a new Ed25519 private key (mode 0600, never over an existing
//       file) and prints its public key, the value of DUREV_UPDATE_PUBLIC_KEYS;
//   durev-iziru-release sign --key release.key --version 1.2.0
//       --base-url https://releases.example/agent --out dist
//       --artifact linux/amd64=build/src/cli/durev-iziru  (repeatable)
//       copies each executable to dist/<version>/<os>-<arch>/<file name>,
//       and writes dist/manifest.json and dist/manifest.json.sig.

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string_view>

#include "release.h"

namespace fs = std::filesystem;
using namespace durev;

namespace {

// The largest executable agents accept.
constexpr uintmax_t kMaxArtifact = 209715200;

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("não abriu " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Error writeFile(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Error::New("não criou " + tmp.string());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) return Error::New("não gravou " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return Error::New("não gravou " + path.string() + ": " + ec.message());
  return {};
}

Error keygen(const std::string& keyFile) {
  auto kp = release::NewKeyPair();
  if (!kp) return kp.error();
  int fd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New("não criou " + keyFile + " (já existe?)");
  const std::string& pem = kp->PrivatePEM;
  bool ok = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) return Error::New("não gravou " + keyFile);
  std::cout << kp->PublicB64 << "\n";
  return {};
}

struct SignArgs {
  std::string key, version, baseURL, out, channel = "stable";
  std::vector<std::string> artifacts;
  int validDays = 90;
};

// The version form agents accept: major.minor.patch, a "v" in front, a
// pre-release after "-" and build metadata after "+". Anything else would
// be refused by every agent once published.
bool validVersion(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    if (dash + 1 == v.size()) return false;
    v = v.substr(0, dash);
  }
  v = v.substr(0, v.find('+'));
  int parts = 0;
  for (;;) {
    auto dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts == 3;
}

bool httpsURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

// What one --artifact entry publishes.
struct Entry {
  release::Artifact art;
  fs::path file;
  std::string rel;  // under the output folder and the base address
};

// Every entry is read and checked before anything is written: an entry
// agents would refuse, or never look at, stops the whole release.
Result<std::vector<Entry>> readEntries(const SignArgs& a, const std::string& base) {
  std::vector<Entry> entries;
  std::set<std::string> platforms;
  for (const std::string& text : a.artifacts) {
    auto slash = text.find('/');
    auto eq = text.find('=');
    if (slash == std::string::npos || eq == std::string::npos || slash > eq || slash == 0 || eq == slash + 1) {
      return Error::New("--artifact espera os/arch=arquivo: " + text);
    }
    Entry e;
    e.art.OS = text.substr(0, slash);
    e.art.Arch = text.substr(slash + 1, eq - slash - 1);
    // Agents take the first entry for their platform and never a second.
    if (!platforms.insert(e.art.OS + "/" + e.art.Arch).second) {
      return Error::New("--artifact: " + e.art.OS + "/" + e.art.Arch + " repetido (os agentes só olham o primeiro)");
    }
    e.file = text.substr(eq + 1);
    std::error_code ec;
    const auto size = fs::file_size(e.file, ec);
    if (ec) return Error::New("não abriu " + e.file.string() + ": " + ec.message());
    if (size < 1 || size > kMaxArtifact) {
      return Error::New("--artifact " + e.file.string() + ": " + std::to_string(size) +
                        " bytes; os agentes só aceitam de 1 a " + std::to_string(kMaxArtifact));
    }
    if (Error err = release::Describe(e.file.string(), e.art)) return err;
    e.rel = a.version + "/" + e.art.OS + "-" + e.art.Arch + "/" + e.file.filename().string();
    e.art.URL = base + "/";
    e.art.URL += e.rel;
    entries.push_back(std::move(e));
  }
  return entries;
}

Error sign(const SignArgs& a) {
  if (!validVersion(a.version)) return Error::New("--version: esperava major.minor.patch (1.2.3): " + a.version);
  // Agents download only over https.
  if (!httpsURL(a.baseURL)) return Error::New("--base-url precisa ser https: " + a.baseURL);
  if (a.validDays < 1 || a.validDays > 180) return Error::New("--valid-days: de 1 a 180");
  auto pem = readFile(a.key);
  if (!pem) return pem.error();
  std::string base = a.baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto entries = readEntries(a, base);
  if (!entries) return entries.error();
  release::ManifestInfo m;
  m.Version = a.version;
  m.Channel = a.channel;
  m.ReleasedAt = Time::FromUnix(Time::Now().UnixSec());
  m.ExpiresAt = m.ReleasedAt.Add(std::chrono::hours(24) * a.validDays);
  std::error_code ec;
  fs::create_directories(a.out, ec);
  if (ec) return Error::New("não criou " + a.out + ": " + ec.message());
  for (Entry& e : *entries) {
    fs::path dest = fs::path(a.out) / e.rel;
    fs::create_directories(dest.parent_path(), ec);
    if (!ec) fs::copy_file(e.file, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return Error::New("não copiou " + e.file.string() + ": " + ec.message());
    // The copy is what gets published: it must be what was described.
    release::Artifact check;
    if (Error err = release::Describe(dest.string(), check)) return err;
    if (check.SHA256 != e.art.SHA256 || check.Size != e.art.Size) {
      return Error::New("cópia diferente de " + e.file.string());
    }
    m.Artifacts.push_back(std::move(e.art));
  }
  std::string json = release::ManifestJSON(m);
  auto sig = release::Sign(*pem, json);
  if (!sig) return sig.error();
  if (Error err = writeFile(fs::path(a.out) / "manifest.json", json)) return err;
  if (Error err = writeFile(fs::path(a.out) / "manifest.json.sig", *sig)) return err;
  std::cout << "manifesto " << a.version << " assinado em " << (fs::path(a.out) / "manifest.json").string() << "\n";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Assina releases do durev-iziru"};
  app.require_subcommand(1);
  std::string keyFile;
  auto* kg = app.add_subcommand("keygen", "Gera um par de chaves Ed25519 e imprime a chave pública");
  kg->add_option("--private-key", keyFile, "arquivo novo da chave privada")->required();
  SignArgs s;
  auto* sg = app.add_subcommand("sign", "Escreve manifest.json e manifest.json.sig de uma release");
  sg->add_option("--key", s.key, "chave privada Ed25519 (PEM)")->required();
  sg->add_option("--version", s.version, "versão da release (1.2.3)")->required();
  sg->add_option("--base-url", s.baseURL, "endereço https onde a pasta de saída será publicada")->required();
  sg->add_option("--out", s.out, "pasta de saída")->required();
  sg->add_option("--artifact", s.artifacts, "os/arch=executável (repetível)")->required();
  sg->add_option("--channel", s.channel, "canal (stable)");
  sg->add_option("--valid-days", s.validDays, "validade do manifesto em dias (90)");
  CLI11_PARSE(app, argc, argv);
  Error err = kg->parsed() ? keygen(keyFile) : sign(s);
  if (err) {
    std::cerr << "erro: " << err.text() << "\n";
    return 1;
  }
  return 0;
}
