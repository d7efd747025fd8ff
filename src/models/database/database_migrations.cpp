#include "models/database/database_migrations.h"

#include "migrate/migrator.h"
#include "web/error.h"

namespace models::database {

namespace {

// Resolved against the working directory at each run.
constexpr const char* kSource = "file://../db/migrations_sqlite";
constexpr const char* kDatabase = "sqlite://main.db";

}  // namespace

void MigrationUpdate() {
  // A migrator of its own per run: concurrent runs share nothing but the file.
  auto migrator = migrate::Migrator::Open(kSource, kDatabase);
  if (!migrator) throw web::Error(migrator.error());
  if (auto done = migrator->Up(); !done) throw web::Error(done.error());
}

}  // namespace models::database
