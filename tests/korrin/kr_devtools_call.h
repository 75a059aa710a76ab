// Sends one debugging-protocol command and waits for its reply, for tests that drive a browser
// directly: {ok, result JSON text} or {false, the protocol's error text}.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "korrin/kr_devtools_client.h"

namespace kr_test {

inline std::pair<bool, std::string> devToolsCall(CV::KrDevToolsClient& client,
                                                 const std::string& method,
                                                 const std::string& params,
                                                 const std::string& session = {}) {
    auto p = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    client.send(method, params, session, [p](const CV::KrDevToolsReply& r) {
        p->set_value({r.ok, r.ok ? CV::json::write(*r.result) : r.error});
    });
    auto f = p->get_future();
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << method << ": no reply";
        return {false, "no reply"};
    }
    return f.get();
}

}  // namespace kr_test
