/*
 * Lets the operator endpoints reach the settings, guide data, name service and Builder through the
 * operator_ui::OperatorHost interface, without seeing the Context. Each override forwards to a
 * Context member or method. The host holds only a reference, so the Context must outlive it.
 */
#include "app/operator_host.hpp"

#include "app/context.hpp"

namespace app {

namespace {

using namespace std::chrono_literals;

class ContextOperatorHost final : public operator_ui::OperatorHost {
 public:
  explicit ContextOperatorHost(Context& ctx) : ctx_(ctx) {}

  base::SettingsStore& Settings() override { return ctx_.settings; }
  guide::GuideData& Guide() override { return ctx_.guide; }

  bool DnsAlive() override { return ctx_.dns.Alive(); }
  void StartDns() override { ctx_.StartDns(); }
  void StopDns() override { ctx_.StopDns(); }
  Json DnsStatus() override { return ctx_.dns.Status(); }
  const dns::QueryLog& DnsQueries() override { return ctx_.dns.Queries(); }

  // A settings post waits a second for the build to see the request, then
  // up to five more.
  bool StopRunningBuild(const std::string& busy_line) override {
    // The three values are the first wait, the number of checks and the gap between checks. The
    // same shape is given in StopServices as {0 s, 50, 100 ms}.
    return ctx_.builder().StopRunningBuild(busy_line, {1s, 5, 1s});
  }
  bool QueueWhenIdle(orchestration::BuildCommand cmd) override {
    return ctx_.builder().QueueWhenIdle(std::move(cmd));
  }
  // These are the same two calls, in the same order, that Context::StartServices uses to arm the
  // first build.
  void RestartBuilds(double delay_secs) override {
    ctx_.builder().ResetReadyState();
    ctx_.builder().SetDvrBuildTimer(delay_secs);
  }
  // A snapshot for the operator pages: whether the Builder thread is alive, plus its next-build
  // and auto-build texts.
  operator_ui::BuilderState Builder() override {
    orchestration::Builder& b = ctx_.builder();
    return {b.Alive(), b.NextBuildText(), b.AutoBuildText()};
  }

  void SaveDvrStates() override { ctx_.SaveDvrStates(); }
  base::TimePoint StartTime() override { return ctx_.start_time; }
  std::string WebServerRestartTime() override { return ctx_.WebServerRestartTime(); }

 private:
  Context& ctx_;
};

}  // namespace

std::unique_ptr<operator_ui::OperatorHost> MakeOperatorHost(Context& ctx) {
  return std::make_unique<ContextOperatorHost>(ctx);
}

}  // namespace app
