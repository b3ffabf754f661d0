// JSON strings as qor writes them, read back by a JSON library.

#include "json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

// The library parses each string and the result must match `read`, so an escape is tested by its
// meaning, not its spelling.
TEST(JsonStringTest, ReadsBackAsTheTextOrWithReplacementsForWhatIsNoUtf8) {
  struct Case {
    std::string text;
    std::string read;
  };
  // The length 16 takes in the literal's terminator, so that text holds one NUL inside and one at
  // its end. In ill-formed input each bad byte becomes one U+FFFD: the surrogate's three bytes
  // give three.
  const Case cases[] = {
      {"site/a.html", "site/a.html"},
      {"say \"hi\"\\now", "say \"hi\"\\now"},
      {std::string("tab\tcr\rnul\0end\x7f", 16), std::string("tab\tcr\rnul\0end\x7f", 16)},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"latin1 caf\xE9", "latin1 caf\xEF\xBF\xBD"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"too high \xF4\x90\x80\x80", "too high \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    const std::string json = tarvik::JsonString(c.text);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(json)) << json;
    EXPECT_EQ(parsed.get<std::string>(), c.read) << json;
  }
}

}  // namespace
