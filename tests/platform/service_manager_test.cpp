/*
 * Compares the unit path and unit text that UserServices derives from its settings and a
 * ServiceDefinition with literal strings. Input it can't use comes back as an error, checked
 * through its display text.
 */
#include "platform/service_manager.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavik::platform {
namespace {

UserServices services(std::filesystem::path dir = "/home/me/.config/systemd/user") {
  return UserServices({"systemctl", std::move(dir), "tavik.service"});
}

TEST(UserServices, DefinitionPath) {
  EXPECT_EQ(services().definition_path().value(), "/home/me/.config/systemd/user/tavik.service");
  // An empty directory must give an error; joined with the unit name it would yield the relative
  // path "tavik.service".
  auto none = services("").definition_path();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "HOME not set");
}

// Every value stands for itself in the unit: systemd's escapes, specifiers
// and variables are written so that it reads back exactly what was captured.
TEST(UserServices, RenderEscapesWhatSystemdWouldInterpret) {
  // A % is doubled in all settings, but $ only in ExecStart, where systemd expands variables;
  // Environment keeps $USER as it is. The token's line break becomes \x0a, since a raw one would
  // end the assignment and turn the rest into an ExecStartPre setting of its own.
  ServiceDefinition definition{
      "/opt/tavik $dir/100%/tavik-engine",
      {"headless"},
      {{"PATH", "/usr/bin:/bin"}, {"TAVIK_EDGE_TOKEN", "a\\b\"c\"%h$USER\nExecStartPre=/bin/evil\t"}},
      "/data 100%/daemon.log",
  };
  auto text = services().render(definition);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=Vessik engine without a UI\n"
            "\n[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/tavik $$dir/100%%/tavik-engine\" \"headless\"\n"
            "Environment=\"PATH=/usr/bin:/bin\"\n"
            "Environment=\"TAVIK_EDGE_TOKEN=a\\\\b\\\"c\\\"%%h$USER\\x0aExecStartPre=/bin/evil\\x09\"\n"
            "Restart=on-failure\n"
            "RestartSec=30\n"
            "StandardOutput=append:/data 100%%/daemon.log\n"
            "StandardError=append:/data 100%%/daemon.log\n"
            "\n[Install]\n"
            "WantedBy=default.target\n");
}

TEST(UserServices, RenderRefusesControlCharactersInPaths) {
  // Only one path is bad in each pair, so the program and the log path are each shown to be
  // checked. Environment values differ: their control characters are escaped, not refused.
  for (auto [exe, log] : {std::pair{"/bin/tavik\n", "/data/daemon.log"}, std::pair{"/bin/tavik", "/da\rta/daemon.log"}}) {
    auto text = services().render({exe, {"headless"}, {}, log});
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error().display().find("contains a control character"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavik::platform
