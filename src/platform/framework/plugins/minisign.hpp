#pragma once
// Minisign signatures (Ed25519), as releases are signed: the public key the
// application trusts and the signature file published beside each package.
//
// Public key: a two-line file, an "untrusted comment:" line and the Base64 of
// "Ed" + an 8-byte key id + the 32-byte key. It is accepted as that file's text,
// as the Base64 of that text (how the application context carries it), or as
// the key line alone.
//
// Signature file: an "untrusted comment:" line; the Base64 of the algorithm
// ("ED": the signature covers the file's BLAKE2b-512 hash) + the key id + the
// 64-byte signature; a "trusted comment:" line; the Base64 of the global
// signature, which covers the signature and the trusted comment's text, every
// character after "trusted comment: " up to the line's end (spaces at its end
// included). It is accepted as the file's text or its Base64. The legacy form
// ("Ed", the signature covering the file itself) is refused: checking it needs
// the whole file in memory at once.
//
// verify() succeeds only when the key ids match, the signature covers the
// file's bytes and the global signature covers the trusted comment: a changed
// byte of the file or of the trusted comment, or another key, fails it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace pelko::framework::plugins::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; parse_signature() gives no other
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// InvalidData when the text is none of the accepted forms.
Result<PublicKey> parse_public_key(std::string_view text);
Result<Signature> parse_signature(std::string_view text);

// The key id as minisign prints it (16 upper-case hexadecimal digits, the
// last byte first).
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Verifies `file` against `signature` with `key`: InvalidData naming what did
// not match; Io when the file cannot be read. The file is read once, in
// pieces.
Status verify(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

}  // namespace pelko::framework::plugins::minisign
