// Alert mails to the operator over SMTP with implicit TLS and a login.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace orchestration {

// The mail server. Port 465 speaks TLS from the first byte.
inline constexpr const char* kSmtpServer = "smtp.gmail.com";
inline constexpr int kSmtpPort = 465;

struct SmtpEndpoint {
  std::string host = kSmtpServer;
  int port = kSmtpPort;
  // TLS from the first byte ("smtps://"). Off only for a plain test server.
  bool implicit_tls = true;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{60000};
};

// Everything one mail exchange needs, as handed to libcurl.
struct SmtpRequest {
  std::string url;          // "smtps://host:465"
  bool require_tls = true;  // refuse to go on without TLS
  bool verify_peer = true;  // check the server's certificate and name
  std::string username;     // login, also the sender
  std::string password;
  std::string mail_from;                // "<user>"
  std::vector<std::string> recipients;  // one: the recipients text
  std::string message;                  // headers and body, CR LF line breaks
  long connect_timeout_ms = 0;
  long timeout_ms = 0;
};

class EmailAlerts {
 public:
  explicit EmailAlerts(SmtpEndpoint endpoint = {});

  // Stores the alert state: SMTP user (also the sender), password,
  // recipients text and the server address used in the mail's links.
  void Configure(std::string smtp_user, std::string smtp_pass, std::string recipients,
                 std::string server_address);
  // Sends one alert; with no recipients nothing happens. A failure is logged
  // as one warning and the caller goes on.
  void SendAlert(const std::string& body, const std::string& subject = "",
                 const std::string& update_note = "") const;

  // The mail text as sent.
  std::string ComposeMessage(const std::string& body, const std::string& subject,
                             const std::string& update_note) const;
  SmtpRequest MakeRequest(std::string message) const;

 private:
  SmtpEndpoint endpoint_;
  mutable std::mutex mu_;
  std::string user_;
  std::string pass_;
  std::string recipients_;
  std::string address_;
};

// Every line break (CR LF, lone LF, lone CR) becomes CR LF.
std::string ToCrLf(const std::string& text);
// Sends `request` with libcurl; false with `error` on any failure.
bool SendSmtp(const SmtpRequest& request, std::string* error);

}  // namespace orchestration
