// Captures what the server writes to the console and the main log, through
// log::Sink, for the lifetime of the object; for unit tests. Thread-safe: the
// writers may be any threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "log/console_log.h"

namespace karvel::testing {

class CapturedOutput : public log::Sink {
 public:
  CapturedOutput() { log::InstallSink(this); }
  ~CapturedOutput() override { log::InstallSink(nullptr); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  void Console(std::string_view text) override {
    std::lock_guard<std::mutex> hold(lock_);
    console_ += text;
  }
  void MainLog(std::string_view record) override {
    std::lock_guard<std::mutex> hold(lock_);
    main_log_ += record;
  }

  std::string ConsoleText() const {
    std::lock_guard<std::mutex> hold(lock_);
    return console_;
  }
  std::string MainLogText() const {
    std::lock_guard<std::mutex> hold(lock_);
    return main_log_;
  }

 private:
  mutable std::mutex lock_;
  std::string console_;
  std::string main_log_;
};

}  // namespace karvel::testing
