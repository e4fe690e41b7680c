// Seeds for randomised tests: KALMO_TEST_SEED replays a failure; the seed in use is printed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace kalmo::test {

inline uint32_t testSeed(const char *suite) {
    const char *text = std::getenv("KALMO_TEST_SEED");
    const uint32_t seed = text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 0))
                                          : static_cast<uint32_t>(std::random_device{}());
    std::printf("%s seed %u (set KALMO_TEST_SEED to repeat)\n", suite, seed);
    return seed;
}

}  // namespace kalmo::test
