#pragma once

namespace models::database {

// Brings main.db in the working directory up to date from the migration files
// in ../db/migrations_sqlite. Throws web::Error with the reason when the run
// cannot be set up or a migration fails.
void MigrationUpdate();

}  // namespace models::database
