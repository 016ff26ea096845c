/*
 * Sends operator alert mails over SMTP with libcurl. EmailAlerts keeps the login, recipients and
 * server address under one mutex, and each method holds it only briefly. SendAlert stops at once
 * when there are no recipients. Otherwise ComposeMessage builds the headers and body and
 * normalises line breaks with ToCrLf, and non-ASCII text is refused. MakeRequest then turns the
 * endpoint and login into an SmtpRequest, which SendSmtp sends as a single libcurl upload.
 * Failures become one log warning, not an error to the caller.
 */
#include "orchestration/alerts.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace orchestration {

// The endpoint is fixed at construction; only the four values stored by Configure change later.
EmailAlerts::EmailAlerts(SmtpEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

// Replaces all four values under mu_. An empty recipients text makes every later SendAlert return
// without sending.
void EmailAlerts::Configure(std::string smtp_user, std::string smtp_pass, std::string recipients,
                            std::string server_address) {
  std::lock_guard lock(mu_);
  user_ = std::move(smtp_user);
  pass_ = std::move(smtp_pass);
  recipients_ = std::move(recipients);
  address_ = std::move(server_address);
}

// Each break becomes CR LF exactly once, e.g. "a\r\nb\rc\nd" becomes "a\r\nb\r\nc\r\nd".
std::string ToCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      // A CR followed by LF is one break, so the LF is skipped instead of adding a second CR LF.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string EmailAlerts::ComposeMessage(const std::string& alert,
                                        const std::string& subject_addition,
                                        const std::string& update_note) const {
  std::lock_guard lock(mu_);
  // A non-empty update note replaces the caller's subject addition, e.g. addition ", Retry" gives
  // "Tovo Server Notification, Retry", but with any update note the subject ends in ", Update
  // Available".
  const std::string suffix = update_note.empty() ? subject_addition : ", Update Available";
  const std::string subject = "Tovo Server Notification" + suffix;
  std::string body = alert + "\r\n\r\nLaunch Tovo http://" + address_ + "\r\n" +
                     "Tovo Status http://" + address_ + "/tovostatus\r\n";
  // The lone LF here is turned into CR LF by ToCrLf below, like any break in the alert or update
  // note.
  if (!update_note.empty()) body += "\n" + update_note + "\r\n";
  // The SMTP user is the From address and the whole recipients text is the To line. The blank line
  // after Subject separates the headers from the body.
  return ToCrLf(fmt::format("From: Tovo Server<{}>\r\nTo: {}\r\nSubject: {}\r\n\r\n{}\r\n\r\n",
                            user_, recipients_, subject, body));
}

SmtpRequest EmailAlerts::MakeRequest(std::string message) const {
  std::lock_guard lock(mu_);
  SmtpRequest r;
  r.url = fmt::format("{}://{}:{}", endpoint_.implicit_tls ? "smtps" : "smtp", endpoint_.host,
                      endpoint_.port);
  r.require_tls = endpoint_.implicit_tls;
  r.verify_peer = true;
  r.username = user_;
  r.password = pass_;
  r.mail_from = "<" + user_ + ">";
  // The recipients text goes to the server as a single RCPT entry, without being split.
  r.recipients = {recipients_};
  r.message = std::move(message);
  // Millisecond counts from the endpoint, by default 10000 to connect and 60000 for the whole
  // exchange.
  r.connect_timeout_ms = static_cast<long>(endpoint_.connect_timeout.count());
  r.timeout_ms = static_cast<long>(endpoint_.total_timeout.count());
  return r;
}

void EmailAlerts::SendAlert(const std::string& body, const std::string& subject,
                            const std::string& update_note) const {
  {
    std::lock_guard lock(mu_);
    // The lock is released before ComposeMessage and MakeRequest, which take mu_ themselves;
    // std::mutex is not recursive, so holding it across those calls would deadlock.
    if (recipients_.empty()) return;
  }
  std::string error;
  const std::string message = ComposeMessage(body, subject, update_note);
  // Any byte of 0x80 or above stops the send with a warning, before a connection is opened.
  const bool ascii = std::all_of(message.begin(), message.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    spdlog::warn("UT:EML: Something went wrong...  {}", "the message is not ASCII text");
    return;
  }
  if (!SendSmtp(MakeRequest(message), &error)) {
    spdlog::warn("UT:EML: Something went wrong...  {}", error);
    return;
  }
  spdlog::debug("UT:EML: Alert Email sent! {}", body);
}

namespace {

struct Upload {
  const std::string* data;
  size_t offset = 0;
};

// libcurl calls this repeatedly for the message body, and each call copies as much as fits from
// the saved offset. For a 10-byte message and 4 bytes of room it returns 4, 4, 2 and then 0, and
// the 0 ends the upload.
size_t ReadUpload(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* up = static_cast<Upload*>(userdata);
  const size_t room = size * nitems;
  const size_t left = up->data->size() - up->offset;
  const size_t n = std::min(room, left);
  std::memcpy(buffer, up->data->data() + up->offset, n);
  up->offset += n;
  return n;
}

}  // namespace

bool SendSmtp(const SmtpRequest& request, std::string* error) {
  static std::once_flag once;
  // libcurl's global setup runs once per process, whichever thread sends first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) {
    if (error) *error = "could not start a mail transfer";
    return false;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* rcpt = nullptr;
  // The recipient list must outlive curl_easy_perform, so it is freed only after the transfer.
  for (const auto& r : request.recipients) rcpt = curl_slist_append(rcpt, r.c_str());
  Upload up{&request.message};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Stops libcurl from using signals for its timeouts, which matters when alerts are sent from
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(
      curl, CURLOPT_USE_SSL,
      request.require_tls ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_NONE));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, request.verify_peer ? 1L : 0L);
  // Value 2 makes libcurl check that the certificate matches the host name; both checks are off
  // only when verify_peer is false.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, request.verify_peer ? 2L : 0L);
  // EHLO carries this name; the login follows it.
  curl_easy_setopt(curl, CURLOPT_USERNAME, request.username.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, request.mail_from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &up);
  // The exact size is given up front so the upload ends with the last byte ReadUpload returns.
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.message.size()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);

  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // libcurl's detailed error buffer is used when it holds text, otherwise the generic text for
    // the result code.
    if (error) *error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return false;
  }
  return true;
}

}  // namespace orchestration
