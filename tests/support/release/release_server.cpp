/*
 * Runs the release server. The files and the per-path switches live in a State reached through a
 * shared pointer, which the handler captures by value, so the handler uses the state without
 * touching the ReleaseServer object. Each request's path is looked up in redirects, failures,
 * stalls and files under one lock, and the reply is sent outside it. publish() adds the builds
 * through put() and writes a signed manifest beside them.
 */
#include "support/release/release_server.h"

#include <chrono>

namespace durev::testsupport {

ReleaseServer::ReleaseServer() {
  TestCA ca = TestCA::Generate("durev release test CA");
  caPEM_ = ca.certPEM();
  // This copy of the pointer is what the handler lambda captures.
  auto st = st_;
  server_ = std::make_unique<HttpServer>(
      "127.0.0.1",
      [st](const HttpRequest& req, ResponseWriter& w) {
        // The query string is cut off, so "/a?x=1" matches the entry for "/a".
        std::string path = req.target.substr(0, req.target.find('?'));
        std::string body;
        int status = 0;
        bool stall = false;
        bool found = false;
        std::string location;
        {
          std::lock_guard lock(st->mu);
          if (auto f = st->failures.find(path); f != st->failures.end()) status = f->second;
          stall = st->stalls.count(path) > 0;
          if (auto r = st->redirects.find(path); r != st->redirects.end()) location = r->second;
          if (auto f = st->files.find(path); f != st->files.end()) {
            body = f->second;
            found = true;
          }
        }
        // A redirect wins over a failure, a failure wins over a missing file, and a stall applies
        // only to a file that exists.
        if (!location.empty()) {
          w.reply(HttpReply{302, "", {{"Location", location}}, ""});
          return;
        }
        if (status != 0) {
          w.reply(HttpReply{status, "", {}, "falhou\n"});
          return;
        }
        // found is tracked apart from body, so an empty file still gets a 200.
        if (!found) {
          w.reply(HttpReply{404, "", {}, "404 page not found\n"});
          return;
        }
        // For example, a 10-byte file announces 10 bytes and sends 5, then holds the connection
        // for up to 10 minutes.
        if (stall) {
          w.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body.substr(0, body.size() / 2));
          (void)w.sleep(std::chrono::minutes(10));
          w.close();
          return;
        }
        w.reply(HttpReply{200, "", {{"Content-Type", "application/octet-stream"}}, body});
      },
      ca.Issue({"localhost", kTestHost}, {"127.0.0.1"}));
}

void ReleaseServer::put(const std::string& path, std::string bytes) {
  std::lock_guard lock(st_->mu);
  st_->files[path] = std::move(bytes);
}

std::string ReleaseServer::file(const std::string& path) const {
  std::lock_guard lock(st_->mu);
  auto f = st_->files.find(path);
  return f == st_->files.end() ? std::string() : f->second;
}

void ReleaseServer::fail(const std::string& path, int status) {
  std::lock_guard lock(st_->mu);
  st_->failures[path] = status;
}

void ReleaseServer::stall(const std::string& path) {
  std::lock_guard lock(st_->mu);
  st_->stalls[path] = true;
}

void ReleaseServer::redirect(const std::string& path, const std::string& location) {
  std::lock_guard lock(st_->mu);
  st_->redirects[path] = location;
}

std::string ReleaseServer::publish(const std::string& keyPEM, const std::string& version,
                                   const std::vector<Build>& builds) {
  release::ManifestInfo m;
  m.Version = version;
  // The release time is cut to whole seconds; the expiry is 90 days (2160 hours) later.
  m.ReleasedAt = Time::FromUnix(Time::Now().UnixSec());
  m.ExpiresAt = m.ReleasedAt.Add(std::chrono::hours(24 * 90));
  for (const Build& b : builds) {
    // For example, version "1.2.0" built for linux and amd64 is served at
    // "/agent/1.2.0/linux-amd64/durev-iziru".
    std::string path = "/agent/" + version + "/" + b.os + "-" + b.arch + "/durev-iziru";
    put(path, b.bytes);
    release::Artifact a;
    a.OS = b.os;
    a.Arch = b.arch;
    a.URL = url(path);
    a.Size = static_cast<int64_t>(b.bytes.size());
    // Same digest the release tool writes, without a file in between.
    a.SHA256 = release::Sha256Hex(b.bytes);
    m.Artifacts.push_back(a);
  }
  std::string json = release::ManifestJSON(m);
  auto sig = release::Sign(keyPEM, json);
  // The manifest always goes to the stable path, replacing any earlier release's manifest; a
  // failed signature leaves an empty .sig file.
  put("/agent/stable/manifest.json", json);
  put("/agent/stable/manifest.json.sig", sig.ok() ? *sig : std::string());
  return json;
}

}  // namespace durev::testsupport
