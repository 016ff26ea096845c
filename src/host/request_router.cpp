#include "host/request_router.hpp"

#include <spdlog/spdlog.h>

#include "host/context.hpp"
#include "host/static_files.hpp"
#include "host/util.hpp"

namespace tovonc {

namespace {

void StaticGet(const HttpRequest& req, HttpReply& reply, const std::string& when, bool head) {
  spdlog::info("MAIN:GET: File ({}) from {} {}", req.path, req.ClientText(), when);
  reply.SetCloseFlag();
  ServeStaticFile(req, reply, ut::ProgramDir(), head);
}

void DoGet(Context& ctx, const HttpRequest& req, HttpReply& reply) {
  (void)ctx;
  const auto now = ut::Clock::now();
  const std::string when = ut::LocalTimeStr(now, true).text;
  // Routes by words in the path; the recorder and operator routes are added
  // by their own modules as they are wired in.
  StaticGet(req, reply, when, false);
  spdlog::debug("MAIN:do_GET Path: {}\nHeaders:\n{}RequestLine:{}\nMAIN:do_GET:Done.", req.target,
                req.HeadersText(), req.request_line);
}

void DoHead(const HttpRequest& req, HttpReply& reply) {
  spdlog::info("MAIN:do_Head. Passing to parent.");
  StaticGet(req, reply, ut::LocalTimeStr(ut::Clock::now(), true).text, true);
  spdlog::debug("MAIN:do_HEAD Path: {}\nHeaders:\n{}RequestLine:{}\nMAIN:do_HEAD:Done.", req.target,
                req.HeadersText(), req.request_line);
}

void DoPost(Context& ctx, const HttpRequest& req, HttpReply& reply) {
  (void)ctx;
  spdlog::debug("MAIN:POST: CLEN: {}, Path: {} Headers: {}", req.body.size(), req.target,
                req.HeadersText());
  spdlog::warn("MAIN:POST: Unsupported command! Path: {} body: {}", req.target, req.body);
  reply.SendResponse(404);
  reply.SendHeader("Connection", "Close");
  reply.EndHeaders();
}

void Refuse(const HttpRequest& req, HttpReply& reply) {
  spdlog::warn("MAIN:Unsupported Command: do_ {}", req.method);
  spdlog::warn("MAIN: Path: {}\nHeaders:{}", req.target, req.HeadersText());
  reply.SendResponse(400);
  reply.SendHeader("Connection", "Close");
  reply.EndHeaders();
}

}  // namespace

void HandleRequest(Context& ctx, const HttpRequest& req, HttpReply& reply) {
  const std::string& m = req.method;
  if (m == "GET") {
    DoGet(ctx, req, reply);
  } else if (m == "HEAD") {
    DoHead(req, reply);
  } else if (m == "POST") {
    DoPost(ctx, req, reply);
  } else if (m == "DELETE" || m == "PATCH" || m == "OPTIONS" || m == "PUT") {
    Refuse(req, reply);
  } else {
    reply.SendError(501, "Unsupported method ('" + m + "')");
  }
}

}  // namespace tovonc
