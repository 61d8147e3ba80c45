#pragma once
// Ed25519 signatures (RFC 8032) for signed patch lists, through libgcrypt,
// which both systems we build for carry. Keys and signatures are the RFC's
// byte strings: a 32-byte secret seed, a 32-byte public key, a 64-byte
// signature (R then S). Nothing here touches a file.
#include <array>
#include <cstddef>
#include <optional>

namespace platform {

using Ed25519Seed = std::array<unsigned char, 32>;
using Ed25519PublicKey = std::array<unsigned char, 32>;
using Ed25519Signature = std::array<unsigned char, 64>;

// A new secret seed from the library's strongest random source; none when
// the library cannot give one.
std::optional<Ed25519Seed> ed25519NewSeed();

// The public key of SEED; none when the library fails.
std::optional<Ed25519PublicKey> ed25519PublicKeyOf(const Ed25519Seed &seed);

// The signature of the LENGTH bytes at DATA made with SEED; none when the
// library fails.
std::optional<Ed25519Signature> ed25519Sign(const Ed25519Seed &seed, const void *data, std::size_t length);

// True when SIGNATURE is KEY's signature of exactly the LENGTH bytes at DATA.
bool ed25519Verify(const Ed25519PublicKey &key, const void *data, std::size_t length,
                   const Ed25519Signature &signature);

} // namespace platform
