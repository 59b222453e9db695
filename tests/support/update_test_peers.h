#pragma once

// Real peers for the updater: a test CA and an HTTPS server on loopback
// (tests/peers/https_update_server.py), Ed25519 keys and signatures from
// the openssl tool, and ustar archives from Python's tarfile.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/test_environment.h"

namespace tandrel::testing {

// True when openssl and python3 are there; the updater's peers need both.
bool hasUpdatePeers();

// A CA of the test's own and an HTTPS server on 127.0.0.1 whose
// certificate names `certificateHost` (an IP address or a DNS name).
class TestUpdateServer {
 public:
  explicit TestUpdateServer(const std::string& certificateHost = "127.0.0.1");
  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // The folder the server serves.
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path caFile() const { return dir_.path() / "ca.pem"; }
  // The paths requested so far, in order.
  std::vector<std::string> requests();

 private:
  TempDir dir_;
  std::filesystem::path root_;
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
};

// An Ed25519 key made by `openssl genpkey`.
class TestUpdateSigner {
 public:
  TestUpdateSigner();
  bool valid() const { return !publicKeyBase64_.empty(); }
  // The raw 32-byte public key in standard Base64.
  const std::string& publicKeyBase64() const { return publicKeyBase64_; }
  // Writes the detached 64-byte signature of `file` to `file` + ".sig".
  bool sign(const std::filesystem::path& file) const;

 private:
  TempDir dir_;
  std::string publicKeyBase64_;
};

// An appcast with one item per (version, archive URL), each with the same
// length and SHA-256 (lowercase hex) and the notes "What is new in <version>".
std::string appcast(const std::vector<std::pair<std::string, std::string>>& items, std::uint64_t length,
                    const std::string& sha);

// Writes a ustar archive; `entriesJson` as tests/peers/make_ustar.py reads it.
bool writeUstar(const std::filesystem::path& archive, const std::string& entriesJson);

// The lowercase hex SHA-256 of a file.
std::string sha256Hex(const std::filesystem::path& file);

}  // namespace tandrel::testing
