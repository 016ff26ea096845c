/*
 * Implements the recording host declared in the header. Each BuilderHost call takes mu, appends a
 * label to calls, saves its arguments in the matching list, and returns the answer fields the test
 * set beforehand; some throw when a *_throws flag is set, after the call is recorded. BaseSettings
 * supplies the starting settings, which the constructor copies. Tests set the behaviour fields
 * before the Builder runs and read the results back through the locked getters. BuildSchedule
 * differs from the rest: it releases mu while it runs the test's schedule_fn.
 */
#include "orchestration/orch_fixtures.hpp"

namespace orchtest {

// Returns a new object on each call, so each FakeHost starts from its own copy; both MyLineups
// entries start with empty ChannelList arrays.
Json BaseSettings() {
  return Json{
      {"sdusername", "user"},
      {"sdsha1pwd", "abc123"},
      {"Server_IP", "0.0.0.0"},
      {"StaticBuildTime", ""},
      {"SleepMonitor", true},
      {"WakeNotify", true},
      {"AutoSaveConfig", 2},
      {"UpdateIconCache", false},
      {"Tovo_IP", "192.168.1.20"},
      {"TovoDoesDNS", true},
      {"debugToken", ""},
      {"SaveJson", false},
      {"TimeZones", Json::array()},
      {"DnsHosts", Json{{"guide.example", "*"}}},
      {"MyLineups",
       Json::array({Json{{"LineupName", "USA-OTA-12345"}, {"ChannelList", Json::array()}},
                    Json{{"LineupName", "USA-OTA-54321"}, {"ChannelList", Json::array()}}})}};
}

FakeHost::FakeHost() : settings(BaseSettings()) {}

Json FakeHost::Settings() {
  std::lock_guard lock(mu);
  return settings;
}

void FakeHost::SetSetting(const std::string& key, Json value) {
  std::lock_guard lock(mu);
  settings[key] = std::move(value);
  // Only the key is recorded; the new value shows up in later Settings() copies.
  calls.push_back("SetSetting " + key);
}

// Always reports success; saves counts the calls, so tests can check how many saves were asked
// for.
bool FakeHost::SaveSettings() {
  std::lock_guard lock(mu);
  ++saves;
  calls.push_back("SaveSettings");
  return true;
}

orchestration::TokenReply FakeHost::GetToken(const std::string& username,
                                             const std::string& sha1pwd,
                                             const std::string& debug_token) {
  std::lock_guard lock(mu);
  ++token_requests;
  calls.push_back("GetToken " + username);
  // Answers are chosen in a fixed order: a non-empty debug token is returned with status 200,
  // otherwise token_fn decides, otherwise the fixed token field is returned. token_fn runs while
  // mu is held, so it must not call back into this host.
  if (!debug_token.empty()) return {200, 0, debug_token};
  if (token_fn) return token_fn(username, sha1pwd);
  return token;
}

int FakeHost::AddDeleteLineups(const std::vector<std::string>& lineups) {
  std::lock_guard lock(mu);
  calls.push_back("AddDeleteLineups");
  // The request is stored before the optional throw, so a test still sees which lineups were asked
  // for when the call fails.
  lineups_asked.push_back(lineups);
  if (add_delete_throws) throw std::runtime_error("lineup service went away");
  return add_delete_status;
}

orchestration::PreviewReply FakeHost::LineupPreview(const std::string& postal_code) {
  std::lock_guard lock(mu);
  calls.push_back("LineupPreview " + postal_code);
  if (preview_throws) throw std::runtime_error("preview broke");
  return preview;
}

void FakeHost::BuildChannelList(const Json&, int service_id, const std::string& token) {
  std::lock_guard lock(mu);
  // For example, service 7 with token tok-123 is recorded as "BuildServicesList 7 tok-123".
  calls.push_back("BuildServicesList " + std::to_string(service_id) + " " + token);
  if (services_throw) throw std::runtime_error("no stations");
}

std::string FakeHost::ServiceDetailsText(const Json&, int service_id, const Json&) {
  // Neither locks nor records; service 7 yields the text {"ServiceId": 7}.
  return "{\"ServiceId\": " + std::to_string(service_id) + "}";
}

bool FakeHost::WriteDvrLineup(const std::string& text) {
  std::lock_guard lock(mu);
  calls.push_back("WriteDvrLineup");
  written_lineup = text;
  return write_lineup_ok;
}

int FakeHost::BuildSchedule(const Json&, int, const orchestration::SyncEvent& abort,
                            const std::string& update_msg) {
  std::function<int(const orchestration::SyncEvent&)> fn;
  {
    std::lock_guard lock(mu);
    calls.push_back("BuildLinearSchedule");
    schedule_updates.push_back(update_msg);
    if (schedule_throws) throw std::runtime_error("schedule broke");
    // schedule_fn is copied under the lock and called after the lock is released, so it can block
    // on abort while other threads use the host. A throw above happens while still locked, and
    // lock_guard releases the lock as the exception unwinds.
    fn = schedule_fn;
  }
  const int result = fn ? fn(abort) : 0;
  std::lock_guard lock(mu);
  // With the default flag, ScheduleExists becomes true after any build that returns, whatever
  // result schedule_fn gave.
  if (schedule_exists_after_build) schedule_exists = true;
  return result;
}

bool FakeHost::ScheduleExists() {
  std::lock_guard lock(mu);
  return schedule_exists;
}

void FakeHost::DnsStart(const std::string& listen_ip, const std::string& tovo_ip, const Json&) {
  std::lock_guard lock(mu);
  calls.push_back("DnsStart");
  dns_starts.push_back(listen_ip + " " + tovo_ip);
  dns_alive = true;
}

void FakeHost::DnsStop(const std::string& message) {
  std::lock_guard lock(mu);
  calls.push_back("DnsStop");
  dns_stops.push_back(message);
  dns_alive = false;
}

bool FakeHost::DnsAlive() {
  std::lock_guard lock(mu);
  return dns_alive;
}

std::optional<std::string> FakeHost::WaitForNetwork(int attempts) {
  std::lock_guard lock(mu);
  calls.push_back("WaitForNetwork " + std::to_string(attempts));
  // attempts is only recorded; the answer is network_ip, which stays empty unless the test sets
  // it.
  return network_ip;
}

std::string FakeHost::CheckForUpdate(const std::string& mod_name) {
  std::lock_guard lock(mu);
  calls.push_back("CheckForTovoUpdate " + mod_name);
  return update_msg;
}

int FakeHost::TestWebServer(const std::string& address) {
  std::lock_guard lock(mu);
  calls.push_back("TestWebServer " + address);
  return web_test;
}

void FakeHost::InitAltServer() {
  std::lock_guard lock(mu);
  calls.push_back("CMInitAltServer");
}

void FakeHost::SendAlert(const std::string& body, const std::string& subject,
                         const std::string& update_note) {
  std::lock_guard lock(mu);
  calls.push_back("SendEmailAlert");
  // Each alert is kept as one string, "body|subject|note", for comparison in tests.
  alerts.push_back(body + "|" + subject + "|" + update_note);
}

}  // namespace orchtest
