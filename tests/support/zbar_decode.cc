#include "support/zbar_decode.h"

#include <fstream>

#include "support/test_environment.h"

namespace tandrel::testing {

std::optional<std::string> zbarDecode(base::ByteView png) {
  TempDir temp;
  const auto file = temp.path() / "qr.png";
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  std::string decoded;
  if (runShell("zbarimg --quiet --raw -Sbinary '" + file.string() + "' 2>/dev/null", &decoded) != 0) {
    return std::nullopt;
  }
  if (decoded.empty()) return std::nullopt;
  // Binary output carries the exact message bytes (a newline only in older versions).
  if (decoded.back() == '\n') decoded.pop_back();
  return decoded;
}

}  // namespace tandrel::testing
