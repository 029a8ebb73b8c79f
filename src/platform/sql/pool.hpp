#pragma once
// A bounded pool of connections to one database, shared through
// std::shared_ptr. Connections are opened lazily up to max_connections; a
// handle from acquire() gives its connection back when dropped, rolling back a
// transaction left open on it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sql/connection.hpp"
#include "platform/sql/error.hpp"
#include "platform/sql/transaction.hpp"

namespace pelko::sql {

class Pool;

struct PoolOptions {
  ConnectionOptions connection;
  std::size_t max_connections = 8;
  // Connections opened when the pool is created.
  std::size_t min_idle = 0;
  std::chrono::milliseconds acquire_timeout{30'000};
  // Runs on every new connection before it is handed out (pragmas and the like);
  // a failure discards the connection and fails the acquire.
  std::function<Status(Connection&)> after_connect;
};

// A connection borrowed from the pool.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& get() { return *conn_; }
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return &*conn_; }

  // Closes the connection when it is released instead of returning it to the
  // pool, for a holder that changes connection settings no other holder may see.
  void close_on_release() noexcept { close_on_release_ = true; }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Pool> pool, Connection conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  void give_back() noexcept;

  std::shared_ptr<Pool> pool_;
  std::optional<Connection> conn_;
  bool close_on_release_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Checks the options and opens min_idle connections (none by default, so a
  // wrong key shows on the first acquire then).
  static Result<std::shared_ptr<Pool>> create(PoolOptions options);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // An idle connection, a new one while below the maximum, or the next one given
  // back; PoolTimedOut after the acquire time-out, PoolClosed once closed.
  Result<PooledConnection> acquire();
  Result<PooledConnection> acquire(std::chrono::milliseconds timeout);

  // Refuses further acquires, closes the idle connections and waits up to
  // `timeout` for the borrowed ones to come back (they are closed as they do).
  // True when every connection was closed in time.
  bool close(std::chrono::milliseconds timeout);
  bool is_closed() const;

  // Open connections (idle, borrowed and being opened) and idle ones.
  std::size_t size() const;
  std::size_t idle() const;

  // One call on a connection acquired for it.
  template <class... P>
  Result<std::uint64_t> execute(std::string_view sql, const P&... params) {
    auto conn = acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return (*conn)->execute(sql, params...);
  }

  template <class T = void, class F, class... P>
  Result<std::vector<detail::row_type_t<T, F>>> query_all(std::string_view sql, F&& mapper, const P&... params) {
    auto conn = acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return (*conn)->template query_all<T>(sql, std::forward<F>(mapper), params...);
  }

  template <class T = void, class F, class... P>
  Result<detail::row_type_t<T, F>> query_one(std::string_view sql, F&& mapper, const P&... params) {
    auto conn = acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return (*conn)->template query_one<T>(sql, std::forward<F>(mapper), params...);
  }

  template <class T = void, class F, class... P>
  Result<std::optional<detail::row_type_t<T, F>>> query_optional(std::string_view sql, F&& mapper,
                                                                 const P&... params) {
    auto conn = acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return (*conn)->template query_optional<T>(sql, std::forward<F>(mapper), params...);
  }

  template <class T, class... P>
  Result<T> query_scalar(std::string_view sql, const P&... params) {
    auto conn = acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return (*conn)->template query_scalar<T>(sql, params...);
  }

  // A transaction holding its own connection until it ends.
  Result<Transaction> begin();
  Result<Transaction> begin_immediate();

 private:
  struct Private {};

 public:
  Pool(Private, PoolOptions options);

 private:
  friend class PooledConnection;

  Result<Connection> open_connection();
  void give_back(Connection conn, bool close = false) noexcept;
  Result<Transaction> start(bool immediate);

  const PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Connection> idle_;
  std::size_t size_ = 0;  // idle + borrowed + being opened
  bool closed_ = false;
};

}  // namespace pelko::sql
