// Counting throughput of the rate limiter's store, and its memory per client and
// under its memory limit.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ratelimit/limiter.h"
#include "ratelimit/store.h"

namespace {

using ratelimit::Limiter;
using ratelimit::MemoryStore;

const ratelimit::Rate kRate{.period = std::chrono::seconds(300), .limit = 150};
// A limit no run here reaches, for the runs that measure a table holding every client.
constexpr std::size_t kRoomForAll = std::size_t{4} << 30;

std::string ipv4(std::size_t n) {
  return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
         std::to_string(n & 255);
}

std::string ipv6(std::size_t n) {
  char text[48];
  std::snprintf(text, sizeof text, "2001:db8:%zx:%zx::%zx", (n >> 32) & 0xffff, (n >> 16) & 0xffff,
                n & 0xffff);
  return text;
}

long rssBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// Registered first, so the heap has not been grown and freed by other runs yet.
// range(0) clients, each new, into a store limited to range(1) MiB.
void BM_MemoryPerClient(benchmark::State& state, std::string (*address)(std::size_t)) {
  const std::size_t clients = static_cast<std::size_t>(state.range(0));
  const std::size_t limit = static_cast<std::size_t>(state.range(1)) << 20;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> addresses;
    addresses.reserve(clients);
    for (std::size_t i = 0; i < clients; ++i) addresses.push_back(address(i));
    malloc_trim(0);
    const long rssBefore = rssBytes();
    const std::size_t heapBefore = mallinfo2().uordblks + mallinfo2().hblkhd;
    state.ResumeTiming();

    auto store = std::make_shared<MemoryStore>(ratelimit::MemoryStoreOptions{.memoryLimit = limit});
    Limiter limiter(store, kRate);
    for (const std::string& a : addresses) benchmark::DoNotOptimize(limiter.Count(a));

    state.PauseTiming();
    const double rss = static_cast<double>(rssBytes() - rssBefore);
    const double heap = static_cast<double>(mallinfo2().uordblks + mallinfo2().hblkhd - heapBefore);
    const double held = static_cast<double>(store->Size());
    state.counters["rss_MiB"] = rss / (1 << 20);
    state.counters["heap_MiB"] = heap / (1 << 20);
    state.counters["heap_B_per_counter"] = heap / held;
    state.counters["counters"] = held;
    state.ResumeTiming();
  }
}
// Every client held: what one costs.
BENCHMARK_CAPTURE(BM_MemoryPerClient, ipv4, ipv4)
    ->Args({1'000'000, kRoomForAll >> 20})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemoryPerClient, ipv6, ipv6)
    ->Args({1'000'000, kRoomForAll >> 20})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// Five million clients in one window against the default limit of 64 MiB.
BENCHMARK_CAPTURE(BM_MemoryPerClient, ipv6_limited, ipv6)
    ->Args({5'000'000, 64})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Shared by the threads of one run; each thread counts its own present clients.
std::shared_ptr<Limiter> limiter;

void setUpLimiter(std::size_t clients, std::size_t memoryLimit = kRoomForAll,
                  std::string (*address)(std::size_t) = ipv4) {
  auto store =
      std::make_shared<MemoryStore>(ratelimit::MemoryStoreOptions{.memoryLimit = memoryLimit});
  limiter = std::make_shared<Limiter>(store, kRate);
  for (std::size_t i = 0; i < clients; ++i) (void)limiter->Count(address(i));
}

// Each thread counts its own range(0) present clients in turn: 4096 stay in the
// caches, 262144 per thread (a million in all at 4 threads) do not.
void BM_CountDistinctClients(benchmark::State& state) {
  const std::size_t perThread = static_cast<std::size_t>(state.range(0));
  if (state.thread_index() == 0)
    setUpLimiter(static_cast<std::size_t>(state.threads()) * perThread);
  std::vector<std::string> mine;
  for (std::size_t i = 0; i < perThread; ++i) {
    mine.push_back(ipv4(static_cast<std::size_t>(state.thread_index()) * perThread + i));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter->Count(mine[next]));
    next = (next + 1) % perThread;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountDistinctClients)
    ->Arg(4096)
    ->Arg(262144)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();

void BM_CountOneHotClient(benchmark::State& state) {
  if (state.thread_index() == 0) setUpLimiter(1);
  const std::string client = ipv4(0);
  for (auto _ : state) benchmark::DoNotOptimize(limiter->Count(client));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountOneHotClient)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// A new client each time: the insert path, which briefly locks a shard.
void BM_CountNewClients(benchmark::State& state) {
  if (state.thread_index() == 0) setUpLimiter(1);
  std::size_t n = static_cast<std::size_t>(state.thread_index() + 1) << 24;
  for (auto _ : state) benchmark::DoNotOptimize(limiter->Count(ipv4(n++)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountNewClients)
    ->Iterations(100000)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();

// A new client each time into a store full at the default limit, so that inserts
// drop the windows that end soonest, a batch at a time. IPv6 addresses, so that
// the threads' clients differ from each other and from those filling the store.
void BM_CountNewClientsFullStore(benchmark::State& state) {
  if (state.thread_index() == 0) setUpLimiter(1'000'000, ratelimit::kDefaultMemoryLimit, ipv6);
  std::size_t n = static_cast<std::size_t>(state.thread_index() + 1) << 24;
  for (auto _ : state) benchmark::DoNotOptimize(limiter->Count(ipv6(n++)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountNewClientsFullStore)
    ->Iterations(100000)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
