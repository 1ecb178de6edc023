// The element resolver: which characters and scene a storyboard shot shows, the assets it
// depends on, the confirmed reference images of its elements, the single views cut from a
// character's three-view sheet, and the images that @-mentions in a clip prompt name.
// It keeps no state between calls apart from the crop files beside the sheets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "production/assets/asset_lookup.h"

namespace orvane {
class ImageOps;
class ProjectStore;
}

namespace orvane::production {

class ElementResolver {
 public:
  // store: the current character and scene tables of a project, when a call is not given
  // them, and the scenes.json get_dependent_asset_ids reads. A sheet is cut only when it
  // lies inside assets_dir or projects_dir. images: the image
  // operations that cut it; without them the resolver has its own (the image module is
  // loaded on the first cut).
  ElementResolver(const ProjectStore& store, std::filesystem::path projects_dir,
                  std::filesystem::path assets_dir, std::shared_ptr<const ImageOps> images = nullptr);

  // Cuts a three-view sheet into view_crops/<asset_id>_<view>.png beside it (left, middle and
  // right thirds). Returns {front, side, back}: the crop path, or media_path where a view
  // fell back to the whole sheet. A crop older than its sheet is cut again. Never throws.
  Json crop_three_views(const std::string& media_path, const std::string& pid,
                        const std::string& asset_id) const;
  // Every sheet is read as side by side.
  template <class Image>
  static std::string detect_three_view_orientation(const Image&) {
    return "horizontal";
  }
  // The path under `view`, else front, side, back in that order; none without any of them.
  static std::optional<std::string> select_view_path(const Json& view_crops, const std::string& view);
  // The view the shot notes for a character ("front", "side" or "back"; "front" otherwise).
  static std::string resolve_character_view(const std::string& character_name, const Json& character_views);

  // {scene_id, character_names, element_tags, character_views, source} of a storyboard shot;
  // characters / scenes: the project's records (null or empty: no search uses them).
  // A list field or a searched text of the wrong kind raises TypeError.
  static Json identify_elements(const Json& shot, const Json& characters = nullptr,
                                const Json& scenes = nullptr);

  // Path of one view of a character: its registered view asset when the file is there,
  // else the view cut from its sheet.
  std::string resolve_view_asset_path(const std::string& pid, const Json& char_asset,
                                      const std::string& view, AssetLookup& library) const;
  // {scene, characters, missing: {scene_id, character_names}, reference_images} for an
  // elements record; tables that are null are loaded from the store.
  Json resolve_assets(const std::string& pid, const Json& elements, AssetLookup& library,
                      const Json& characters = nullptr, const Json& scenes = nullptr) const;
  // {has_at_refs, reference_images, subject_map, character_paths, at_order, character_order}
  // for the @name / @name@view mentions of a prompt (any non-text prompt: the empty result).
  Json resolve_at_mentions(const std::string& pid, const Json& prompt, AssetLookup& library,
                           const Json& characters = nullptr, const Json& scenes = nullptr) const;

  // Scene image id (owner from the project's scenes.json), then one character image id per
  // name. A pid that is not a plain name reads no table.
  std::vector<std::string> get_dependent_asset_ids(const Json& elements, const std::string& pid = "") const;
  // Storyboard-image registry key and workflow group title for a number of reference images.
  static std::pair<std::string, std::optional<std::string>> select_workflow_variant(int64_t ref_count);

 private:
  // The "characters" / "scenes" list of a stage output; empty for a missing stage.
  Json load_table(const std::string& pid, const char* stage) const;

  const ProjectStore& store_;
  std::filesystem::path projects_dir_;
  std::filesystem::path assets_dir_;
  std::shared_ptr<const ImageOps> images_;
};

}  // namespace orvane::production
