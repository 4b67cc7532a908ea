#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "release.h"
#include "support/http/http_server.h"
#include "support/http/test_ca.h"

namespace durev::testsupport {

// A release download server over HTTPS on 127.0.0.1 with its own test CA;
// its certificate also names kTestHost, a name no resolver knows, for
// requests that only a proxy can carry.
// It serves whatever files it holds; switches per path replace a file's
// answer with an error status or a stall, and publish() writes a release the
// way the release tool does.
class ReleaseServer {
 public:
  static constexpr const char* kTestHost = "releases.test";

  ReleaseServer();

  const std::string& caPEM() const { return caPEM_; }
  // host: the name the address carries (the bound address by default).
  std::string url(const std::string& path, const std::string& host = "") const { return server_->url(path, host); }
  int port() const { return server_->port(); }
  std::string manifestURL() const { return url("/agent/stable/manifest.json"); }

  // Serves bytes at path (replacing what was there: a tampered file).
  void put(const std::string& path, std::string bytes);
  std::string file(const std::string& path) const;
  // Answers path with this status instead.
  void fail(const std::string& path, int status);
  // Sends path's head and half its body, then holds the connection until
  // the client goes.
  void stall(const std::string& path);
  // Answers path with a 302 to location.
  void redirect(const std::string& path, const std::string& location);

  struct Build {
    std::string os;
    std::string arch;
    std::string bytes;
  };
  // Publishes version: each build at /agent/<version>/<os>-<arch>/durev-iziru
  // and a manifest signed with keyPEM; returns the manifest's bytes.
  std::string publish(const std::string& keyPEM, const std::string& version, const std::vector<Build>& builds);

  std::vector<HttpRequest> requests() const { return server_->requests(); }
  // Connections of any kind, answered or not.
  int connectionsAccepted() const { return server_->connectionsAccepted(); }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::string> files;
    std::map<std::string, int> failures;
    std::map<std::string, bool> stalls;
    std::map<std::string, std::string> redirects;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::string caPEM_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace durev::testsupport
