/*
 * Lends database connections to callers and takes them back, keeping the number open within a
 * fixed maximum. acquire() reuses an idle connection, opens one in a free slot or waits, and the
 * lease it returns ends in Pool::give_back(), which keeps or closes the connection. The counters,
 * the idle list and the closed flag are guarded by one mutex, and acquirers and close() wait on
 * the same condition variable. Opening and rolling back run without the mutex, so a slow database
 * call does not block other users of the pool.
 */
#include "platform/sql/pool.hpp"

#include "platform/base/log.hpp"

namespace pelko::sql {

namespace {
const log::Logger kLog("app_lib::platform::sql::pool");
}  // namespace

// ---- PooledConnection ----

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    // The lease held so far goes back first; overwriting it would destroy its connection without
    // lowering size_, and the slot would be lost.
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    close_on_release_ = std::exchange(other.close_on_release_, false);
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() noexcept {
  // A moved-from lease still has an engaged conn_ but a null pool_, so this test keeps it from
  // returning the connection twice.
  if (!pool_ || !conn_) return;
  auto pool = std::move(pool_);
  Connection conn = std::move(*conn_);
  conn_.reset();
  pool->give_back(std::move(conn), std::exchange(close_on_release_, false));
}

// ---- Pool ----

Pool::Pool(Private, PoolOptions options) : options_(std::move(options)) {}

// Runs only when no lease is left, since each one holds a shared_ptr to the pool; idle connections
// close with idle_.
Pool::~Pool() = default;

Result<std::shared_ptr<Pool>> Pool::create(PoolOptions options) {
  if (options.max_connections == 0) {
    return std::unexpected(Error::configuration("the pool needs at least one connection"));
  }
  if (options.min_idle > options.max_connections) {
    return std::unexpected(Error::configuration("min_idle is larger than max_connections"));
  }
  if (options.acquire_timeout.count() < 0) {
    return std::unexpected(Error::configuration("the acquire time-out is negative"));
  }
  if (options.connection.key) {
    if (auto ok = options.connection.key->check(); !ok) return std::unexpected(std::move(ok.error()));
  }

  auto pool = std::make_shared<Pool>(Private{}, std::move(options));
  for (std::size_t i = 0; i < pool->options_.min_idle; ++i) {
    auto conn = pool->open_connection();
    // Returning drops the only reference to the pool, which closes the connections opened by
    // earlier rounds.
    if (!conn) return std::unexpected(std::move(conn.error()));
    std::lock_guard lock(pool->mutex_);
    pool->idle_.push_back(std::move(*conn));
    ++pool->size_;
  }
  return pool;
}

Result<Connection> Pool::open_connection() {
  auto conn = Connection::open(options_.connection);
  if (!conn) return conn;
  if (options_.after_connect) {
    if (auto ok = options_.after_connect(*conn); !ok) return std::unexpected(std::move(ok.error()));
  }
  return conn;
}

Result<PooledConnection> Pool::acquire() { return acquire(options_.acquire_timeout); }

Result<PooledConnection> Pool::acquire(std::chrono::milliseconds timeout) {
  // Fixed once, so waking up does not extend the wait. It bounds waiting for a slot, not the time
  // spent opening a connection.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) return std::unexpected(Error::pool_closed());

    if (!idle_.empty()) {
      Connection conn = std::move(idle_.back());
      idle_.pop_back();
      return PooledConnection(shared_from_this(), std::move(conn));
    }

    if (size_ < options_.max_connections) {
      // With a maximum of 8 and 7 open, this makes 8, so a second caller waits instead of opening
      // a ninth.
      ++size_;  // the slot is ours while the connection opens
      lock.unlock();
      auto conn = open_connection();
      lock.lock();
      if (!conn || closed_) {
        --size_;
        // The reserved slot is free again: a waiting acquirer may try it, or close() may see size_
        // reach 0.
        changed_.notify_all();
        if (!conn) return std::unexpected(std::move(conn.error()));
        return std::unexpected(Error::pool_closed());
      }
      return PooledConnection(shared_from_this(), std::move(*conn));
    }

    const bool ready = changed_.wait_until(lock, deadline, [this] {
      return closed_ || !idle_.empty() || size_ < options_.max_connections;
    });
    if (!ready) return std::unexpected(Error::pool_timed_out());
  }
}

void Pool::give_back(Connection conn, bool close) noexcept {
  bool reusable = !close;
  if (reusable && conn.in_transaction()) {
    // Done before the connection can be lent again, so the next holder never starts inside someone
    // else's transaction.
    if (auto r = conn.execute_batch("ROLLBACK"); !r) {
      kLog.warn("discarding a pooled connection whose open transaction could not be rolled back: {}", r.error());
      reusable = false;
    }
  }
  std::optional<Connection> discard;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !reusable) {
      discard.emplace(std::move(conn));
      --size_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  changed_.notify_all();
  // `discard` closes its connection here, outside the lock.
}

bool Pool::close(std::chrono::milliseconds timeout) {
  std::deque<Connection> idle;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the swap, so a connection returned later is discarded and cannot
    // land in idle_.
    closed_ = true;
    idle.swap(idle_);
    size_ -= idle.size();
  }
  changed_.notify_all();
  idle.clear();

  std::unique_lock lock(mutex_);
  const bool done = changed_.wait_for(lock, timeout, [this] { return size_ == 0; });
  if (!done) kLog.log(log::Level::Warn, "pool closed with connections still in use", {{"in_use", size_}});
  return done;
}

bool Pool::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Pool::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::size_t Pool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

Result<Transaction> Pool::start(bool immediate) {
  auto conn = acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The lease lives on the heap so that the connection the transaction points
  // at does not move.
  auto lease = std::make_unique<PooledConnection>(std::move(*conn));
  auto tx = immediate ? lease->get().begin_immediate() : lease->get().begin();
  // On failure the lease is destroyed here and its connection returns to the pool.
  if (!tx) return tx;
  tx->lease_ = std::move(lease);
  return tx;
}

Result<Transaction> Pool::begin() { return start(false); }

Result<Transaction> Pool::begin_immediate() { return start(true); }

}  // namespace pelko::sql
