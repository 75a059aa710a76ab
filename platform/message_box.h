// Modal messages to the user for the few moments when the program has no window of its own
// (a declined start, a failed hand-over). Shown with zenity when it is installed and a display
// exists; otherwise the caption and text go to standard error. Blocks the calling thread
// until the user closed the box. Thread-safe.
#pragma once

#include <string>

namespace platform {

enum class MessageBoxIcon { kNone, kError, kWarning, kInformation };

void showMessageBox(const std::string& text, const std::string& caption, MessageBoxIcon icon);

// A yes/no question; true when the user agreed. Without a display (or zenity) nobody can
// answer: caption and text go to standard error and the answer is no.
bool askQuestion(const std::string& text, const std::string& caption);

}  // namespace platform
