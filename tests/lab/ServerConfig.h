#pragma once
// sorvane-server settings that point every part of the service at the running
// mail lab: its resolver, relay, probe mailbox, CA and network.
#include <cstdint>
#include <string>

#include "tests/lab/Lab.h"

namespace lab {

// clockOffset moves the schedule's clock (seconds); extraChecks is appended
// inside the [checks] table.
inline std::string ServerConfig(int64_t clockOffset, const std::string& extraChecks = "") {
  const Lab& l = Lab::Get();
  return "[service]\ntimezone = \"Asia/Shanghai\"\n"
         "[resolver]\naddress = \"" + l.Value("LAB_DNS_HOST") + "\"\nport = " + l.Value("LAB_DNS_PORT") + "\n"
         "[relay]\nhost = \"mail.probe.test\"\naddress = \"" + l.Value("LAB_RELAY_HOST") + "\"\nport = " +
         l.Value("LAB_RELAY_PORT") + "\nuser = \"" + l.Value("LAB_RELAY_USER") + "\"\npassword = \"" +
         l.Value("LAB_RELAY_PASSWORD") + "\"\nca_file = \"" + l.Value("LAB_CA_FILE") + "\"\nsender = \"" +
         l.Value("LAB_SENDER_ADDRESS") + "\"\n"
         // The probe host by name: its certificate names it.
         "[probe]\naddress = \"" + l.Value("LAB_PROBE_ADDRESS") + "\"\npop3_host = \"mail.probe.test\"\n"
         "pop3_port = " + l.Value("LAB_PROBE_POP3_PORT") + "\nuser = \"" + l.Value("LAB_PROBE_USER") +
         "\"\npassword = \"" + l.Value("LAB_PROBE_PASSWORD") + "\"\n"
         "[checks]\nca_file = \"" + l.Value("LAB_CA_FILE") + "\"\ntrust_anchor_file = \"" +
         l.Value("LAB_TRUST_ANCHOR_FILE") + "\"\nallowed_networks = [\"" + l.Value("LAB_NET") +
         "\", \"" + l.Value("LAB_NET6") + "\"]\ndelivery_timeout = 30\n" + extraChecks +
         "[scheduler]\nclock_offset = " + std::to_string(clockOffset) + "\nspread_minutes = 0\n";
}

}  // namespace lab
