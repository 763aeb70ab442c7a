#pragma once
// Logging: one root set-up at start-up, then a named child logger per module
// ("quillet.config", "quillet.recorder", ...) that shares the root's outputs.
//
// Threading: init() runs once on the main thread before other threads start; get() and the
// loggers it returns are safe from any thread. Loggers live until process exit.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace quillet::logging {

using Logger = std::shared_ptr<spdlog::logger>;

// Sets up the root logger at INFO: the log file (truncated) plus standard output, with the
// layout "2026-12-14 09:30:01,123 [INFO] message". An empty path logs to standard output only.
// Throws std::runtime_error naming the file and the reason when it cannot be opened.
void init(const std::filesystem::path& log_path);

// Sets up logging into a caller-owned stream only (tests read what was logged).
void init_for_test(std::shared_ptr<spdlog::sinks::sink> sink);

// The logger "quillet" (empty module) or "quillet.<module>". Created on first use with the
// root's outputs; before init() it writes to standard output.
Logger get(std::string_view module = {});

// Key codes in logs: "0x" and at least two upper-case hexadecimal digits.
std::string hex_code(unsigned code);

}  // namespace quillet::logging
