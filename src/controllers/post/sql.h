// The statements and transactions on the table quillary.t_posts.
//
// Each operation opens a connection pool of its own and closes it before it
// returns. They wait on MySQL, so they run on a blocking thread, never on an
// event loop. On a list of nodes, an operation whose node failed is made again
// on the next one; a write that lost to a concurrent one is made again, whole.
// A write is one round trip to the server, or two when it reads first (it
// keeps versions, or has a condition): see sql.cpp.
#pragma once

#include <expected>
#include <string_view>

#include "controllers/post/claims.h"
#include "controllers/post/history.h"
#include "controllers/post/post.h"
#include "controllers/post/text_room.h"

namespace controllers::post {

// Writes the post, replacing any post of that name and keeping the text it
// replaces by the rules of `history`; from the editing session `session` when
// it is not empty (see history.h). A claimed name is written only with one of
// its keys, `presented` (its hash; empty for none), and fails with Forbidden
// otherwise (see claims.h).
std::expected<void, StoreError> ReplacePost(History& history, Claims& claims, const Post& post,
                                            std::string_view presented,
                                            std::string_view session = {});

// Writes the post when `condition` accepts the stored text, and fails with
// VersionChanged otherwise, naming the stored version it found. The stored
// version is read with a row lock and the text replaced in the same transaction.
std::expected<void, StoreError> ReplacePostIf(History& history, Claims& claims, const Post& post,
                                              std::string_view presented,
                                              const WriteCondition& condition,
                                              std::string_view session = {});

// Reads the post of that name; NotFound when the table holds none. A long
// text takes room in `room`, and when it finds none the post is not read: the
// answer is then a null post, with room.Wanted() the text's length.
std::expected<SharedPost, StoreError> LoadPost(std::string_view name, TextRoom& room);

}  // namespace controllers::post
