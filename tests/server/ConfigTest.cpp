// The settings file: defaults, and a bad value names the file and the setting.
#include <gtest/gtest.h>

#include <sstream>

#include "server/Config.h"
#include "tests/support/TempDir.h"

using server::Config;
using server::ConfigError;
using server::LoadConfig;

namespace {

TEST(ServerConfig, ReadsValuesAndKeepsDefaults) {
  TempWorkDir dir;
  dir.WriteFile("s.toml",
                "[listen]\nport = 0\n[limits]\nruns_per_hour = 2\n[checks]\nallowed_networks = [\"127.0.77.0/24\", "
                "\"::1\"]\n[service]\ntimezone = \"Asia/Shanghai\"\nlanguage = \"en\"\n");
  Config c = LoadConfig("s.toml");
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.runsPerHour, 2);
  EXPECT_EQ(c.workers, 2);
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.allowedNetworks, (std::vector<std::string>{"127.0.77.0/24", "::1"}));
  EXPECT_EQ(c.KeyFile(), "server.db.key");
  EXPECT_EQ(c.language, "en");
}

TEST(ServerConfig, BadValuesNameTheSetting) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[limits]\nruns_per_hour = 0\n", "s.toml: limits.runs_per_hour: must be a whole number from 1 to 1000"},
      {"[limits]\nworkers = \"two\"\n", "s.toml: limits.workers: must be a whole number from 1 to 4096"},
      {"[listen]\nport = 70000\n", "s.toml: listen.port: must be a whole number from 0 to 65535"},
      {"[listen]\nallow_remote = 1\n", "s.toml: listen.allow_remote: must be true or false"},
      {"[service]\ntimezone = \"Mars/Olympus\"\n", "s.toml: service.timezone: \"Mars/Olympus\" is not a known time zone"},
      {"[service]\nlanguage = \"fr\"\n", "s.toml: service.language: must be \"zh\" or \"en\""},
      {"[checks]\nallowed_networks = [\"10.0.0.0/33\"]\n", "s.toml: checks.allowed_networks: \"10.0.0.0/33\" has a bad prefix"},
      {"[checks]\nallowed_networks = \"10.0.0.0/8\"\n", "s.toml: checks.allowed_networks: must be a list"},
      {"[limits]\nrun_per_hour = 3\n", "s.toml: limits.run_per_hour: unknown setting"},
      {"[relay]\nhost = \"smtp.example.com\"\n", "s.toml: relay.user: the relay needs a login"},
      {"[listen]\ntls_cert = \"c.pem\"\n", "s.toml: listen.tls_key:"},
      {"[listen\nport = 1\n", "s.toml:1:"},
  };
  TempWorkDir dir;
  for (const Case& c : cases) {
    dir.WriteFile("s.toml", c.text);
    try {
      LoadConfig("s.toml");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

}  // namespace
