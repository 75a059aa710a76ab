// The interface registry: keys, lazy creation (once, even under contention), removal.
#include "foundation/interface_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

class IGreeter {
  public:
    virtual ~IGreeter() = default;
    virtual int greet() = 0;
};

// A second base in front, so the interface part does not start at the object's address.
struct Padding {
    virtual ~Padding() = default;
    long pad = 7;
};

// Counters shared by every test in this file, reset in SetUp, so each test can check how often a
// Greeter was built or destroyed.
std::atomic<int> created{0};
std::atomic<int> destroyed{0};

// Padding comes first among the bases, so turning a Greeter* into an IGreeter* moves the pointer;
// a greet() that works through the pointer from get<IGreeter>() shows the store returns the
// interface part and not the object's start address.
class Greeter : public Padding, public IGreeter {
  public:
    explicit Greeter(int n) : n_(n) { ++created; }
    ~Greeter() override { ++destroyed; }
    int greet() override { return n_; }

  private:
    int n_;
};

using LazyGreeter = CV::TInterfaceStoreItemLazy<IGreeter, Greeter>;

class InterfaceStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        created = 0;
        destroyed = 0;
    }
    CV::InterfaceStore store_;
};

TEST_F(InterfaceStoreTest, UnknownKeyGivesNull) {
    EXPECT_EQ(store_.get(CV::interfaceKey<IGreeter>()), nullptr);
    EXPECT_EQ(store_.get<IGreeter>(), nullptr);
    // An item that carries only the key: the lookup now finds an entry but still yields null.
    store_.add(CV::makeRef<CV::InterfaceStoreItemId>(CV::interfaceKey<IGreeter>()));
    EXPECT_EQ(store_.get<IGreeter>(), nullptr);  // a bare key holds no implementation
}

TEST_F(InterfaceStoreTest, CreatesLazilyOnceAndReturnsTheInterfacePart) {
    // Adding the item does not call the factory; created stays 0 until the first get.
    store_.add(CV::makeRef<LazyGreeter>([] { return new Greeter(1); }));
    EXPECT_EQ(created, 0);
    IGreeter* first = store_.get<IGreeter>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->greet(), 1);
    // A second get returns the same pointer without calling the factory again, so created stays at
    // 1.
    EXPECT_EQ(store_.get<IGreeter>(), first);
    EXPECT_EQ(created, 1);
}

TEST_F(InterfaceStoreTest, SecondItemWithTheSameKeyIsIgnored) {
    store_.add(CV::makeRef<LazyGreeter>([] { return new Greeter(1); }));
    // Same key as the item above: get still answers with the first factory's Greeter, whose
    // greet() gives 1.
    store_.add(CV::makeRef<LazyGreeter>([] { return new Greeter(2); }));
    EXPECT_EQ(store_.get<IGreeter>()->greet(), 1);
}

TEST_F(InterfaceStoreTest, RemoveDropsTheItemAndItsImplementation) {
    store_.add(CV::makeRef<LazyGreeter>([] { return new Greeter(1); }));
    ASSERT_NE(store_.get<IGreeter>(), nullptr);
    // Removing the key destroys the Greeter made by the earlier get, so destroyed goes from 0 to
    // 1.
    store_.remove(CV::interfaceKey<IGreeter>());
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(store_.get<IGreeter>(), nullptr);
}

TEST_F(InterfaceStoreTest, EmptyFactoryThrowsBadFunctionCall) {
    // An empty std::function as factory: the first get calls it, and std::bad_function_call comes
    // out of get.
    store_.add(CV::makeRef<LazyGreeter>(std::function<Greeter*()>()));
    EXPECT_THROW(store_.get<IGreeter>(), std::bad_function_call);
}

TEST_F(InterfaceStoreTest, ConcurrentFirstUseCreatesOne) {
    store_.add(CV::makeRef<LazyGreeter>([] {
        // The sleep keeps creation in progress while the other threads reach get, so any creation
        // that is not serialised would show as created above 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return new Greeter(5);
    }));
    std::vector<IGreeter*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = store_.get<IGreeter>(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(created, 1);
    for (IGreeter* p : seen)
        EXPECT_EQ(p, seen[0]);
}

}  // namespace
