// Hands a link or file to the desktop's default handler (a mail program for mailto:, our own
// program for tlapp:, a browser for web pages) without a shell: `xdg-open` with the target as
// its one argument. Thread-safe; returns at once.
#pragma once

#include <string>

namespace platform {

// True when the handler program was started (not whether it found an application).
bool openWithDefaultHandler(const std::string& target, std::string* error = nullptr);

}  // namespace platform
