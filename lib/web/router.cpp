/*
 * Stores each method's routes as a tree of path segments and answers a request by running the
 * handler chain found there. Both Handle methods copy the middleware held at that moment, append
 * the handler and go through Router::add, so middleware added later does not change a registered
 * chain. Serve looks the path up, may then try it with the trailing slash toggled for a redirect,
 * and otherwise runs the not-found chain. It passes pointers to the stored chains to the context,
 * so registration has to be finished before requests are served.
 */
#include "web/router.h"

#include <stdexcept>

#include "web/http/url.h"

namespace web {

// One node per path segment. Literal children are indexed by their first byte;
// a segment is tried against the literals first, then the parameter, then the
// catch-all, going back to the last parameter passed over when a literal branch
// does not match the rest of the path.
class RouteTree {
 public:
  struct Node {
    std::string indices;  // first byte of each literal child, in child order
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
    std::unique_ptr<Node> param;
    std::string paramName;
    std::unique_ptr<Node> catchAll;
    std::string catchAllName;
    std::unique_ptr<HandlerChain> chain;
  };

  // Splits at each slash: "/a/:id" gives "a" and ":id", "/" gives one empty segment, and "/a/"
  // gives "a" and "", so a trailing slash makes a route of its own.
  void Add(std::string_view path, HandlerChain chain) {
    if (!path.starts_with('/')) throw std::invalid_argument("route path must begin with '/'");
    Node* node = &root_;
    std::string_view rest = path.substr(1);
    while (true) {
      std::size_t slash = rest.find('/');
      std::string_view segment = rest.substr(0, slash);
      if (segment.starts_with('*')) {
        if (slash != std::string_view::npos) {
          throw std::invalid_argument("a catch-all must end the route path");
        }
        if (!node->catchAll) {
          node->catchAll = std::make_unique<Node>();
          node->catchAllName = segment.substr(1);
        }
        node = node->catchAll.get();
      } else if (segment.starts_with(':')) {
        if (!node->param) {
          node->param = std::make_unique<Node>();
          node->paramName = segment.substr(1);
        } else if (node->paramName != segment.substr(1)) {
          throw std::invalid_argument("conflicting parameter names in route " + std::string(path));
        }
        node = node->param.get();
      } else {
        node = literal(*node, segment);
      }
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
    if (node->chain) throw std::invalid_argument("route registered twice: " + std::string(path));
    node->chain = std::make_unique<HandlerChain>(std::move(chain));
  }

  // Finds the chain for `path` (which begins with "/") and fills in the parameters.
  const HandlerChain* Find(std::string_view path, PathParams& params) const {
    if (!path.starts_with('/')) return nullptr;
    return match(root_, path.substr(1), params);
  }

 private:
  static Node* literal(Node& node, std::string_view segment) {
    for (auto& [name, child] : node.literals) {
      if (name == segment) return child.get();
    }
    // Pushed together with the child so that position i means the same child in both containers;
    // '\0' stands for an empty segment, as in match.
    node.indices.push_back(segment.empty() ? '\0' : segment.front());
    node.literals.emplace_back(std::string(segment), std::make_unique<Node>());
    return node.literals.back().second.get();
  }

  // `rest` is what follows the "/" in front of the current segment.
  static const HandlerChain* match(const Node& node, std::string_view rest, PathParams& params) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    std::string_view tail = last ? std::string_view{} : rest.substr(slash + 1);

    char first = segment.empty() ? '\0' : segment.front();
    // Children may share a first byte: with "posts" and "pages" the index is "pp", and a lookup of
    // "pages" fails at 0 and goes on from 1.
    for (std::size_t i = node.indices.find(first); i != std::string::npos;
         i = node.indices.find(first, i + 1)) {
      const auto& [name, child] = node.literals[i];
      if (name != segment) continue;
      // A dead end here falls through to the parameter: with "/user/new" and "/user/:id/edit", the
      // path "/user/new/edit" leaves the literal and matches with id = "new".
      if (const HandlerChain* found = descend(*child, last, tail, params)) return found;
    }
    if (node.param && !segment.empty()) {
      params.push_back({node.paramName, segment});
      if (const HandlerChain* found = descend(*node.param, last, tail, params)) return found;
      // Undone so that a failed branch leaves no parameter behind for the catch-all or the callers
      // further up.
      params.pop_back();
    }
    if (node.catchAll && node.catchAll->chain) {
      // `rest` follows a "/" of the path, which begins the value.
      params.push_back({node.catchAllName, std::string_view(rest.data() - 1, rest.size() + 1)});
      return node.catchAll->chain.get();
    }
    return nullptr;
  }

  static const HandlerChain* descend(const Node& child, bool last, std::string_view tail,
                                     PathParams& params) {
    if (last) return child.chain.get();
    return match(child, tail, params);
  }

