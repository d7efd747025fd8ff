// The statements that open and close a change of a name in a transaction of
// its own: the writes of posts (sql.cpp) and the changes of their claims
// (claims.cpp) run them alike.
#pragma once

#include <string_view>

namespace controllers::post::transaction {

// A cluster node that aborts a change's transaction for a concurrent write
// may say nothing of it to a statement, which then runs on its own. So the
// transaction runs with autocommit off, where such a statement only opens a
// new transaction, and it holds a savepoint: the savepoint is gone with the
// transaction it was made in, so releasing it before the commit fails when
// the statements since then ran anywhere else.
inline constexpr std::string_view kAutocommitOff = "SET autocommit = 0";
inline constexpr std::string_view kAutocommitOn = "SET autocommit = 1";
// The change reads and locks committed rows only: a lock on the gap where a
// missing row would be is what made writers of new names deadlock.
inline constexpr std::string_view kReadCommitted = "SET TRANSACTION ISOLATION LEVEL READ COMMITTED";
inline constexpr std::string_view kStart = "START TRANSACTION";
inline constexpr std::string_view kSavepoint = "SAVEPOINT write_attempt";
inline constexpr std::string_view kReleaseSavepoint = "RELEASE SAVEPOINT write_attempt";

// The version and size of the stored text, read with a row lock: the server
// hashes the text (as ETag does), and the text itself never leaves it.
inline constexpr std::string_view kSelectTagForUpdate =
    "SELECT LEFT(SHA2(p.content, 256), 32), LENGTH(p.content) FROM quillary.t_posts p "
    "WHERE p.name = ? LIMIT 1 FOR UPDATE";

// A refusal of a change made against a version that is no longer stored.
inline constexpr std::string_view kVersionChanged = "the post has been changed since that version";

}  // namespace controllers::post::transaction
