#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/companion_update_release.h"
#include "base/bytes.h"
#include "base/crypto.h"
#include "base/expected.h"
#include "base/unique_fd.h"

namespace tandrel::app {

struct CompanionUpdateError {
  std::string message;
  bool operator==(const CompanionUpdateError&) const = default;
};

// HTTPS only, redirects included, with the peer verified. Blocking: called
// on the updater's worker queue.
class CompanionUpdateFetching {
 public:
  virtual ~CompanionUpdateFetching() = default;
  // The whole body; refused once it grows past `maxBytes`.
  virtual base::Expected<base::Bytes, CompanionUpdateError> fetch(const std::string& url, std::size_t maxBytes) = 0;
  // Writes the body to `fd`, refused unless it is exactly `length` bytes;
  // returns the SHA-256 of what was written.
  virtual base::Expected<base::crypto::Digest32, CompanionUpdateError> download(const std::string& url, int fd,
                                                                                std::uint64_t length) = 0;
};

// The per-user install: versions side by side behind a `current` link.
// Blocking: called on the worker queue.
class CompanionUpdateInstalling {
 public:
  virtual ~CompanionUpdateInstalling() = default;
  // A fresh private file for the download that leaves nothing behind.
  virtual base::Expected<base::UniqueFd, CompanionUpdateError> createDownloadFile() = 0;
  // Unpacks a verified archive into a fresh folder for `version`, switches
  // `current` to it and keeps only it and the previous version.
  virtual base::Expected<void, CompanionUpdateError> install(const std::string& version, int archiveFd) = 0;
};

// What the user sees about an offered release.
struct CompanionUpdateOffer {
  std::string version;
  std::string notes;
  // False for a copy installed by a package or run from a build tree: it is
  // only told about the release.
  bool installable = false;
  bool operator==(const CompanionUpdateOffer&) const = default;
};

// The updater's own windows. Main thread.
class CompanionUpdatePrompting {
 public:
  virtual ~CompanionUpdatePrompting() = default;
  // Asks whether to install; `answer` runs once, on the main thread, with
  // true only when the user agreed. Closing the window declines.
  virtual void offer(const CompanionUpdateOffer& offer, std::function<void(bool agreed)> answer) = 0;
  // The outcome of a check the user asked for that offered nothing.
  virtual void inform(const std::string& message) = 0;
};

}  // namespace tandrel::app
