// What the files behind helper_metrics.h share: the registry of the figures
// counted on the way, which the scrape reads, and what the listener sets up.
#pragma once

#include "helper/helper_metrics.h"
#include "metrics/metrics.h"

namespace helper {

// The figures counted as events happen (requests, MySQL operations, the rate
// limit's calls, migrations); Scrape writes them out with those read then.
metrics::Registry& CountedFigures();

// Makes every series of the counted events that a known sequence of events
// moves, so that a scrape shows each from the start (the rate limit's Redis
// calls only when `redis`), and counts the waits for MySQL connection slots.
void StartCountingEvents(bool redis);

// The version and revision that quillary_build_info shows.
void NameBuild(BuildInfo build);

}  // namespace helper
