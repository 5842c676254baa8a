// As respostas dos scripts lidas como o Python as leria: verdade, forma mostrada e membros.
#include <gtest/gtest.h>

#include "core/json.h"

namespace trelm {
namespace {

// Only empty or zero values, null and false count as false. The text "0" is true because it is not
// empty, and [0] because it has an element. The last number is above the signed 64-bit range and
// must still be read as nonzero.
TEST(Json, VerdadeComoNoPython) {
  struct Caso {
    const char* json;
    bool verdade;
  } casos[] = {{"null", false},         {"false", false},
               {"true", true},          {"0", false},
               {"0.0", false},          {"-2", true},
               {"0.5", true},           {"\"\"", false},
               {"\"0\"", true},         {"[]", false},
               {"[0]", true},           {"{}", false},
               {"{\"a\": null}", true}, {"18446744073709551615", true}};
  for (const auto& c : casos) EXPECT_EQ(verdade(Json::parse(c.json)), c.verdade) << c.json;
}

// A text loses its quotes, while a list appears as compact JSON: [1,"x"], without the space.
TEST(Json, ValorMostradoPeloPorcento) {
  struct Caso {
    const char* json;
    std::string mostrado;
  } casos[] = {{"null", "None"},
               {"\"a b\"", "a b"},
               {"true", "True"},
               {"3", "3"},
               {"-3", "-3"},
               {"2.5", "2.5"},
               {"[1, \"x\"]", "[1,\"x\"]"},
               {"18446744073709551615", "18446744073709551615"}};
  for (const auto& c : casos)
    EXPECT_EQ(formatar("%s", {valor_de(Json::parse(c.json))}), c.mostrado) << c.json;
}

TEST(Json, MembroQuePodeFaltar) {
  const Json o = Json::parse(R"({"ok": true, "n": 0})");
  EXPECT_EQ(membro(o, "ok"), Json(true));
  EXPECT_EQ(membro(o, "n"), Json(0));
  // A missing member and a value that is not an object both give null, so callers can ask without
  // checking first.
  EXPECT_TRUE(membro(o, "falta").is_null());
  EXPECT_TRUE(membro(Json::parse("[1]"), "ok").is_null());
  EXPECT_TRUE(membro(Json(nullptr), "ok").is_null());
}

}  // namespace
}  // namespace trelm
