// tolva-wrapgen: the build-time tool that turns a folder of interface files into a wrap: a
// C++ source holding the wrap's manifest text and its item table, with the item bytes
// assembled straight from the files into the program's read-only data (.incbin), so the
// program carries the bytes once and never copies them at run time.
//
//   tolva-wrapgen --name TolvaAppWrap --class TolvaAppWrap --out gen.cpp
//                 --root client [--root more] [--file sub/path=/abs/file] [--file-root dir]
//
// Every regular file under a root (hidden files and folders skipped) becomes one item whose
// subPath is its path relative to that root with "/" separators; --file adds single files
// under a chosen subPath. Items are sorted bytewise by subPath and numbered asset_0, asset_1,
// ... in that order, so the output is the same for the same input. Runs once per wrap, single
// threaded, at build time only.
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Item {
    std::string subPath;
    std::string originalPath;
};

// MIME types by file extension (lower case, without the dot) for the manifest entries.
std::string mimeTypeFor(const std::string& subPath) {
    static const std::map<std::string, std::string> kTypes = {
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"js", "application/x-javascript"},
        {"mjs", "application/x-javascript"},
        {"json", "application/json"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"txt", "text/plain"},
    };
    auto dot = subPath.rfind('.');
    auto slash = subPath.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "application/octet-stream";
    std::string ext = subPath.substr(dot + 1);
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    auto it = kTypes.find(ext);
    return it == kTypes.end() ? "application/octet-stream" : it->second;
}

bool isIdentifier(const std::string& s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9'))
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// A C++ string literal for any bytes (split into lines to keep the output readable).
std::string cppLiteral(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n\"\n    \"";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\%03o", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// A path inside an assembler string: backslashes and quotes escaped.
std::string asmQuoted(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

void collect(const fs::path& root, std::vector<Item>& items) {
    if (!fs::is_directory(root))
        throw std::runtime_error("not a folder: " + root.string());
    auto it = fs::recursive_directory_iterator(root);
    for (; it != fs::recursive_directory_iterator(); ++it) {
        const auto name = it->path().filename().string();
        if (!name.empty() && name[0] == '.') {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file())
            continue;
        items.push_back({fs::relative(it->path(), root).generic_string(),
                         fs::absolute(it->path()).lexically_normal().string()});
    }
}

std::string manifestText(const std::string& name, const std::string& fileRoot,
                         const std::vector<Item>& items) {
    rapidjson::StringBuffer buf;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
    w.SetIndent(' ', 2);
    w.StartObject();
    w.Key("identity");
    w.StartObject();
    w.Key("name");
    w.String(name.c_str());
    w.Key("kind");
    w.String("KrWrapManifest");
    w.Key("manifestVersion");
    w.Int(1);
    w.EndObject();
    w.Key("properties");
    w.StartObject();
    w.Key("fileRoot");
    w.String(fileRoot.c_str());
    w.EndObject();
    w.Key("items");
    w.StartArray();
    for (std::size_t i = 0; i < items.size(); ++i) {
        w.StartObject();
        w.Key("id");
        w.String(("asset_" + std::to_string(i)).c_str());
        w.Key("originalPath");
        w.String(items[i].originalPath.c_str());
        w.Key("subPath");
        w.String(items[i].subPath.c_str());
        w.Key("mimeType");
        w.String(mimeTypeFor(items[i].subPath).c_str());
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize());
}

std::string generate(const std::string& name, const std::string& cls, const std::string& fileRoot,
                     const std::vector<Item>& items) {
    const std::string manifest = manifestText(name, fileRoot, items);
    std::ostringstream o;
    o << "// Generated by tolva-wrapgen for the wrap " << name << "; edit the source files.\n"
      << "#include \"korrin/kr_wraps.h\"\n\n";
    o << "__asm__(\n    \".section .rodata.tolva_wrap_" << cls << ",\\\"a\\\",@progbits\\n\"\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string sym = "tolva_wrap_" + cls + "_" + std::to_string(i);
        o << "    \".balign 16\\n\"\n"
          << "    \".globl " << sym << "\\n.hidden " << sym << "\\n\"\n"
          << "    \".globl " << sym << "_end\\n.hidden " << sym << "_end\\n\"\n"
          << "    \"" << sym << ":\\n\"\n"
          << "    \".incbin "
          << cppLiteral("\"" + asmQuoted(items[i].originalPath) + "\"").substr(1) << "\n    \"\\n"
          << sym << "_end:\\n\"\n";
    }
    o << "    \".previous\\n\");\n\n";
    o << "extern \"C\" {\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string sym = "tolva_wrap_" + cls + "_" + std::to_string(i);
        o << "__attribute__((visibility(\"hidden\"))) extern const unsigned char " << sym << "[];\n"
          << "__attribute__((visibility(\"hidden\"))) extern const unsigned char " << sym
          << "_end[];\n";
    }
    o << "}\n\nnamespace {\n\nconst char kManifest[] =\n    " << cppLiteral(manifest) << ";\n\n";
    o << "const KR_2_2::KrGeneratedItem kItems[] = {\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string sym = "tolva_wrap_" + cls + "_" + std::to_string(i);
        o << "    {\"asset_" << i << "\", " << sym << ", " << sym << "_end},\n";
    }
    if (items.empty())
        o << "    {nullptr, nullptr, nullptr},\n";
    o << "};\n\n}  // namespace\n\n"
      << "namespace KR_2_2 {\n\n"
      << "CV::RefPtr<KrWrap> " << cls << "::createWrap() {\n"
      << "    return buildGeneratedWrap(std::string_view(kManifest, sizeof(kManifest) - 1),\n"
      << "                              std::span<const KrGeneratedItem>(kItems, " << items.size()
      << "));\n}\n\n}  // namespace KR_2_2\n";
    return o.str();
}

