// Runs one migration: migrate_bench <migration directory> <database file>.
#include <cstdio>

#include "migrate/migrator.h"

// Exits with 2 for a wrong argument count and 1 when opening or migrating fails, with the reason
// on stderr.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <migration directory> <database file>\n", argv[0]);
    return 2;
  }
  auto migrator =
      migrate::Migrator::Open(std::string("file://") + argv[1], std::string("sqlite://") + argv[2]);
  if (!migrator) {
    std::fprintf(stderr, "%s\n", migrator.error().c_str());
    return 1;
  }
  if (auto done = migrator->Up(); !done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
