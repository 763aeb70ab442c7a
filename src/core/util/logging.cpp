#include "core/util/logging.h"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace quillet::logging {
namespace {

// spdlog's own level names are lower case and say "warning" as "warning"; ours are the
// upper-case names users know from other tools, so the level is a custom flag.
class LevelName : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARNING"; break;
            case spdlog::level::err: name = "ERROR"; break;
            case spdlog::level::critical: name = "CRITICAL"; break;
            default: name = "INFO"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelName>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %v");
    return f;
}

// The log file, opened by its path. spdlog's own file sink takes a narrow name, which Windows
// reads in the ANSI code page: a profile folder outside it (C:\Users\Δημήτρης) would lose
// the log. As spdlog's sink does, it makes missing folders, empties the file, then writes in
// append mode, so the line the termination handler appends through its own descriptor lands
// after ours; and a failed write is reported (spdlog prints it on standard error) instead
// of silently ending the log.
class PathFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit PathFileSink(const std::filesystem::path& path) {
        std::error_code ignored;  // opening below says what is wrong
        if (path.has_parent_path())
            std::filesystem::create_directories(path.parent_path(), ignored);
        errno = 0;
        std::ofstream(path, std::ios::binary | std::ios::trunc);
        // The log quotes the start of every dictation, so it is the owner's alone, like the
        // history. (Only a regular file: the path may name a device. Windows has no mode
        // bits; the file takes its folder's access rules there.)
        if (std::filesystem::is_regular_file(path, ignored)) {
            std::filesystem::permissions(
                path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                ignored);
        }
        out_.open(path, std::ios::binary | std::ios::app);
        if (!out_) {
            int reason = errno;
            throw std::runtime_error("cannot open " + path.string() + " for writing: " +
                                     (reason ? std::generic_category().message(reason)
                                             : std::string("the system gave no reason")));
        }
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        out_.write(line.data(), static_cast<std::streamsize>(line.size()));
        check();
    }
    void flush_() override {
        out_.flush();
        check();
    }

private:
    // A full disk fails one write; the stream is made usable again for the next line.
    void check() {
        if (!out_) {
            out_.clear();
            throw spdlog::spdlog_ex("cannot write to the log file");
        }
    }

    std::ofstream out_;
};

// The sinks every logger shares; guarded because loggers may be created from any thread.
struct Root {
    std::mutex mu;
    std::vector<spdlog::sink_ptr> sinks;
};

Root& root() {
    static Root r;
    return r;
}

void install(std::vector<spdlog::sink_ptr> sinks) {
    for (auto& s : sinks) s->set_formatter(make_formatter());
    auto& r = root();
    std::lock_guard lock(r.mu);
    r.sinks = std::move(sinks);
    // Re-point loggers created before init at the new outputs.
    spdlog::apply_all([&](const Logger& l) {
        if (l->name().rfind("quillet", 0) == 0) l->sinks() = r.sinks;
    });
}

}  // namespace

void init(const std::filesystem::path& log_path) {
    std::vector<spdlog::sink_ptr> sinks;
    if (!log_path.empty()) {
        sinks.push_back(std::make_shared<PathFileSink>(log_path));
    }
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    install(std::move(sinks));
    spdlog::flush_on(spdlog::level::info);
}

void init_for_test(std::shared_ptr<spdlog::sinks::sink> sink) {
    install({std::move(sink)});
}

Logger get(std::string_view module) {
    std::string name = module.empty() ? "quillet" : fmt::format("quillet.{}", module);
    auto& r = root();
    std::lock_guard lock(r.mu);
    if (auto existing = spdlog::get(name)) return existing;
    if (r.sinks.empty()) {
        auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        out->set_formatter(make_formatter());
        r.sinks.push_back(out);
    }
    auto logger = std::make_shared<spdlog::logger>(name, r.sinks.begin(), r.sinks.end());
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

std::string hex_code(unsigned code) { return fmt::format("0x{:02X}", code); }

}  // namespace quillet::logging
