// Shot elements, dependencies, workflow variant, view choice, reference resolution and
// @-mentions. The three-view cropping: element_resolver_crops.cpp.
#include "production/assets/element_resolver.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/errors.h"
#include "base/fs.h"
#include "base/image.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "production/assets/asset_model.h"
#include "production/assets/record_read.h"

namespace orvane::production {

using namespace record_read;

namespace {

// The order matters: select_view_path tries these in turn when the wanted view is absent, so front
// is preferred over side and side over back.
const char* const kViews[] = {"front", "side", "back"};

bool is_view(const std::string& v) { return v == "front" || v == "side" || v == "back"; }

// Compares whole Json values, so the text "1" does not match the number 1. The lists stay arrays
// rather than sets because their order carries into the results.
bool holds(const Json& list, const Json& v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// list(shot.get(key, [])): an absent field is empty, a present one must be a list.
Json list_field(const Json& shot, const char* key) {
  auto it = shot.find(key);
  if (it == shot.end()) return Json::array();
  // A field that is present but null also raises, since null is not an array; only an absent key
  // counts as empty.
  if (!it->is_array()) throw TypeError(std::string("字段 ") + key + " 不是列表: " + py::repr(*it));
  return *it;
}

// shot.get(key, "") joined into a search text: a present field must be a text.
std::string text_field(const Json& shot, const char* key) {
  auto it = shot.find(key);
  if (it == shot.end()) return "";
  if (!it->is_string()) throw TypeError(std::string("字段 ") + key + " 不是文本: " + py::repr(*it));
  return it->get<std::string>();
}

// A list or map cannot be looked up as a key.
void check_key(const Json& v, const char* what) {
  // Run before a lookup in the id map, so that a malformed entry stops the call with its content
  // in the message instead of passing through as an unknown name.
  if (v.is_object() || v.is_array()) throw TypeError(std::string(what) + " 的条目不能作为键: " + py::repr(v));
}

// The space between fields keeps the end of one text and the start of the next from reading
// together as a name. An absent field adds an empty part, which does no harm to a substring
// search.
std::string join_texts(const Json& shot, std::initializer_list<const char*> keys) {
  std::vector<std::string> parts;
  for (const char* k : keys) parts.push_back(text_field(shot, k));
  return utf8::join(parts, " ");
}

// str(value or "").strip()
std::string stripped_text(const Json& v) { return truthy(v) ? utf8::strip(text_of(v)) : std::string(); }

// Carries the same keys as a full result, so a caller can read each field without first testing
// has_at_refs.
Json empty_mentions() {
  return Json{{"has_at_refs", false},      {"reference_images", Json::array()}, {"subject_map", Json::object()},
              {"character_paths", Json::array()}, {"at_order", Json::array()},      {"character_order", Json::array()}};
}

}  // namespace

// The store is held by reference and must outlive the resolver. The image operations are shared,
// and a null pointer is replaced here, so images_ is not null afterwards.
ElementResolver::ElementResolver(const ProjectStore& store, std::filesystem::path projects_dir,
                                 std::filesystem::path assets_dir, std::shared_ptr<const ImageOps> images)
    : store_(store),
      projects_dir_(std::move(projects_dir)),
      assets_dir_(std::move(assets_dir)),
      images_(images ? std::move(images) : std::make_shared<const ImageOps>()) {}

// The stage name is used twice: to pick the stage output and as the key of the list inside it. A
// missing or empty output gives an empty list, while one that is not a map raises, which
// resolve_assets and resolve_at_mentions catch.
Json ElementResolver::load_table(const std::string& pid, const char* stage) const {
  const Json data = store_.load_stage(pid, stage);
  if (!truthy(data)) return Json::array();
  if (!data.is_object()) throw TypeError(std::string(stage) + " 阶段产物不是映射");
  return list_or_empty(get_or(data, stage, Json::array()));
}

// With crops for front and back, asking for "side" gives the front path. An empty view name takes
// the same fallback, as long as the map has no empty key.
std::optional<std::string> ElementResolver::select_view_path(const Json& view_crops, const std::string& view) {
  if (!view_crops.is_object()) return std::nullopt;
  if (view_crops.contains(view)) return text_of(view_crops[view]);
  for (const char* v : kViews)
    if (view_crops.contains(v)) return text_of(view_crops[v]);
  return std::nullopt;
}

// The first entry with the name decides, even if its view is unusable; later entries for the same
// name are not read. "Side" gives "side", "top" gives "front".
std::string ElementResolver::resolve_character_view(const std::string& character_name, const Json& character_views) {
  if (!character_views.is_array()) return "front";
  for (const Json& e : character_views) {
    if (!e.is_object()) continue;
    if (get_or(e, "name", nullptr) != Json(character_name)) continue;
    const Json v = get_or(e, "view", "front");
    if (!v.is_string()) return "front";
    const std::string low = utf8::lower(v.get<std::string>());
    return is_view(low) ? low : "front";
  }
  return "front";
}

// Works from the structured fields first and searches free text only for what they leave open:
// names when no name came out, the scene when no id did. The source field tells which way was
// taken: structured, fallback or empty.
Json ElementResolver::identify_elements(const Json& shot, const Json& characters, const Json& scenes) {
  if (!shot.is_object()) throw TypeError("分镜不是映射: " + py::repr(shot));
  static const Regex scene_tag(R"(^S\d+$)", Regex::IGNORECASE);
  const Json chars = list_or_empty(characters);
  const Json scene_list = list_or_empty(scenes);

  Json scene_id = get_or(shot, "scene_id", "");
  // Brings null, 0 and similar values to an empty text, so later tests and the result know one
  // form of "no scene".
  if (!truthy(scene_id)) scene_id = "";
  const Json raw_names = list_field(shot, "characters_in_shot");
  Json tags = list_field(shot, "elements_in_shot");
  // Both tag fields become one list, elements_in_shot first. This merged list, duplicates
  // included, is also what the result returns as element_tags.
  for (const Json& t : list_field(shot, "element_tags")) tags.push_back(t);
  const Json views = list_field(shot, "character_views");
  Json names = Json::array();
  std::string source = "structured";

  // Translates character ids to names. When two records share an id the later one wins; records
  // without an id are left out and can still be matched by name.
  std::map<Json, Json> id_map;
  for (const Json& c : chars) {
    if (!c.is_object()) continue;
    const Json cid = get_or(c, "character_id", nullptr);
    if (truthy(cid)) id_map[cid] = get_or(c, "name", "");
  }
  auto add = [&](const Json& n) {
    if (!holds(names, n)) names.push_back(n);
  };

  // An entry may be an id or a name. With C01 recorded as Lin, the entries C01 and Lin both end as
  // Lin, kept once. A value that is no known id is taken as a name unchecked, and an id whose
  // record has no name is dropped.
  for (const Json& c : raw_names) {
    if (!truthy(c)) continue;
    check_key(c, "characters_in_shot");
    auto it = id_map.find(c);
    if (it == id_map.end()) add(c);
    else if (truthy(it->second)) add(it->second);
  }
  // Each tag is tried as a character id, then as a character name, then as a scene tag. A tag that
  // is none of these adds no name but stays in the returned list, where resolve_assets can look it
  // up.
  for (const Json& t : tags) {
    if (!truthy(t)) continue;
    check_key(t, "element_tags");
    if (auto it = id_map.find(t); it != id_map.end()) {
      if (truthy(it->second)) add(it->second);
      continue;
    }
    const bool is_name = std::any_of(chars.begin(), chars.end(),
                                     [&](const Json& c) { return c.is_object() && get_or(c, "name", nullptr) == t; });
    if (is_name) {
      add(t);
      continue;
    }
    const std::string text = text_of(t);
    // The shot's own scene_id wins over tags, and of several scene tags the first one counts. "s3"
    // becomes "S3".
    if (!truthy(scene_id) && scene_tag.test(text)) scene_id = utf8::upper(text);
  }

  // Reached only when the structured fields gave no name, so a searched field of the wrong type
  // raises here but goes unnoticed in a shot whose names are already known.
  if (names.empty()) {
    std::vector<std::string> dialogue_parts;
    for (const char* key : {"dialogue", "dialogue_in_video"}) {
      const Json v = get_or(shot, key, Json::array());
      // Dialogue comes either as a list of maps with a line each, or as a single value that is
      // turned into text. List entries that are not maps are skipped.
      if (v.is_array()) {
        std::vector<std::string> lines;
        for (const Json& d : v) {
          if (!d.is_object()) continue;
          const Json line = get_or(d, "line", "");
          if (!line.is_string()) throw TypeError(std::string(key) + " 的 line 不是文本: " + py::repr(line));
          lines.push_back(line.get<std::string>());
        }
        dialogue_parts.push_back(utf8::join(lines, " "));
      } else if (truthy(v)) {
        dialogue_parts.push_back(py::str(v));
      }
    }
    const std::string text = utf8::join({text_field(shot, "storyboard_image_prompt"), text_field(shot, "image_prompt"),
                                         text_field(shot, "action"), text_field(shot, "video_prompt"),
                                         utf8::join(dialogue_parts, " "), text_field(shot, "picture_refs"),
                                         text_field(shot, "speaker_ids")},
                                        " ");
    // The names come out in the order of the character table, not in the order in which the text
    // mentions them. The match is a plain substring test, so a short name is also found inside a
    // longer word.
    for (const Json& c : chars) {
      if (!c.is_object()) continue;
      const Json n = get_or(c, "name", nullptr);
      if (n.is_string() && !n.get<std::string>().empty() && utf8::contains(text, n.get<std::string>()))
        names.push_back(n);
    }
    if (!names.empty()) source = "fallback";
  }

  // Takes the first scene in table order whose name occurs in the text, not the one mentioned
  // first. Dialogue is not searched here, so a place that is merely talked about does not set the
  // scene.
  if (!truthy(scene_id) && !scene_list.empty()) {
    const std::string text =
        join_texts(shot, {"storyboard_image_prompt", "image_prompt", "action", "video_prompt", "picture_refs"});
    for (const Json& s : scene_list) {
      if (!s.is_object()) continue;
      const Json n = get_or(s, "name", nullptr);
      if (!n.is_string() || n.get<std::string>().empty() || !utf8::contains(text, n.get<std::string>())) continue;
      scene_id = get_or(s, "scene_id", "");
      if (!truthy(scene_id)) scene_id = "";
      // One searched part is enough to mark the whole result: names from characters_in_shot with a
      // scene found by text still report "fallback".
      if (source == "structured") source = "fallback";
      break;
    }
  }

  // Tags alone keep a shot from counting as empty, even when none of them was recognised.
  if (!truthy(scene_id) && names.empty() && tags.empty()) source = "empty";
  Json out = Json::object();
  out["scene_id"] = scene_id;
  out["character_names"] = names;
  out["element_tags"] = tags;
  out["character_views"] = views;
  out["source"] = source;
  return out;
}

// The scene id comes first, then the characters in list order, without removing repeats. The
// scene's owner is its name from the table where that can be read, otherwise the scene id itself.
std::vector<std::string> ElementResolver::get_dependent_asset_ids(const Json& elements, const std::string& pid) const {
  if (!elements.is_object()) throw TypeError("元素记录不是映射: " + py::repr(elements));
  std::vector<std::string> ids;
  const Json scene_id = get_or(elements, "scene_id", nullptr);
  if (truthy(scene_id)) {
    std::string owner = text_of(scene_id);
    // A call without a project reads the table in the "global" folder.
    const std::string folder = pid.empty() ? std::string("global") : pid;
    try {
      std::error_code ec;
      // An empty path skips the lookup, and the owner stays the scene id.
      const fs::path table = is_plain_name(folder) ? store_.stage_path(folder, "scenes") : fs::path();
      if (!table.empty() && fs::is_regular_file(table, ec)) {
        const Json data = read_json_file(table);
        if (!data.is_object()) throw TypeError("scenes.json 不是映射");
        const Json entries = get_or(data, "scenes", nullptr);
        for (const Json& e : truthy(entries) ? entries : Json::array()) {
          // A malformed entry ends the search instead of being skipped, even if a good match
          // follows it; the owner then stays the scene id. The two type checks below do the same.
          if (!e.is_object()) break;
          const Json sid = get_or(e, "scene_id", nullptr);
          if (truthy(sid) && !sid.is_string()) break;
          // Only the table's id is stripped, not the wanted one: an entry " S2 " matches the scene
          // id "S2", but not the other way round.
          if (!scene_id.is_string() || stripped_text(sid) != scene_id.get<std::string>()) continue;
          const Json name = get_or(e, "name", nullptr);
          if (truthy(name) && !name.is_string()) break;
          const std::string trimmed = stripped_text(name);
          // For S2 recorded with the name "Harbor" the owner is "Harbor"; with a blank name it
          // stays "S2".
          owner = trimmed.empty() ? scene_id.get<std::string>() : trimmed;
          break;
        }
      }
    } catch (const std::exception&) {
      // An unreadable table must not cost the caller the dependency list, so the error is dropped
      // and the scene id serves as owner.
      owner = text_of(scene_id);
    }
    ids.push_back(asset_id_for(KIND_SCENE_IMAGE, owner));
  }
  for (const Json& name : list_or_empty(get_or(elements, "character_names", nullptr)))
    ids.push_back(asset_id_for(KIND_CHARACTER_IMAGE, text_of(name)));
  return ids;
}

// The tests run from high to low, so each can rely on the larger counts being gone. Four
// references share the variant for three, more than seven use the one for seven, and zero or less
// gives the plain one. The repeated spaces in the titles are part of the returned text.
std::pair<std::string, std::optional<std::string>> ElementResolver::select_workflow_variant(int64_t ref_count) {
  if (ref_count >= 7) return {"storyboard_image_7ref_flux2", std::nullopt};
  if (ref_count == 6) return {"storyboard_image_6ref_flux2", std::nullopt};
  if (ref_count == 5) return {"storyboard_image_5ref_flux2", std::nullopt};
  if (ref_count >= 3) return {"storyboard_image_3ref", "flux-2-klein-9b  三图"};
  if (ref_count == 2) return {"storyboard_image_2ref", "flux-2-klein-9b   双图"};
  if (ref_count == 1) return {"storyboard_image_1ref", "flux-2-klein-9b   单图"};
  return {"storyboard_image", std::nullopt};
}

std::string ElementResolver::resolve_view_asset_path(const std::string& pid, const Json& char_asset,
                                                     const std::string& view, AssetLookup& library) const {
  const std::string owner = text_of(get_or(char_asset, "owner_ref", ""));
  const std::string sheet = text_of(get_or(char_asset, "media_path", ""));
  const std::string sheet_id = text_of(get_or(char_asset, "asset_id", ""));
  // An empty view skips the registered assets and goes to the crops, where select_view_path
  // settles on front when there is one.
  if (!view.empty()) {
    if (auto va = library.confirmed_asset_for(pid, KIND_CHARACTER_IMAGE, owner, view)) {
      const Json media = get_or(*va, "media_path", nullptr);
      if (truthy(media)) {
        const std::string path = text_of(media);
        std::error_code ec;
        // A confirmed record can name a file that is no longer on disk, so the path is returned
        // only after this check; otherwise the sheet is cut.
        if (fs::is_regular_file(path_from(path), ec)) {
          log_line("[element_resolver] 视角资产命中: " + owner + " → " + view + " (" +
                   text_of(get_or(*va, "asset_id", "")) + ")");
          return path;
        }
        log_line("[element_resolver] 视角资产文件不存在: " + path + "，回退到动态裁剪");
      }
    }
  }
  log_line("[element_resolver] 视角资产未注册，动态裁剪: " + owner + " → " + view);
  const Json crops = crop_three_views(sheet, pid, sheet_id);
  return select_view_path(crops, view).value_or("");
}

// Collects assets in three passes: the element tags, the scene id if no tag gave a scene, then the
// character names. They share the set of placed asset ids, so an asset reached by several ways
// enters the result once. What the last two passes cannot find is reported under missing.
Json ElementResolver::resolve_assets(const std::string& pid, const Json& elements, AssetLookup& library,
                                     const Json& characters, const Json& scenes) const {
  Json char_table = characters;
  Json scene_table = scenes;
  // Loads only the tables the caller left null. Both loads share one try: if the character table
  // raises, the scene table is not loaded either. The call then goes on with what it has.
  if (characters.is_null() || scenes.is_null()) {
    try {
      if (characters.is_null()) char_table = load_table(pid, "characters");
      if (scenes.is_null()) scene_table = load_table(pid, "scenes");
    } catch (const std::exception& e) {
      log_line(std::string("[element_resolver] 当前集角色/场景表加载失败（兜底tag查找）: ") + e.what());
    }
  }
  char_table = list_or_empty(char_table);
  scene_table = list_or_empty(scene_table);

  // Only records with both a tag and a name are usable here. If two records carry the same tag,
  // the later one wins.
  std::map<std::string, std::string> tag_to_name;
  for (const Json& c : char_table) {
    if (!c.is_object()) continue;
    const std::string tag = stripped_text(get_or(c, "tag", nullptr));
    const std::string name = stripped_text(get_or(c, "name", nullptr));
    if (!tag.empty() && !name.empty()) tag_to_name[tag] = name;
  }
  std::vector<std::string> scene_names;
  for (const Json& s : scene_table) {
    if (!s.is_object()) continue;
    const std::string name = stripped_text(get_or(s, "name", nullptr));
    if (!name.empty() && std::find(scene_names.begin(), scene_names.end(), name) == scene_names.end())
      scene_names.push_back(name);
  }

  if (!elements.is_object()) throw TypeError("元素记录不是映射: " + py::repr(elements));
  const Json& elems = elements;
  Json scene = nullptr;
  Json chars_found = Json::array();
  Json missing_names = Json::array();
  Json missing_scene = "";
  Json refs = Json::array();
  // Asset ids already placed, shared by the three passes. An id goes in only after the asset
  // proved to have a media path, so an asset without one does not block a later pass.
  std::set<std::string> resolved;
  const Json views = list_or_empty(get_or(elems, "character_views", nullptr));
  const Json cast_list = list_or_empty(get_or(elems, "character_names", nullptr));
  // Stripped names for comparison with the equally stripped names of tag_to_name. The last pass
  // keeps using the raw cast_list, so missing reports the names as they were given.
  Json cast = Json::array();
  for (const Json& n : cast_list) {
    const std::string s = utf8::strip(text_of(n));
    if (!s.empty()) cast.push_back(s);
  }

  // Places a found asset once: a scene image, or a character image with its view's path.
  auto place_character = [&](const Json& asset, const std::string& owner) {
    // Does not check for repeats itself: callers insert the asset id into resolved first. The view
    // follows the shot's character_views entry for this owner, not the tag's suffix.
    chars_found.push_back(asset);
    const std::string view = resolve_character_view(owner, views);
    refs.push_back(resolve_view_asset_path(pid, asset, view, library));
  };

  for (const Json& tag_v : list_or_empty(get_or(elems, "element_tags", nullptr))) {
    if (!truthy(tag_v)) continue;
    const std::string tag = text_of(tag_v);
    std::string base = tag;
    std::string suffix;
    // Only a known view after the last underscore is split off: "lin_side" gives "lin" and "side",
    // while "night_market" stays whole. The comparison is case-sensitive, so "lin_Side" is not
    // split.
    if (const size_t cut = tag.rfind('_'); cut != std::string::npos && is_view(tag.substr(cut + 1))) {
      base = tag.substr(0, cut);
      suffix = tag.substr(cut + 1);
    }
    const auto hit = tag_to_name.find(utf8::strip(base));
    const std::string name = hit == tag_to_name.end() ? std::string() : hit->second;
    std::optional<Json> asset;
    if (!name.empty()) {
      // The shot's cast list outranks the tag table: if a tag translates to Lin but the cast holds
      // only Mei, the tag is dropped, since the table may stem from another episode. Without a
      // cast there is nothing to compare, and the tag is accepted.
      if (!cast.empty() && !holds(cast, name)) {
        log_line("[element_resolver] V6.5 ★tag与出场表冲突(跳过注入): " + tag + " 按当前集角色表翻译为[" + name +
                 "]，但该镜头出场角色=" + py::repr(cast) + " （总纲characters表疑似上一集旧表，以出场表为准）");
        continue;
      }
      asset = library.confirmed_asset_for(pid, KIND_CHARACTER_IMAGE, name, suffix);
      // Without a confirmed asset for the suffixed view, the character's asset without a view is
      // used.
      if (!asset && !suffix.empty()) asset = library.confirmed_asset_for(pid, KIND_CHARACTER_IMAGE, name);
      if (asset)
        log_line("[element_resolver] 名字钥匙: " + tag + " → 当前集[" + name + "] (" +
                 text_of(get_or(*asset, "asset_id", "")) + ")");
    } else {
      // With no known scene names the whitelist is left unset rather than passed as an empty list.
      std::optional<std::vector<std::string>> whitelist;
      if (!scene_names.empty()) whitelist = scene_names;
      asset = library.find_asset_by_tag(pid, utf8::strip(base), KIND_SCENE_IMAGE, whitelist);
      if (asset) {
        log_line("[element_resolver] 场景tag兜底(当前集白名单): " + tag + " → " +
                 text_of(get_or(*asset, "owner_ref", "")));
      } else {
        // The last try uses the whole tag, suffix included, and limits neither kind nor owner, so
        // it can also return a character, such as a group that the table does not list.
        asset = library.find_asset_by_tag(pid, tag);
        if (asset)
          log_line("[element_resolver] tag兜底(群像/未知): " + tag + " → " + text_of(get_or(*asset, "owner_ref", "")) +
                   " (" + text_of(get_or(*asset, "asset_id", "")) + ")");
      }
    }
    if (!asset || !truthy(get_or(*asset, "media_path", nullptr))) continue;
    const std::string aid = text_of(get_or(*asset, "asset_id", ""));
    if (!resolved.insert(aid).second) continue;
    const Json kind = get_or(*asset, "kind", nullptr);
    if (kind == KIND_SCENE_IMAGE) {
      // With several scene tags the last one becomes the scene, while the images of the earlier
      // ones stay among the references.
      scene = *asset;
      refs.push_back((*asset)["media_path"]);
    } else if (kind == KIND_CHARACTER_IMAGE) {
      place_character(*asset, text_of(get_or(*asset, "owner_ref", "")));
    }
  }

  const Json scene_id = get_or(elems, "scene_id", "");
  // A scene found through a tag takes precedence; the scene id is then not looked up and not
  // reported as missing.
  if (truthy(scene_id) && scene.is_null()) {
    const auto asset = library.confirmed_asset_for(pid, KIND_SCENE_IMAGE, text_of(scene_id));
    if (asset && truthy(get_or(*asset, "media_path", nullptr))) {
      if (resolved.insert(text_of(get_or(*asset, "asset_id", ""))).second) {
        scene = *asset;
        refs.push_back((*asset)["media_path"]);
      }
    } else {
      missing_scene = scene_id;
    }
  }

  for (const Json& name_v : cast_list) {
    const std::string name = text_of(name_v);
    auto asset = library.confirmed_asset_for(pid, KIND_CHARACTER_IMAGE, name);
    if (!asset) asset = library.find_asset_by_tag(pid, name, KIND_CHARACTER_IMAGE);
    if (asset && truthy(get_or(*asset, "media_path", nullptr))) {
      // The name is passed as owner so that the view is looked up under the name the shot uses. An
      // asset already placed by a tag is not added again, and the name does not count as missing.
      if (resolved.insert(text_of(get_or(*asset, "asset_id", ""))).second) place_character(*asset, name);
      continue;
    }
    // A name without an asset of its own is still covered when a tag has already placed a
    // character whose owner or tag equals it.
    const bool covered = std::any_of(chars_found.begin(), chars_found.end(), [&](const Json& a) {
      return get_or(a, "owner_ref", nullptr) == name_v || get_or(get_or(a, "extra", Json::object()), "tag", nullptr) == name_v;
    });
    if (!covered) missing_names.push_back(name_v);
  }

  // Moves the scene image to the front, since it may have been added after characters: lin,
  // harbor, mei becomes harbor, lin, mei. The media value is a copy and so survives the erase.
  if (!scene.is_null() && !refs.empty()) {
    const Json media = get_or(scene, "media_path", nullptr);
    auto it = std::find(refs.begin(), refs.end(), media);
    if (truthy(media) && it != refs.end()) {
      refs.erase(it);
      refs.insert(refs.begin(), media);
    }
  }

  Json out = Json::object();
  out["scene"] = scene;
  out["characters"] = chars_found;
  out["missing"] = Json{{"scene_id", missing_scene}, {"character_names", missing_names}};
  out["reference_images"] = refs;
  return out;
}

// Reduces the prompt to distinct mentions, then matches each against the character names first and
// the scene names second. References and mention lists follow the order of first appearance in the
// prompt.
Json ElementResolver::resolve_at_mentions(const std::string& pid, const Json& prompt, AssetLookup& library,
                                          const Json& characters, const Json& scenes) const {
  if (!prompt.is_string() || prompt.get_ref<const std::string&>().empty()) return empty_mentions();
  // A name runs on over Chinese characters, letters, digits and underscores, so it needs a space
  // or punctuation after it to end. "@Lin@side" gives the name "Lin" and the view "side".
  static const Regex mention_re(R"(@([\u4e00-\u9fa5\w]+)(?:@([a-zA-Z]+))?)");
  const std::string& text = prompt.get_ref<const std::string&>();
  const std::vector<Match> found = mention_re.finditer(text);
  if (found.empty()) return empty_mentions();

  struct Entry {
    std::string mention, name, view;
  };
  std::vector<Entry> entries;
  std::set<std::pair<std::string, std::string>> seen;
  for (const Match& m : found) {
    const std::string name = m.group(1);
    std::string view = "front";
    if (m.matched(2)) {
      const std::string raw = m.group(2);
      const std::string low = utf8::lower(raw);
      if (is_view(low)) view = low;
      else log_line("[element_resolver] @引用视角无效，回退到 front: @" + name + "@" + raw);
    }
    // "@Lin" and "@Lin@front" mean the same view and make one entry, recorded in the spelling that
    // came first. "@Lin@side" is a separate entry.
    if (seen.insert({name, view}).second) entries.push_back({m.group(0), name, view});
  }

  // A given table is used even when empty; only null leads to a load. Each table fails on its own,
  // and a failed load simply leaves its mentions unmatched.
  auto table = [&](const Json& given, const char* stage) {
    if (!given.is_null()) return list_or_empty(given);
    try {
      return load_table(pid, stage);
    } catch (const std::exception&) {
      return Json::array();
    }
  };
  const Json char_table = table(characters, "characters");
  const Json scene_table = table(scenes, "scenes");
  std::set<std::string> char_names;
  for (const Json& c : char_table)
    if (c.is_object() && truthy(get_or(c, "name", nullptr))) char_names.insert(text_of(c["name"]));
  std::map<std::string, std::string> scene_ids;
  for (const Json& s : scene_table)
    if (s.is_object() && truthy(get_or(s, "name", nullptr))) scene_ids[text_of(s["name"])] = text_of(get_or(s, "scene_id", ""));

  Json refs = Json::array();
  Json subject_map = Json::object();
  Json char_paths = Json::array();
  Json at_order = Json::array();
  Json char_order = Json::array();
  std::set<std::string> used;
  int subjects = 0;
  for (const Entry& e : entries) {
    bool matched = false;
    // For a name that is both a character and a scene, the character wins if it has an asset with
    // a media path; otherwise the scene is tried.
    if (char_names.count(e.name)) {
      auto asset = library.confirmed_asset_for(pid, KIND_CHARACTER_IMAGE, e.name);
      if (!asset) asset = library.find_asset_by_tag(pid, e.name, KIND_CHARACTER_IMAGE);
      if (asset && truthy(get_or(*asset, "media_path", nullptr))) {
        const std::string path = resolve_view_asset_path(pid, *asset, e.view, library);
        if (!path.empty() && used.insert(path).second) {
          refs.push_back(path);
          char_paths.push_back(path);
        }
        // Numbers run over the matched character mentions only; scenes take none. For "@Lin
        // @Harbor @Mei", with Harbor a scene, Lin is Subject 1 and Mei Subject 2, while at_order
        // holds all three.
        subject_map[e.mention] = "<Subject " + std::to_string(++subjects) + ">";
        at_order.push_back(e.mention);
        char_order.push_back(e.mention);
        matched = true;
        log_line("[element_resolver] @引用命中角色: " + e.mention + " → " + path);
      }
    }
    if (!matched) {
      if (auto sc = scene_ids.find(e.name); sc != scene_ids.end()) {
        const auto asset = library.confirmed_asset_for(pid, KIND_SCENE_IMAGE, sc->second);
        if (asset && truthy(get_or(*asset, "media_path", nullptr))) {
          const std::string path = text_of((*asset)["media_path"]);
          if (used.insert(path).second) refs.push_back(path);
          at_order.push_back(e.mention);
          matched = true;
          log_line("[element_resolver] @引用命中场景: " + e.mention + " → " + path);
        }
      }
    }
    if (!matched) log_line("[element_resolver] @引用未命中资产（忽略）: " + e.mention);
  }
  // Mentions that led to no image give the empty result, so has_at_refs is true only together with
  // at least one reference image.
  if (refs.empty()) return empty_mentions();
  Json out = Json::object();
  out["has_at_refs"] = true;
  out["reference_images"] = refs;
  out["subject_map"] = subject_map;
  out["character_paths"] = char_paths;
  out["at_order"] = at_order;
  out["character_order"] = char_order;
  return out;
}

}  // namespace orvane::production
