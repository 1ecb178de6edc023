// Dialogue tags: listing, normalising, rewriting in place, parking behind placeholders and
// the lip-sync sentences of the Duration section.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/regex.h"
#include "stages/attempt/video_prompt_text.h"
#include "stages/parse/text_rules.h"
#include "validation_support.h"

namespace orvane::stages {
namespace {

using testing_support::stage_fixture;

// Puts the fields in the order the fixture lists them: full text, content, form, position.
Json as_json(const std::vector<ZhTag>& tags) {
  Json out = Json::array();
  for (const ZhTag& t : tags) out.push_back(Json::array({t.full, t.content, t.fmt, t.pos}));
  return out;
}

TEST(ZhTags, FindTable) {
  const Json fixture = stage_fixture("dialogue_tags.json");
  for (const Json& c : fixture["find"]) {
    const std::string text = c["text"];
    EXPECT_EQ(as_json(find_all_zh_tags(text)), c["tags"]) << text;
    // The position is a byte offset, and the text found there is exactly the tag's full text.
    // Rewriting by position depends on this.
    for (const ZhTag& t : find_all_zh_tags(text)) EXPECT_EQ(text.substr(t.pos, t.full.size()), t.full);
  }
}

TEST(ZhTags, NormalizeTable) {
  const Json fixture = stage_fixture("dialogue_tags.json");
  for (const Json& c : fixture["normalize"]) {
    // A null in the fixture stands for empty input, because a JSON null cannot be read as a
    // string.
    const std::string in = c[0].is_null() ? "" : c[0].get<std::string>();
    EXPECT_EQ(normalize_zh_content(in), c[1].get<std::string>()) << c[0];
  }
}

TEST(ZhTags, RewriteInCanonicalForm) {
  // The old spacing inside the tag is dropped and the new words are stripped, so " 走吧 " leaves one
  // space after [Chinese] and none before the closing tag.
  EXPECT_EQ(replace_zh_tag_content("说：<d> [zh] 你好 </d>。", "<d> [zh] 你好 </d>", " 走吧 ", "new"),
            "说：<d>[Chinese] 走吧</d>。");
  // Empty words still leave a complete tag, with the space after [Chinese] kept.
  EXPECT_EQ(replace_zh_tag_content("[zh]你好[/zh]", "[zh]你好[/zh]", "", "old"), "<d>[Chinese] </d>");
  EXPECT_EQ(replace_zh_tag_content("[zh]你好[/zh]", "[zh]你好[/zh]", "走 吧", "new"),
            replace_zh_tag_content("[zh]你好[/zh]", "[zh]你好[/zh]", "走 吧", "old"))
      << "the form selects nothing";
  // A tag that does not occur leaves the text as it was.
  EXPECT_EQ(replace_zh_tag_content("no tag", "[zh]x[/zh]", "走吧", "old"), "no tag");
}

TEST(ZhTags, EqualTagsAreRewrittenInPlace) {
  // Both tags have the same full text, so only the position tells them apart.
  const std::string text = "甲：<d>[Chinese] 好</d>，乙：<d>[Chinese] 好</d>";
  const std::vector<ZhTag> tags = find_all_zh_tags(text);
  ASSERT_EQ(tags.size(), 2u);
  // Last to first, so the earlier positions still hold.
  const std::vector<std::string> lines = {"好的", "好 吧"};
  // Going first to last, 好的 would lengthen the first tag by three bytes and the stored position of
  // the second would be three too low. The unsigned index is tested before it is decremented, so
  // the body runs for 1 and then 0.
  std::string out = text;
  for (size_t i = tags.size(); i-- > 0;) out = replace_zh_tag_content(out, tags[i].full, lines[i], tags[i].fmt, tags[i].pos);
  EXPECT_EQ(out, "甲：<d>[Chinese] 好的</d>，乙：<d>[Chinese] 好吧</d>");

  // Without its position the first equal text is taken.
  EXPECT_EQ(replace_zh_tag_content(text, tags[1].full, "对", "new"), "甲：<d>[Chinese] 对</d>，乙：<d>[Chinese] 好</d>");
  // A position that holds another text falls back to the first occurrence.
  EXPECT_EQ(replace_zh_tag_content(text, tags[1].full, "对", "new", 1), "甲：<d>[Chinese] 对</d>，乙：<d>[Chinese] 好</d>");
  // A position past the end must fall back too, not raise.
  EXPECT_EQ(replace_zh_tag_content(text, tags[1].full, "对", "new", text.size() + 5),
            "甲：<d>[Chinese] 对</d>，乙：<d>[Chinese] 好</d>");
}

TEST(ZhTags, InjectTable) {
  const Json fixture = stage_fixture("dialogue_tags.json");
  for (const Json& c : fixture["inject"]) {
    EXPECT_EQ(inject_en_dialogue_into_duration(c["text"].get<std::string>(), c["parts"].get<std::vector<std::string>>()),
              c["out"].get<std::string>())
        << c["case"];
  }
}

TEST(ZhTagPass, PlaceholdersNumberTheParkedTags) {
  const Regex tag(R"(<d>[^<]*</d>)");
  ZhTagPass pass;
  // Each match is appended to zh_ph and replaced by the placeholder of its index, so the vector's
  // order is the order of parking.
  const std::string out = tag.sub([&](const Match& m) { return pass.protect_zh_stg(m); }, "<d>a</d> <d>b</d><d>c</d>");
  EXPECT_EQ(pass.zh_ph, (std::vector<std::string>{"<d>a</d>", "<d>b</d>", "<d>c</d>"}));
  EXPECT_EQ(out, ZhTagPass::placeholder(0) + " " + ZhTagPass::placeholder(1) + ZhTagPass::placeholder(2));
  // The length is given because the text starts with a NUL, where a plain C string would end: NUL,
  // six characters, NUL make 8.
  EXPECT_EQ(ZhTagPass::placeholder(1), std::string("\0ZHSTG1\0", 8));
  // The closing NUL is what keeps number 1 from matching the start of number 10.
  EXPECT_EQ(ZhTagPass::placeholder(10).find(ZhTagPass::placeholder(1)), std::string::npos);

  // DOTALL lets the content run over the line break in the text below.
  const Regex old_form(R"(\[zh\](.*?)\[/zh\])", Regex::DOTALL);
  EXPECT_EQ(old_form.sub([&](const Match& m) { return pass.old_to_new_stg(m); }, "说：[zh] 你好，\n世界 [/zh]"),
            "说：<d>[Chinese] 你好，世界</d>");
  EXPECT_EQ(pass.zh_ph.size(), 3u) << "the conversion parks nothing";
}

// The per-shot pass of the build step with eleven tags: placeholders 1 and 10 come back apart.
TEST(ZhTagPass, ElevenTagsComeBackInPlace) {
  const Regex protect(textrules::with_spaces(R"(<d>\s*\[(?:zh|Chinese)\][^<]*?</d>)"), Regex::DOTALL);
  // The lookahead leaves a mere mention such as "[zh] tag" alone.
  const Regex convert(textrules::with_spaces(R"(\[zh\](?!\s*tags?\b)(.*?)\[/zh\])"), Regex::DOTALL);
  std::string text;
  std::string want;
  for (int i = 0; i < 11; ++i) {
    const std::string n = std::to_string(i);
    // Tags 0, 3, 6 and 9 are written in the old form with a space to remove, the other seven in
    // the canonical form.
    if (i % 3 == 0) {
      text += "[zh] 第" + n + " 句[/zh] ";
      want += "<d>[Chinese] 第" + n + "句</d> ";
    } else {
      text += "<d>[Chinese] 第" + n + "句</d> ";
      want += "<d>[Chinese] 第" + n + "句</d> ";
    }
  }
  ZhTagPass pass;
  // The order matters: seven canonical tags are parked as 0 to 6, then the four old ones are
  // converted, then those are parked as 7 to 10. One pass object serves all three steps so that
  // the numbering goes on; tag 0 of the text thus ends up behind placeholder 7.
  std::string s = protect.sub([&](const Match& m) { return pass.protect_zh_stg(m); }, text);
  s = convert.sub([&](const Match& m) { return pass.old_to_new_stg(m); }, s);
  s = protect.sub([&](const Match& m) { return pass.protect_zh_stg(m); }, s);
  ASSERT_EQ(pass.zh_ph.size(), 11u);
  // Restoring goes by number, not by place in the text; each placeholder brings back its own tag
  // wherever it stands.
  for (size_t i = 0; i < pass.zh_ph.size(); ++i) {
    const std::string ph = ZhTagPass::placeholder(i);
    const size_t at = s.find(ph);
    ASSERT_NE(at, std::string::npos) << i;
    s.replace(at, ph.size(), pass.zh_ph[i]);
  }
  EXPECT_EQ(s, want);
}

}  // namespace
}  // namespace orvane::stages
