// The answers of a batch: statements run in one round trip over the text
// protocol (Pool::ExecuteBatch).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sqldb/error.h"

namespace sqldb {

// A statement's rows, each column's bytes (NULL as empty).
using BatchRows = std::vector<std::vector<std::string>>;
// The rows of a batch's statements, one entry for each statement in order
// (empty for a statement without rows).
using Batch = std::vector<BatchRows>;

// A batch's failure, and the statement it came at, counted from 0. The server
// runs none of the statements after one that fails; when the connection was
// lost, those after it may or may not have run.
struct BatchFailure {
  Error error;
  std::size_t statement = 0;
};

}  // namespace sqldb
