// The command line: the port, the switches and their short aliases.
#include "app/command_line.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(CommandLine, Table) {
  using app::ParseCommandLine;
  // Puts the program name in front, as argv holds it, so each case lists only the arguments.
  auto run = [](std::vector<std::string> a) {
    a.insert(a.begin(), "tovo");
    return ParseCommandLine(a);
  };
  // A bare number is the port; each switch that takes a value takes the next argument, whether it
  // is written long or as a short alias.
  auto r = run({"8080", "-serverIP", "10.0.0.2", "-l", "10", "-force", "-i", "-waitnet", "5", "-n",
                "-v", "-a", "http://x/", "-d", "0.5", "-o", "-u"});
  ASSERT_EQ(r.kind, app::ParseOutcome::kRun) << r.text;
  EXPECT_EQ(r.args.port, 8080);
  EXPECT_EQ(*r.args.server_ip, "10.0.0.2");
  EXPECT_EQ(*r.args.loglevel, 10);
  // The six switches -force, -i, -n, -v, -o and -u between them set all six flags.
  EXPECT_TRUE(r.args.force && r.args.ignore && r.args.noload && r.args.noverify && r.args.holdoff &&
              r.args.update);
  EXPECT_EQ(*r.args.waitnet, 5);
  EXPECT_EQ(*r.args.api, "http://x/");
  EXPECT_DOUBLE_EQ(*r.args.delay, 0.5);

  // Zero or empty values count as not given.
  r = run({"-s", "", "-l", "0", "-w", "0", "-a", "", "-d", "0"});
  ASSERT_EQ(r.kind, app::ParseOutcome::kRun) << r.text;
  EXPECT_FALSE(r.args.server_ip || r.args.loglevel || r.args.waitnet || r.args.api || r.args.delay);
  // With no port given, the port is 80.
  EXPECT_EQ(r.args.port, 80);

  EXPECT_EQ(run({"-h"}).kind, app::ParseOutcome::kHelp);
  // An unknown switch, non-numeric values, a non-numeric port, a second port, and a switch missing
  // its value.
  for (auto bad : std::vector<std::vector<std::string>>{
           {"-x"}, {"-l", "ten"}, {"-d", "soon"}, {"abc"}, {"80", "81"}, {"-s"}}) {
    EXPECT_EQ(run(bad).kind, app::ParseOutcome::kError) << bad[0];
  }
}

}  // namespace
