#pragma once

// The mail lab (tests/lab/lab) seen from a test program: started once for the
// whole program by the environment below, read through lab.env.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace lab {

class Lab {
 public:
  // The lab started for this test program.
  static const Lab& Get();

  // A lab.env value, e.g. Value("LAB_CA_FILE"); throws when the key is missing
  // or the lab is not running.
  std::string Value(const std::string& key) const;
  const std::string& Dir() const;

  // Names of the message files in a mailbox's Maildir (new/ and cur/), sorted,
  // e.g. for "admin@good.test".
  std::vector<std::string> Messages(const std::string& address) const;
  std::string ReadMessage(const std::string& address, const std::string& name) const;
  void ClearMailbox(const std::string& address) const;

  // Delivery is asynchronous: polls until the mailbox holds at least `count`
  // messages or `timeout` passes, and returns what is there then.
  std::vector<std::string> WaitForMessages(const std::string& address, std::size_t count,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  friend class LabEnvironment;
  std::string MailboxDir(const std::string& address) const;

  std::string dir_;
  std::map<std::string, std::string> values_;
};

// A gtest environment that starts the lab in SetUp (in a fresh temporary folder)
// and stops it in TearDown. When the lab cannot run here (not root, a package
// missing) every test is skipped with the reason.
::testing::Environment* NewLabEnvironment();

// Why the lab could not run here; empty when it ran.
const std::string& SkipReason();

}  // namespace lab
