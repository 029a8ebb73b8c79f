#pragma once
// Privacy maintenance owed after a verified deletion (index optimisation,
// write-ahead-log truncation, VACUUM), tracked by the marker table
// `local_privacy_maintenance`.

#include "platform/base/result.hpp"
#include "platform/sql/pool.hpp"

namespace pelko::database {

// Runs one maintenance cycle when the marker says one is owed, else nothing.
//
// The cycle is not built yet: this does nothing and succeeds, leaving the
// marker as it is (pending on a new database), so a later build runs the
// owed cycle at its first open.
Status run_pending_privacy_maintenance(sql::Pool& pool);

}  // namespace pelko::database
