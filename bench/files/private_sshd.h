#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tandrel::bench {

// What one copy through scp or rsync cost: wall time including the fsync
// of the destination, and the CPU of the client and of the sshd side.
struct SshCopy {
  double seconds = 0;
  double clientCpuSeconds = 0;
  double sshdCpuSeconds = 0;
};

// An sshd of the benchmark's own on 127.0.0.1, with a port, config and
// host and client keys made for the run in `folder`. The system's sshd is
// never touched: each copy starts a foreground sshd in a private mount
// namespace (for its /run/sshd) and stops it afterwards, so its CPU
// (with the session processes it reaped) is read when it exits.
class PrivateSshd {
 public:
  // Why the anchor cannot run here, or nothing when it can.
  static std::optional<std::string> unavailable();

  explicit PrivateSshd(std::filesystem::path folder);

  SshCopy scpUpload(const std::filesystem::path& local, const std::filesystem::path& remote);
  SshCopy scpDownload(const std::filesystem::path& remote, const std::filesystem::path& local);
  SshCopy rsyncUpload(const std::filesystem::path& local, const std::filesystem::path& remote);
  SshCopy rsyncDownload(const std::filesystem::path& remote, const std::filesystem::path& local);

 private:
  std::string sshOptions() const;
  std::string remote(const std::filesystem::path& path) const;
  SshCopy copy(const std::string& command, const std::filesystem::path& destination);

  std::filesystem::path folder_;
  std::string user_;
  std::uint16_t port_ = 0;
};

}  // namespace tandrel::bench
