/*
 * Keeps the page-reported flags and texts in two maps behind one mutex. handlePut merges a JSON
 * object into them, records which names actually changed, and then calls a copy of the observers
 * outside the lock for each changed name, in document order.
 */
#include "korrin/kr_client_state.h"

namespace KR_2_2 {

// Seeding the three focus flags as false means a first report of false for them is not a change,
// while a first report for any other flag name always is.
KrClientState::KrClientState(KrApiRoot* root)
    : KrApiPart(kName, root),
      flags_{{kTextEntryFocus, false}, {kWindowFocus, false}, {kViewFocus, false}} {}

bool KrClientState::flag(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = flags_.find(name);
    return it != flags_.end() && it->second;
}

std::string KrClientState::value(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
}

void KrClientState::addObserver(Observer observer) {
    std::lock_guard<std::mutex> guard(lock_);
    observers_.push_back(std::move(observer));
}

CV::HandlerStatus KrClientState::handlePut(const CV::RefPtr<CV::ServerRequest>& request) {
    CV::json::Document doc;
    // A body that does not parse, or is not an object, is refused with 400; numbers, nulls and
    // arrays inside a valid object are skipped without error.
    if (!request->readJson(doc) || !doc.IsObject())
        return 400;
    std::vector<std::string> changed;
    std::vector<Observer> observers;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& m : doc.GetObject()) {
            const std::string name(m.name.GetString(), m.name.GetStringLength());
            if (m.value.IsBool()) {
                const bool existed = flags_.count(name) > 0;
                auto& slot = flags_[name];
                if (!existed || slot != m.value.GetBool()) {
                    slot = m.value.GetBool();
                    changed.push_back(name);
                }
            } else if (m.value.IsString()) {
                std::string v(m.value.GetString(), m.value.GetStringLength());
                // operator[] inserts an empty string for a new name, so a first report of an empty
                // text counts as no change and notifies nobody.
                auto& slot = values_[name];
                if (slot != v) {
                    slot = std::move(v);
                    changed.push_back(name);
                }
            }
        }
        // Copying the observers lets them call flag(), value() or addObserver() without
        // deadlocking on the non-recursive mutex; an observer added meanwhile is not called for
        // this PUT.
        observers = observers_;
    }
    for (const auto& name : changed)
        for (const auto& o : observers)
            o(name);
    return 0;
}

}  // namespace KR_2_2
