/*
 * Builds the updater's peers by running openssl and Python through the shell, each in a temporary
 * folder of its own. The server's constructor makes a CA, has it sign a server certificate and
 * then starts a child process, which reports its port on a line of output. The signer's
 * constructor makes a key and keeps the public half as Base64. When one of their commands fails,
 * they return early with the port at 0 or the key empty, so a test asks started() or valid()
 * first.
 */
#include "support/update_test_peers.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>

#include "base/bytes.h"
#include "base/crypto.h"
#include "support/python_json_peer.h"

namespace tandrel::testing {
namespace {

std::string shellQuoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

bool hasUpdatePeers() { return hasTool("openssl") && hasTool(kSystemPython); }

TestUpdateServer::TestUpdateServer(const std::string& certificateHost) : root_(dir_.path() / "www") {
  // The updater honours proxy variables; a test talks to loopback only.
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  std::filesystem::create_directories(root_);
  const auto& d = dir_.path();
  const std::string san = (certificateHost.find_first_not_of("0123456789.") == std::string::npos ? "IP:" : "DNS:") +
                          certificateHost;
  // The && chain stops at the first failure. The alternative name goes in through ext.cnf at the
  // signing step, because x509 -req does not copy extensions from the request by default.
  const std::string make =
      "cd " + shellQuoted(d) +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
      " -days 2 -subj /CN=Tandrel-Test-CA -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign >/dev/null 2>&1"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
      " -subj /CN=" + certificateHost + " >/dev/null 2>&1"
      " && printf 'subjectAltName=" + san + "\\n' > ext.cnf"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile ext.cnf -out server.pem >/dev/null 2>&1";
  if (runShell(make) != 0) return;
  // server_ is declared after dir_, so it is destroyed first and the child's object is gone before
  // its folder is removed.
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kSystemPython, (sourceDir() / "tests" / "peers" / "https_update_server.py").string(),
                               "--root", root_.string(), "--cert", (d / "server.pem").string(), "--key",
                               (d / "server.key").string()},
      ChildProcess::Options{.interactive = true, .logPath = (d / "server.log").string()});
  // The port is read from a line such as "port 40123", whose digits start at index 5; with no such
  // line in 10 s port_ stays 0.
  const auto line = server_->waitFor([](const std::string& l) { return l.rfind("port ", 0) == 0; },
                                     std::chrono::seconds(10));
  if (line) port_ = std::stoi(line->substr(5));
}

std::string TestUpdateServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::vector<std::string> TestUpdateServer::requests() {
  std::vector<std::string> paths;
  if (!server_) return paths;
  // The predicate matches no line, so this call only gives late output up to 50 ms to arrive
  // before lines() is read.
  server_->waitFor([](const std::string&) { return false; }, std::chrono::milliseconds(50));
  for (const auto& line : server_->lines()) {
    // "GET /a.tar" gives "a.tar", without the slash, which is the form url() takes.
    if (line.rfind("GET /", 0) == 0) paths.push_back(line.substr(5));
  }
  return paths;
}

TestUpdateSigner::TestUpdateSigner() {
  const auto key = dir_.path() / "update.key";
  if (runShell("openssl genpkey -algorithm ed25519 -out " + shellQuoted(key) + " 2>/dev/null") != 0) return;
  std::string encoded;
  // The DER form of an Ed25519 public key is a 12-byte header and then the raw 32 bytes, which
  // tail cuts out.
  if (runShell("openssl pkey -in " + shellQuoted(key) + " -pubout -outform DER 2>/dev/null | tail -c 32 | base64 -w0",
               &encoded) != 0) {
    return;
  }
  publicKeyBase64_ = trimmed(encoded);
}

bool TestUpdateSigner::sign(const std::filesystem::path& file) const {
  const auto signature = file.string() + ".sig";
  // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin.
  return runShell("openssl pkeyutl -sign -rawin -inkey " + shellQuoted(dir_.path() / "update.key") + " -in " +
                  shellQuoted(file) + " -out " + shellQuoted(signature) + " 2>/dev/null") == 0;
}

std::string appcast(const std::vector<std::pair<std::string, std::string>>& items, std::uint64_t length,
                    const std::string& sha) {
  std::string xml = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Tandrel Companion</title>";
  for (const auto& [version, url] : items) {
    xml += "<item><version>" + version + "</version><description>What is new in " + version +
           "</description><enclosure url=\"" + url + "\" length=\"" + std::to_string(length) + "\" sha256=\"" + sha +
           "\" type=\"application/x-tar\"/></item>";
  }
  return xml + "</channel></rss>";
}

bool writeUstar(const std::filesystem::path& archive, const std::string& entriesJson) {
  const auto input = archive.string() + ".json";
  std::ofstream(input) << entriesJson;
  const int status = runShell(std::string(kSystemPython) + " " +
                              shellQuoted(sourceDir() / "tests" / "peers" / "make_ustar.py") + " " + shellQuoted(archive) +
                              " < " + shellQuoted(input));
  // The JSON is only the script's standard input, so it goes whether or not the archive was made.
  std::filesystem::remove(input);
  return status == 0;
}

std::string sha256Hex(const std::filesystem::path& file) {
  const std::string content = readFile(file);
  return base::toHex(base::crypto::sha256(base::asBytes(content)));
}

}  // namespace tandrel::testing
