# The updater's feed address and Ed25519 public key (standard Base64), written
# into the bundle information. Empty leaves the updater off; only per-user
# release builds set them.
set(TANDREL_UPDATE_FEED_URL "" CACHE STRING "HTTPS address of the update feed")
set(TANDREL_UPDATE_PUBLIC_KEY "" CACHE STRING "Base64 Ed25519 public key that signs the update feed")
