// Waits for a condition that another thread makes true; for tests.
#pragma once

#include <chrono>
#include <thread>

namespace kalmo::test {

// Polls pred every millisecond, by default for about three seconds; true once it holds.
template <typename Pred>
bool eventually(Pred pred, int polls = 3000) {
    for (int i = 0; i < polls; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

}  // namespace kalmo::test
