#include <unistd.h>

#include <string>
#include <vector>

#include "platform/known_folders.h"
#include "platform/message_box.h"
#include "platform/process.h"

namespace platform {
namespace {

bool displayExists() {
    return !environment("DISPLAY").empty() || !environment("WAYLAND_DISPLAY").empty();
}

void writeAll(int fd, const std::string& s) {
    const char* p = s.data();
    std::size_t n = s.size();
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

void showMessageBox(const std::string& text, const std::string& caption, MessageBoxIcon icon) {
    if (displayExists() && programExists("zenity")) {
        // zenity has no box without an icon; a plain one shows the information icon.
        const char* kind = icon == MessageBoxIcon::kError     ? "--error"
                           : icon == MessageBoxIcon::kWarning ? "--warning"
                                                              : "--info";
        std::vector<std::string> argv{"zenity", kind, "--no-markup", "--title=" + caption,
                                      "--text=" + text};
        // A message box waits for the user; the long limit only keeps a lost dialog from
        // holding the program forever.
        // zenity ends with 255 when it could not show the box at all.
        if (auto r = runAndCapture(argv, std::chrono::hours(12)); r && r->exitCode != 255)
            return;
    }
    writeAll(STDERR_FILENO, caption + ": " + text + "\n");
}

bool askQuestion(const std::string& text, const std::string& caption) {
    if (displayExists() && programExists("zenity")) {
        std::vector<std::string> argv{"zenity", "--question", "--no-markup", "--title=" + caption,
                                      "--text=" + text};
        // 0 = yes, 1 = no (or closed); 255 = no box could be shown.
        if (auto r = runAndCapture(argv, std::chrono::hours(12)); r && r->exitCode != 255)
            return r->exitCode == 0;
    }
    writeAll(STDERR_FILENO, caption + ": " + text + " (no display to ask on: no)\n");
    return false;
}

}  // namespace platform
