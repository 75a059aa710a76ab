// Reading the service's analytics sink in tests: every line of "<service data>/analytics.jsonl"
// of the test's HOME, as {"call", "sessionId", "content"} records, in the order written.
#pragma once

#include <picojson.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/known_folders.h"

namespace tolva::test {

struct SinkLine {
    std::string call;
    std::string sessionId;
    picojson::object content;
};

inline std::filesystem::path analyticsSinkFile() {
    return platform::KnownFolders::commonData() / "Corvane" / ".service" / "analytics.jsonl";
}

inline std::vector<SinkLine> readAnalyticsSink() {
    std::vector<SinkLine> lines;
    std::ifstream in(analyticsSinkFile());
    std::string text;
    while (std::getline(in, text)) {
        picojson::value v;
        if (!picojson::parse(v, text).empty() || !v.is<picojson::object>())
            continue;
        const auto& o = v.get<picojson::object>();
        SinkLine line;
        line.call = o.at("call").to_str();
        line.sessionId = o.at("sessionId").to_str();
        if (o.at("content").is<picojson::object>())
            line.content = o.at("content").get<picojson::object>();
        lines.push_back(std::move(line));
    }
    return lines;
}

// The "key=value" parameters of a stored event, in order, joined by spaces.
inline std::string eventParameters(const SinkLine& line) {
    std::string out;
    const auto it = line.content.find("parameters");
    if (it == line.content.end() || !it->second.is<picojson::array>())
        return out;
    for (const auto& p : it->second.get<picojson::array>()) {
        const auto& o = p.get<picojson::object>();
        if (!out.empty())
            out += ' ';
        out += o.at("key").to_str() + "=" + o.at("value").to_str();
    }
    return out;
}

// The calls in the sink ("startsession", "storeevent <name> <parameters>", "endsession").
inline std::vector<std::string> sinkCalls() {
    std::vector<std::string> calls;
    for (const auto& line : readAnalyticsSink()) {
        std::string call = line.call;
        if (call == "storeevent") {
            call += " " + line.content.at("eventName").to_str();
            const std::string parameters = eventParameters(line);
            if (!parameters.empty())
                call += " " + parameters;
        }
        calls.push_back(call);
    }
    return calls;
}

}  // namespace tolva::test
