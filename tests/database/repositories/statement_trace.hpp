#pragma once
// Shows every statement that the pool's connections run to a hook, through
// SQLite's own trace hook, so a test can count statements, read their bound
// values or act between two statements of the code under test (for example
// delete a row from another connection just before a transaction begins).

#include <sqlcipher/sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/sql/sql.hpp"

namespace pelko::database::repositories {

class StatementTrace {
 public:
  struct Statement {
    std::string sql;       // as prepared, with its placeholders
    int parameters = 0;    // the number of placeholders
    std::string expanded;  // with the bound values written in
  };
  using Hook = std::function<void(const Statement&)>;

  // Traces every connection the pool holds (opening `at_least` when it has
  // fewer), so that the next acquire, whichever connection it takes, is
  // traced. A statement the hook itself runs, on another connection, is not
  // shown to it.
  StatementTrace(sql::Pool& pool, Hook hook, std::size_t at_least = 2) : pool_(pool), hook_(std::move(hook)) {
    for_each_connection(std::max(pool_.idle(), at_least),
                        [this](sqlite3* db) { sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &StatementTrace::on_trace, this); });
  }
  ~StatementTrace() {
    for_each_connection(pool_.idle(), [](sqlite3* db) { sqlite3_trace_v2(db, 0, nullptr, nullptr); });
  }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

 private:
  template <class F>
  void for_each_connection(std::size_t n, F&& f) {
    std::vector<sql::PooledConnection> held;
    for (std::size_t i = 0; i < n; ++i) {
      auto conn = pool_.acquire();
      ASSERT_TRUE(conn) << conn.error().text();
      f((*conn)->raw());
      held.push_back(std::move(*conn));
    }
  }

  static int on_trace(unsigned, void* self_ptr, void* stmt_ptr, void* sql_ptr) {
    auto* self = static_cast<StatementTrace*>(self_ptr);
    const std::string sql = static_cast<const char*>(sql_ptr);
    // Statements of triggers come as comments ("-- ..."); the hook sees the
    // statements of the code only.
    if (self->inside_ || sql.starts_with("--")) return 0;
    auto* stmt = static_cast<sqlite3_stmt*>(stmt_ptr);
    Statement s{sql, sqlite3_bind_parameter_count(stmt), {}};
    if (char* expanded = sqlite3_expanded_sql(stmt)) {
      s.expanded = expanded;
      sqlite3_free(expanded);
    }
    self->inside_ = true;
    self->hook_(s);
    self->inside_ = false;
    return 0;
  }

  sql::Pool& pool_;
  Hook hook_;
  bool inside_ = false;
};

}  // namespace pelko::database::repositories
