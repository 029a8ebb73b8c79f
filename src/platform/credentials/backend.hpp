#pragma once
// A store of secrets kept outside the application (the desktop's keyring),
// each under a service name and an account name.

#include <string_view>

#include "platform/base/result.hpp"
#include "platform/credentials/lookup.hpp"
#include "platform/credentials/secret.hpp"

namespace pelko::credentials {

class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;

  // Present with the stored text (an entry holding "" is present and empty),
  // Absent when nothing is stored, Failed when the store cannot answer (locked,
  // not running, D-Bus failure); a failure never reads as absent.
  virtual Lookup get(std::string_view service, std::string_view account) = 0;
  // Creates the entry or replaces its value.
  virtual Status set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Deletes the entry; deleting an entry that does not exist succeeds.
  virtual Status remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace pelko::credentials
