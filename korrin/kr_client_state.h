// KrClientState: the API part "clientState": focus flags and short texts that the page
// reports with PUT /kr_api/clientState. Any thread; one lock guards the tables and observers,
// which are called outside it with the name that changed.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "korrin/kr_api_part.h"

namespace KR_2_2 {

class KrClientState : public KrApiPart {
  public:
    static constexpr const char* kName = "clientState";
    static constexpr const char* kTextEntryFocus = "textEntryFocus";
    static constexpr const char* kWindowFocus = "windowFocus";
    static constexpr const char* kViewFocus = "viewFocus";
    using Observer = std::function<void(const std::string& name)>;

    explicit KrClientState(KrApiRoot* root);

    bool flag(const std::string& name) const;
    std::string value(const std::string& name) const;
    void addObserver(Observer observer);

    // A JSON object: booleans go to the flags, strings to the values, others are ignored.
    CV::HandlerStatus handlePut(const CV::RefPtr<CV::ServerRequest>& request) override;

  private:
    mutable std::mutex lock_;  // guards flags_, values_ and observers_
    std::map<std::string, bool> flags_;
    std::map<std::string, std::string> values_;
    std::vector<Observer> observers_;
};

}  // namespace KR_2_2
