#pragma once

// Execution of an escaped program: evaluates actions and runs the chosen escapers.

#include <cstddef>

#include "tmpl/escape.h"
#include "tmpl/template_set.h"

namespace tmpl::internal {

// Runs instance `index` of `prog` with `data` as its value. Output goes to `sink` in
// chunks of a few KiB; nothing buffered is written when execution fails.
// Throws base::Error when execution fails.
void Render(const Program& prog, std::size_t index, const Data& data, Sink& sink);

}  // namespace tmpl::internal
