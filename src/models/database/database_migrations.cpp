#include "models/database/database_migrations.h"

#include <chrono>

#include "base/error.h"
#include "migrate/migrator.h"
#include "net/blocking_pool.h"
#include "net/error.h"

namespace models::database {

namespace {

// Resolved against the working directory at each run.
constexpr const char* kSource = "file://../db/migrations_sqlite";
constexpr const char* kDatabase = "sqlite://main.db";

// How long a run waits for the runs before it to end.
constexpr std::chrono::seconds kTurnWait{30};

void run() {
  auto migrator = migrate::Migrator::Open(kSource, kDatabase);
  if (!migrator) throw base::Error(migrator.error());
  if (auto done = migrator->Up(); !done) throw base::Error(done.error());
}

}  // namespace

void MigrationUpdate() {
  // Runs of one process go one at a time; runs of other processes meet them
  // only at main.db's locks, which the migrator handles.
  static net::SerialLane lane(kTurnWait);
  if (!lane.Run(run)) {
    throw base::Error("migration run not started: the runs before it did not end within " +
                      std::to_string(kTurnWait.count()) + " s");
  }
}

}  // namespace models::database
