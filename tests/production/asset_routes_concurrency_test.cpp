// Many clients changing one project's library at once: nothing they added is lost, nothing
// they deleted comes back, and every stored copy is on disk.
#include <set>
#include <thread>

#include "asset_routes_fixture.h"

namespace orvane::production::asset_routes_test {
namespace {

// Sixteen threads drive one served project over HTTP, each adding three pictures and three texts
// and then deleting the first of each. A thread writes only its own slot of the shared vectors, so
// these need no lock, and the main thread reads them after every join. The expected sets are built
// from the ids the replies gave, then compared with the index and with the files on disk. A lost
// update would leave an id out of the index, and an undone delete would put an extra one in.
class AssetRoutesConcurrency : public AssetRoutesTest {};

TEST_F(AssetRoutesConcurrency, SixteenClientsUploadAddTextAndDelete) {
  serve();
  constexpr int kClients = 16;
  std::vector<std::set<std::string>> kept_manual(kClients), kept_text(kClients), deleted(kClients);
  std::vector<std::string> errors(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<std::string> manual, text;
      for (int i = 0; i < 3; ++i) {
        // Sizes differ by client and round, from 8 x 8 for the first upload of client 0 to 23 x 10
        // for the last of client 15.
        const Reply r = upload("c" + std::to_string(c) + "_" + std::to_string(i) + ".png", png(8 + c, 8 + i));
        if (r.status != 200) errors[c] += "upload " + std::to_string(r.status) + r.raw.body;
        else manual.push_back(jstr(r.body["asset"], "asset_id"));
        const Reply t = post_json("/api/project/" + pid + "/assets/add_text",
                                  Json{{"kind", "script"}, {"text", "第" + std::to_string(i) + "稿"}}.dump());
        if (t.status != 200) errors[c] += "text " + std::to_string(t.status) + t.raw.body;
        else text.push_back(jstr(t.body["asset"], "asset_id"));
      }
      // An empty id means that none of this client's additions of that sort succeeded; the errors
      // are already noted, so the delete is skipped.
      for (const std::string& id : {manual.size() ? manual.front() : "", text.size() ? text.front() : ""}) {
        if (id.empty()) continue;
        const Reply d = del("/api/project/" + pid + "/assets/" + id);
        if (d.status != 200) errors[c] += "delete " + std::to_string(d.status) + d.raw.body;
        deleted[c].insert(id);
      }
      for (const auto& id : manual)
        if (!deleted[c].count(id)) kept_manual[c].insert(id);
      for (const auto& id : text)
        if (!deleted[c].count(id)) kept_text[c].insert(id);
    });
  }
  for (auto& t : threads) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(errors[c], "") << "client " << c;

  std::set<std::string> want_manual, want_text;
  for (int c = 0; c < kClients; ++c) {
    want_manual.insert(kept_manual[c].begin(), kept_manual[c].end());
    want_text.insert(kept_text[c].begin(), kept_text[c].end());
  }
  // Three added less one deleted leaves 2 per client, 16 * 2 = 32. An id given out twice would
  // collapse in the set and make this fall short.
  EXPECT_EQ(want_manual.size(), static_cast<size_t>(kClients * 2));
  EXPECT_EQ(want_text.size(), static_cast<size_t>(kClients * 2));
  const Json index = library.index().load(pid);
  std::set<std::string> got_manual, got_text;
  for (const Json& e : index["assets"]) {
    got_manual.insert(jstr(e, "asset_id"));
    EXPECT_TRUE(sfs::is_regular_file(path_from(jstr(e, "path")))) << jstr(e, "path");
  }
  for (const Json& e : index["pipeline_assets"]) got_text.insert(jstr(e, "asset_id"));
  EXPECT_EQ(got_manual, want_manual);
  EXPECT_EQ(got_text, want_text);
  // A set hides repeats, so the entry count is compared too: one id listed twice passes the set
  // comparison but fails here.
  EXPECT_EQ(index["assets"].size(), got_manual.size());
  // Only the kept copies are left in the category folder.
  size_t files = 0;
  // The uploads send no category, which puts their copies in misc; each regular file there adds 1.
  for (const auto& e : sfs::directory_iterator(library.project_assets_dir(pid) / "misc")) files += e.is_regular_file();
  EXPECT_EQ(files, want_manual.size());
  EXPECT_EQ(tmpdir.leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvane::production::asset_routes_test
