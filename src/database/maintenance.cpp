#include "database/maintenance.hpp"

namespace pelko::database {

Status run_pending_privacy_maintenance(sql::Pool&) {
  // Hook: the maintenance cycle is not built yet.
  return {};
}

}  // namespace pelko::database
