// The finished assets a regeneration of every asset replaces, kept until their new ones have
// arrived: each record (a sheet's view crops with it) and a copy of its media, listed in a
// manifest in the project's asset folder. When the run ends (done, stopped, failed), every
// asset whose new media did not arrive gets its old record and media back; with all of them
// back, the stage's confirmation is back too. One whose new media is still downloading stays
// kept until that download ends; one whose new media arrived stays kept until the user's word
// on it. A second regeneration adds to what is kept. A manifest left by a run that never ended (the
// program ended) is put back by the start-up recovery, and before the stage's next run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/project_store.h"
#include "production/assets/asset_library.h"

namespace orvane::production {

class KeptMedia {
 public:
  KeptMedia(AssetLibrary& library, ProjectStore& store, std::string pid, std::string stage);

  std::filesystem::path dir() const;
  std::filesystem::path manifest() const;

  // Copies the finished assets of the stage's kinds aside; false when nothing is kept.
  // OSError when they cannot be copied.
  bool keep(const std::string& status_before);
  // Puts back every kept asset whose new media has not arrived and is not on its way (its task
  // alive, its output downloading, or a prompt a run that ended with the program recorded);
  // the number put back. An old record goes back only over its own bytes, its kept copy copied
  // back first. A kept copy goes once its asset is back or its new media is confirmed.
  int64_t restore();
  // The user's word on the asset's new media: its old one (a sheet's view crops with it) is no
  // longer kept.
  void forget(const std::string& asset_id);
  // Whether kept assets wait to be put back.
  bool waiting() const;
  // The kept records still standing for an asset whose new media has not arrived (a sheet's
  // view crops with it), each with the address of its kept copy: what the page shows meanwhile.
  Json shown() const;

  // The generation stages of the project with a manifest left on disk.
  static std::vector<std::string> left_over(const AssetLibrary& library, const std::string& pid);

 private:
  void drop_dir() const;

  AssetLibrary& library_;
  ProjectStore& store_;
  std::string pid_, stage_;
};

}  // namespace orvane::production
