#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"

namespace web {

class RouteTree;
class RouteGroup;

// The router: one prefix tree of routes per method and the engine-wide
// middleware. It is built at start-up and only read while serving.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends engine-wide middleware; it reaches the routes registered after it
  // and the not-found answer.
  void Use(Handler middleware);

  // Puts a handler first in the chain of each route registered after this
  // call, made from the route's method and registered pattern ("/:post"); the
  // not-found chain gets one made from an empty method and pattern. Meant for
  // figures counted per route, which must not name what a request asked for.
  using RouteMiddleware = std::function<Handler(std::string_view method, std::string_view pattern)>;
  void UsePerRoute(RouteMiddleware make);

  // A group under `prefix` that starts with a copy of the engine-wide middleware.
  RouteGroup Group(std::string_view prefix);

  // Registers a route; its chain is the engine-wide middleware held now, then the handler.
  void Handle(std::string_view method, std::string_view path, Handler handler);
  void GET(std::string_view path, Handler handler) { Handle("GET", path, std::move(handler)); }
  void POST(std::string_view path, Handler handler) { Handle("POST", path, std::move(handler)); }
  void HEAD(std::string_view path, Handler handler) { Handle("HEAD", path, std::move(handler)); }

  // Routes one request whose Request has been filled in: runs the route's chain,
  // answers a trailing-slash redirect, or runs the not-found chain.
  void Serve(Context& context) const;

 private:
  friend class RouteGroup;
  void add(std::string_view method, const std::string& path, HandlerChain chain);
  void rebuildNotFound();

  HandlerChain middleware_;
  RouteMiddleware perRoute_;
  std::vector<std::pair<std::string, std::unique_ptr<RouteTree>>> trees_;
  HandlerChain notFound_;
};

// Routes under a common prefix that share middleware. The chain of a route is
// the group's middleware at the moment the route is registered.
class RouteGroup {
 public:
  void Use(Handler middleware) { middleware_.push_back(std::move(middleware)); }
  RouteGroup Group(std::string_view prefix) const;

  void Handle(std::string_view method, std::string_view path, Handler handler);
  void GET(std::string_view path, Handler handler) { Handle("GET", path, std::move(handler)); }
  void POST(std::string_view path, Handler handler) { Handle("POST", path, std::move(handler)); }
  void HEAD(std::string_view path, Handler handler) { Handle("HEAD", path, std::move(handler)); }

 private:
  friend class Router;
  RouteGroup(Router& router, std::string prefix, HandlerChain middleware);

  Router& router_;
  std::string prefix_;
  HandlerChain middleware_;
};

}  // namespace web
