/*
 * Each public function first runs startLibrary(), then hands libgcrypt S-expressions built from
 * raw byte strings and copies its answers back into fixed-size arrays. Signing and verifying both
 * describe the data through message(), so they agree on its form, while signing and public key
 * derivation share privateKey(). Sexp objects release the expressions on success and failure
 * alike.
 */
#include "platform/ed25519.h"

#include <gcrypt.h>

#include <cstring>
#include <mutex>

namespace platform {

namespace {

// libgcrypt wants its version checked once before any other call.
void startLibrary() {
  // Concurrent first callers wait here until the initialization is finished.
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// Frees an S-expression on every way out.
struct Sexp {
  // Stays null when a build fails, which gcry_sexp_release accepts.
  gcry_sexp_t value = nullptr;
  ~Sexp() { gcry_sexp_release(value); }
};

// Copies the value of TOKEN found in SEXP into OUT, right-aligned (the library
// may drop leading zero bytes of a value it holds as a number); false when it
// is missing or longer than OUT.
template <std::size_t N> bool copyToken(gcry_sexp_t sexp, const char *token, std::array<unsigned char, N> &out) {
  Sexp found;
  found.value = gcry_sexp_find_token(sexp, token, 0);
  if (!found.value) return false;
  std::size_t length = 0;
  // Element 0 is the token's name, so the value is element 1. The pointer refers into found and is
  // good only while that lives.
  const char *data = gcry_sexp_nth_data(found.value, 1, &length);
  if (!data || length == 0 || length > N) return false;
  out.fill(0);
  // With N = 32, a 31-byte value lands in out[1] to out[31], behind a zero left by fill().
  std::memcpy(out.data() + (N - length), data, length);
  return true;
}

bool privateKey(const Ed25519Seed &seed, Sexp &key) {
  return gcry_sexp_build(&key.value, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                         static_cast<int>(seed.size()), seed.data()) == 0;
}

bool message(const void *data, std::size_t length, Sexp &out) {
  // %b takes an int length and then a pointer, so callers must keep the length within int range.
  return gcry_sexp_build(&out.value, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                         static_cast<int>(length), length ? data : "") == 0;
}

} // namespace

std::optional<Ed25519Seed> ed25519NewSeed() {
  startLibrary();
  Ed25519Seed seed;
  gcry_randomize(seed.data(), seed.size(), GCRY_VERY_STRONG_RANDOM);
  return seed;
}

std::optional<Ed25519PublicKey> ed25519PublicKeyOf(const Ed25519Seed &seed) {
  startLibrary();
  Sexp key;
  if (!privateKey(seed, key)) return std::nullopt;
  gcry_ctx_t context = nullptr;
  if (gcry_mpi_ec_new(&context, key.value, nullptr) != 0) return std::nullopt;
  std::optional<Ed25519PublicKey> out;
  // "q@eddsa" yields the encoded point as an opaque value whose length is counted in bits, hence
  // 256 for 32 bytes. The argument 1 asks for a copy, which is released below.
  if (gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", context, 1)) {
    unsigned int bits = 0;
    const void *bytes = gcry_mpi_get_opaque(q, &bits);
    if (bytes && bits == 256) {
      out.emplace();
      std::memcpy(out->data(), bytes, out->size());
    }
    gcry_mpi_release(q);
  }
  gcry_ctx_release(context);
  return out;
}

std::optional<Ed25519Signature> ed25519Sign(const Ed25519Seed &seed, const void *data, std::size_t length) {
  startLibrary();
  // The largest int, since message() casts the length to one.
  if (length > 0x7fffffff) return std::nullopt;
  Sexp key, text, signature;
  if (!privateKey(seed, key) || !message(data, length, text)) return std::nullopt;
  if (gcry_pk_sign(&signature.value, text.value, key.value) != 0) return std::nullopt;
  std::array<unsigned char, 32> r{}, s{};
  if (!copyToken(signature.value, "r", r) || !copyToken(signature.value, "s", s)) return std::nullopt;
  Ed25519Signature out;
  std::memcpy(out.data(), r.data(), 32);
  std::memcpy(out.data() + 32, s.data(), 32);
  return out;
}

bool ed25519Verify(const Ed25519PublicKey &key, const void *data, std::size_t length,
                   const Ed25519Signature &signature) {
  startLibrary();
  if (length > 0x7fffffff) return false;
  Sexp publicKey, text, sig;
  if (gcry_sexp_build(&publicKey.value, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(key.size()), key.data()) != 0)
    return false;
  if (!message(data, length, text)) return false;
  // R is the first 32 bytes and S the last 32, the order ed25519Sign() writes.
  if (gcry_sexp_build(&sig.value, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0)
    return false;
  // A mismatch and a library error both give false.
  return gcry_pk_verify(sig.value, text.value, publicKey.value) == 0;
}

} // namespace platform
