/*
 * Measures scp and rsync against an sshd started for one copy and stopped after it. The
 * constructor makes the keys and config. The upload and download methods only build a command
 * line, and `copy` runs it: it starts sshd, waits until the log says it listens, times the client
 * with a sync of the destination, then ends sshd and collects its CPU.
 */
#include "private_sshd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_failure.h"
#include "cpu_time.h"
#include "support/test_environment.h"

extern char** environ;

namespace tandrel::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Makes one shell word of the text. Nothing can be escaped inside single quotes, so a quote closes
// the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

pid_t spawnShell(const std::string& command) {
  pid_t pid = 0;
  std::vector<char*> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                          nullptr};
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) fail("spawn " + command);
  return pid;
}

// Waits for `pid` and returns its CPU, with that of the children it reaped.
double reap(pid_t pid, int* status = nullptr) {
  int waited = 0;
  rusage usage{};
  if (::wait4(pid, &waited, 0, &usage) != pid) fail("wait4");
  if (status) *status = waited;
  return cpuSeconds(usage);
}

// Binding port 0 makes the kernel choose a free one. The probe is closed before the return because
// sshd has to bind the same port itself.
std::uint16_t unusedLoopbackPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("no free port");
  }
  ::close(probe);
  return ntohs(address.sin_port);
}

// A log that does not exist yet reads as empty and gives false, so `copy` can poll before sshd has
// written anything.
bool logSays(const std::filesystem::path& log, const std::string& text) {
  std::ifstream file(log);
  std::stringstream content;
  content << file.rdbuf();
  return content.str().find(text) != std::string::npos;
}

}  // namespace

std::optional<std::string> PrivateSshd::unavailable() {
  for (const char* tool : {"/usr/sbin/sshd", "ssh-keygen", "scp", "rsync", "unshare"}) {
    if (!testing::hasTool(tool)) return std::string(tool) + " is missing";
  }
  // The private /run/sshd needs a mount namespace of our own.
  if (!testing::isRoot()) return std::string("sshd needs root for its privilege separation");
  return std::nullopt;
}

PrivateSshd::PrivateSshd(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  const passwd* account = ::getpwuid(::getuid());
  if (!account) fail("no account");
  user_ = account->pw_name;
  port_ = unusedLoopbackPort();
  const std::string dir = folder_.string();
  for (const char* key : {"host", "client"}) {
    if (testing::runShell("ssh-keygen -q -t ed25519 -N '' -f " + quoted(dir + "/" + key)) != 0) fail("ssh-keygen");
  }
  // copy_file throws if its target exists, so `folder` must not hold the files of an earlier run.
  std::filesystem::copy_file(folder_ / "client.pub", folder_ / "authorized_keys");
  // With StrictModes on, sshd would refuse a key file whose folders have loose ownership or modes.
  // Root must be let in by key, since `unavailable` demands root and the login is the account
  // running this.
  std::ofstream config(folder_ / "sshd_config");
  config << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir << "/host\nPidFile " << dir
         << "/sshd.pid\nAuthorizedKeysFile " << dir
         << "/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
            "StrictModes no\nPermitRootLogin prohibit-password\nSubsystem sftp /usr/lib/openssh/sftp-server\n";
}

std::string PrivateSshd::sshOptions() const {
  const std::string dir = folder_.string();
  // Keeps the user's ssh config and known_hosts out of it. accept-new records the fresh host key
  // without asking, and BatchMode turns a prompt into a failure.
  return "-F /dev/null -i " + quoted(dir + "/client") + " -o " + quoted("UserKnownHostsFile=" + dir + "/known_hosts") +
         " -o StrictHostKeyChecking=accept-new -o BatchMode=yes";
}

std::string PrivateSshd::remote(const std::filesystem::path& path) const {
  return quoted(user_ + "@127.0.0.1:" + path.string());
}

SshCopy PrivateSshd::copy(const std::string& command, const std::filesystem::path& destination) {
  const auto log = folder_ / "sshd.log";
  // The previous copy's log already has the listening line and would end the wait below too early.
  std::filesystem::remove(log);
  const std::string dir = folder_.string();
  // Each exec replaces the process instead of adding one, so the pid stays the same from the first
  // shell to sshd. The SIGTERM below then reaches sshd itself, and `reap` reads its usage.
  const pid_t sshd = spawnShell(
      "exec unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && "
      "exec /usr/sbin/sshd -D -e -f " +
      dir + "/sshd_config' 2>" + quoted(log.string()));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!logSays(log, "Server listening on 127.0.0.1")) {
    if (Clock::now() > deadline) fail("sshd did not start; see " + log.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Started once sshd listens, so its startup is not in `seconds`, though the CPU that took is in
  // `sshdCpuSeconds`.
  const auto start = Clock::now();
  int status = 0;
  SshCopy result;
  // With && a failed sync fails the whole command. The destination is a local path for uploads
  // too, as sshd runs on this machine.
  result.clientCpuSeconds = reap(spawnShell(command + " && sync " + quoted(destination.string())), &status);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("copy failed: " + command + "; see " + log.string());
  ::kill(sshd, SIGTERM);
  result.sshdCpuSeconds = reap(sshd);
  return result;
}

SshCopy PrivateSshd::scpUpload(const std::filesystem::path& local, const std::filesystem::path& remotePath) {
  return copy("scp -q " + sshOptions() + " -P " + std::to_string(port_) + " " + quoted(local.string()) + " " +
                  remote(remotePath),
              remotePath);
}

SshCopy PrivateSshd::scpDownload(const std::filesystem::path& remotePath, const std::filesystem::path& local) {
  return copy("scp -q " + sshOptions() + " -P " + std::to_string(port_) + " " + remote(remotePath) + " " +
                  quoted(local.string()),
              local);
}

SshCopy PrivateSshd::rsyncUpload(const std::filesystem::path& local, const std::filesystem::path& remotePath) {
  // The ssh command is quoted twice: the shell removes the outer layer, and rsync splits the rest
  // itself, honouring the inner quotes. --whole-file turns off the delta transfer against an
  // existing destination.
  return copy("rsync -q --whole-file -e " + quoted("ssh " + sshOptions() + " -p " + std::to_string(port_)) + " " +
                  quoted(local.string()) + " " + remote(remotePath),
              remotePath);
}

SshCopy PrivateSshd::rsyncDownload(const std::filesystem::path& remotePath, const std::filesystem::path& local) {
  return copy("rsync -q --whole-file -e " + quoted("ssh " + sshOptions() + " -p " + std::to_string(port_)) + " " +
                  remote(remotePath) + " " + quoted(local.string()),
              local);
}

}  // namespace tandrel::bench
