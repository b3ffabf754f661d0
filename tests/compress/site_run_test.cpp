#include "site_run.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(SiteRunTest, RefusesAMirroredTreeOverOrAmongItsSources) {
  struct Case {
    const char* name;
    const char* tree;
    MirrorSource source;
    MirrorClash clash;
  };
  const Case cases[] = {
      {"the folder itself", "/s", {"/s", true, ""}, MirrorClash::kTreeIsSource},
      {"below the folder", "/s/out", {"/s", true, ""}, MirrorClash::kTreeInSource},
      {"around the folder", "/s", {"/s/sub", true, ""}, MirrorClash::kSourceInTree},
      {"the root around all", "/", {"/s", true, ""}, MirrorClash::kSourceInTree},
      {"a folder sharing the name's start", "/site2", {"/site", true, ""}, MirrorClash::kNone},
      {"beside the folder", "/out", {"/s", true, ""}, MirrorClash::kNone},
      {"a page over itself", "/s", {"/s/p.htm", false, "/s/p.htm"}, MirrorClash::kOutputIsSource},
      {"a page through a link",
       "/o",
       {"/s/p.htm", false, "/s/p.htm"},
       MirrorClash::kOutputIsSource},
      {"a page deeper in the tree", "/s", {"/s/sub/p.htm", false, "/s/p.htm"}, MirrorClash::kNone},
      {"a page elsewhere", "/o", {"/s/p.htm", false, "/o/p.htm"}, MirrorClash::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClashOfMirror(c.tree, c.source), c.clash) << c.name;
  }
}

}  // namespace
}  // namespace tarvik
