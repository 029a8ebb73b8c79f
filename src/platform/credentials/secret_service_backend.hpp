#pragma once
// Credentials in the desktop keyring through the Secret Service D-Bus API
// (gnome-keyring, KeePassXC, ...). Entries carry the attributes `service` and
// `account`, so a user finds ours with `secret-tool search service <service>`;
// they are labelled "<service> (<account>)" and stored in the default
// collection.
//
// Every call is synchronous on the calling thread and may block while the
// desktop asks the user to unlock the keyring. A locked keyring, a missing
// Secret Service and D-Bus failures are reported as failures (kind
// Unavailable), never as an absent entry.

#include <string_view>

#include "platform/credentials/backend.hpp"

namespace pelko::credentials {

class SecretServiceBackend final : public CredentialBackend {
 public:
  static constexpr std::string_view kSchemaName = "com.dovrane.pelko.Credential";

  Lookup get(std::string_view service, std::string_view account) override;
  Status set(std::string_view service, std::string_view account, std::string_view secret) override;
  Status remove(std::string_view service, std::string_view account) override;
};

}  // namespace pelko::credentials
