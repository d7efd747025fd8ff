// How an operation of the post store failed.
#pragma once

#include <string>

namespace controllers::post {

// A failure of the store: what kind it is, for callers to act on, and its
// complete message, which is what clients and logs are shown.
struct StoreError {
  enum class Kind {
    InvalidName,     // empty, or longer than 256 bytes
    ContentTooLong,  // more than 16777200 bytes
    NotFound,        // the table holds no post of that name
    VersionChanged,  // a conditional write's condition refused the stored text
    WriteConflict,   // the database rolled a write back for a concurrent one
    Unavailable,     // any other failure of the database or of reaching it
    NoHistory,       // the table of replaced texts is missing
    Forbidden,       // the name is claimed, and the change came without one of its keys
    NoClaims,        // the table of edit keys is missing
  };

  Kind kind;
  std::string message;
  // Unavailable because the server stopped answering in time, or the connection broke.
  bool connectionLost = false;
  // VersionChanged: the version (ETag) of the stored text that the write found
  // last; empty when it found none.
  std::string storedVersion;
  // Forbidden: a key was presented, and it is not one of the name's.
  bool wrongKey = false;
};

}  // namespace controllers::post
