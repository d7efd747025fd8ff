#pragma once

#include "web/context.h"
#include "web/head_budget.h"
#include "web/transport.h"

namespace web {

class Router;

// Serves the exchanges of one connection, one after another, as long as their
// bytes have arrived: reads and checks each request's head (431 for a head over
// its limit or the head budget, 400 or 501 for framing it cannot trust, each
// closing the connection), fills the request, runs the router with a Context
// built from `settings`, and frames the answer: "100 Continue", the head, the
// length or chunks, keep-alive, draining an unread body, a broken connection.
// Returns whether the connection stays open for the next request; whatever
// goes wrong on it closes this connection only.
bool ServeExchanges(const Router& router, const HandlerSettings& settings, Transport& transport,
                    HeadBudget& headBudget);

}  // namespace web
