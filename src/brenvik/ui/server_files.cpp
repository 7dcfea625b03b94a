// The monitor page's files: "index.html" for "/" (marked for light mode), anything below the
// static folder for "/static/...", never a file outside it.
#include "brenvik/ui/server.h"

#include "brenvik/base/file.h"

namespace brenvik::ui {

namespace {

// Maps file names to media types and sends one file from the static folder. A requested path
// passes two checks: relative_path_inside judges its text alone, then _file resolves the real
// locations on disk and is_below compares them. Both must pass before the file is read, and a
// refusal by either gives the same not-found reply.
struct MediaType {
    std::string_view ext;
    std::string_view type;
};

// media_type compares these with lower-cased text, so a new entry must be lower case and keep its
// dot.
inline constexpr MediaType MEDIA_TYPES[] = {
    {".html", "text/html"},        {".htm", "text/html"},
    {".js", "text/javascript"},    {".mjs", "text/javascript"},
    {".css", "text/css"},          {".json", "application/json"},
    {".map", "application/json"},  {".txt", "text/plain"},
    {".xml", "text/xml"},          {".svg", "image/svg+xml"},
    {".png", "image/png"},         {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
    {".webp", "image/webp"},       {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},        {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},          {".otf", "font/otf"},
    {".wasm", "application/wasm"}, {".wav", "audio/x-wav"},
    {".mp3", "audio/mpeg"},        {".pdf", "application/pdf"},
};

// True when ancestor is a proper ancestor of path (both real locations).
bool is_below(const std::filesystem::path &ancestor, const std::filesystem::path &path) {
    // Compares whole components, not characters, so "/a/static" is no ancestor of "/a/static2/x".
    // Equal paths give false, because p is then at its end too.
    auto a = ancestor.begin();
    auto p = path.begin();
    for (; a != ancestor.end(); ++a, ++p) {
        if (p == path.end() || *a != *p)
            return false;
    }
    return p != path.end();
}

} // namespace

std::string media_type(const std::filesystem::path &name) {
    std::string file = name.filename().string();
    std::size_t dot = file.rfind('.');
    // A dot in first place starts a hidden name, not an extension: ".css" gets the fallback type,
    // while "app.min.js" is judged by ".js".
    if (dot == std::string::npos || dot == 0)
        return "application/octet-stream";
    std::string ext = ascii_lower(file.substr(dot));
    for (const auto &m : MEDIA_TYPES)
        if (m.ext == ext)
            return std::string(m.type);
    return "application/octet-stream";
}

bool relative_path_inside(std::string_view rel) {
    if (rel.empty())
        return true;
    // Joining a folder with an absolute path drops the folder, so a rel of "/a" would name a file
    // at the root.
    if (rel.front() == '/')
        return false;
    // Levels below the start: "a/../b" runs 1, 0, 1 and passes, while "a/../../b" reaches -1 and
    // fails, even though it goes down again afterwards.
    int depth = 0;
    std::size_t i = 0;
    // The bound includes size() so that a trailing slash, as in "css/", gives one last empty
    // segment and then ends the loop.
    while (i <= rel.size()) {
        std::size_t slash = rel.find('/', i);
        std::string_view seg =
            rel.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
        if (seg == "..") {
            if (--depth < 0)
                return false;
        } else if (!seg.empty() && seg != ".") {
            ++depth;
        }
        if (slash == std::string_view::npos)
            break;
        i = slash + 1;
    }
    return true;
}

void Handler::_file(const std::filesystem::path &path, const std::string &rel, bool head_only,
                    bool light) {
    namespace fs = std::filesystem;
    if (!relative_path_inside(rel))
        return _not_found();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return _not_found();
    fs::path real_dir = fs::canonical(_server.static_dir(), ec);
    if (ec)
        return _not_found();
    // A link inside the folder may point elsewhere, which the text check cannot see. The folder is
    // resolved as well, since it may be reached through a link itself.
    fs::path real_file = fs::canonical(path, ec);
    if (ec || !is_below(real_dir, real_file))
        return _not_found();

    std::string data = read_whole_file(path);
    if (light) {
        static constexpr std::string_view tag = "<body>";
        // Changes just the first exact "<body>"; a tag that already has attributes is sent as it
        // stands.
        std::size_t at = data.find(tag);
        if (at != std::string::npos)
            data.replace(at, tag.size(), "<body class=\"light\">");
    }
    _ex.reply(200, media_type(path), data, {{"Cache-Control", "no-store"}}, head_only);
}

} // namespace brenvik::ui
