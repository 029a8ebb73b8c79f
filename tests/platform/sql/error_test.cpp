// The display texts of the database errors and their conversion.

#include <gtest/gtest.h>

#include "platform/sql/error.hpp"

namespace pelko::sql {
namespace {

TEST(SqlError, TextsByKind) {
  struct Case {
    Error error;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {Error::database(codes::corrupt, 267, "database disk image is malformed"), ErrorKind::Database,
       "error returned from database: database disk image is malformed"},
      {Error::protocol("bad argument"), ErrorKind::Protocol, "encountered unexpected or invalid data: bad argument"},
      {Error::row_not_found(), ErrorKind::RowNotFound,
       "no rows returned by a query that expected to return at least one row"},
      {Error::column_decode(2, "bad value"), ErrorKind::ColumnDecode,
       "error occurred while decoding column 2: bad value"},
      {Error::column_decode(std::string_view("title"), "bad value"), ErrorKind::ColumnDecode,
       "error occurred while decoding column \"title\": bad value"},
      {Error::decode("bad json"), ErrorKind::Decode, "error occurred while decoding: bad json"},
      {Error::encode("too big"), ErrorKind::Encode, "error occurred while encoding a value: too big"},
      {Error::column_not_found("x"), ErrorKind::ColumnNotFound, "no column found for name: x"},
      {Error::column_index_out_of_bounds(3, 7), ErrorKind::ColumnIndexOutOfBounds,
       "column index out of bounds: the len is 3, but the index is 7"},
      {Error::io("broken pipe"), ErrorKind::Io, "error communicating with database: broken pipe"},
      {Error::pool_timed_out(), ErrorKind::PoolTimedOut, "pool timed out while waiting for an open connection"},
      {Error::pool_closed(), ErrorKind::PoolClosed, "attempted to acquire a connection on a closed pool"},
      {Error::worker_crashed(), ErrorKind::WorkerCrashed,
       "attempted to communicate with a crashed background worker"},
      {Error::configuration("bad path"), ErrorKind::Configuration, "error with configuration: bad path"},
      {Error::type_not_found("vector"), ErrorKind::TypeNotFound, "type named vector not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    const pelko::Error general = c.error;
    EXPECT_EQ(general.kind(), pelko::ErrorKind::Database);
    EXPECT_EQ(general.message(), c.text);
  }
}

TEST(SqlError, DatabaseErrorsKeepTheirResultCodes) {
  // SQLITE_BUSY_SNAPSHOT: primary 5, extended 517.
  const auto busy = Error::database(517, 517, "database is locked");
  EXPECT_EQ(busy.code(), codes::busy);
  EXPECT_EQ(busy.extended_code(), 517);
  EXPECT_EQ(Error::protocol("x").code(), 0);

  pelko::Result<int> lifted = lift(Result<int>(std::unexpected(busy)));
  ASSERT_FALSE(lifted);
  EXPECT_EQ(lifted.error().message(), "error returned from database: database is locked");
  EXPECT_EQ(lift(Result<int>(7)).value(), 7);
}

}  // namespace
}  // namespace pelko::sql