  Node root_;
};

namespace {

// Leaves exactly one slash at the seam: "/api/" and "/posts" give "/api/posts", while "/api" and
// "" give "/api/", not "/api".
std::string joinPaths(std::string_view prefix, std::string_view path) {
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string joined(prefix);
  joined.push_back('/');
  joined.append(path);
  return joined;
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Stays silent when middleware earlier in the chain has written a body or changed the status Serve
// set, and keeps a Content-Type already chosen.
void answerNotFound(Context& context) {
  if (context.Written() == 0 && context.Status() == 404) {
    if (context.ResponseHeader("Content-Type").empty()) {
      context.SetHeader("Content-Type", "text/plain");
    }
    context.Write("404 page not found");
  }
}

}  // namespace

Router::Router() { notFound_ = {answerNotFound}; }

Router::~Router() = default;

void Router::Use(Handler middleware) {
  middleware_.push_back(std::move(middleware));
  rebuildNotFound();
}

void Router::UsePerRoute(RouteMiddleware make) {
  perRoute_ = std::move(make);
  rebuildNotFound();
}

void Router::rebuildNotFound() {
  notFound_.clear();
  if (perRoute_) notFound_.push_back(perRoute_("", ""));
  notFound_.insert(notFound_.end(), middleware_.begin(), middleware_.end());
  notFound_.push_back(answerNotFound);
}

RouteGroup Router::Group(std::string_view prefix) {
  return RouteGroup(*this, std::string(prefix), middleware_);
}

void Router::Handle(std::string_view method, std::string_view path, Handler handler) {
  HandlerChain chain = middleware_;
  chain.push_back(std::move(handler));
  add(method, std::string(path), std::move(chain));
}

void Router::add(std::string_view method, const std::string& path, HandlerChain chain) {
  // Put in front here, where routes from groups pass too, so it runs before the middleware and
  // `path` is the full pattern, group prefix included.
  if (perRoute_) chain.insert(chain.begin(), perRoute_(method, path));
  for (auto& [name, tree] : trees_) {
    if (name == method) {
      tree->Add(path, std::move(chain));
      return;
    }
  }
  trees_.emplace_back(std::string(method), std::make_unique<RouteTree>());
  trees_.back().second->Add(path, std::move(chain));
}

void Router::Serve(Context& context) const {
  const http::Request& request = context.Req();
  const RouteTree* tree = nullptr;
  for (const auto& [name, candidate] : trees_) {
    if (name == request.method) tree = candidate.get();
  }

  if (tree) {
    if (const HandlerChain* chain = tree->Find(request.path, context.MutableParams())) {
      context.SetChain(chain);
      context.Next();
      return;
    }
    context.MutableParams().clear();

    std::string_view path = request.path;
    if (request.method != "CONNECT" && path != "/") {
      std::string other(path.ends_with('/') ? path.substr(0, path.size() - 1) : path);
      if (!path.ends_with('/')) other.push_back('/');
      PathParams ignored(&context.RequestMemory());
      if (tree->Find(other, ignored)) {
        std::string location = other;
        if (std::string_view prefix = context.Header(http::Field::kXForwardedPrefix);
            !prefix.empty()) {
          std::string cleanPrefix = http::CleanPath(prefix);
          while (cleanPrefix.ends_with('/')) cleanPrefix.pop_back();
          // Prefix "/blog" and "/posts/" join to "/blog//posts/", which goes through CleanPath
          // next.
          location = cleanPrefix + "/" + location;
        }
        // The query is added after escaping, so it goes out just as the request holds it.
        location = http::EscapePath(http::CleanPath(location));
        if (!request.query.empty()) location.append("?").append(request.query);

        context.SetHeader("Location", location);
        if (request.method == "GET") {
          context.SetStatus(301);
          context.SetHeader("Content-Type", "text/html; charset=utf-8");
          context.Write("<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n");
        } else {
          // 307 has the client repeat the same method and body, where a 301 may turn a POST into a
          // GET.
          context.SetStatus(307);
          if (request.method == "HEAD") {
            context.SetHeader("Content-Type", "text/html; charset=utf-8");
          }
        }
        // No chain is set on this path, so middleware does not run for redirects.
        return;
      }
    }
  }

  // Set before the chain runs because answerNotFound writes only while the status is still 404; a
  // method without a tree ends here too.
  context.SetStatus(404);
  context.SetChain(&notFound_);
  context.Next();
}

// Keeps a reference to the router, which must outlive the group.
RouteGroup::RouteGroup(Router& router, std::string prefix, HandlerChain middleware)
    : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

// The copy is taken now: middleware added to the parent later does not reach the nested group.
RouteGroup RouteGroup::Group(std::string_view prefix) const {
  return RouteGroup(router_, joinPaths(prefix_, prefix), middleware_);
}

void RouteGroup::Handle(std::string_view method, std::string_view path, Handler handler) {
  HandlerChain chain = middleware_;
  chain.push_back(std::move(handler));
  router_.add(method, joinPaths(prefix_, path), std::move(chain));
}

}  // namespace web
