#include "migrate/read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace migrate {
namespace {

// Opens a migration file without waiting: a FIFO would wait for a writer, and
// a device may never end, so only regular files (and directories, whose read
// fails at once) are read. The type is checked on the opened descriptor, so a
// name replaced in between cannot slip through.
std::expected<base::UniqueFd, std::string> openForReading(const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return std::unexpected(ErrnoText(errno));
  struct stat details;
  if (fstat(fd.Get(), &details) != 0) return std::unexpected(ErrnoText(errno));
  if (!S_ISREG(details.st_mode) && !S_ISDIR(details.st_mode)) {
    return std::unexpected("not a regular file");
  }
  return fd;
}

}  // namespace

std::expected<std::string, std::string> ReadAhead::File::ReadAll() && {
  if (!error_.empty()) return std::unexpected(std::move(error_));
  if (fd_.Valid()) {
    if (auto outcome = base::ReadAll(fd_.Get(), text_); !outcome) {
      return std::unexpected("read " + path_ + ": " + ErrnoText(outcome.error().value()));
    }
    fd_ = base::UniqueFd();
  }
  return std::move(text_);
}

ReadAhead::ReadAhead(std::vector<std::string> paths)
    : paths_(std::move(paths)), reader_([this] { produce(); }) {}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  spaceFree_.notify_all();
  reader_.join();
}

void ReadAhead::produce() {
  for (const std::string& path : paths_) {
    {
      std::unique_lock lock(mutex_);
      spaceFree_.wait(lock, [this] { return stopping_ || queue_.size() < kQueued; });
      if (stopping_) return;
    }
    std::expected<File, std::string> item{File{}};
    if (!path.empty()) {
      File& file = *item;
      file.path_ = path;
      auto opened = openForReading(path);
      if (!opened) {
        item = std::unexpected("open " + path + ": " + opened.error());
      } else {
        file.fd_ = std::move(*opened);
        auto outcome = base::ReadAll(file.fd_.Get(), file.text_, kPrefix);
        if (!outcome) {
          file.error_ = "read " + path + ": " + ErrnoText(outcome.error().value());
          file.fd_ = base::UniqueFd();
        } else if (*outcome) {
          file.fd_ = base::UniqueFd();  // small files need no descriptor any longer
        }
      }
    }
    bool wasEmpty;
    {
      std::lock_guard lock(mutex_);
      wasEmpty = queue_.empty();
      queue_.push_back(std::move(item));
    }
    // Only an empty queue has the caller waiting.
    if (wasEmpty) itemReady_.notify_one();
  }
}

std::expected<ReadAhead::File, std::string> ReadAhead::Next() {
  std::unique_lock lock(mutex_);
  itemReady_.wait(lock, [this] { return !queue_.empty(); });
  auto item = std::move(queue_.front());
  queue_.pop_front();
  // The reader waits only on a full queue; waking it once half of it is free
  // saves a wake-up per file.
  const bool refill = queue_.size() == kQueued / 2;
  lock.unlock();
  if (refill) spaceFree_.notify_one();
  return item;
}

}  // namespace migrate
