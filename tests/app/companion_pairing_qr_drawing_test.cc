/*
 * Checks that a pairing QR drawing pairs its content with the image made from that content's link,
 * and that contents differing in one field compare unequal.
 */
#include "app/companion_pairing_qr_drawing.h"

#include <gtest/gtest.h>

#include "platform/qrencode/pairing_qr_image.h"

namespace tandrel::app {
namespace {

TEST(CompanionPairingQRDrawing, DrawsTheContentsLink) {
  CompanionPairingQRContent content{base::Uuid::random(),
                                    "tandrel://pair?host=100.101.1.2&port=59590&code=012345&name=Mac&fp=0A:1B",
                                    "012345",
                                    base::dateFromSecondsSince2001(760000300),
                                    "100.101.1.2",
                                    59590};
  auto image = platform::makePairingQRImage(content.link);
  ASSERT_TRUE(image);
  CompanionPairingQRDrawing drawing{content, *image};
  // Encodes the same link a second time, so equality here also needs the encoder to give the same
  // image for the same text.
  EXPECT_EQ(drawing.image, *platform::makePairingQRImage(content.link));

  auto other = content;
  other.port = 59591;
  EXPECT_NE(other, content);  // every field takes part in equality
  // Starts again from the original, so the changed code alone makes the difference.
  other = content;
  other.verificationCode = "012346";
  EXPECT_NE(other, content);
}

}  // namespace
}  // namespace tandrel::app
