// The engine's settings as the server builds them: one probe poller for the
// process, kept across reloads while the probe's settings stay.
#include <gtest/gtest.h>

#include "server/jobs/Checks.h"

namespace {

TEST(EngineSettings, OneProbePollerUntilTheProbesSettingsChange) {
  server::Config c;
  c.probePop3Host = "mail.probe.test";
  c.probeUser = "probe@probe.test";
  c.probePassword = "probe-pass-1";
  checks::Settings first = server::EngineSettings(c);
  ASSERT_NE(first.probePoller, nullptr);
  c.deliveryTimeoutSeconds += 1;  // not the probe's
  EXPECT_EQ(server::EngineSettings(c).probePoller, first.probePoller);
  c.probePassword = "probe-pass-2";
  checks::Settings changed = server::EngineSettings(c);
  EXPECT_NE(changed.probePoller, first.probePoller);
  EXPECT_EQ(server::EngineSettings(c).probePoller, changed.probePoller);
  c.probePop3Host.clear();
  EXPECT_EQ(server::EngineSettings(c).probePoller, nullptr);
}

}  // namespace
