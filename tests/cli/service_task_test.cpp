// The task document and argument line handed to the Task Scheduler, and the
// reading of its detailed query.
#include <gtest/gtest.h>

#include "cli/background/task_scheduler.h"

namespace zv::cli {
namespace {

// The full text is compared, so a change of indentation, element order or line ends in the
// document shows up here.
TEST(TaskXML, DocumentBytes) {
  // The fourth value, the name, is empty, so the expected Arguments go straight from --host to
  // --endpoints.
  taskXMLData data{"/home/u/zendrova/zendrova.exe", 3000, "localhost", "", "a,b", "/home/u/zendrova"};
  EXPECT_EQ(renderTaskXML(data), R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>Zendrova Webhook Tunnel</Description>
  </RegistrationInfo>
  <Triggers>
    <LogonTrigger>
      <Enabled>true</Enabled>
    </LogonTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <LogonType>InteractiveToken</LogonType>
      <RunLevel>LeastPrivilege</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>
    <RestartOnFailure>
      <Interval>PT1M</Interval>
      <Count>999</Count>
    </RestartOnFailure>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>/home/u/zendrova/zendrova.exe</Command>
      <Arguments>listen --port 3000 --host localhost --endpoints a,b</Arguments>
      <WorkingDirectory>/home/u/zendrova</WorkingDirectory>
    </Exec>
  </Actions>
</Task>
)");
}

TEST(TaskXML, ValuesAreQuotedAndEscaped) {
  taskXMLData data{"/opt/R&D <x>/zv.exe", 80, "h", "Dev \"Box\"", "a&b", "/opt/R&D <x>"};
  std::string xml = renderTaskXML(data);
  EXPECT_NE(xml.find("<Command>/opt/R&amp;D &lt;x&gt;/zv.exe</Command>"), std::string::npos) << xml;
  // Two layers, applied in this order: the name holds a blank and quotes, so it is first quoted
  // for the command line as "Dev \"Box\"", and then each quote becomes &quot; for XML. The
  // backslashes pass through. a&b has no blank and gets the XML step alone.
  EXPECT_NE(xml.find("<Arguments>listen --port 80 --host h --name &quot;Dev \\&quot;Box\\&quot;&quot; "
                     "--endpoints a&amp;b</Arguments>"),
            std::string::npos)
      << xml;
  // The folder holds a blank but gets no quotes: it fills an element of its own, and only the
  // argument line is split into words.
  EXPECT_NE(xml.find("<WorkingDirectory>/opt/R&amp;D &lt;x&gt;</WorkingDirectory>"), std::string::npos) << xml;
}

TEST(TaskXML, ArgumentLine) {
  struct Case {
    taskXMLData data;
    std::string line;
  };
  // An empty name or endpoint list drops its flag altogether, while an empty host is still written
  // as "", so that --host keeps a value.
  const std::vector<Case> cases{
      {{"", 8080, "localhost", "", "", ""}, "listen --port 8080 --host localhost"},
      {{"", 1, "h", "box", "", ""}, "listen --port 1 --host h --name box"},
      {{"", 1, "h", "", "e1", ""}, "listen --port 1 --host h --endpoints e1"},
      {{"", 1, "h", "Dev Box", "a,b", ""}, "listen --port 1 --host h --name \"Dev Box\" --endpoints a,b"},
      {{"", 1, "", "", "", ""}, "listen --port 1 --host \"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(taskArguments(c.data), c.line);
}

TEST(TaskQuery, StatusLine) {
  struct Case {
    std::string output;
    bool running;
  };
  // The label must open its line, blanks aside, which rules out "Last Status". The value is
  // compared with its case, so "running" does not count. With several Status lines the last one
  // decides: Running then Ready is false, Ready then Running is true.
  const std::vector<Case> cases{
      {"Folder: \\Zendrova\r\nStatus:                 Running\r\n", true},
      {"Status:Running", true},
      {"  Status: \t Running  \n", true},
      {"Status:   Ready\n", false},
      {"Status: running\n", false},
      {"Status: Running\nStatus: Ready\n", false},
      {"Status: Ready\nStatus: Running\n", true},
      {"Last Status: Running\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(taskListShowsRunning(c.output), c.running) << c.output;
}

}  // namespace
}  // namespace zv::cli
