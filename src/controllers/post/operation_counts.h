// Where the post store reports its operations on MySQL, for the figures
// operators watch: the service hands in what counts them.
#pragma once

#include <expected>

#include "controllers/post/store_error.h"

namespace controllers::post {

class OperationCounts {
 public:
  enum class Operation { Read, Write, ConditionalWrite, HistoryRead };
  enum class Result { Ok, NotFound, VersionChanged, Conflict, Timeout, Error };

  virtual ~OperationCounts() = default;

  // One operation, once it has ended.
  virtual void Count(Operation operation, Result result) = 0;

  // Counts an operation by how it ended, and hands its result on.
  template <typename T>
  const std::expected<T, StoreError>& Counted(Operation operation,
                                              const std::expected<T, StoreError>& ended) {
    Count(operation, ended ? Result::Ok : resultOf(ended.error()));
    return ended;
  }

 private:
  static Result resultOf(const StoreError& failed) {
    switch (failed.kind) {
      case StoreError::Kind::NotFound:
        return Result::NotFound;
      case StoreError::Kind::VersionChanged:
        return Result::VersionChanged;
      case StoreError::Kind::WriteConflict:
        return Result::Conflict;
      default:
        return failed.connectionLost ? Result::Timeout : Result::Error;
    }
  }
};

}  // namespace controllers::post
