#pragma once
// A transaction on one connection: commit() makes it durable; destroying it
// uncommitted rolls it back. A transaction started on the pool holds its
// pooled connection and gives it back after the rollback or commit.

#include <memory>

#include "platform/sql/connection.hpp"
#include "platform/sql/error.hpp"

namespace pelko::sql {

class PooledConnection;  // platform/sql/pool.hpp

class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();
  Status rollback();
  // False once committed or rolled back.
  bool active() const { return active_; }

  Connection& connection() const { return *conn_; }
  Connection* operator->() const { return conn_; }
  Connection& operator*() const { return *conn_; }

 private:
  friend class Connection;
  friend class Pool;
  explicit Transaction(Connection& conn);
  static Result<Transaction> start(Connection& conn, const char* begin_sql);

  Connection* conn_ = nullptr;
  bool active_ = false;
  // Set for transactions started on the pool; released after the rollback.
  std::unique_ptr<PooledConnection> lease_;
};

}  // namespace pelko::sql
