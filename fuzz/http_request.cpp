// Fuzz target: the HTTP request path. The bytes go through the server's own
// request parser, then through the routes a request from the network can
// reach without side effects outside the process: the recorder routes and the
// schedule search (on a small guide), and the static files of a folder that also holds a settings
// file. Checks: a handler answers exactly once with a status line, nothing
// outside the folder or from the settings file is ever served.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "base/http_server.hpp"
#include "base/http_types.hpp"
#include "base/static_files.hpp"
#include "fuzz_support.hpp"
#include "guide/dvr_routes.hpp"
#include "guide/guide_data.hpp"
#include "operator_ui/search_pages.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "settings-file-secret-7d1f";

class CheckedReply final : public base::HttpReply {
 public:
  void SendResponse(int code, std::string_view) override {
    if (started_) std::abort();  // a second status line
    if (code < 100 || code > 599) std::abort();
    started_ = true;
  }
  void SendHeader(std::string_view name, std::string_view value) override {
    if (!started_ || ended_) std::abort();
    if (name.find_first_of("\r\n") != std::string_view::npos) std::abort();
    if (value.find_first_of("\r\n") != std::string_view::npos) std::abort();
  }
  void EndHeaders() override {
    if (!started_) std::abort();
    ended_ = true;
  }
  bool Write(std::string_view bytes, std::string*) override {
    if (!ended_) std::abort();
    body_.append(bytes);
    return true;
  }
  void SendError(int code, std::string_view message) override {
    SendResponse(code, message);
    ended_ = true;
  }
  void SetCloseFlag() override {}
  bool Started() const override { return started_; }
  const std::string& body() const { return body_; }

 private:
  bool started_ = false, ended_ = false;
  std::string body_;
};

struct World {
  fs::path root;
  fs::path served;
  std::unique_ptr<guide::GuideData> guide;
  guide::RecorderRouteDeps deps;

  World() {
    fuzzing::QuietLogging();
    root = fs::temp_directory_path() / ("tovo-fuzz-http-" + std::to_string(::getpid()));
    served = root / "www";
    fs::create_directories(served / "myicons");
    std::ofstream(served / "index.html") << "<html>index</html>";
    std::ofstream(served / "myicons" / "3.1.png") << "PNG";
    std::ofstream(served / "tovo.json") << kSecret;
    std::ofstream(served / "tovo1.json") << kSecret;
    std::ofstream(root / "outside.txt") << kSecret;
    fs::create_symlink(root / "outside.txt", served / "link.txt");

    guide = std::make_unique<guide::GuideData>(root);
    auto list = std::make_shared<guide::ServiceList>();
    std::vector<guide::Airing> airings;
    for (int c = 0; c < 3; ++c) {
      guide::ChannelRecord r;
      r.SourceId = 100 + c;
      r.Channel = r.VirtualChannelNumber = std::to_string(c + 2) + ".1";
      r.Order = r.ParentNetworkId = c + 1;
      r.ChannelImages.push_back({"http://guide/x.png", r.SourceId});
      list->push_back(r);
    }
    for (int h = 0; h < 24; ++h) {
      for (int c = 0; c < 3; ++c) {
        guide::Airing a;
        a.ProgramId = "EP" + std::to_string(h * 3 + c);
        a.Title = "T\xc3\xa9l\xc3\xa9 " + std::to_string(h);
        a.AiringTime =
            "2020-05-02T" + std::string(h < 10 ? "0" : "") + std::to_string(h) + ":00:00Z";
        a.Duration = h == 5 ? 0 : 60;
        auto ch = std::make_shared<guide::AiringChannel>();
        ch->Channel = (*list)[c].Channel;
        a.channel = ch;
        airings.push_back(a);
      }
    }
    guide->SetChannels(list);
    guide->SetSchedule(std::make_shared<guide::ProgramSchedule>(std::move(airings)));

    deps.data = guide.get();
    deps.settings = [] {
      guide::RecorderSettings s;
      s.BarkerChan = "3.1";
      return s;
    };
    deps.try_resource_lock = [] { return true; };
    deps.set_dvr_build_timer = [](double) {};
    deps.dvr_timer_running = [] { return false; };
    deps.schedule_build_started = [] { return true; };
    deps.now = [] { return base::TimePoint(std::chrono::seconds(1588420800)); };
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

World& TheWorld() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  base::HttpRequest req;
  const int pre = base::ParseRequestBytes(
      std::string_view(reinterpret_cast<const char*>(data), size), 1 << 20, req);
  if (pre != 0) return 0;
  req.client_ip = "127.0.0.1";
  req.client_port = 40000;
  (void)base::ParseQuery(req.query);

  CheckedReply reply;
  const auto has = [&](const char* word) { return req.path.find(word) != std::string::npos; };
  try {
    if (req.method == "GET" && has("postalcode")) {
      guide::HandlePostalCode(req, reply, w.deps);
    } else if (req.method == "GET" && has("servicedetails")) {
      guide::HandleServiceDetails(req, reply, w.deps);
    } else if (req.method == "GET" && has("linearschedule")) {
      guide::HandleLinearSchedule(req, reply, w.deps);
    } else if (req.method == "GET" && has("search")) {
      // Page text only; the handler answers a failed search with its exception text.
      (void)operator_ui::SearchSchedule(*w.guide, *w.guide->Schedule(),
                                        base::ParseQuery(req.query));
      return 0;
    } else if (req.method == "GET" || req.method == "HEAD") {
      base::ServeStaticFile(req, reply, w.served, req.method == "HEAD");
      if (reply.body().find(kSecret) != std::string::npos) std::abort();
    } else {
      return 0;
    }
  } catch (const std::exception&) {
    // The server logs a handler's exception and closes the connection
    // (a window query with an unreadable duration ends this way).
    return 0;
  }
  if (!reply.Started()) std::abort();
  return 0;
}
