// CV::InterfaceStore: the process-wide registry of service interfaces. Code asks for an
// interface by its type and gets the one registered implementation, created on first use:
//
//   auto* http = CV::InterfaceStore::instance().get<CV::IHttpRequest>();
//
// Items are keyed by the hash of the interface type's run-time type name. instance() is
// created on first call, registers CV::IHttpRequest (made by CV::HttpRequestProxy) and is
// never destroyed.
//
// Threads: every operation from any thread. The store lock guards the item table; each lazy
// item's lock makes its first creation happen once even when several threads ask at once.
// No lock is held while an implementation is used.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "foundation/ref_ptr.h"

namespace CV {

using InterfaceKey = std::uint64_t;

// The key under which an interface type is stored.
template <typename Interface>
InterfaceKey interfaceKey() {
    return static_cast<InterfaceKey>(typeid(Interface).hash_code());
}

class IInterfaceStoreItem {
  public:
    virtual ~IInterfaceStoreItem() = default;
    virtual const InterfaceKey& id() const = 0;
    // The implementation as a pointer to its interface type, untyped.
    virtual void* get() = 0;
};

// A bare key, for look-ups.
class InterfaceStoreItemId : public IInterfaceStoreItem {
  public:
    explicit InterfaceStoreItemId(InterfaceKey key) : key_(key) {}
    const InterfaceKey& id() const override { return key_; }
    void* get() override { return nullptr; }

  private:
    InterfaceKey key_;
};

// An item that creates its implementation with the factory on the first get() and owns it.
// An empty factory makes that get() throw std::bad_function_call.
template <typename Interface, typename Implementation,
          typename Factory = std::function<Implementation*()>>
class TInterfaceStoreItemLazy : public IInterfaceStoreItem {
  public:
    explicit TInterfaceStoreItemLazy(Factory factory)
        : factory_(std::move(factory)), key_(interfaceKey<Interface>()) {}

    const InterfaceKey& id() const override { return key_; }

    void* get() override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!instance_)
            instance_.reset(factory_());
        return static_cast<Interface*>(instance_.get());
    }

  private:
    std::mutex lock_;  // guards instance_ (its first creation)
    std::unique_ptr<Implementation> instance_;
    Factory factory_;
    InterfaceKey key_;
};

class IInterfaceStore {
  public:
    virtual ~IInterfaceStore() = default;
    // The implementation registered under the key, or null.
    virtual void* get(InterfaceKey key) = 0;
    // Inserts the item unless one with its key exists (the existing one stays).
    virtual void add(RefPtr<IInterfaceStoreItem> item) = 0;
    // Drops the store's handle of the item with the key.
    virtual void remove(InterfaceKey key) = 0;
};

class InterfaceStore : public IInterfaceStore {
  public:
    // The process-wide store, with CV::IHttpRequest registered.
    static InterfaceStore& instance();

    // An empty store (the program uses instance()).
    InterfaceStore() = default;

    void* get(InterfaceKey key) override;
    void add(RefPtr<IInterfaceStoreItem> item) override;
    void remove(InterfaceKey key) override;

    // The implementation of the interface type, or null.
    template <typename Interface>
    Interface* get() {
        return static_cast<Interface*>(get(interfaceKey<Interface>()));
    }

  private:
    std::mutex lock_;  // guards items_
    std::map<InterfaceKey, RefPtr<IInterfaceStoreItem>> items_;
};

}  // namespace CV
