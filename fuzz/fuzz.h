// What the libFuzzer targets share: a property that must hold, checked in every build.
#pragma once

#include <cstdio>
#include <cstdlib>

// Fails the run with the property's text: libFuzzer keeps the input that broke it.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (false)
