#include "routes/routes_main.h"

#include "controllers/post/post.h"
#include "helper/helper_main.h"

namespace routes {
namespace {

void homePage(web::Context& c) {
  c.HTML(200, "index.html", {{"title", "HomePage"}, {"domain_base", helper::GetDomainBase()}});
}

// Any failure to read the post, a missing one included, shows an empty post:
// a new name opens an empty page to write in.
void postPage(web::Context& c) {
  std::string name(c.Param("post"));
  auto post = controllers::post::Retrieve(name);
  std::string content = post ? std::move(post->Content) : std::string();
  c.HTML(200, "page.html",
         {{"title", std::move(name)},
          {"domain_base", helper::GetDomainBase()},
          {"post_content", std::move(content)}});
}

}  // namespace

void HomeRoutes(web::Router& router) {
  router.GET("/", homePage);
  router.GET("/:post", postPage);
}

}  // namespace routes
