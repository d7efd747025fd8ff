/*
 * Keeps one wall-clock second per thread, which StartTurn refreshes and TurnSecond returns without
 * reading the clock.
 */
#include "net/turn_clock.h"

#include <chrono>

namespace net {
namespace {

constinit thread_local std::time_t turnSecond = -1;

}  // namespace

std::time_t TurnSecond() { return turnSecond; }

void StartTurn() {
  turnSecond = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

void EndTurns() { turnSecond = -1; }

}  // namespace net
