#pragma once

namespace models::database {

// Brings main.db in the working directory up to date from the migration files
// in ../db/migrations_sqlite. Runs of the process go one at a time: a run
// waits for the ones before it, up to 30 s, on a thread of the blocking pool
// when called on a fiber (see net::SerialLane). Throws base::Error with the
// reason when the run cannot be set up, a migration fails, or its turn did not
// come in time.
void MigrationUpdate();

}  // namespace models::database
