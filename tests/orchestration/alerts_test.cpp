// Alert mails against a fake SMTP server on loopback, and the request that
// the real (implicit TLS) path hands to libcurl.
#include <gtest/gtest.h>

#include "orchestration/alerts.hpp"
#include "orchestration/fake_smtp_server.hpp"
#include "orchestration/orch_fixtures.hpp"
#include "support/support.hpp"

namespace {

using orchtest::FakeSmtpServer;
using orchtest::LogCapture;

// Every log line is searched for this text, so it must not appear as part of any other logged
// value.
const char* kPassword = "s3cret-Pa55";

// A plain, non-TLS endpoint on loopback with finite time-outs, so that the failure cases end
// quickly. The last Configure argument is the host address that the message links use.
std::unique_ptr<orchestration::EmailAlerts> PlainAlerts(
    int port, const std::string& recipients = "ops@example.org") {
  orchestration::SmtpEndpoint ep;
  ep.host = "127.0.0.1";
  ep.port = port;
  ep.implicit_tls = false;
  ep.connect_timeout = std::chrono::milliseconds(2000);
  ep.total_timeout = std::chrono::milliseconds(5000);
  auto alerts = std::make_unique<orchestration::EmailAlerts>(ep);
  alerts->Configure("tovo@example.org", kPassword, recipients, "192.168.1.20");
  return alerts;
}

TEST(Alerts, ImplicitTlsRequestWithLogin) {
  // A default-built object uses the real endpoint: an smtps URL on port 465, with TLS required and
  // the peer verified.
  orchestration::EmailAlerts alerts;  // the real endpoint
  alerts.Configure("tovo@example.org", kPassword, "a@example.org, b@example.org", "10.0.0.2");
  const orchestration::SmtpRequest r = alerts.MakeRequest("x");
  EXPECT_EQ(r.url, std::string("smtps://") + orchestration::kSmtpServer + ":465");
  EXPECT_TRUE(r.require_tls);
  EXPECT_TRUE(r.verify_peer);
  EXPECT_EQ(r.username, "tovo@example.org");
  EXPECT_EQ(r.password, kPassword);
  EXPECT_EQ(r.mail_from, "<tovo@example.org>");
  // The recipients text goes out as one address.
  EXPECT_EQ(r.recipients, std::vector<std::string>{"a@example.org, b@example.org"});
  EXPECT_GT(r.connect_timeout_ms, 0);
  EXPECT_GT(r.timeout_ms, 0);
}

// subject_msg is appended to the subject line. A non-empty update_msg replaces that suffix with ",
// Update Available" and is added after the links.
struct TextCase {
  const char* body;
  const char* subject_msg;
  const char* update_msg;
  const char* expected;
};

TEST(Alerts, MessageTexts) {
  orchestration::EmailAlerts alerts;
  alerts.Configure("tovo@example.org", kPassword, "ops@example.org", "192.168.1.20");
  const std::string head = "From: Tovo Server<tovo@example.org>\r\nTo: ops@example.org\r\n";
  const std::string links =
      "\r\n\r\nLaunch Tovo http://192.168.1.20\r\nTovo Status http://192.168.1.20/tovostatus\r\n";
  const TextCase cases[] = {
      {"Tovo WebServer not Responding!  Restarting...\r\n .", ": Webserver", "",
       "Subject: Tovo Server Notification: Webserver\r\n\r\n"
       "Tovo WebServer not Responding!  Restarting...\r\n ."},
      {"Build Complete Sun 01-14 15:30:45(EST)!\r\n51234 Total programs.", "",
       "There is a new version(1.41) of Tovo at http://x",
       "Subject: Tovo Server Notification, Update Available\r\n\r\n"
       "Build Complete Sun 01-14 15:30:45(EST)!\r\n51234 Total programs."},
      // An update message wins over the caller's suffix.
      {"Build Did Not Complete(200)!  Retrying at Sun 01-14 16:00:00(EST).\r\n .", ": Other",
       "Tovo Version check error Version(-2.0)",
       "Subject: Tovo Server Notification, Update Available\r\n\r\n"
       "Build Did Not Complete(200)!  Retrying at Sun 01-14 16:00:00(EST).\r\n ."},
      {"Schedule Build produced 0 programs!  Something misconfigured? Check end of tovologs.txt",
       "", "",
       "Subject: Tovo Server Notification\r\n\r\n"
       "Schedule Build produced 0 programs!  Something misconfigured? Check end of "
       "tovologs.txt"},
  };
  for (const auto& c : cases) {
    std::string expected = head + c.expected + links;
    // The expected text is the head, the subject and body, the two links and the update block if
    // there is one, then a blank line.
    if (*c.update_msg) expected += std::string("\r\n") + c.update_msg + "\r\n";
    expected += "\r\n\r\n";
    EXPECT_EQ(alerts.ComposeMessage(c.body, c.subject_msg, c.update_msg), expected) << c.body;
  }
}

TEST(Alerts, LineBreaksBecomeCrLf) {
  // A lone \n or a lone \r each become \r\n, while an existing \r\n is left as one pair.
  EXPECT_EQ(orchestration::ToCrLf("a\nb\r\nc\rd\n"), "a\r\nb\r\nc\r\nd\r\n");
  EXPECT_EQ(orchestration::ToCrLf("\r\n\r\n"), "\r\n\r\n");
}

TEST(AlertsThreaded, SendsOneMailOverSmtp) {
  LogCapture log;
  FakeSmtpServer smtp;
  auto alerts = PlainAlerts(smtp.port());
  alerts->SendAlert("Tovo WebServer not Responding!  Restarting...\r\n .", ": Webserver");

  const auto cmds = smtp.Commands();
  // The fake server records every command. EHLO comes first and AUTH second; MAIL FROM and RCPT TO
  // are only looked for somewhere in the list.
  ASSERT_GE(cmds.size(), 5u);
  EXPECT_EQ(cmds[0].rfind("EHLO", 0), 0u);
  EXPECT_EQ(cmds[1].rfind("AUTH", 0), 0u);
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "MAIL FROM:<tovo@example.org>"), cmds.end());
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "RCPT TO:<ops@example.org>"), cmds.end());
  // The message the server received must match ComposeMessage with no update text.
  EXPECT_EQ(smtp.Message(),
            alerts->ComposeMessage("Tovo WebServer not Responding!  Restarting...\r\n .",
                                   ": Webserver", ""));
  EXPECT_TRUE(
      log.Has("UT:EML: Alert Email sent! Tovo WebServer not Responding!  Restarting...\r\n ."));
  EXPECT_TRUE(log.Warnings().empty());
}

