/*
 * Parses minisign public keys and signature files and checks a file against them with libsodium.
 * Both parsers take the same path: file_text() undoes an optional outer Base64 layer, lines()
 * splits the text, and from_base64() decodes the fields, which are then copied out by fixed
 * offsets. verify() takes the parsed values, hashes the file in pieces, and checks first the
 * signature over the hash, then the global signature over the trusted comment. Each public entry
 * that uses libsodium calls ensure_sodium() first.
 */
#include "platform/framework/plugins/minisign.hpp"

#include <sodium.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

namespace pelko::framework::plugins::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init() returns 1 when the library is already initialised, so only a negative result is a
// failure and repeated calls are fine.
Status ensure_sodium() {
  if (sodium_init() < 0) return fail("the cryptography library could not be initialised", ErrorKind::Unavailable);
  return {};
}

Result<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t length = 0;
  // The output buffer is as long as the text, which is enough because four characters decode to at
  // most three bytes. With no characters to ignore and no end pointer, trailing text that is not
  // Base64 makes the call fail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return fail("not valid Base64", ErrorKind::InvalidData);
  }
  out.resize(length);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  return s;
}

// The file's lines without their ends and blank lines. Spaces are trimmed
// except at the end of the trusted comment: they are part of the text the
// global signature covers, as minisign itself reads it.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // On a blank line find_first_not_of() gives npos; min() caps it at the line's length, so the
    // line becomes empty and is dropped.
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    // Leaving this line untrimmed also keeps an empty trusted comment valid: its final space is
    // part of kTrusted, which parse_signature() looks for.
    if (!line.starts_with(kTrusted)) line = trim(line);
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The text of a minisign file given as itself or as the Base64 of itself.
std::string file_text(std::string_view given) {
  given = trim(given);
  if (given.starts_with(kUntrusted)) return std::string(given);
  auto decoded = from_base64(given);
  // A bare key line is valid Base64 as well, but decodes to binary and not to a comment line. The
  // prefix test tells the two apart, and the bare line is returned as given.
  if (decoded) {
    std::string text(decoded->begin(), decoded->end());
    if (trim(text).starts_with(kUntrusted)) return text;
  }
  return std::string(given);
}

}  // namespace

// Bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) fmt::format_to(std::back_inserter(out), "{:02X}", *it);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  if (auto s = ensure_sodium(); !s) return std::unexpected(s.error());
  const std::string file = file_text(text);
  auto all = lines(file);
  // The comment line is optional here, so a full key file and a bare key line both come down to
  // one line.
  if (!all.empty() && all.front().starts_with(kUntrusted)) all.erase(all.begin());
  if (all.size() != 1) return fail("the public key is not a minisign public key", ErrorKind::InvalidData);
  auto bytes = from_base64(all.front());
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The size is tested
  // before the bytes are indexed and copied.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail("the public key is not a minisign Ed25519 public key", ErrorKind::InvalidData);
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  if (auto s = ensure_sodium(); !s) return std::unexpected(s.error());
  const std::string file = file_text(text);
  const auto all = lines(file);
  // Blank lines are already gone, so the positions are fixed: comment, signature, trusted comment,
  // global signature.
  if (all.size() != 4 || !all[0].starts_with(kUntrusted) || !all[2].starts_with(kTrusted)) {
    return fail("the signature is not a minisign signature file", ErrorKind::InvalidData);
  }
  auto sig = from_base64(all[1]);
  // 74 bytes are 2 + 8 + 64. Both algorithm letters pass here so that the legacy form can get its
  // own message further down.
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    return fail("the signature is not a minisign Ed25519 signature", ErrorKind::InvalidData);
  }
  auto global = from_base64(all[3]);
  if (!global || global->size() != 64) {
    return fail("the signature's global signature is malformed", ErrorKind::InvalidData);
  }
  // The legacy form signs the file itself, and Ed25519 checks a message only
  // whole: verifying it would mean holding the whole package in memory.
  // minisign has signed the prehashed form by default since version 0.8.
  if ((*sig)[1] == 'd') {
    return fail("the signature is of minisign's legacy form, which signs the whole file; only prehashed "
                "signatures (minisign's default) are accepted",
                ErrorKind::InvalidData);
  }
  Signature out;
  out.prehashed = true;
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = std::string(all[2].substr(kTrusted.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Status verify(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
  if (auto s = ensure_sodium(); !s) return s;
  // The key id is a label that neither signature covers. Comparing it gives a clear error for a
  // wrong key; the proof comes from the Ed25519 checks below.
  if (signature.key_id != key.key_id) {
    return failf(ErrorKind::InvalidData, "the signature was made with key {}, not with the trusted key {}",
                 key_id_text(signature.key_id), key_id_text(key.key_id));
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(Error::wrap(Error::from_errno(errno), "cannot read " + file.string()));

  // parse_signature() never yields such a value, but the struct's fields are public and a caller
  // could fill one in by hand.
  if (!signature.prehashed) return fail("legacy minisign signatures are not accepted", ErrorKind::InvalidData);
  std::vector<std::uint8_t> message;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buffer(1 << 16);
  // The last read usually comes up short and sets the fail state, yet gcount() still reports its
  // bytes. A file of 100,000 bytes is hashed as 65,536 and then 34,464 before the loop ends.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = in.gcount();
    if (n > 0) crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), n);
  }
  message.resize(crypto_generichash_BYTES_MAX);
  crypto_generichash_final(&state, message.data(), message.size());
  // Reaching the end of the file also stops the loop, but only a real read error sets badbit.
  // Without this test, a partly read file would be reported as a signature mismatch.
  if (in.bad()) return fail(Error::wrap(Error::from_errno(EIO), "cannot read " + file.string()));

  // The signed message is the 64-byte hash, not the file's contents.
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data()) != 0) {
    return fail("the signature does not match the file", ErrorKind::InvalidData);
  }
  // The signed text is the 64 signature bytes followed directly by the comment. This binds the
  // comment to this signature, so one taken from another release fails.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) !=
      0) {
    return fail("the signature's trusted comment was altered", ErrorKind::InvalidData);
  }
  return {};
}

}  // namespace pelko::framework::plugins::minisign
