// Observable<T> / Observer<T>: a subject that hands a value (by reference) to every observer
// it was given, in address order. The file event monitor is such a subject and the
// application controller its observer.
//
// Ownership: the subject does not own its observers; an observer must outlive the subject
// or its last notify. There is no removal.
// Threads: addObserver and notify from any thread; the subject's lock (recursive) is held
// while observers run, so an observer may add observers or notify again on that thread.
#pragma once

#include <mutex>
#include <set>

namespace CV {

template <typename T>
class Observer {
  public:
    virtual ~Observer() = default;
    virtual void notify(T& value) = 0;
};

template <typename T>
class Observable {
  public:
    virtual ~Observable() = default;

    // Calls every observer with the value, under the lock.
    virtual void notify(T& value) {
        std::lock_guard<std::recursive_mutex> guard(observerLock_);
        for (Observer<T>* observer : observers_)
            observer->notify(value);
    }
    // Adding an observer that is already present does nothing.
    virtual void addObserver(Observer<T>* observer) {
        std::lock_guard<std::recursive_mutex> guard(observerLock_);
        observers_.insert(observer);
    }

  private:
    std::recursive_mutex observerLock_;  // guards observers_; held while observers run
    std::set<Observer<T>*> observers_;
};

}  // namespace CV
