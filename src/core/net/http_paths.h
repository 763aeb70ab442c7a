#pragma once
// Pure path helpers of the HTTP server: matching a route pattern against a request path,
// and resolving a static-file request inside its directory without leaving it.
//
// Threading: free functions without state; safe from any thread.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::net {

// Matches "/a/{id}/b" against a decoded path such as "/a/42/b"; on success returns the
// parameters ({"id": "42"}). A parameter matches exactly one non-empty segment; a trailing
// "/" on the path is not ignored (so "/a/" does not match "/a").
std::optional<std::map<std::string, std::string>> match_route(std::string_view pattern,
                                                              std::string_view path);

// The file that `relative` (the decoded part of the URL after the static prefix) names
// inside `root`, or nothing when the request would leave `root`: a ".." segment, a
// backslash or NUL, or a symbolic link pointing outside. A directory resolves to its
// index.html. Only existing regular files are returned.
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root,
                                                         std::string_view relative);

// A Content-Type for a file name by its extension ("application/octet-stream" otherwise).
std::string content_type_for(const std::filesystem::path& file);

}  // namespace quillet::net
