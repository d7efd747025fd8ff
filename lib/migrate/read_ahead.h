#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "migrate/os.h"

namespace migrate {

// Opens and starts reading the files of the coming versions on a thread of its
// own while the caller executes earlier ones. Files are handed out in the
// order given; at most `kQueued` wait, each with its first `kPrefix` bytes
// read. Destroying it stops the reading and closes every file it opened.
class ReadAhead {
 public:
  static constexpr size_t kQueued = 10;
  static constexpr size_t kPrefix = 100000;

  // A file being read, or the failure to open it.
  class File {
   public:
    // The whole text; reads what the read-ahead left.
    std::expected<std::string, std::string> ReadAll() &&;

   private:
    friend class ReadAhead;
    std::string path_;
    base::UniqueFd fd_;
    std::string text_;
    std::string error_;  // a failed read, reported by ReadAll
  };

  // An empty path stands for a version without a file; it is handed out as
  // an empty text.
  explicit ReadAhead(std::vector<std::string> paths);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead();

  // The next file in order, or the error of opening it. Call once per path.
  std::expected<File, std::string> Next();

 private:
  void produce();

  std::vector<std::string> paths_;
  std::mutex mutex_;
  std::condition_variable itemReady_;
  std::condition_variable spaceFree_;
  std::deque<std::expected<File, std::string>> queue_;
  bool stopping_ = false;
  std::thread reader_;  // last, so that it starts after the rest exists
};

}  // namespace migrate
