// The operator's endpoints: read and post the settings, log in to the
// guide-data account, preview a lineup, switch the name service, and the
// search and lineup pages. Login and preview are handed to the Builder as
// build commands; the handler waits for the Builder's answer.
#pragma once

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/http_types.hpp"
#include "operator_ui/operator_host.hpp"

namespace operator_ui {

struct OperatorOptions {
  // How long a handler waits for the Builder's answer.
  std::chrono::milliseconds login_wait{90000};
  std::chrono::milliseconds preview_wait{60000};
  // Delay of the full build that a settings post arms, in seconds.
  double rebuild_delay_secs = 1.5;
};

// GET .../toggledns...: starts the name service when it is stopped, stops it
// when it runs; TovoDoesDNS follows (saved at the next save).
void HandleToggleDns(OperatorHost& host, base::HttpReply& reply);

// GET .../UIsettings...: the live settings as one line of JSON, the secrets
// given as empty texts.
void HandleReadSettings(OperatorHost& host, const base::HttpRequest& req, base::HttpReply& reply);

// POST ...UIsettings...: the whole document; answered before it is applied.
void HandlePostSettings(OperatorHost& host, const base::HttpRequest& req, base::HttpReply& reply,
                        const OperatorOptions& options = {});

// POST ...sdlogin...: {"username", "password"}; answered with the login's code
// as the status.
void HandleSdLogin(OperatorHost& host, const base::HttpRequest& req, base::HttpReply& reply,
                   const OperatorOptions& options = {});

// GET ...lineupPreview?postalcode=...: the service's lineup for a postal
// code, as JSON, gzip.
void HandleLineupPreview(OperatorHost& host, const base::HttpRequest& req, base::HttpReply& reply,
                         const OperatorOptions& options = {});

// GET .../search...: the search page over the served schedule, gzip.
void HandleSearch(OperatorHost& host, const base::HttpRequest& req, base::HttpReply& reply);

// GET .../showlineup...: the lineup page of the channel list, gzip.
void HandleShowLineup(OperatorHost& host, const base::HttpRequest& req, base::HttpReply& reply);

}  // namespace operator_ui
