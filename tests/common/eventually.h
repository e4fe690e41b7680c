// Waits for a condition that another thread makes true; for tests.
#pragma once

#include <chrono>
#include <thread>

namespace kalmo::test {

// Polls pred every millisecond for up to a few seconds; true once it holds.
template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 3000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

}  // namespace kalmo::test
