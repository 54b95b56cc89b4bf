// A fuzz target's property check: a broken property stops the run like a crash, so libFuzzer
// keeps the input.
#pragma once

#define FUZZ_CHECK(cond)           \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)
