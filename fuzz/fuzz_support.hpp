// What the fuzz targets share: a check that ends the run on a broken rule,
// and logging that formats every line (debug level) but writes nowhere.
#pragma once

#include <cstdlib>
#include <memory>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace fuzzing {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

inline void QuietLogging() {
  auto logger =
      std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
}

}  // namespace fuzzing
