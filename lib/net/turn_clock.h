#pragma once

#include <ctime>

namespace net {

// The wall-clock second in which this thread's event loop last woke from its
// wait, read once per turn: what the answers of the turn are dated with. -1 on
// a thread that runs no event loop.
std::time_t TurnSecond();

// Reads the clock for the turn of this thread's event loop that begins.
void StartTurn();
// This thread runs no event loop any more.
void EndTurns();

}  // namespace net
