#pragma once

#include "net/transport.h"
#include "web/context.h"
#include "web/http/buffer_budget.h"

namespace web {

class Router;

// What the buffers of all connections of a server together may hold.
struct ExchangeBudgets {
  http::BufferBudget heads;   // request heads being read
  http::BufferBudget output;  // answers written but not yet taken by their clients
};

// Serves the exchanges of one connection, one after another, as long as their
// bytes have arrived: reads and checks each request's head (431 for a head over
// its limit or the head budget, 400 or 501 for framing it cannot trust, each
// closing the connection), fills the request, runs the router with a Context
// built from `settings`, and frames the answer: "100 Continue", the head, the
// length or chunks, keep-alive, draining an unread body, a broken connection.
// An answer's unsent bytes beyond a small buffer count against `budgets.output`;
// when it is spent, the answer waits for its client to read what went out.
// Returns whether the connection stays open for the next request; whatever
// goes wrong on it closes this connection only.
bool ServeExchanges(const Router& router, const HandlerSettings& settings,
                    net::Transport& transport, ExchangeBudgets& budgets);

}  // namespace web
