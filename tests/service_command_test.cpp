#include "ops/service_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// shellapi.h after windows.h
#include <shellapi.h>
#endif

namespace vrqnd {
namespace {

using Kind = ServiceCommand::Kind;

std::optional<std::variant<ServiceCommand, std::string>> parse(const std::vector<const char*>& arguments) {
  return parseServiceCommand(arguments);
}

TEST(ServiceCommand, ParsesTheThreeFormsAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<const char*> arguments;
    std::optional<ServiceCommand> command;  // nothing: not a service command
  } cases[] = {
      {"install",
       {"--install-service", "gate-north", "cams\\gate"},
       ServiceCommand{Kind::kInstall, "gate-north", "cams\\gate"}},
      {"remove", {"--remove-service", "gate-north"}, ServiceCommand{Kind::kRemove, "gate-north", ""}},
      {"run",
       {"--service", "gate north", "C:\\cams\\gate north"},
       ServiceCommand{Kind::kRun, "gate north", "C:\\cams\\gate north"}},
      {"no arguments", {}, std::nullopt},
      {"another flag", {"--check"}, std::nullopt},
      {"a service flag later", {"--check", "--service", "a", "b"}, std::nullopt},
      {"a prefix of a flag", {"--serv", "a", "b"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.arguments);
    ASSERT_EQ(parsed.has_value(), c.command.has_value());
    if (!parsed) continue;
    const auto* command = std::get_if<ServiceCommand>(&*parsed);
    ASSERT_NE(command, nullptr) << std::get<std::string>(*parsed);
    EXPECT_EQ(command->kind, c.command->kind);
    EXPECT_EQ(command->name, c.command->name);
    EXPECT_EQ(command->dir, c.command->dir);
  }
}

TEST(ServiceCommand, WrongArgumentCountsGiveTheUsage) {
  struct Case {
    const char* name;
    std::vector<const char*> arguments;
    std::string_view says;
  } cases[] = {
      {"install without DIR", {"--install-service", "gate"}, "--install-service takes NAME and DIR\n"},
      {"install alone", {"--install-service"}, "--install-service takes NAME and DIR\n"},
      {"install with more", {"--install-service", "a", "b", "c"}, "--install-service takes NAME and DIR\n"},
      {"remove with DIR", {"--remove-service", "gate", "dir"}, "--remove-service takes NAME alone\n"},
      {"remove alone", {"--remove-service"}, "--remove-service takes NAME alone\n"},
      {"run without DIR", {"--service", "gate"}, "--service takes NAME and DIR\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.arguments);
    ASSERT_TRUE(parsed.has_value());
    const auto* usage = std::get_if<std::string>(&*parsed);
    ASSERT_NE(usage, nullptr);
    EXPECT_TRUE(usage->starts_with(c.says)) << *usage;
    EXPECT_NE(usage->find(kServiceUsage), std::string::npos);
  }
}

TEST(ServiceName, RefusesWhatAServiceNameOrItsCommandLineCannotHold) {
  struct Case {
    const char* name;
    std::string serviceName;
    std::optional<std::string> fault;
  } cases[] = {
      {"plain", "gate-north", std::nullopt},
      {"letters, digits, - _ .", "Cam_01.back-door", std::nullopt},
      {"a blank", "gate north", std::nullopt},
      {"longest", std::string(249, 'a'), std::nullopt},
      {"empty", "", "the name is empty"},
      {"too long", std::string(250, 'a'), "the name is longer than 249 characters"},
      {"slash", "gate/north", "the name holds \"/\": use letters, digits and - _ . or a blank"},
      {"backslash", "gate\\north", "the name holds \"\\x5c\": use letters, digits and - _ . or a blank"},
      {"percent", "%PATH%", "the name holds \"%\": use letters, digits and - _ . or a blank"},
      {"quote", "gate\"north", "the name holds \"\"\": use letters, digits and - _ . or a blank"},
      {"control byte", "gate\tnorth", "the name holds \"\\x09\": use letters, digits and - _ . or a blank"},
      {"non-ASCII", "gat\xc3\xa9", "the name holds \"\\xc3\": use letters, digits and - _ . or a blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serviceNameFault(c.serviceName), c.fault);
  }
  EXPECT_EQ(serviceName("gate-north"), "vr-qnd-gate-north");
  EXPECT_EQ(serviceDisplayName("gate-north"), "vr-qnd camera bridge (gate-north)");
}

struct QuoteCase {
  const char* name;
  std::string argument;
  std::string quoted;
};
const QuoteCase kQuoteCases[] = {
    {"bare", "gate-north", "gate-north"},
    {"a folder", "C:\\cams\\gate", "C:\\cams\\gate"},
    {"a trailing backslash, bare", "C:\\", "C:\\"},
    {"empty", "", "\"\""},
    {"a blank", "gate north", "\"gate north\""},
    {"a blank and a trailing backslash", "C:\\my cams\\", "\"C:\\my cams\\\\\""},
    {"a tab", "a\tb", "\"a\tb\""},
    {"a quote", "a\"b", "\"a\\\"b\""},
    {"backslashes before a quote", "a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
    {"backslashes elsewhere stay", "a b\\\\c", "\"a b\\\\c\""},
};

TEST(ServiceCommandLine, QuotesAsTheRuntimeSplits) {
  for (const auto& c : kQuoteCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoteArgument(c.argument), c.quoted);
  }
  EXPECT_EQ(serviceCommandLine("C:\\Program Files\\vr-qnd\\vr-qnd.exe", "gate north", "C:\\cams\\gate north"),
            "\"C:\\Program Files\\vr-qnd\\vr-qnd.exe\" --service \"gate north\" \"C:\\cams\\gate north\"");
  EXPECT_EQ(serviceCommandLine("C:\\vr-qnd.exe", "gate", "C:\\cams\\gate"),
            "\"C:\\vr-qnd.exe\" --service gate C:\\cams\\gate");
}

#ifdef _WIN32
// Windows' own splitter gives every argument back as it was.
TEST(ServiceCommandLine, WindowsSplitsItBackIntoTheSameArguments) {
  for (const auto& c : kQuoteCases) {
    SCOPED_TRACE(c.name);
    const std::string line = serviceCommandLine("C:\\Program Files\\vr-qnd.exe", c.argument, c.argument);
    std::wstring wide(line.begin(), line.end());
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(wide.c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
      const std::wstring argument(split[i]);
      arguments.emplace_back(argument.begin(), argument.end());
    }
    LocalFree(split);
    EXPECT_EQ(arguments, (std::vector<std::string>{"C:\\Program Files\\vr-qnd.exe", "--service", c.argument,
                                                   c.argument}));
  }
}
#endif

TEST(ServiceEnd, AFailedBridgeIsAServiceSpecificError) {
  struct Case {
    const char* name;
    int status;
    std::uint32_t win32, specific;
  } cases[] = {
      {"orderly stop", 0, 0, 0},
      {"fatal line", 1, 1066, 1},
      {"usage", 2, 1066, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServiceEnd end = serviceEnd(c.status);
    EXPECT_EQ(end.win32ExitCode, c.win32);
    EXPECT_EQ(end.serviceExitCode, c.specific);
  }
}

}  // namespace
}  // namespace vrqnd
