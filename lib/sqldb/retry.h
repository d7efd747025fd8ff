// The one loop that makes an operation on a pool again after it failed, and
// the one place that reads an error to decide whether and how.
//
// An attempt is the whole operation: a read, a single statement, or a
// transaction from its start to its commit. It is made again only on what
// the server or the connection stated:
// - the server rolled the attempt back for a concurrent one (a deadlock, a
//   cluster refusing it at certification, the attempt's savepoint gone with
//   its transaction, an insert that met the row a concurrent writer made):
//   it is made again, whole, after a short pause, a few times at most;
// - the node failed before anything was committed (it could not be reached,
//   was not ready, or the connection broke before the commit was sent): it is
//   made again on another node of the list, if one is left;
// - the connection was lost while the commit was in flight, so the write may
//   or may not have landed: another node is asked whether it did (`settle`),
//   and the write is made again only when it did not;
// - anything else is reported as it is.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "sqldb/error.h"
#include "sqldb/pool.h"

namespace sqldb {

// Where in an attempt an error arrived.
enum class Stage {
  Prepare,  // connecting, opening the transaction, preparing a statement
  Execute,  // running a statement that commits nothing by itself
  Fetch,    // reading a statement's rows
  Commit,   // running what commits the attempt: COMMIT, or a write on its own in autocommit
};

struct Failure {
  Error error;
  Stage stage = Stage::Prepare;
};

// What an error says to do.
enum class Next {
  Again,      // lost to a concurrent write: make the attempt again after a pause
  Elsewhere,  // the node failed and nothing was committed: make it again on another node
  Settle,     // the commit was in flight when the connection went: ask another node
  GiveUp,     // report the failure
};

Next Classify(const Failure& failure);

// How many times an attempt that lost to a concurrent one is made again.
inline constexpr int kConflictRetries = 3;

// The result of one step of an attempt, its error tagged with the step's stage.
template <typename T>
std::expected<T, Failure> At(Stage stage, std::expected<T, Error> result) {
  if (!result) return std::unexpected(Failure{std::move(result.error()), stage});
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

namespace detail {
// Parts two writers that keep colliding: a pause of a few milliseconds,
// longer at each round and different for each.
void PauseAfterConflict(int round);
}  // namespace detail

// Makes `attempt` until it succeeds or an error says to stop, and gives its
// result or the failure that ended it. `settle` reads back whether a write
// whose commit was in flight landed: its result when it did, none when it
// did not (the write is then made again). Without `settle` such a failure ends
// the loop. A failure of `settle` is classified like any other; the write
// stays in doubt until a read settles it.
template <typename T>
std::expected<T, Failure> Retry(
    const Pool& pool, const std::function<std::expected<T, Failure>()>& attempt,
    const std::function<std::expected<std::optional<T>, Failure>()>& settle = {}) {
  int conflicts = 0;
  bool inDoubt = false;
  for (;;) {
    std::expected<std::optional<T>, Failure> outcome;
    if (inDoubt) {
      outcome = settle();
    } else if (auto made = attempt(); made) {
      outcome = std::move(*made);
    } else {
      outcome = std::unexpected(std::move(made.error()));
    }
    if (outcome) {
      std::optional<T>& done = *outcome;
      if (done.has_value()) return std::move(*done);
      inDoubt = false;
      continue;
    }
    switch (Classify(outcome.error())) {
      case Next::Again:
        if (conflicts == kConflictRetries) return std::unexpected(std::move(outcome.error()));
        detail::PauseAfterConflict(++conflicts);
        continue;
      case Next::Settle:
        if (!settle) return std::unexpected(std::move(outcome.error()));
        inDoubt = true;
        [[fallthrough]];
      case Next::Elsewhere:
        if (!pool.CanMoveOn()) return std::unexpected(std::move(outcome.error()));
        continue;
      case Next::GiveUp:
        return std::unexpected(std::move(outcome.error()));
    }
  }
}

}  // namespace sqldb
