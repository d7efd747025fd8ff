#include "routes/routes_api.h"

#include <unistd.h>

#include <map>

#include "base/fd.h"
#include "controllers/post/post.h"
#include "helper/helper_limiter.h"
#include "helper/helper_log.h"
#include "helper/helper_main.h"
#include "helper/helper_metrics.h"
#include "models/database/database_migrations.h"
#include "types/types.h"
#include "web/content/render.h"
#include "web/http/entity_tag.h"
#include "web/http/url.h"

namespace routes {
namespace {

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
std::expected<SharedPost, StoreError> createPost(web::Context& c, PostStore& store) {
  // A text sent as a file (curl's -F content=@file, a browser's Blob) is the
  // content when no field gives it. One byte past the limit is kept, so that an
  // over-long file is refused as too long and never stored cut.
  c.ReadFileAsField("content", controllers::post::kMaxContentBytes + 1);
  std::string name(c.FormValue("name"));
  std::string content(c.FormValue("content"));
  c.ReleaseForm();
  // The editing session a save comes from, when it names one well; any other
  // value is a write of its own, as without the header.
  std::string_view session = c.Header(kEditSession);
  if (!controllers::post::IsSessionName(session)) session = {};
  bool ifMatch = c.HasHeader(web::http::Field::kIfMatch);
  if (!ifMatch && !c.HasHeader(web::http::Field::kIfNoneMatch)) {
    return store.Create(std::move(name), std::move(content), session);
  }
  WriteCondition condition = conditionOf(
      c.Header(ifMatch ? web::http::Field::kIfMatch : web::http::Field::kIfNoneMatch), ifMatch);
  return store.CreateIf(std::move(name), std::move(content), condition, session);
}

void writePost(web::Context& c, PostStore& store) {
  auto post = createPost(c, store);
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
  api.GET("/posts", listPosts);
  api.GET("/health", healthCheck);
  api.POST("/test", runMigrations);
  return {};
}

}  // namespace routes
