/*
 * Keeps provider API keys and the database encryption key in the OS credential store. Each
 * operation first builds an Entry from a service and an account name, checking their lengths, and
 * then reads, writes or removes through the backend. For the database key, an absent entry and a
 * failed read are kept strictly apart: only absence may lead to a new key, because data encrypted
 * under the old one cannot be read with another.
 */
#include "secrets/secrets.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/base/log.hpp"
#include "platform/credentials/secret_service_backend.hpp"
#include "platform/sql/key.hpp"

namespace pelko::secrets {
namespace {

const log::Logger kLog("app_lib::secrets");
const log::Logger kDbLog("app_lib::secrets::db");


// Counts from the lead bytes without decoding or validating: "é" (two bytes) is 1 unit, an emoji
// of four bytes is 2.
std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;      // four-byte sequences need a surrogate pair
  }
  return units;
}

// Lengths are in bytes. The account has a limit of its own and also counts towards the target
// limit, together with the service and one more byte.
bool names_fit(std::string_view service, std::string_view account) {
  return account.size() <= MAX_ACCOUNT_LENGTH && account.size() + 1 + service.size() <= MAX_TARGET_LENGTH;
}

std::string db_open_message() {
  return fmt::format(
      "secrets: could not open the OS credential store for the database encryption key (entry '{}'). Your system "
      "keychain may be locked or unavailable.",
      DB_KEY_ACCOUNT);
}

// Reports the length only, so the stored value does not reach an error text or a log.
std::string malformed_message(std::size_t length) {
  return fmt::format(
      "secrets: the stored database key is malformed ({} chars); refusing to proceed so existing encrypted data is "
      "not lost. Restore the OS keychain entry or the pre-encryption backup.",
      length);
}

// The account is fixed, so the part of the names that varies is the profile inside service().
Result<Entry> db_key_entry(CredentialBackend& backend) {
  std::string in = service();
  if (!names_fit(in, DB_KEY_ACCOUNT)) return fail(db_open_message(), ErrorKind::Unavailable);
  return Entry(backend, std::move(in), std::string(DB_KEY_ACCOUNT));
}

}  // namespace

std::string_view to_text(CredentialDomain domain) {
  return domain == CredentialDomain::Summary ? "summary" : "transcript";
}

// The environment is read on each call, and an empty profile counts as unset. A different profile
// gives a different service name, so keys stored under one profile are not looked up under
// another.
std::string service() {
  const char* profile = std::getenv(KEYRING_PROFILE_VARIABLE);
  if (profile == nullptr || *profile == '\0') return std::string(SERVICE);
  return fmt::format("{}:{}", SERVICE, profile);
}

credentials::Lookup Entry::read() const { return backend_->get(service_, account_); }

Status Entry::write(std::string_view secret) const {
  // The limit is in UTF-16 units, not bytes, and is checked before the backend is called.
  if (utf16_units(secret) > MAX_SECRET_UTF16_UNITS) {
    return fail(fmt::format("the secret is longer than {} UTF-16 code units", MAX_SECRET_UTF16_UNITS),
                ErrorKind::InvalidData);
  }
  return backend_->set(service_, account_, secret);
}

Status Entry::remove() const { return backend_->remove(service_, account_); }

// Built on the first call and shared by later callers.
CredentialBackend& default_backend() {
  static credentials::SecretServiceBackend backend;
  return backend;
}

Result<Entry> api_key_entry(CredentialBackend& backend, std::string_view tenant_id, CredentialDomain domain,
                            std::string_view provider) {
  // Tenant "t1", Summary and provider "p1" give "t1:summary:p1:api_key". Loading, storing and
  // deleting all build the name here; changing the format would leave keys already stored out of
  // reach.
  std::string account = fmt::format("{}:{}:{}:api_key", tenant_id, to_text(domain), provider);
  std::string in = service();
  if (!names_fit(in, account)) {
    return fail(fmt::format("secrets: could not open the OS credential store for provider '{}' ({}). Your system "
                            "keychain may be locked or unavailable.",
                            provider, to_text(domain)),
                ErrorKind::InvalidData);
  }
  return Entry(backend, std::move(in), std::move(account));
}

Result<std::optional<Secret>> load_api_key(CredentialBackend& backend, std::string_view tenant_id,
                                           CredentialDomain domain, std::string_view provider) {
  auto entry = api_key_entry(backend, tenant_id, domain, provider);
  if (!entry) return std::unexpected(entry.error());
  auto lookup = entry->read();
  // A failed read becomes an error naming the provider and domain, so it is not mistaken for a key
  // that was never stored.
  if (lookup.is_failed()) {
    return std::unexpected(Error::wrap(
        lookup.error(),
        fmt::format("secrets: failed to read the API key for provider '{}' ({}) from the OS credential store", provider,
                    to_text(domain))));
  }
  return std::move(lookup).into_result();
}

