// The operator's endpoints: read and post the settings, log in to the
// guide-data account, preview a lineup, switch the name service, and the
// search and lineup pages. Login and preview are handed to the Builder as
// build commands; the handler waits for the Builder's answer.
#pragma once

#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/http_types.hpp"

namespace app {
struct Context;
}  // namespace app
namespace base {
class HttpReply;
struct HttpRequest;
}  // namespace base

namespace operator_ui {

using Json = nlohmann::ordered_json;

struct OperatorOptions {
  // How long a handler waits for the Builder's answer.
  std::chrono::milliseconds login_wait{90000};
  std::chrono::milliseconds preview_wait{60000};
  // Sleep between the tries for the busy flag while a build is asked to stop
  // (1 s, then up to 5 tries 1 s apart); tests replace it.
  std::function<void(std::chrono::duration<double>)> sleep;
  // Delay of the full build that a settings post arms, in seconds.
  double rebuild_delay_secs = 1.5;
};

// GET .../toggledns...: starts the name service when it is stopped, stops it
// when it runs; TovoDoesDNS follows (saved at the next save).
void HandleToggleDns(app::Context& ctx, base::HttpReply& reply);

// GET .../UIsettings...: the live settings as one line of JSON, the secrets
// given as empty texts.
void HandleReadSettings(app::Context& ctx, const base::HttpRequest& req, base::HttpReply& reply);

// POST ...UIsettings...: the whole document; answered before it is applied.
void HandlePostSettings(app::Context& ctx, const base::HttpRequest& req, base::HttpReply& reply,
                        const OperatorOptions& options = {});

// POST ...sdlogin...: {"username", "password"}; answered with the login's code
// as the status.
void HandleSdLogin(app::Context& ctx, const base::HttpRequest& req, base::HttpReply& reply,
                   const OperatorOptions& options = {});

// GET ...lineupPreview?postalcode=...: the service's lineup for a postal
// code, as JSON, gzip.
void HandleLineupPreview(app::Context& ctx, const base::HttpRequest& req, base::HttpReply& reply,
                         const OperatorOptions& options = {});

// GET .../search...: the search page over the served schedule, gzip.
void HandleSearch(app::Context& ctx, const base::HttpRequest& req, base::HttpReply& reply);

// GET .../showlineup...: the lineup page of the channel list, gzip.
void HandleShowLineup(app::Context& ctx, const base::HttpRequest& req, base::HttpReply& reply);

}  // namespace operator_ui
