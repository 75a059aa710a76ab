/*
 * Gives the adapter types their defaults: a console logger that writes each page message at info
 * level as "file:line message", and an initialize returning a promise made with true.
 */
#include "korrin/kr_view_adapter.h"

#include "foundation/logger.h"

namespace KR_2_2 {

KrConsoleLogger::KrConsoleLogger(const std::string& channel)
    : log_(CV::Logger::instance().getComponent(channel.c_str())) {}

void KrConsoleLogger::log(const std::string& message, const std::string& file, int line) {
    CV::LogLine(log_, CV::kLogInfo) << file << ":" << line << " " << message;
}

CV::RefPtr<CV::Promise<bool>> KrViewAdapter::initialize() {
    return CV::makeRef<CV::Promise<bool>>(true);
}

}  // namespace KR_2_2
