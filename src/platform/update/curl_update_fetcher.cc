/*
 * Runs one blocking HTTPS transfer per call and hands the body to memory or to a descriptor. fetch
 * and download each fill a Sink and pass it to transfer, which lets writeBody deliver every chunk
 * according to it. The sink's limit caps the body, and its flags record why writeBody stopped.
 * download also hashes the bytes as they pass, so the file need not be read again.
 */
#include "platform/update/curl_update_fetcher.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/unique_fd.h"

namespace tandrel::platform {
namespace {

std::atomic<std::uint64_t> transfers{0};

base::Unexpected<app::CompanionUpdateError> fetchError(std::string message) {
  return base::unexpected(app::CompanionUpdateError{std::move(message)});
}

void initializeOnce() {
  static std::once_flag once;
  // Global setup must not race with itself, and both fetch and download may be the first to need
  // it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where a body goes; a write callback that returns less than it was given
// makes libcurl stop with CURLE_WRITE_ERROR.
struct Sink {
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  bool overLimit = false;
  base::Bytes* memory = nullptr;
  int fd = -1;
  base::crypto::Sha256* digest = nullptr;
  bool writeFailed = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto& sink = *static_cast<Sink*>(context);
  const std::size_t bytes = size * count;
  // received never exceeds limit, so the subtraction cannot wrap, while a sum might. With limit
  // 100 and 90 received, a chunk of 16 is refused because only 10 are left.
  if (bytes > sink.limit - sink.received) {
    sink.overLimit = true;
    return 0;
  }
  const base::ByteView view(reinterpret_cast<const std::uint8_t*>(data), bytes);
  if (sink.memory) sink.memory->insert(sink.memory->end(), view.begin(), view.end());
  if (sink.fd >= 0 && !base::writeAll(sink.fd, view)) {
    sink.writeFailed = true;
    return 0;
  }
  // Hash and count follow a successful write, so they cover only bytes that were stored.
  if (sink.digest) sink.digest->update(view);
  sink.received += bytes;
  return bytes;
}

struct EasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

base::Expected<void, app::CompanionUpdateError> transfer(const std::string& url, const CurlUpdateFetcher::Options& options,
                                                         Sink& sink) {
  initializeOnce();
  // Counted before the handle exists, so a transfer that fails to start counts too.
  ++transfers;
  std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  if (!handle) return fetchError("The download could not start.");
  CURL* easy = handle.get();
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate matches the host name.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(options.totalTimeout.count()));
  // Keeps libcurl from using signals for its timeouts, which would disturb other threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  // Turns an HTTP status of 400 or above into a failure; otherwise the error page would arrive as
  // the body.
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "TandrelCompanion-Updater");
  // A body announced larger than the cap is refused before it arrives.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  // The server may announce no size, so writeBody counts the real bytes as well.
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(easy);
  // The sink's flags are checked before the general code, because a stop by writeBody reaches
  // libcurl only as a write error that does not say why.
  if (sink.overLimit || code == CURLE_FILESIZE_EXCEEDED) return fetchError("The download is larger than allowed.");
  if (sink.writeFailed) return fetchError("The download could not be stored.");
  if (code != CURLE_OK) {
    // libcurl may leave the buffer empty; the general text for the code is used then.
    return fetchError(std::string("The download failed: ") + (message[0] ? message : curl_easy_strerror(code)));
  }
  return {};
}

}  // namespace

CurlUpdateFetcher::CurlUpdateFetcher(Options options) : options_(std::move(options)) {}

base::Expected<base::Bytes, app::CompanionUpdateError> CurlUpdateFetcher::fetch(const std::string& url,
                                                                                std::size_t maxBytes) {
  base::Bytes body;
  Sink sink;
  sink.limit = maxBytes;
  sink.memory = &body;
  if (auto done = transfer(url, options_, sink); !done) return base::unexpected(std::move(done).error());
  return body;
}

base::Expected<base::crypto::Digest32, app::CompanionUpdateError> CurlUpdateFetcher::download(const std::string& url,
                                                                                              int fd,
                                                                                              std::uint64_t length) {
  base::crypto::Sha256 digest;
  Sink sink;
  sink.limit = length;
  // The descriptor stays the caller's and is not closed here. After a failure it may hold part of
  // the body.
  sink.fd = fd;
  sink.digest = &digest;
  if (auto done = transfer(url, options_, sink); !done) return base::unexpected(std::move(done).error());
  // The limit already stops a longer body, so this catches the shorter one and the length is
  // exact.
  if (sink.received != length) return fetchError("The download is shorter than the feed says.");
  // The digest is only returned; comparing it is left to the caller.
  return digest.finish();
}

std::uint64_t CurlUpdateFetcher::transferCount() { return transfers.load(); }

}  // namespace tandrel::platform
