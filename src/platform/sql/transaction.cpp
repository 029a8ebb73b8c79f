/*
 * Drives SQLite transactions by running BEGIN, COMMIT and ROLLBACK as plain SQL on a borrowed
 * connection. Both begin functions go through start(), which hands out an active handle only once
 * its BEGIN has succeeded. From then on active_ tells whether the handle still owes the connection
 * an ending: one that is active when destroyed or assigned over rolls back.
 */
#include "platform/sql/transaction.hpp"

#include "platform/base/log.hpp"
#include "platform/sql/pool.hpp"

namespace pelko::sql {

namespace {
const log::Logger kLog("app_lib::platform::sql::transaction");
}  // namespace

Transaction::Transaction(Connection& conn) : conn_(&conn), active_(true) {}

// The source is left inactive with a null connection, so its destructor rolls nothing back.
Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      active_(std::exchange(other.active_, false)),
      lease_(std::move(other.lease_)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // The old transaction must end before lease_ is reset, because the lease is what holds its
    // connection.
    if (active_) (void)rollback();
    lease_.reset();
    conn_ = std::exchange(other.conn_, nullptr);
    active_ = std::exchange(other.active_, false);
    lease_ = std::move(other.lease_);
  }
  return *this;
}

Transaction::~Transaction() {
  if (active_) {
    if (auto r = rollback(); !r) kLog.warn("rollback of a dropped transaction failed: {}", r.error());
  }
}

Result<Transaction> Transaction::start(Connection& conn, const char* begin_sql) {
  if (conn.in_transaction()) return protocol("a transaction is already open on this connection");
  if (auto r = conn.execute_batch(begin_sql); !r) return std::unexpected(std::move(r.error()));
  return Transaction(conn);
}

Status Transaction::commit() {
  if (!active_) return protocol("the transaction is no longer active");
  auto r = conn_->execute_batch("COMMIT");
  // A failed COMMIT (SQLITE_BUSY, say) leaves the transaction open; it can be
  // committed again or is rolled back when dropped.
  if (!r) {
    if (!conn_->in_transaction()) active_ = false;
    return r;
  }
  active_ = false;
  return {};
}

Status Transaction::rollback() {
  if (!active_) return protocol("the transaction is no longer active");
  // Cleared before the SQL runs, so a failed ROLLBACK is reported once and not tried again by the
  // destructor.
  active_ = false;
  // SQLite may already have rolled back by itself (after an I/O or full-disk error).
  if (!conn_->in_transaction()) return {};
  return conn_->execute_batch("ROLLBACK");
}

Result<Transaction> Connection::begin() { return Transaction::start(*this, "BEGIN"); }

Result<Transaction> Connection::begin_immediate() { return Transaction::start(*this, "BEGIN IMMEDIATE"); }

}  // namespace pelko::sql
