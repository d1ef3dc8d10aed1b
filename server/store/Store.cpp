/*
 * Holds the parts of a store that need no SQL: the words kept for states and groups, fresh service
 * identifiers, the outbox line shown to an administrator, and the handling of the key that seals
 * test passwords. OpenStore picks a back-end by the locator. OpenKey has to run before Box or
 * TestPassword can use the key, and it reads and writes its check text through the back-end's
 * Setting and SetSetting. The sealed passwords themselves come from the back-end through
 * SealedPassword.
 */
#include "server/store/Store.h"

#include <sodium.h>
#include <sys/stat.h>

#include "server/Crypto.h"
#include "server/store/postgresql/PgStore.h"
#include "server/store/sqlite/SqliteStore.h"

namespace server {

namespace {

// Sealed under the key and kept with the data: the key that opens it is the
// key of this database.
constexpr const char* kKeyCheckText = "sorvane key check";
constexpr const char* kKeyCheckContext = "key-check";

}  // namespace

// 100 bits, so an ID cannot be guessed. Earlier IDs ("SV" + 6 digits) stay valid.
std::string NewServiceId() {
  // Exactly 32 characters, with I, O, 0 and 1 left out, so each draw gives 5 bits. The bound of 32
  // below must match this length.
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string id = "SV";
  for (int i = 0; i < 20; ++i) id.push_back(kAlphabet[randombytes_uniform(32)]);
  return id;
}

const char* StatusName(Status s) {
  switch (s) {
    case Status::Approved: return "approved";
    case Status::Refused: return "refused";
    case Status::Pending: break;
  }
  return "pending";
}

// An unknown word reads as pending, so a status that is not understood never counts as an
// approval.
Status StatusFromName(const std::string& s) {
  if (s == "approved") return Status::Approved;
  if (s == "refused") return Status::Refused;
  return Status::Pending;
}

RunState RunStateFromName(const std::string& s) {
  if (s == "running") return RunState::Running;
  if (s == "done") return RunState::Done;
  if (s == "failed") return RunState::Failed;
  return RunState::Queued;
}

const char* RunStateName(RunState s) {
  switch (s) {
    case RunState::Running: return "running";
    case RunState::Done: return "done";
    case RunState::Failed: return "failed";
    case RunState::Queued: break;
  }
  return "queued";
}

// The names come out in this fixed order, so equal sets give equal text. PgStore::PreviousRun
// relies on that when it compares groups in SQL.
std::string GroupNames(const GroupSet& g) {
  std::string out;
  auto add = [&](bool on, const char* name) {
    if (on) out += (out.empty() ? "" : ",") + std::string(name);
  };
  add(g.dns, "dns");
  add(g.smtp, "smtp");
  add(g.pop3, "pop3");
  add(g.send, "send");
  add(g.recv, "recv");
  return out;
}

GroupSet ParseGroupNames(const std::string& names) {
  GroupSet g;
  // The added commas let the first and last names match like the middle ones: "dns,smtp" becomes
  // ",dns,smtp,". Unknown names are ignored and an empty list gives an empty set.
  std::string list = "," + names + ",";
  g.dns = list.find(",dns,") != std::string::npos;
  g.smtp = list.find(",smtp,") != std::string::npos;
  g.pop3 = list.find(",pop3,") != std::string::npos;
  g.send = list.find(",send,") != std::string::npos;
  g.recv = list.find(",recv,") != std::string::npos;
  return g;
}

std::string DescribeMail(const RunRow& r, const std::string& nextTry) {
  if (r.mailState == "queued") {
    if (r.mailAttempts == 0) return "queued";
    return "queued, attempt " + std::to_string(r.mailAttempts) + " failed: " + r.mailStatus + "; next try " + nextTry;
  }
  if (r.mailState == "sent") return r.mailStatus + " (attempt " + std::to_string(r.mailAttempts) + ")";
  if (r.mailState == "failed")
    return "failed after " + std::to_string(r.mailAttempts) + " attempts: " + r.mailStatus;
  return r.mailStatus;
}

Store::Store() = default;
Store::~Store() = default;

// The box is null after OpenKey returned early, for a store opened as Existing without a key file.
const SecretBox& Store::Box() const {
  if (!box_) throw StoreError("no key file: this command cannot seal passwords");
  return *box_;
}

void Store::OpenKey(const std::string& keyFile, const std::string& where, OpenMode mode,
                    const std::optional<std::pair<std::string, std::string>>& sample) {
  std::string check = Setting("key_check");
  // Either a check text or a sample password proves that some key is already in use. A new key
  // could not open that data, so a missing file is then an error.
  bool sealed = !check.empty() || sample;
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link counts as present even when its target is
  // gone.
  bool haveKey = ::lstat(keyFile.c_str(), &st) == 0;
  if (!haveKey && sealed)
    throw StoreError("key file " + keyFile + " is missing, but " + where +
                     " holds passwords sealed with it; restore the key that was backed up with the database");
  if (!haveKey && mode == OpenMode::Existing) return;  // reading needs no key
  box_ = std::make_unique<SecretBox>(keyFile, !sealed);
  // The check text decides when there is one; otherwise the sample does, its second half being the
  // sealed text and its first the service ID. With neither there is nothing to contradict the key.
  bool opens = !check.empty() ? box_->Open(check, kKeyCheckContext).has_value()
                              : !sample || box_->Open(sample->second, sample->first).has_value();
  if (!opens)
    throw StoreError("key file " + keyFile + " does not open the passwords sealed in " + where +
                     "; restore the key that was backed up with the database");
  if (check.empty() && mode == OpenMode::Create) SetSetting("key_check", box_->Seal(kKeyCheckText, kKeyCheckContext));
}

std::string ShownLocator(const std::string& locator) {
  size_t scheme = locator.find("://");
  if (scheme == std::string::npos) return locator;
  size_t at = locator.find('@', scheme + 3);
  if (at == std::string::npos) return locator;
  size_t colon = locator.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return locator;
  return locator.substr(0, colon) + locator.substr(at);
}

std::optional<std::string> Store::TestPassword(const std::string& id) {
  std::optional<std::string> sealed = SealedPassword(id);
  if (!sealed) return std::nullopt;
  // Without a loaded key the result is the same SealError as with a wrong one; nullopt is kept for
  // a service that has no password.
  std::optional<std::string> plain = box_ ? box_->Open(*sealed, id) : std::nullopt;
  if (!plain) throw SealError("the sealed test password of " + id + " does not open with the server's key");
  return plain;
}

bool Store::TestPassMatches(const std::string& id, const std::string& testPass) {
  try {
    std::optional<std::string> stored = TestPassword(id);
    return stored && *stored == testPass;
  } catch (const SealError&) {
    return false;  // sealed anew with the password given
  }
}

std::unique_ptr<Store> OpenStore(const std::string& locator, const std::string& keyFile, OpenMode mode) {
  if (locator.rfind("postgresql://", 0) == 0 || locator.rfind("postgres://", 0) == 0)
    return std::make_unique<PgStore>(locator, keyFile, mode);
  return std::make_unique<SqliteStore>(locator, keyFile, mode);
}

}  // namespace server
