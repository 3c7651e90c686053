/*
 * Checks how a manager's single listener is fired: with none set, when it replaces itself
 * mid-call, and when it throws.
 */
#include "watchers/PrintersManager.h"

#include <gtest/gtest.h>

namespace kalv {
namespace {

TEST(PrintersManager, FiringWithoutAListenerDoesNothing) {
    TPrintersManager manager;
    EXPECT_NO_THROW(manager.NotifyListener());
}

TEST(PrintersManager, AListenerMayReplaceItselfWhileRunning) {
    TPrintersManager manager;
    int first = 0, second = 0;
    manager.SetListener([&] {
        ++first;
        // Takes effect from the next firing: the first leaves first=1, second=0, the next makes
        // second=1.
        manager.SetListener([&] { ++second; });
    });
    manager.NotifyListener();
    manager.NotifyListener();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST(PrintersManager, ListenerFailuresReachTheFiringThread) {
    TPrintersManager manager;
    manager.SetListener([] { throw std::runtime_error("boom"); });
    // A manager that swallowed the listener's exception would fail here.
    EXPECT_THROW(manager.NotifyListener(), std::runtime_error);
}

}  // namespace
}  // namespace kalv
