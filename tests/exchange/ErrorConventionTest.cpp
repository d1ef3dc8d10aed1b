// The service's error convention: the head of a non-empty "error" is shown
// and ends the operation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/StdComm.h"
#include "exchange/Outcome.h"
#include "platform/MessageBox.h"
#include "tests/support/TempDir.h"

namespace {

class ErrorConvention : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file must be in place before LoadCommon, as the expected texts come from it.
    dir.WriteFile("lang/ch.ini", "[HINT]\r\nhint=Hint\r\ndomain_exists=The domain is taken\r\n");
    LoadCommon();
    // The hook stands in for the dialog and answers at once. It captures this, so TearDown has to
    // take it out before the fixture is gone.
    MessageBox::SetHook([this](const MessageBox::Request& r) {
      texts.push_back(r.text.toStdString());
      captions.push_back(r.caption.toStdString());
      return MessageBox::Answer::Ok;
    });
  }
  void TearDown() override {
    MessageBox::SetHook({});
    FreeCommon();
  }
  TempWorkDir dir;
  std::vector<std::string> texts, captions;
};

// The head is the part before the first #. domain_exists is looked up in the language file,
// unknown_key has no entry and is shown as it stands, and an empty head still ends the operation.
// The case of "error" matters.
TEST_F(ErrorConvention, ShowsTheHeadOfANonEmptyError) {
  const struct {
    TStringList reply;
    bool ends;
    std::vector<std::string> shown;
  } cases[] = {
      {{"ServiceID=7", "error=domain_exists#example.com"}, true, {"The domain is taken"}},
      {{"error=unknown_key#1#2"}, true, {"unknown_key"}},
      {{"error=#only detail"}, true, {""}},
      {{"error="}, false, {}},
      {{"Error=domain_exists"}, false, {}},
      {{}, false, {}},
  };
  for (const auto& c : cases) {
    texts.clear();
    captions.clear();
    EXPECT_EQ(ServiceErrorShown(nullptr, c.reply), c.ends);
    EXPECT_EQ(texts, c.shown);
    for (const std::string& caption : captions) EXPECT_EQ(caption, "Hint");
  }
}

}  // namespace
