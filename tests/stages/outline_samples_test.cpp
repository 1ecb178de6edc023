// The sample documents the outline-import dialog offers for download: each is accepted by the
// import as it stands, in its own form, without the model's help.
#include <gtest/gtest.h>

#include <string>

#include "outline_upload_fixture.h"
#include "test_util.h"

namespace orvane::stages::upload_test {
namespace {

using testing_support::slurp;

const fs::path kSamples = fs::path(ORVANE_RESOURCES) / "static" / "samples";

TEST(OutlineSamples, EachSampleIsAcceptedByTheImport) {
  struct Case {
    const char* file;
    bool tag_format;
  } cases[] = {{"outline_sample_json.txt", false}, {"outline_sample_tags.txt", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    UploadServer s;
    const std::string text = slurp(kSamples / c.file);
    EXPECT_EQ(text.find("═══") != std::string::npos, c.tag_format);
    const Reply r = s.upload(c.file, text, "replace");
    ASSERT_EQ(r.status, 200) << dump_stream(r.body);
    EXPECT_EQ(r.body["ok"], true);
    EXPECT_EQ(r.body["stats"]["shots"], 3) << dump_stream(r.body);
    EXPECT_EQ(s.model_calls.load(), 0) << "the sample needed the model's conversion";
    // the prompt overview is now the document's
    EXPECT_EQ(s.text_outlines().size(), 1u);
    EXPECT_EQ(s.store.get_meta(s.pid)["current_stage"], "prompt_overview");
  }
}

}  // namespace
}  // namespace orvane::stages::upload_test
