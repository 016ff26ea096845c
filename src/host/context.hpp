// The program's context: made once in main, it owns the settings and every
// component, and hands each one what it needs. Nothing else holds mutable
// process state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "host/command_line.hpp"
#include "host/settings_store.hpp"
#include "host/util.hpp"

namespace tovonc {

class HttpServer;

// A one-shot event that can be waited on with a time limit.
class Event {
 public:
  void Set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    set_ = false;
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  template <typename Rep, typename Period>
  bool Wait(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Where the serve loop and the Builder meet to restart the web server.
class WebServerControl {
 public:
  std::atomic<bool> RestartServerRequest{true};
  Event WebserverResetEvent;

  // True while a server is bound (the `httpd` of the serve loop).
  bool Bound() const;
  // Asks the running server, if any, to leave its serve loop.
  void RequestStop();
  void SetServer(HttpServer* server);

 private:
  mutable std::mutex mu_;
  HttpServer* httpd_ = nullptr;
};

// Alert mails. The mail component plugs in here; without it alerts go nowhere.
class AlertSink {
 public:
  virtual ~AlertSink() = default;
  virtual void Initialize() {}
  virtual void Send(const std::string& body, const std::string& subject_addition) {
    (void)body, (void)subject_addition;
  }
};

struct Context {
  explicit Context(std::filesystem::path settings_file);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  SettingsStore settings;
  CommandLine args;
  int port = 80;
  bool gVerifyLineups = true;
  ut::TimePoint TovoStartTime = ut::Clock::now();
  WebServerControl web;
  std::string server_ip = "0.0.0.0";  // the listen address in force

  AlertSink& alerts() { return *alerts_; }
  // Start-up from the recorder states on: Builder, snapshots, name service, first build.
  void StartServices();
  // Shutdown up to the settings save: stop a build, the Builder and the name service.
  void StopServices();
  // Stores the recorders' current state into the settings.
  void SaveDvrStates();
  // Runs on every poll of the single-threaded server.
  void PollHook();

  std::string WebServerRestartTime() const {
    std::lock_guard lock(mu_);
    return gWebServerRestartTime_;
  }
  void SetWebServerRestartTime(std::string text) {
    std::lock_guard lock(mu_);
    gWebServerRestartTime_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::string gWebServerRestartTime_ = "Not Started.";
  std::unique_ptr<AlertSink> alerts_;
};

}  // namespace tovonc
