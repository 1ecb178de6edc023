// Rule checks of the outline, the script and the characters: they only read.
#include "base/errors.h"
#include "base/pyfmt.h"
#include "stages/validation/stage_validation.h"
#include "stages/validation/stage_validation_detail.h"

namespace orvane::stages {

namespace vd = validation_detail;

// Checks three stage results for required content and, for the script and the characters, for
// agreement with the stage before them, and returns the problems as readable texts. No input is
// changed, and the functions share no state. A finding seldom ends the run, so one call can report
// many problems; a script without scenes is the exception and returns at once. Ids and names are
// gathered in sets first and compared afterwards, so repeats and order do not matter.
Issues validate_outline(const Json& data, const Json& /*up*/) {
  Issues issues;
  const Json& acts = vd::get(data, "acts", vd::kEmptyList);
  if (!truthy(acts)) {
    issues.emplace_back("acts 为空");
  } else {
    for (const Json& act : vd::iterable(acts))
      if (!truthy(vd::get(act, "title")) || !truthy(vd::get(act, "summary")))
        issues.push_back("第" + py::str(vd::get(act, "act")) + "幕缺 title/summary");
  }
  if (!truthy(vd::get(data, "character_list"))) issues.emplace_back("character_list 为空");
  if (!truthy(vd::get(data, "scene_list"))) issues.emplace_back("scene_list 为空");
  return issues;
}

Issues validate_script(const Json& data, const Json& up) {
  const Json& scenes = vd::get(data, "scenes", vd::kEmptyList);
  // With no scenes, the outline's scene ids would each be reported as missing, so this one issue
  // stands for them.
  if (!truthy(scenes)) return {"scenes 为空"};
  Issues issues;
  const Json& outline_v = vd::get(up, "outline");
  // An empty outline counts as none at all: outline_ids then stays empty and no scene can be
  // missing.
  const Json& outline = truthy(outline_v) ? outline_v : vd::kNull;

  vd::IdSet outline_ids, script_ids;
  if (!outline.is_null()) {
    for (const Json& s : vd::list_at(outline, "scene_list")) {
      const Json* id = vd::find(s, "scene_id");
      // An outline scene without the key ends the validation with an exception, not with an issue
      // in the list.
      if (!id) throw KeyError("'scene_id'");
      outline_ids.insert(*id);
    }
  }
  for (const Json& sc : vd::iterable(scenes)) script_ids.insert(vd::get(sc, "scene_id"));
  vd::IdSet missing;
  // The comparison goes one way: a script scene unknown to the outline is not reported.
  outline_ids.each([&](const Json& id) {
    if (!script_ids.contains(id)) missing.insert(id);
  });
  if (!missing.empty()) issues.push_back("缺少场景: " + py::repr(missing.sorted()));

  for (const Json& sc : scenes) {
    // The cast is rebuilt for each scene, so a speaker listed only in another scene is still
    // reported.
    vd::IdSet cast;
    for (const Json& c : vd::list_at(sc, "characters")) cast.insert(c);
    const std::string sid = py::str(vd::get(sc, "scene_id"));
    for (const Json& beat : vd::list_at(sc, "beats")) {
      if (!truthy(vd::get(beat, "action")))
        issues.push_back(sid + " beat " + py::str(vd::get(beat, "beat_id")) + " 缺 action");
      for (const Json& line : vd::list_at(beat, "dialogue")) {
        const Json& sp = vd::get(line, "speaker");
        if (truthy(sp) && !cast.contains(sp))
          issues.push_back(sid + " 对白speaker '" + py::str(sp) + "' 不在场景角色内");
      }
    }
  }
  return issues;
}

Issues validate_characters(const Json& data, const Json& up) {
  Issues issues;
  const Json& characters = vd::get(data, "characters", vd::kEmptyList);
  const Json& scenes = vd::get(data, "scenes", vd::kEmptyList);
  if (!truthy(characters)) issues.emplace_back("characters 为空");

  const Json& script_v = vd::get(up, "script");
  // Stays empty without a script, in which case the coverage check below reports nothing.
  vd::IdSet speakers;
  if (truthy(script_v)) {
    for (const Json& sc : vd::list_at(script_v, "scenes"))
      for (const Json& beat : vd::list_at(sc, "beats"))
        for (const Json& line : vd::list_at(beat, "dialogue")) {
          const Json& sp = vd::get(line, "speaker");
          if (truthy(sp)) speakers.insert(sp);
        }
  }
  vd::IdSet names;
  for (const Json& c : vd::iterable(characters)) names.insert(vd::get(c, "name"));
  vd::IdSet uncovered;
  speakers.each([&](const Json& sp) {
    if (!names.contains(sp)) uncovered.insert(sp);
  });
  if (!uncovered.empty()) issues.push_back("人物未覆盖剧本对白者: " + py::repr(uncovered.sorted()));

  for (const Json& c : characters) {
    const Json& tvp = vd::get(c, "three_view_prompt", vd::kEmptyText);
    const std::string name = py::str(vd::get(c, "name"));
    // Tested before emptiness, so an empty object also gets the old-format message and not the one
    // for a missing prompt.
    if (tvp.is_object())
      issues.push_back("角色 " + name + " 三视图为旧格式(dict)，需重新生成为字符串");
    else if (!truthy(tvp))
      issues.push_back("角色 " + name + " 缺 three_view_prompt");
  }

  if (!truthy(scenes)) {
    issues.emplace_back("scenes 为空");
  } else {
    for (const Json& s : vd::iterable(scenes))
      if (!truthy(vd::get(s, "image_prompt")))
        issues.push_back("场景 " + py::str(vd::get(s, "scene_id")) + " 缺 image_prompt");
  }
  return issues;
}

}  // namespace orvane::stages
