// The operator's endpoints: read and post the settings, log in to the
// guide-data account, preview a lineup, switch the name service, and the
// search and lineup pages. Login and preview are handed to the Builder as
// build commands; the handler waits for the Builder's answer.
#pragma once

#include <chrono>
#include <functional>

#include "base/http_types.hpp"

namespace tovonc {

struct Context;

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
void HandleToggleDns(Context& ctx, HttpReply& reply);

// GET .../UIsettings...: the live settings as one line of JSON, the secrets
// given as empty texts.
void HandleReadSettings(Context& ctx, const HttpRequest& req, HttpReply& reply);

// POST ...UIsettings...: the whole document; answered before it is applied.
void HandlePostSettings(Context& ctx, const HttpRequest& req, HttpReply& reply,
                        const OperatorOptions& options = {});

// POST ...sdlogin...: {"username", "password"}; answered with the login's code
// as the status.
void HandleSdLogin(Context& ctx, const HttpRequest& req, HttpReply& reply,
                   const OperatorOptions& options = {});

// GET ...lineupPreview?postalcode=...: the service's lineup for a postal
// code, as JSON, gzip.
void HandleLineupPreview(Context& ctx, const HttpRequest& req, HttpReply& reply,
                         const OperatorOptions& options = {});

// GET .../search...: the search page over the served schedule, gzip.
void HandleSearch(Context& ctx, const HttpRequest& req, HttpReply& reply);

// GET .../showlineup...: the lineup page of the channel list, gzip.
void HandleShowLineup(Context& ctx, const HttpRequest& req, HttpReply& reply);

}  // namespace tovonc
