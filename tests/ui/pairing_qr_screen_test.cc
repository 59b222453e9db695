#include <QLabel>

#include <filesystem>
#include <fstream>

#include "app/pairing_qr_allowed_characters.h"
#include "fakes/ui/fake_url_opener.h"
#include "platform/qrencode/pairing_qr_image.h"
#include "shell/gallery/gallery_fixtures.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"
#include "ui/pairing_qr_image.h"
#include "ui_rig/screen_capture.h"
#include "ui_rig/shown_widget.h"
#include "ui_test_fixture.h"

namespace tandrel::testing {
namespace {

// The longest link the app builds: a 63-byte name (the longest DNS-SD
// instance name) of characters that percent-encode to three bytes each, an
// IPv6 host written out in full, the highest port and a full fingerprint.
std::string longestPairingLink() {
  std::string name = "Anna\xE2\x80\x99s MacBook Pro ";
  while (name.size() + 2 <= 63) name += "\xC3\xB6";
  const auto& allowed = app::pairingQRAllowedCharacters();
  return "tandrel://pair?host=" + app::percentEncoded("fd7a:115c:a1e0:ab12:4843:cd96:6258:b240", allowed) +
         "&port=65535&code=987654&name=" + app::percentEncoded(name, allowed) +
         "&fp=" + app::percentEncoded("0A:1B:2C:3D:4E:5F:60:71:82:93", allowed);
}

// zbarimg's reading of the image, without its "QR-Code:" prefix.
std::string decodeQR(const QImage& image) {
  TempDir folder;
  const auto file = folder.path() / "qr.png";
  image.save(QString::fromStdString(file.string()), "PNG");
  std::string output;
  if (runShell("zbarimg --quiet --raw -Sqrcode.enable " + file.string() + " 2>/dev/null", &output) != 0) return {};
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// Threads of this process Qt named as pool threads.
int pooledThreads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "Thread (pooled)") ++count;
  }
  return count;
}

class PairingQRScreenTest : public UiTest {};

// A new code shown every five minutes must not leave threads behind: the
// code's grey image is drawn without Qt converting it on a thread pool.
TEST_F(PairingQRScreenTest, ShowingTheCodeStartsNoThread) {
  const auto png = platform::makePairingQRImage(longestPairingLink());
  ASSERT_TRUE(png);
  const QImage grey = QImage::fromData(png->png.data(), static_cast<int>(png->png.size()), "PNG");
  ASSERT_EQ(grey.format(), QImage::Format_Grayscale8);
  const int before = pooledThreads();
  ui::PairingQRImage image(grey, 176);
  ASSERT_TRUE(showOnScreen(image));
  EXPECT_EQ(pooledThreads(), before);
}

TEST_F(PairingQRScreenTest, LongestLinkDecodesFromTheScreenAtBothSides) {
  TANDREL_REQUIRE_TOOL("zbarimg");
  TANDREL_REQUIRE_TOOL("import");
  const std::string link = longestPairingLink();
  ASSERT_GT(link.size(), 250u);
  const auto png = platform::makePairingQRImage(link);
  ASSERT_TRUE(png);
  ui::GalleryContext context;
  context.qrImage = QImage::fromData(png->png.data(), static_cast<int>(png->png.size()), "PNG");
  ASSERT_FALSE(context.qrImage.isNull());
  std::unique_ptr<QWidget> sheet = buildFixture("qr", context);
  ASSERT_TRUE(showOnScreen(*sheet, QPoint(30, 30)));
  const QImage screen = captureScreen(display());
  ASSERT_FALSE(screen.isNull());

  for (const auto& [name, side] : {std::pair{"qr.large", 240}, std::pair{"qr.small", 176}}) {
    SCOPED_TRACE(name);
    auto* image = sheet->findChild<ui::PairingQRImage*>(name);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size(), QSize(side, side));
    EXPECT_EQ(image->accessibleName(), "Pairing QR code");
    // Modules of 2 to 3 pixels at 176: only sharp, whole-pixel modules decode.
    const QImage shown = screen.copy(screenRect(*image));
    EXPECT_EQ(decodeQR(shown), link);
    // Nearest-neighbour: nothing but black and white on screen.
    int grey = 0;
    for (int y = 0; y < shown.height(); ++y)
      for (int x = 0; x < shown.width(); ++x)
        if (const int level = qGray(shown.pixel(x, y)); level > 8 && level < 247) ++grey;
    EXPECT_EQ(grey, 0);
  }
  auto* code = sheet->findChild<QLabel*>("qr.code");
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->accessibleName(), "9 8 7 6 5 4");
  auto* expiry = sheet->findChild<QLabel*>("qr.expiry");
  ASSERT_NE(expiry, nullptr);
  EXPECT_EQ(expiry->text(), "Expires in 4:59 \xC2\xB7 works once");
}

}  // namespace
}  // namespace tandrel::testing
