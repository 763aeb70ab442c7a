#pragma once
// Routes every quillet logger into memory for the life of the object, so a test can assert
// on the exact lines a module logged.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace quillet::testing {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // Every line so far, formatted as in the log file.
    std::vector<std::string> lines() const;
    // True when some line ends with the given text ("[WARNING] message" forms work too).
    bool contains(const std::string& text) const;
    std::string all() const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace quillet::testing