TEST(AlertsThreaded, NoRecipientsSendsAndLogsNothing) {
  LogCapture log;
  FakeSmtpServer smtp;
  auto alerts = PlainAlerts(smtp.port(), "");
  alerts->SendAlert("Build Complete!", "", "update");
  // With no recipients, no session is opened and nothing at all is logged.
  EXPECT_EQ(smtp.Sessions(), 0);
  EXPECT_TRUE(log.Lines().empty());
}

// The three failures are a port with no listener, a refused recipient and a non-ASCII body. Each
// gives exactly one warning with the same prefix.
TEST(AlertsThreaded, FailuresAreOneWarningAndNeverShowThePassword) {
  LogCapture log;
  {
    // Nothing listens.
    auto alerts = PlainAlerts(testsupport::FreeTcpPort());
    alerts->SendAlert("x");
  }
  {
    FakeSmtpServer smtp(/*refuse_rcpt=*/true);
    auto alerts = PlainAlerts(smtp.port());
    alerts->SendAlert("y");
  }
  {
    FakeSmtpServer smtp;
    auto alerts = PlainAlerts(smtp.port());
    alerts->SendAlert("caf\xc3\xa9 closed");  // not ASCII
    // No session was opened, so the non-ASCII body is refused before any connection is made.
    EXPECT_EQ(smtp.Sessions(), 0);
  }
  const auto warnings = log.Warnings();
  ASSERT_EQ(warnings.size(), 3u);
  for (const auto& w : warnings) EXPECT_EQ(w.rfind("UT:EML: Something went wrong...  ", 0), 0u);
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find(kPassword), std::string::npos);
}

}  // namespace
