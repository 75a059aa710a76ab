/*
 * Registers the program for the two link schemes on Linux. desktopEntryText builds an entry whose
 * Exec line quotes the program path, and registerUrlSchemes writes it into the local application
 * folder only when the file differs. It then passes mimeapps.list from the roaming folder through
 * withDefaultApplications, which edits the text line by line, and writes it back only when it
 * changed. Both writes go through writeReplacing, and file errors end the step quietly rather than
 * throwing.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/url_schemes.h"
#include "platform/known_folders.h"

namespace fs = std::filesystem;

namespace CV {
namespace {

constexpr const char* kDefaultGroup = "[Default Applications]";
// The two schemes, in the order they are registered.
constexpr const char* kSchemes[] = {"corvane", "tlapp"};

// Quotes a program path for an Exec line: inside double quotes the characters " ` $ and \ are
// escaped with a backslash, and % is doubled so that it is not taken for a field code. The
// desktop-entry string rules then escape every backslash once more.
std::string quotedExecArgument(const std::string& path) {
    // Example: the path /a$b%c first becomes "/a\$b%%c" with its quotes, and the second pass turns
    // that into "/a\\$b%%c".
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The second pass doubles every backslash, including those the first pass added, so one
    // backslash in the path ends as four.
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Strips spaces, tabs and carriage returns, so a file with CRLF line endings still matches headers
// and keys; an all-blank line gives an empty string.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string readWhole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// Replaces the file through a temporary file beside it, so a reader never sees half of it.
void writeReplacing(const fs::path& target, const std::string& content) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    fs::path tmp = target;
    // The process id in the temporary's name keeps two copies starting at once from writing the
    // same temporary file.
    tmp += ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return;
        out << content;
        out.flush();
        // When the write fails, the temporary is removed and the target is left as it was.
        if (!out) {
            out.close();
            fs::remove(tmp, ec);
            return;
        }
    }
    fs::rename(tmp, target, ec);
    if (ec)
        fs::remove(tmp, ec);
}

}  // namespace

std::optional<std::string> desktopEntryText(const std::string& programPath) {
    if (programPath.empty())
        return std::nullopt;
    // Control characters are refused because the entry is line-based: a newline in the path would
    // start a new key.
    for (unsigned char c : programPath)
        if (c < 0x20 || c == 0x7f)
            return std::nullopt;
    std::string mimeTypes;
    for (const char* scheme : {"tlapp", "corvane"})
        mimeTypes += std::string("x-scheme-handler/") + scheme + ";";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tolva App\n"
           "Comment=URL:Tolva App Protocol\n"
           "Exec=" +
           quotedExecArgument(programPath) +
           " %u\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=" +
           mimeTypes + "\n";
}

std::string withDefaultApplications(const std::string& mimeAppsList,
                                    const std::vector<std::pair<std::string, std::string>>& keys) {
    std::vector<std::string> lines;
    {
        std::istringstream in(mimeAppsList);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    std::vector<std::string> out;
    // Because written stays set once a key is emitted, a second [Default Applications] header does
    // not add the keys again.
    bool inGroup = false, sawGroup = false;
    std::vector<bool> written(keys.size(), false);
    auto flushMissing = [&](std::vector<std::string>& into) {
        // New keys go right after the group's last entry, ahead of any blank lines.
        size_t at = into.size();
        // Example: for "[Default Applications]", "a=b", "" the index stops at 2, so the new keys
        // go between "a=b" and the blank line.
        while (at > 0 && trim(into[at - 1]).empty())
            --at;
        std::vector<std::string> add;
        for (size_t i = 0; i < keys.size(); ++i)
            if (!written[i])
                add.push_back(keys[i].first + "=" + keys[i].second), written[i] = true;
        into.insert(into.begin() + static_cast<long>(at), add.begin(), add.end());
    };
    for (const std::string& line : lines) {
        std::string t = trim(line);
        if (!t.empty() && t.front() == '[') {
            if (inGroup)
                flushMissing(out);
            inGroup = t == kDefaultGroup;
            sawGroup = sawGroup || inGroup;
            out.push_back(line);
            continue;
        }
        if (inGroup) {
            size_t eq = t.find('=');
            // A line without '=' gets an empty key and is kept unchanged below.
            std::string key = eq == std::string::npos ? std::string() : trim(t.substr(0, eq));
            bool replaced = false;
            for (size_t i = 0; i < keys.size(); ++i) {
                if (key != keys[i].first)
                    continue;
                // A second line of the same key is dropped: the group keeps one value.
                if (!written[i])
                    out.push_back(keys[i].first + "=" + keys[i].second);
                written[i] = true;
                replaced = true;
                break;
            }
            if (replaced)
                continue;
        }
        out.push_back(line);
    }
    if (inGroup)
        flushMissing(out);
    // Without any such group, a blank separator, the header and every key are appended at the end
    // of the text.
    if (!sawGroup) {
        if (!out.empty() && !trim(out.back()).empty())
            out.push_back("");
        out.push_back(kDefaultGroup);
        flushMissing(out);
    }
    std::string text;
    for (const std::string& line : out)
        text += line + "\n";
    return text;
}

void registerUrlSchemes(const std::string& programPath) {
    auto entry = desktopEntryText(programPath);
    if (!entry)
        return;
    fs::path applications = platform::KnownFolders::localAppData() / "applications";
    fs::path entryFile = applications / kDesktopEntryName;
    // A missing file reads as empty, so it is written; an identical entry is left alone, which
    // avoids a write on every start.
    if (readWhole(entryFile) != *entry)
        writeReplacing(entryFile, *entry);

    // Each scheme's default names the desktop entry file, whose Exec line starts this program.
    std::vector<std::pair<std::string, std::string>> keys;
    for (const char* scheme : kSchemes)
        keys.emplace_back(std::string("x-scheme-handler/") + scheme, kDesktopEntryName);
    fs::path mimeApps = platform::KnownFolders::roamingAppData() / "mimeapps.list";
    std::string before = readWhole(mimeApps);
    std::string after = withDefaultApplications(before, keys);
    if (after != before)
        writeReplacing(mimeApps, after);
}

}  // namespace CV
