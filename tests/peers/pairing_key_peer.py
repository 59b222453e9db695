#!/usr/bin/python3
"""The device's side of pairing key derivation, written independently.

Usage: pairing_key_peer.py MAC_PUBLIC_KEY_HEX NONCE_HEX
Makes a fresh device key pair, agrees a secret with the companion's public key,
derives the pairing key with HKDF-SHA256 (salt = the invitation nonce,
info = "tandrel.companion.pairing.v1", 32 bytes) and prints two lines:
the device's raw public key and the pairing key, both in hex.
"""
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PAIRING_KEY_INFO = b"tandrel.companion.pairing.v1"


def main():
    mac_public = X25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[1]))
    nonce = bytes.fromhex(sys.argv[2])
    device = X25519PrivateKey.generate()
    shared = device.exchange(mac_public)
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=nonce, info=PAIRING_KEY_INFO).derive(shared)
    raw_public = device.public_key().public_bytes(
        encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)
    print(raw_public.hex())
    print(key.hex())


if __name__ == "__main__":
    main()
