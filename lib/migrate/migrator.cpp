#include "migrate/migrator.h"

#include <algorithm>

#include "migrate/read_ahead.h"

namespace migrate {
namespace {

std::expected<std::string_view, std::string> pathOf(std::string_view url, std::string_view scheme) {
  if (!url.starts_with(scheme) || url.substr(scheme.size(), 3) != "://") {
    return std::unexpected("expected a " + std::string(scheme) + ":// URL: " + std::string(url));
  }
  std::string_view path = url.substr(scheme.size() + 3);
  if (path.empty()) return std::unexpected("no path in URL: " + std::string(url));
  return path;
}

}  // namespace

std::expected<Migrator, std::string> Migrator::Open(std::string_view sourceUrl,
                                                    std::string_view databaseUrl) {
  auto directory = pathOf(sourceUrl, "file");
  if (!directory) return std::unexpected(directory.error());
  auto database = pathOf(databaseUrl, "sqlite");
  if (!database) return std::unexpected(database.error());

  auto source = DirectorySource::Open(*directory);
  if (!source) return std::unexpected(source.error());
  auto target = SqliteTarget::Open(std::string(*database));
  if (!target) return std::unexpected(target.error());
  return Migrator(std::move(*source), std::move(*target));
}

std::expected<void, std::string> Migrator::Up() {
  auto recorded = target_.ReadVersion();
  if (!recorded) return std::unexpected("reading the recorded version failed: " + recorded.error());

  const std::vector<Migration>& all = source_.Migrations();
  auto first = all.begin();
  if (const std::optional<RecordedVersion>& current = *recorded) {
    const int64_t version = current->version;
    if (current->dirty) {
      return std::unexpected("dirty database version " + std::to_string(version) +
                             ": the database must be repaired and the dirty flag cleared");
    }
    if (source_.Find(version) == nullptr) {
      return std::unexpected("no migration file for the recorded version " +
                             std::to_string(version));
    }
    first = std::upper_bound(
        all.begin(), all.end(), version,
        [](int64_t wanted, const Migration& migration) { return wanted < migration.version; });
  }
  if (first == all.end()) return {};

  std::vector<std::string> paths;
  paths.reserve(static_cast<size_t>(all.end() - first));
  for (auto it = first; it != all.end(); ++it) {
    paths.push_back(it->up.empty() ? std::string() : source_.FilePath(it->up));
  }
  ReadAhead reader(std::move(paths));

  for (auto it = first; it != all.end(); ++it) {
    const Migration& migration = *it;
    const std::string version = std::to_string(migration.version);
    auto file = reader.Next();
    if (!file) return std::unexpected(file.error());
    if (auto written = target_.WriteVersion(migration.version, true); !written) {
      return std::unexpected("recording version " + version +
                             " as dirty failed: " + written.error());
    }
    if (!migration.up.empty()) {
      auto text = std::move(*file).ReadAll();
      if (!text) return std::unexpected(text.error());
      if (auto executed = target_.ExecuteInTransaction(*text); !executed) {
        return std::unexpected("migration " + migration.up + " failed: " + executed.error());
      }
    }
    if (auto written = target_.WriteVersion(migration.version, false); !written) {
      return std::unexpected("recording version " + version +
                             " as clean failed: " + written.error());
    }
  }
  return {};
}

}  // namespace migrate
