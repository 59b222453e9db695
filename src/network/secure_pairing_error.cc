/*
 * Turns pairing failures into the sentences shown to people: a failure variant is dispatched on
 * the type it holds, and only the lockout case computes its text, from its end date in local time.
 */
#include "network/secure_pairing_error.h"

#include <array>

#include "base/local_time.h"

namespace tandrel::network {

// The text shows no seconds, so it names the first minute at or after the
// end of the lockout: a device that waits for the time shown is let in.
std::string formatPairingLockDate(base::Date date) {
  // Rounding comes before the local conversion so that a carry reaches every field: 11:59:30 PM on
  // Dec 31 becomes 12:00 AM on Jan 1 of the next year.
  date = std::chrono::ceil<std::chrono::minutes>(date);
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto local = base::toLocalDateTime(date);
  // Hours 0 and 12 both show as 12, and 15 shows as 3.
  const int hour12 = local.hour % 12 == 0 ? 12 : local.hour % 12;
  // std::to_string does not pad, so the separator carries the zero: minute 7 gives ":07".
  const char* minuteSeparator = local.minute < 10 ? ":0" : ":";
  return std::string(kMonths[static_cast<std::size_t>(local.month - 1) % 12]) + " " +
         std::to_string(local.day) + ", " + std::to_string(local.year) + ", " + std::to_string(hour12) +
         minuteSeparator + std::to_string(local.minute) + (local.hour < 12 ? " AM" : " PM");
}

std::string SecurePairingError::errorDescription() const {
  switch (kind) {
    case Kind::rateLimited:
      return "Too many incorrect codes. Try again after " + formatPairingLockDate(until) + ".";
    case Kind::invalidLifetime:
      return "The pairing duration is invalid.";
    case Kind::identityUnavailable:
      return "The secure Companion identity is unavailable.";
    case Kind::noActiveInvitation:
      return "No pairing is in progress.";
    case Kind::pairingClosed:
      return "Open New Code in the Tandrel Companion menu on the computer to pair another iPad.";
    case Kind::invitationExpired:
      return "The pairing code expired.";
    case Kind::invalidVerificationCode:
      return "The pairing code is incorrect.";
    case Kind::invalidClientPublicKey:
      return "The iPad public key is invalid.";
  }
  // Reached only if kind holds a value outside the enumerators, since each of them returns above.
  return {};
}

std::string errorDescription(const PairingFailure& failure) {
  // std::visit needs an overload for each alternative, so a type added to PairingFailure does not
  // compile until it is handled here.
  struct Describe {
    std::string operator()(const SecurePairingError& e) const { return e.errorDescription(); }
    std::string operator()(const KeychainSecretStoreError& e) const { return e.errorDescription(); }
    std::string operator()(const base::crypto::CryptoError& e) const { return e.message; }
    std::string operator()(const PairingMetadataStoreError& e) const { return e.message; }
  };
  return std::visit(Describe{}, failure);
}

}  // namespace tandrel::network
