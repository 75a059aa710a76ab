// The subject/observer pair: every observer once, in address order, no duplicates.
#include "foundation/observable.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Appends its id to the shared vector, so the vector records the order in which observers were
// notified.
struct Counter : CV::Observer<std::vector<int>> {
    void notify(std::vector<int>& value) override {
        value.push_back(id);
        ++calls;
    }
    int id = 0;
    int calls = 0;
};

// Observers are added out of order, and one of them twice, yet each is notified once as 0, 1, 2.
// That is address order, since array elements lie at rising addresses.
TEST(Observable, NotifiesEachObserverOnceInAddressOrder) {
    Counter observers[3];
    for (int i = 0; i < 3; ++i)
        observers[i].id = i;
    CV::Observable<std::vector<int>> subject;
    subject.addObserver(&observers[2]);
    subject.addObserver(&observers[0]);
    subject.addObserver(&observers[1]);
    subject.addObserver(&observers[0]);  // already present
    std::vector<int> order;
    subject.notify(order);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (const auto& o : observers)
        EXPECT_EQ(o.calls, 1);
}

}  // namespace
