// The display texts of the database errors and their conversion.

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/sql/error.hpp"

namespace pelko::sql {
namespace {

TEST(SqlError, TextsByKind) {
  // One expected text serves three checks: the error's own text, its fmt output and the message
  // after conversion to the application-wide error.
  struct Case {
    Error error;
    ErrorKind kind;
    const char* text;
    pelko::ErrorKind general;  // the kind of the application-wide error
  };
  // Bad values, columns and types become InvalidData in the general error, while trouble with the
  // connection, pool, worker or configuration becomes Database. Io is the one to watch: it also
  // turns into Database, not the general Io. A column given by number is printed bare, one given
  // by name is quoted, and the bounds error takes the length before the index.
  const Case cases[] = {
      {Error::database(codes::corrupt, 267, "database disk image is malformed"), ErrorKind::Database,
       "error returned from database: database disk image is malformed", pelko::ErrorKind::Database},
      {Error::protocol("bad argument"), ErrorKind::Protocol, "encountered unexpected or invalid data: bad argument", pelko::ErrorKind::InvalidData},
      {Error::row_not_found(), ErrorKind::RowNotFound,
       "no rows returned by a query that expected to return at least one row", pelko::ErrorKind::NotFound},
      {Error::column_decode(2, "bad value"), ErrorKind::ColumnDecode,
       "error occurred while decoding column 2: bad value", pelko::ErrorKind::InvalidData},
      {Error::column_decode(std::string_view("title"), "bad value"), ErrorKind::ColumnDecode,
       "error occurred while decoding column \"title\": bad value", pelko::ErrorKind::InvalidData},
      {Error::decode("bad json"), ErrorKind::Decode, "error occurred while decoding: bad json", pelko::ErrorKind::InvalidData},
      {Error::encode("too big"), ErrorKind::Encode, "error occurred while encoding a value: too big", pelko::ErrorKind::InvalidData},
      {Error::column_not_found("x"), ErrorKind::ColumnNotFound, "no column found for name: x", pelko::ErrorKind::InvalidData},
      {Error::column_index_out_of_bounds(3, 7), ErrorKind::ColumnIndexOutOfBounds,
       "column index out of bounds: the len is 3, but the index is 7", pelko::ErrorKind::InvalidData},
      {Error::io("broken pipe"), ErrorKind::Io, "error communicating with database: broken pipe", pelko::ErrorKind::Database},
      {Error::pool_timed_out(), ErrorKind::PoolTimedOut, "pool timed out while waiting for an open connection", pelko::ErrorKind::Database},
      {Error::pool_closed(), ErrorKind::PoolClosed, "attempted to acquire a connection on a closed pool", pelko::ErrorKind::Database},
      {Error::worker_crashed(), ErrorKind::WorkerCrashed,
       "attempted to communicate with a crashed background worker", pelko::ErrorKind::Database},
      {Error::configuration("bad path"), ErrorKind::Configuration, "error with configuration: bad path", pelko::ErrorKind::Database},
      {Error::type_not_found("vector"), ErrorKind::TypeNotFound, "type named vector not found", pelko::ErrorKind::InvalidData},
      {Error::cancelled("superseded"), ErrorKind::Cancelled, "the operation was cancelled: superseded", pelko::ErrorKind::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    // Conversion may change the kind but must leave the message exactly as it was.
    const pelko::Error general = c.error.to_error();
    EXPECT_EQ(general.kind(), c.general);
    EXPECT_EQ(general.message(), c.text);
  }
}

TEST(SqlError, DatabaseErrorsKeepTheirResultCodes) {
  // SQLITE_BUSY_SNAPSHOT: primary 5, extended 517.
  const auto busy = Error::database(517, 517, "database is locked");
  // The primary code is the low byte of the extended one: 517 = 2 * 256 + 5, so 5 is reported even
  // though 517 was passed for both.
  EXPECT_EQ(busy.code(), codes::busy);
  EXPECT_EQ(busy.extended_code(), 517);
  // An error that did not come from SQLite reports 0 here; after conversion it has no codes at
  // all, as checked further down.
  EXPECT_EQ(Error::protocol("x").code(), 0);

  // lift turns a result of this module into an application-wide one, converting the error if there
  // is one and passing a value such as 7 through unchanged.
  pelko::Result<int> lifted = lift(Result<int>(std::unexpected(busy)));
  ASSERT_FALSE(lifted);
  EXPECT_EQ(lifted.error().message(), "error returned from database: database is locked");
  EXPECT_EQ(lift(Result<int>(7)).value(), 7);

  // The codes cross into the application's error and survive every context
  // wrapped around it; errors SQLite did not report carry none.
  EXPECT_EQ(lifted.error().sqlite_codes(), (pelko::SqliteCodes{codes::busy, 517}));
  // Each wrap puts its context in front, so the step added last is read first and the original
  // cause stays at the end.
  const pelko::Error wrapped = pelko::Error::wrap(pelko::Error::wrap(lifted.error(), "inner step"), "outer step");
  EXPECT_EQ(wrapped.sqlite_codes(), (pelko::SqliteCodes{codes::busy, 517}));
  EXPECT_EQ(wrapped.long_form(), "outer step: inner step: error returned from database: database is locked");
  EXPECT_FALSE(Error::protocol("x").to_error().sqlite_codes());
  // An application error built from plain text has no codes either, so callers must test for them
  // before use.
  EXPECT_FALSE(pelko::Error("plain").sqlite_codes());

  // A failed system call keeps its errno the same way.
  const pelko::Error full = pelko::Error::wrap(pelko::Error::from_errno(ENOSPC), "write the copy");
  // The number is read from the wrapped error, so it has to survive the added context just as the
  // SQLite codes do.
  EXPECT_EQ(full.os_error(), ENOSPC);
  // The part after the colon is the system's own text for ENOSPC.
  EXPECT_EQ(full.long_form(), "write the copy: No space left on device");
  // Wrapping keeps the kind of the cause, here the Io that from_errno chose for ENOSPC.
  EXPECT_EQ(full.kind(), pelko::ErrorKind::Io);
}

}  // namespace
}  // namespace pelko::sql
