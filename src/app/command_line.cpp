/*
 * Turns the argument list into a CommandLine with Boost.Program_options, and builds the usage and
 * help text from the same switch table. Each kSwitches entry is registered for parsing with a
 * value type picked from its name and metavar, and is rendered again by UsageLine and HelpText.
 * Parsing ends in one of three outcomes: run with the arguments, print help, or print the usage
 * line followed by an error. Describe prints the parsed values in a Namespace(...) form, with None
 * for options left unset.
 */
#include "app/command_line.hpp"

#include <fmt/format.h>
#include <boost/program_options.hpp>

#include "base/util.hpp"

namespace app {

namespace po = boost::program_options;

namespace {

// One switch: its long name, its one-letter alias, the placeholder shown after it when it takes a
// value, and its help text.
struct Switch {
  const char* name;
  const char* alias;
  const char* metavar;  // nullptr for a plain switch
  const char* help;
};

// This order is the order of the usage line and of the help listing. A null metavar makes a
// boolean flag; for the others ParseCommandLine picks int, double or string by name.
constexpr Switch kSwitches[] = {
    {"serverIP", "s", "SERVERIP", "Set Server_IP. Tovo will listen to ports 53/80 on this IP only"},
    {"loglevel", "l", "LOGLEVEL", "Set logging level. L=10 Debug, L=20 Info L=30 Warning"},
    {"force", "f", nullptr, "Force port to override IDE_Port for debug"},
    {"ignore", "i", nullptr, "Ignore 'No Ethernet Connection' error and continue startup."},
    {"waitnet", "w", "WAITNET", "Wait 'waitnet' seconds for Network to become available."},
    {"noload", "n", nullptr, "Do NOT load Saved Program Schedule or Cache from disk on start"},
    {"noverify", "v", nullptr, "Skip SD Lineup Verification at Startup"},
    {"api", "a", "API", "Set an alternate SD server or API"},
    {"delay", "d", "DELAY", "Set first build delay in HOURS, e.g. 18.5"},
    {"holdoff", "o", nullptr, "Holdoff DNS until after first build delay to Sync DVR's"},
    {"update", "u", nullptr, "Add/Update new config keys to tovo.json and exit"},
};

constexpr const char* kProg = "tovo";

std::string Optional(const std::optional<std::string>& v) {
  return v ? "'" + *v + "'" : "None";
}
// Other types print through fmt, e.g. 18.5 for a delay of eighteen and a half hours.
template <typename T>
std::string Optional(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : "None";
}
// Help lines use a 22-column left margin. For example, "  -f, -force" is 12 characters, so it is
// padded to 22 with its help on the same line. "  -l LOGLEVEL, -loglevel LOGLEVEL" is longer than
// 22, so its help goes on the next line, indented by 22 spaces.
std::string HelpText() {
  std::string out = UsageLine() + "\n\npositional arguments:\n";
  out += "  port                  Specify HTTP port other than default port 80\n\noptions:\n";
  out += "  -h, --help            show this help message and exit\n";
  for (const auto& s : kSwitches) {
    // For a flag this first form is thrown away and rebuilt as "-f, -force", which drops the
    // trailing space that the empty metavar leaves.
    std::string left = fmt::format("  -{} {}", s.alias, s.metavar ? s.metavar : "");
    if (s.metavar)
      left += fmt::format(", -{} {}", s.name, s.metavar);
    else
      left = fmt::format("  -{}, -{}", s.alias, s.name);
    if (left.size() < 22) {
      out += fmt::format("{:<22}{}\n", left, s.help);
    } else {
      out += left + "\n" + std::string(22, ' ') + s.help + "\n";
    }
  }
  return out;
}

}  // namespace

std::string UsageLine() {
  std::string out = fmt::format("usage: {} [-h]", kProg);
  for (const auto& s : kSwitches) {
    out +=
        s.metavar ? fmt::format(" [-{} {}]", s.alias, s.metavar) : fmt::format(" [-{}]", s.alias);
  }
  return out + " [port]";
}

std::string CommandLine::Describe() const {
  return fmt::format(
      "Namespace(port={}, serverIP={}, loglevel={}, force={}, ignore={}, waitnet={}, noload={}, "
      "noverify={}, api={}, delay={}, holdoff={}, update={})",
      port, Optional(server_ip), Optional(loglevel), base::BoolText(force), base::BoolText(ignore),
      Optional(waitnet), base::BoolText(noload), base::BoolText(noverify), Optional(api),
      Optional(delay), base::BoolText(holdoff), base::BoolText(update));
}

// Any store or notify failure, such as an unknown switch or a non-number for an int option, is
// caught and turned into kError. That result holds the usage line and the exception text, in the
// same shape as the port error below.
ParseOutcome ParseCommandLine(const std::vector<std::string>& argv) {
  ParseOutcome out;
  po::options_description desc;
  desc.add_options()("help,h", "");
  for (const auto& s : kSwitches) {
    // "name,alias" is Program_options' way of declaring a long name together with its one-letter
    // short form.
    const std::string spec = std::string(s.name) + "," + s.alias;
    if (!s.metavar) {
      desc.add_options()(spec.c_str(), po::bool_switch(), s.help);
    } else if (std::string(s.name) == "loglevel" || std::string(s.name) == "waitnet") {
      desc.add_options()(spec.c_str(), po::value<int>(), s.help);
    } else if (std::string(s.name) == "delay") {
      desc.add_options()(spec.c_str(), po::value<double>(), s.help);
    } else {
      desc.add_options()(spec.c_str(), po::value<std::string>(), s.help);
    }
  }
  // The port is declared as a named option so that the positional description below can map the
  // first bare argument onto it.
  desc.add_options()("port", po::value<int>(), "");
  po::positional_options_description pos;
  pos.add("port", 1);

  // Skips the program name, and copes with an empty argv instead of stepping past its end.
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  po::variables_map vm;
  try {
    // allow_long_disguise lets a long name take a single dash, as in -serverIP. Without guessing,
    // an abbreviation such as -serv is rejected rather than matched to the option that begins with
    // it.
    const int style =
        (po::command_line_style::default_style | po::command_line_style::allow_long_disguise) &
        ~po::command_line_style::allow_guessing;
    po::store(po::command_line_parser(args).options(desc).positional(pos).style(style).run(), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    out.kind = ParseOutcome::kError;
    out.text = fmt::format("{}\n{}: error: {}\n", UsageLine(), kProg, e.what());
    return out;
  }
  // Help is checked before the port, so -h prints help even when the port is invalid.
  if (vm.count("help")) {
    out.kind = ParseOutcome::kHelp;
    out.text = HelpText();
    return out;
  }
  auto& a = out.args;
  if (vm.count("port")) a.port = vm["port"].as<int>();
  // The default of 80 passes this check. "tovo 70000" fails it and prints "invalid port: 70000".
  if (a.port <= 0 || a.port > 65535) {
    out.kind = ParseOutcome::kError;
    out.text =
        fmt::format("{}\n{}: error: argument port: invalid port: {}\n", UsageLine(), kProg, a.port);
    return out;
  }
  // An empty string or "0" counts as not given, so "-s 0" leaves server_ip unset.
  auto str = [&](const char* k) -> std::optional<std::string> {
    if (!vm.count(k)) return std::nullopt;
    std::string v = vm[k].as<std::string>();
    if (v.empty() || v == "0") return std::nullopt;
    return v;
  };
  // Zero counts as not given, so "-w 0" leaves waitnet unset and the setting is used instead.
  auto num = [&](const char* k) -> std::optional<int> {
    if (!vm.count(k) || vm[k].as<int>() == 0) return std::nullopt;
    return vm[k].as<int>();
  };
  a.server_ip = str("serverIP");
  a.api = str("api");
  a.loglevel = num("loglevel");
  a.waitnet = num("waitnet");
  if (vm.count("delay") && vm["delay"].as<double>() != 0) a.delay = vm["delay"].as<double>();
  // A bool_switch always holds a value, false when the flag is absent, so these reads need no
  // count check.
  a.force = vm["force"].as<bool>();
  a.ignore = vm["ignore"].as<bool>();
  a.noload = vm["noload"].as<bool>();
  a.noverify = vm["noverify"].as<bool>();
  a.holdoff = vm["holdoff"].as<bool>();
  a.update = vm["update"].as<bool>();
  return out;
}

}  // namespace app
