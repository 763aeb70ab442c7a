#include "core/net/http_paths.h"

#include <system_error>
#include <vector>

#include "core/util/text.h"

namespace quillet::net {
namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? path.npos
                                                                        : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool inside(const std::filesystem::path& root, const std::filesystem::path& candidate) {
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c) {
        if (r->empty()) continue;  // the empty last element of a root ending in "/"
        if (c == candidate.end() || *r != *c) return false;
    }
    return true;
}

}  // namespace

std::optional<std::map<std::string, std::string>> match_route(std::string_view pattern,
                                                              std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    auto want = split_segments(pattern);
    auto have = split_segments(path);
    if (want.size() != have.size()) return std::nullopt;
    std::map<std::string, std::string> params;
    for (size_t i = 0; i < want.size(); ++i) {
        std::string_view w = want[i];
        if (w.size() >= 2 && w.front() == '{' && w.back() == '}') {
            if (have[i].empty()) return std::nullopt;
            params.emplace(std::string(w.substr(1, w.size() - 2)), std::string(have[i]));
        } else if (w != have[i]) {
            return std::nullopt;
        }
    }
    return params;
}

std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root,
                                                         std::string_view relative) {
    if (relative.find('\\') != std::string_view::npos ||
        relative.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::filesystem::path rel;
    for (std::string_view seg : split_segments(relative)) {
        if (seg == "..") return std::nullopt;
        if (seg.empty() || seg == ".") continue;
        rel /= std::string(seg);
    }
    std::error_code ec;
    auto real_root = std::filesystem::canonical(root, ec);
    if (ec) return std::nullopt;
    auto target = std::filesystem::canonical(real_root / rel, ec);
    if (ec || !inside(real_root, target)) return std::nullopt;
    if (std::filesystem::is_directory(target, ec)) {
        target = std::filesystem::canonical(target / "index.html", ec);
        if (ec || !inside(real_root, target)) return std::nullopt;
    }
    if (!std::filesystem::is_regular_file(target, ec)) return std::nullopt;
    return target;
}

std::string content_type_for(const std::filesystem::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
    };
    auto it = types.find(text::to_lower_ascii(file.extension().string()));
    return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace quillet::net
