#pragma once
// The program's only access to the credential store: the database key and the
// API keys of the model and transcription providers, all under the service
// name of the keyring profile. No secret is ever kept in the database or
// written to a log.

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/credentials/backend.hpp"

namespace pelko::secrets {

using credentials::CredentialBackend;
using credentials::Secret;

inline constexpr std::string_view SERVICE = "com.dovrane.pelko";
inline constexpr std::string_view DB_KEY_ACCOUNT = "db-key";

// Names the keyring profile of the process. A profile keeps its database key
// and provider keys apart from every other profile's, so that a second data
// folder (a development build, a second set of meetings) never reads or
// replaces the key of the first.
inline constexpr const char* KEYRING_PROFILE_VARIABLE = "PELKO_KEYRING_PROFILE";

// The service name of the process's entries, read from the environment at
// each call: SERVICE for the default profile (the variable unset or empty),
// so that the entries every earlier version stored are found as they were;
// "com.dovrane.pelko:<profile>" for a named profile, whose entries the default
// profile and every other profile never match.
std::string service();

// Limits of the credential records: account names, full target names
// ("{account}.{service}") and secrets as UTF-16 code units.
inline constexpr std::size_t MAX_ACCOUNT_LENGTH = 513;
inline constexpr std::size_t MAX_TARGET_LENGTH = 32767;
inline constexpr std::size_t MAX_SECRET_UTF16_UNITS = 1280;

enum class CredentialDomain { Summary, Transcript };
std::string_view to_text(CredentialDomain domain);

// One opened entry of the store; its service is fixed when it is opened.
class Entry {
 public:
  Entry(CredentialBackend& backend, std::string service, std::string account)
      : backend_(&backend), service_(std::move(service)), account_(std::move(account)) {}
  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }
  credentials::Lookup read() const;
  Status write(std::string_view secret) const;
  Status remove() const;

 private:
  CredentialBackend* backend_;
  std::string service_;
  std::string account_;
};

// The system's store: the Secret Service (one connection for the process, as
// the session has one keyring service). Code that may be given another store
// takes it as an argument or option.
CredentialBackend& default_backend();

Result<Entry> api_key_entry(CredentialBackend& backend, std::string_view tenant_id, CredentialDomain domain,
                            std::string_view provider);
// The stored key, nothing when none is stored, or an error.
Result<std::optional<Secret>> load_api_key(CredentialBackend& backend, std::string_view tenant_id,
                                           CredentialDomain domain, std::string_view provider);
// Refuses (InvalidData, "API key must not contain control characters", nothing
// written) a key holding a control character: C0, DEL or C1.
Status store_api_key(CredentialBackend& backend, std::string_view tenant_id, CredentialDomain domain,
                     std::string_view provider, std::string_view key);
// Removes the key, so that nothing is stored for the provider; removing a key
// that is not stored succeeds.
Status delete_api_key(CredentialBackend& backend, std::string_view tenant_id, CredentialDomain domain,
                      std::string_view provider);

// The database key (64 hexadecimal digits); one is generated and stored when
// none exists. A malformed stored key or a failed read never leads to a new key.
Result<Secret> load_or_create_db_key(CredentialBackend& backend);
// The database key, or nothing when none is stored; never writes.
Result<std::optional<Secret>> load_db_key(CredentialBackend& backend);

// Generates a new database key from the secure random source and stores it,
// replacing whatever the entry held; the key, or why it could not be stored.
Result<Secret> generate_db_key(CredentialBackend& backend);

}  // namespace pelko::secrets
