#include "routes/routes_api.h"

#include <unistd.h>

#include <map>
#include <string>

#include "base/fd.h"
#include "controllers/post/edit_key.h"
#include "controllers/post/post.h"
#include "helper/helper_limiter.h"
#include "helper/helper_log.h"
#include "helper/helper_main.h"
#include "helper/helper_metrics.h"
#include "helper/helper_wrong_keys.h"
#include "models/database/database_migrations.h"
#include "types/types.h"
#include "web/content/render.h"
#include "web/http/entity_tag.h"
#include "web/http/url.h"

namespace routes {
namespace {

using controllers::post::KeyChange;
using controllers::post::Post;
using controllers::post::PostStore;
using controllers::post::SharedPost;
using controllers::post::StoreError;
using controllers::post::WriteCondition;

// Fixed output: the misspelling stays as it is.
constexpr std::string_view kCreated = "Post succesfully created";
// Begins the line that each failure of the store writes to standard output.
constexpr std::string_view kFailurePrefix = "Error ";
// The header in which the page names the editing session of its saves.
constexpr std::string_view kEditSession = "X-Edit-Session";
constexpr std::string_view kTooManyWrongKeys =
    "too many wrong edit keys for this name: try again later";
constexpr std::string_view kBadHistory = "history must be keep or drop";

// The answer to a written post; its keys in byte order.
struct postCreated {
  std::string link;
  std::string message;
  const Post& post;
};

void WriteJson(web::JsonWriter& w, const postCreated& created) {
  w.BeginObject();
  w.Key("link");
  w.String(created.link);
  w.Key("message");
  w.String(created.message);
  w.Key("post");
  controllers::post::WriteJson(w, created.post);
  w.EndObject();
}

// Reports a failure of the post store on standard output and to the client.
void answerFailure(web::Context& c, const StoreError& error, int status = 400) {
  base::WriteAll(STDOUT_FILENO,
                 helper::ErrorLine(c, std::string(kFailurePrefix) + error.message, error.message));
  web::JSON(c, status, types::QuillaryError{.Error = error.message});
}

// The hash of the edit key the request presents for the name `name` (empty
// for none), or none when the request is answered here: 400 for a malformed
// key, 429 with Retry-After while the name has met too many wrong keys.
std::optional<std::string> presentedKey(web::Context& c, std::string_view name) {
  auto hash = controllers::post::PresentedKeyHash(c.Header("Authorization"));
  if (!hash) {
    web::JSON(c, 400, types::QuillaryError{.Error = hash.error()});
    return std::nullopt;
  }
  if (hash->empty()) return std::string();
  if (std::int64_t wait = helper::WrongKeys().RetryAfter(name); wait > 0) {
    c.SetHeader("Retry-After", std::to_string(wait));
    web::JSON(c, 429, types::QuillaryError{.Error = std::string(kTooManyWrongKeys)});
    return std::nullopt;
  }
  return std::move(*hash);
}

// Answers a change that the name's keys refused: 403, and a wrong key counts
// against the name's window and once more against the client's rate limit.
void answerRefusedKey(web::Context& c, std::string_view name, const StoreError& error) {
  if (error.wrongKey) {
    helper::WrongKeys().Note(name);
    helper::CountAgainAgainstLimit(c);
  }
  web::JSON(c, 403, types::QuillaryError{.Error = error.message});
}

// Answers a failed change of a name's keys or a delete.
void answerChangeFailure(web::Context& c, std::string_view name, const StoreError& error) {
  switch (error.kind) {
    case StoreError::Kind::Forbidden:
      return answerRefusedKey(c, name, error);
    case StoreError::Kind::VersionChanged:
      if (!error.storedVersion.empty()) c.SetHeader("ETag", error.storedVersion);
      return answerFailure(c, error, 412);
    case StoreError::Kind::NoClaims:
    case StoreError::Kind::Unavailable:
    case StoreError::Kind::WriteConflict:
      return answerFailure(c, error, 503);
    default:
      return answerFailure(c, error);
  }
}

// The name a change of keys or a delete names: in the form body, or else in
// the query (a DELETE usually carries no body).
std::string nameOf(web::Context& c) {
  std::string name(c.FormValue("name"));
  if (name.empty()) name = web::http::QueryValue(c.RawQuery(), "name").value_or("");
  return name;
}

// The condition of a write with If-Match (`ifMatch`) or If-None-Match: the
// former goes ahead only when the stored text has one of the versions named,
// compared strongly; the latter only when it has none of them, compared
// weakly ("*": only when there is no post yet).
WriteCondition conditionOf(std::string_view header, bool ifMatch) {
  WriteCondition condition{.anyVersion = web::http::NamesAnyEntityTag(header), .unless = !ifMatch};
  if (!condition.anyVersion) {
    for (std::string_view tag : web::http::ListedEntityTags(header, !ifMatch)) {
      condition.versions.emplace_back(tag);
    }
  }
  return condition;
}

// A write with neither If-Match nor If-None-Match is unconditional.
std::expected<SharedPost, StoreError> createPost(web::Context& c, PostStore& store,
                                                 std::string name, std::string_view keyHash) {
  std::string content(c.FormValue("content"));
  c.ReleaseForm();
  // The editing session a save comes from, when it names one well; any other
  // value is a write of its own, as without the header.
  std::string_view session = c.Header(kEditSession);
  if (!controllers::post::IsSessionName(session)) session = {};
  bool ifMatch = c.HasHeader(web::http::Field::kIfMatch);
  if (!ifMatch && !c.HasHeader(web::http::Field::kIfNoneMatch)) {
    return store.Create(std::move(name), std::move(content), session, keyHash);
  }
  WriteCondition condition = conditionOf(
      c.Header(ifMatch ? web::http::Field::kIfMatch : web::http::Field::kIfNoneMatch), ifMatch);
  return store.CreateIf(std::move(name), std::move(content), condition, session, keyHash);
}

void writePost(web::Context& c, PostStore& store) {
  // A text sent as a file (curl's -F content=@file, a browser's Blob) is the
  // content when no field gives it. One byte past the limit is kept, so that an
  // over-long file is refused as too long and never stored cut.
  c.ReadFileAsField("content", controllers::post::kMaxContentBytes + 1);
  std::string name(c.FormValue("name"));
  auto keyHash = presentedKey(c, name);
  if (!keyHash) return;
  auto post = createPost(c, store, name, *keyHash);
  if (!post && post.error().kind == StoreError::Kind::Forbidden) {
    return answerRefusedKey(c, name, post.error());
  }
  if (!post && post.error().kind == StoreError::Kind::VersionChanged) {
    // The version that the write found stored, when there was one.
    const std::string& stored = post.error().storedVersion;
    if (!stored.empty()) c.SetHeader("ETag", stored);
    return answerFailure(c, post.error(), 412);
  }
  if (!post) return answerFailure(c, post.error());
  const Post& written = **post;
  c.SetHeader("ETag", controllers::post::ETag(written.Content));
  std::string link = helper::GetDomainBase() + "/" + web::http::EscapePathSegment(written.Name);
  web::JSON(c, 200, postCreated{std::move(link), std::string(kCreated), written});
}

void readPost(web::Context& c, PostStore& store) {
  auto post = store.Retrieve(c.FormValue("name"));
  if (!post) return answerFailure(c, post.error());
  web::JSON(c, 200, **post);
}

// The name is read as a read of the post reads it, from the form body; a
// browser cannot send a GET with a body, so without one it comes from the query.
void listVersions(web::Context& c, PostStore& store) {
  std::string name(c.FormValue("name"));
  if (name.empty()) name = web::http::QueryValue(c.RawQuery(), "name").value_or("");
  auto versions = store.ListVersions(name);
  if (!versions) {
    bool missing = versions.error().kind == StoreError::Kind::NoHistory;
    return answerFailure(c, versions.error(), missing ? 503 : 400);
  }
  web::JSON(c, 200, *versions);
}

// Claims a name, or adds, rotates or releases its keys. A claim of a name
// that holds a text names that text's version in If-Match.
void changeKeys(web::Context& c, PostStore& store, KeyChange change) {
  std::string name = nameOf(c);
  auto keyHash = presentedKey(c, name);
  if (!keyHash) return;
  std::optional<WriteCondition> condition;
  if (c.HasHeader(web::http::Field::kIfMatch)) {
    condition = conditionOf(c.Header(web::http::Field::kIfMatch), true);
  }
  auto key = store.ChangeKeys(name, *keyHash, change, condition ? &*condition : nullptr);
  if (!key) return answerChangeFailure(c, name, key.error());
  std::map<std::string, std::string> answer{{"name", name}};
  if (key->empty()) {
    answer["message"] = "the claim is released: anyone may change this name again";
  } else {
    answer["key"] = std::move(*key);
    answer["message"] =
        "keep this edit key: it is shown only now, and a lost key cannot be recovered";
  }
  c.SetHeader("Cache-Control", "no-store");
  web::JSON(c, 200, answer);
}

// Deletes a claimed post, with its history (history=drop) or keeping it
// (history=keep, the default), where the deleted text is the newest version.
void deletePost(web::Context& c, PostStore& store) {
  std::string name = nameOf(c);
  std::string history(c.FormValue("history"));
  if (history.empty()) history = web::http::QueryValue(c.RawQuery(), "history").value_or("keep");
  if (history != "keep" && history != "drop") {
    return web::JSON(c, 400, types::QuillaryError{.Error = std::string(kBadHistory)});
  }
  auto keyHash = presentedKey(c, name);
  if (!keyHash) return;
  auto deleted = store.Delete(name, *keyHash, history == "drop");
  if (!deleted) return answerChangeFailure(c, name, deleted.error());
  static const std::map<std::string, std::string> answer{
      {"message", "the post is deleted: the name is free again"}};
  web::JSON(c, 200, answer);
}

void listPosts(web::Context& c) { web::JSON(c, 200, controllers::post::postList); }

void healthCheck(web::Context& c) {
  static const std::map<std::string, std::string> healthy{{"message", "Healthy"}};
  web::JSON(c, 200, healthy);
}

void runMigrations(web::Context& c) {
  // Counted however the run ends, a throw included.
  struct counting {
    bool succeeded = false;
    ~counting() { helper::CountMigration(succeeded); }
  } count;
  // Waits for its turn and runs off the loop by itself.
  models::database::MigrationUpdate();
  count.succeeded = true;
  web::JSON(c, 200, nullptr);
}

}  // namespace

std::expected<void, std::string> ApiRoutes(web::RouteGroup& api, PostStore& store) {
  if (auto bound = helper::BindRateLimiter(api); !bound) return bound;
  api.POST("/post", [&store](web::Context& c) { writePost(c, store); });
  api.GET("/post", [&store](web::Context& c) { readPost(c, store); });
  api.GET("/post/versions", [&store](web::Context& c) { listVersions(c, store); });
  api.Handle("DELETE", "/post", [&store](web::Context& c) { deletePost(c, store); });
  api.POST("/claim", [&store](web::Context& c) { changeKeys(c, store, KeyChange::Claim); });
  api.POST("/claim/keys", [&store](web::Context& c) { changeKeys(c, store, KeyChange::AddKey); });
  api.POST("/claim/rotate", [&store](web::Context& c) { changeKeys(c, store, KeyChange::Rotate); });
  api.Handle("DELETE", "/claim",
             [&store](web::Context& c) { changeKeys(c, store, KeyChange::Release); });
  api.GET("/posts", listPosts);
  api.GET("/health", healthCheck);
  api.POST("/test", runMigrations);
  return {};
}

}  // namespace routes
