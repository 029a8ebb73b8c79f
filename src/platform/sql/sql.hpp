#pragma once
// The database layer in one include: errors, connections, statements, rows,
// transactions and the connection pool.

#include "platform/sql/connection.hpp"
#include "platform/sql/error.hpp"
#include "platform/sql/key.hpp"
#include "platform/sql/pool.hpp"
#include "platform/sql/row.hpp"
#include "platform/sql/statement.hpp"
#include "platform/sql/transaction.hpp"
