#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "app/companion_update_services.h"

namespace tandrel::platform {

// Fetches over HTTPS with libcurl: the https scheme only, also across
// redirects; peer and host always verified; connect and total timeouts; no
// cookies and no credentials from a .netrc. The usual proxy variables are
// honoured; verification reaches through a proxy to the feed's host.
class CurlUpdateFetcher final : public app::CompanionUpdateFetching {
 public:
  struct Options {
    // Extra trust anchors for tests; the system store otherwise. It never
    // turns verification off.
    std::string caFile;
    std::chrono::seconds connectTimeout{15};
    std::chrono::seconds totalTimeout{300};
  };

  explicit CurlUpdateFetcher(Options options);

  base::Expected<base::Bytes, app::CompanionUpdateError> fetch(const std::string& url, std::size_t maxBytes) override;
  base::Expected<base::crypto::Digest32, app::CompanionUpdateError> download(const std::string& url, int fd,
                                                                             std::uint64_t length) override;

  // How many transfers libcurl was asked to make in this process.
  static std::uint64_t transferCount();

 private:
  Options options_;
};

}  // namespace tandrel::platform