namespace {

// C0 controls, DEL and the C1 controls as UTF-8 encodes them (C2 80 to C2 9F).
// A key goes into a request header: a line break there could add a header of
// the caller's choosing, and no provider issues keys with such characters.
bool holds_control_character(std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // A byte from 80 to 9F counts only after C2, since it also occurs inside ordinary characters:
    // "É" is C3 89 and passes. The length test keeps a final C2 from reading past the end.
    if (c == 0xC2 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(key[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

}  // namespace

Status store_api_key(CredentialBackend& backend, std::string_view tenant_id, CredentialDomain domain,
                     std::string_view provider, std::string_view key) {
  // Checked before the entry is built, so a refused key never reaches the store.
  if (holds_control_character(key)) {
    return std::unexpected(Error("API key must not contain control characters", ErrorKind::InvalidData));
  }
  auto entry = api_key_entry(backend, tenant_id, domain, provider);
  if (!entry) return std::unexpected(entry.error());
  if (auto written = entry->write(key); !written) {
    return std::unexpected(Error::wrap(
        written.error(),
        fmt::format("secrets: failed to write the API key for provider '{}' ({}) to the OS credential store", provider,
                    to_text(domain))));
  }
  // The fields identify the entry; the key itself must stay out of them.
  kLog.log(log::Level::Debug, "stored API key in OS credential store",
           {{"provider", provider}, {"domain", to_text(domain)}, {"tenant_id", tenant_id}});
  return {};
}

Status delete_api_key(CredentialBackend& backend, std::string_view tenant_id, CredentialDomain domain,
                      std::string_view provider) {
  auto entry = api_key_entry(backend, tenant_id, domain, provider);
  if (!entry) return std::unexpected(entry.error());
  if (auto removed = entry->remove(); !removed) {
    return std::unexpected(Error::wrap(
        removed.error(),
        fmt::format("secrets: failed to delete the API key for provider '{}' ({}) from the OS credential store",
                    provider, to_text(domain))));
  }
  kLog.log(log::Level::Debug, "deleted API key from OS credential store",
           {{"provider", provider}, {"domain", to_text(domain)}, {"tenant_id", tenant_id}});
  return {};
}

Result<Secret> load_or_create_db_key(CredentialBackend& backend) {
  auto entry = db_key_entry(backend);
  if (!entry) return std::unexpected(entry.error());
  auto lookup = entry->read();
  if (lookup.is_present()) {
    Secret key = lookup.take_secret();
    if (!sql::Key::well_formed(key.view())) {
      // The length is taken before the key is cleared, because the message reports it.
      auto length = key.size();
      key.clear();
      return fail(malformed_message(length), ErrorKind::InvalidData);
    }
    kDbLog.debug("loaded database encryption key from OS credential store");
    return key;
  }
  // A failed read must not fall through to generation: a key may well exist behind a locked store,
  // and writing a new one could replace it.
  if (lookup.is_failed()) {
    return std::unexpected(Error::wrap(lookup.error(),
                                       "secrets: failed to read the database encryption key from the OS credential "
                                       "store (it may be locked or unavailable); refusing to open the database "
                                       "unencrypted"));
  }
  return generate_db_key(backend);
}

// Writes without looking for an existing key, so a caller must first know that none is in use;
// load_or_create_db_key gets here only after an absent lookup.
Result<Secret> generate_db_key(CredentialBackend& backend) {
  auto entry = db_key_entry(backend);
  if (!entry) return std::unexpected(entry.error());
  // 32 random bytes, stored as 64 lower-case digits.
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    OPENSSL_cleanse(raw.data(), raw.size());
    return fail("secrets: failed to store a newly generated database encryption key in the OS credential store: "
                "the secure random source failed");
  }
  static const char* hex = "0123456789abcdef";
  char text[64];
  // High half first, with zeros kept: byte 0x0A becomes "0a", so 32 bytes always fill the 64
  // characters.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    text[2 * i] = hex[raw[i] >> 4];
    text[2 * i + 1] = hex[raw[i] & 0xF];
  }
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is not
  // read again. The digits in text are wiped too, once Secret has been built from them; text has
  // no terminator, hence the explicit size.
  OPENSSL_cleanse(raw.data(), raw.size());
  Secret key(text, sizeof text);
  OPENSSL_cleanse(text, sizeof text);
  // The key is handed out only after the store has accepted it. Otherwise a database could be
  // encrypted with a key that is gone when the process ends.
  if (auto written = entry->write(key.view()); !written) {
    key.clear();
    return std::unexpected(Error::wrap(
        written.error(), "secrets: failed to store a newly generated database encryption key in the OS credential store"));
  }
  kDbLog.info("generated a new database encryption key and stored it in the OS credential store");
  return key;
}

Result<std::optional<Secret>> load_db_key(CredentialBackend& backend) {
  auto entry = db_key_entry(backend);
  if (!entry) return std::unexpected(entry.error());
  auto lookup = entry->read();
  // Unlike load_or_create_db_key, absence is an ordinary answer here: an empty optional, with
  // nothing generated or written.
  if (lookup.is_absent()) return std::optional<Secret>();
  if (lookup.is_failed()) {
    return std::unexpected(
        Error::wrap(lookup.error(), "secrets: failed to read the database encryption key from the OS credential store"));
  }
  Secret key = lookup.take_secret();
  // The same check as in load_or_create_db_key, so both refuse a malformed key with the same
  // message.
  if (!sql::Key::well_formed(key.view())) {
    auto length = key.size();
    key.clear();
    return fail(malformed_message(length), ErrorKind::InvalidData);
  }
  return std::optional<Secret>(std::move(key));
}

}  // namespace pelko::secrets