int usage() {
    std::cerr << "usage: tolva-wrapgen --name NAME --class CLASS --out FILE.cpp "
                 "[--root DIR]... [--file SUBPATH=PATH]... [--file-root DIR]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name, cls, out, fileRoot;
    std::vector<std::string> roots;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--name")
            name = value;
        else if (arg == "--class")
            cls = value;
        else if (arg == "--out")
            out = value;
        else if (arg == "--root")
            roots.push_back(value);
        else if (arg == "--file")
            files.push_back(value);
        else if (arg == "--file-root")
            fileRoot = value;
        else
            return usage();
    }
    if (name.empty() || out.empty() || !isIdentifier(cls))
        return usage();
    try {
        std::vector<Item> items;
        for (const auto& r : roots)
            collect(r, items);
        for (const auto& f : files) {
            auto eq = f.find('=');
            if (eq == std::string::npos || eq == 0)
                return usage();
            const fs::path p = f.substr(eq + 1);
            if (!fs::is_regular_file(p))
                throw std::runtime_error("not a file: " + p.string());
            items.push_back({f.substr(0, eq), fs::absolute(p).lexically_normal().string()});
        }
        std::sort(items.begin(), items.end(),
                  [](const Item& a, const Item& b) { return a.subPath < b.subPath; });
        for (std::size_t i = 1; i < items.size(); ++i)
            if (items[i].subPath == items[i - 1].subPath)
                throw std::runtime_error("two files for the subPath " + items[i].subPath);
        if (fileRoot.empty() && !roots.empty())
            fileRoot = fs::absolute(roots.front()).lexically_normal().string();
        const std::string text = generate(name, cls, fileRoot, items);
        // Written every time: the bytes come in through .incbin, so a changed item must
        // rebuild this source even when its text stays the same.
        std::ofstream o(out, std::ios::binary | std::ios::trunc);
        o << text;
        if (!o)
            throw std::runtime_error("cannot write " + out);
    } catch (const std::exception& e) {
        std::cerr << "tolva-wrapgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
