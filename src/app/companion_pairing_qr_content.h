#pragma once

#include <cstdint>
#include <string>

#include "base/date.h"
#include "base/uuid.h"

namespace tandrel::app {

// What the pairing QR code shows for the open invitation. Equal when all six
// fields are equal.
struct CompanionPairingQRContent {
  base::Uuid invitationID;
  std::string link;              // the pairing link's absolute text; the QR code encodes exactly this
  std::string verificationCode;  // the six digits
  base::Date expiresAt;
  std::string host;              // the listener address put into the link
  std::uint16_t port = 0;

  bool operator==(const CompanionPairingQRContent&) const = default;
};

}  // namespace tandrel::app
