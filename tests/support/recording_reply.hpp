// A reply that records what a handler sends, for handler tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_types.hpp"

namespace testsupport {

// Records what a handler sends.
class RecordingReply : public base::HttpReply {
 public:
  // SendResponse and SendError both set status and started, so Started() turns true after either;
  // only SendError sets error_sent, which is how a test tells them apart.
  void SendResponse(int code, std::string_view reason) override {
    status = code;
    this->reason = reason;
    started = true;
  }
  void SendHeader(std::string_view name, std::string_view value) override {
    headers.emplace_back(name, value);
  }
  void EndHeaders() override { ended = true; }
  // With fail_writes set, Write reports a failure and leaves body unchanged, letting a test drive
  // a handler's write-error path.
  bool Write(std::string_view bytes, std::string* error) override {
    if (fail_writes) {
      if (error) *error = "Broken pipe";
      return false;
    }
    body.append(bytes);
    return true;
  }
  void SendError(int code, std::string_view message) override {
    status = code;
    reason = message;
    error_sent = true;
    started = true;
  }
  void SetCloseFlag() override {}
  bool Started() const override { return started; }

  std::vector<std::string> HeaderNames() const {
    std::vector<std::string> n;
    for (const auto& [k, v] : headers) n.push_back(k);
    return n;
  }
  // Returns the first header whose name matches exactly, case included, or an empty string; an
  // empty value and a missing header look the same.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "";
  }

  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool ended = false, error_sent = false, started = false, fail_writes = false;
};

}  // namespace testsupport
