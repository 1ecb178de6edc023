// Repairs of video prompts: the speaker marks of spoken lines and the lines a prompt lacks.
#include <algorithm>
#include <tuple>

#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "stages/parse/text_rules.h"
#include "stages/validation/stage_validation.h"
#include "stages/validation/stage_validation_detail.h"

namespace orvane::stages {

namespace vd = validation_detail;

namespace {

// Brings the (S1)-style marks before spoken lines into step with the subject numbers that the
// prompts define, adds a name pairing or a closed-lips sentence where one is lacking, and
// separately appends dialogue that a prompt does not contain. The mark repair needs a first pass
// over all shots to find a free narrator number; it then rebuilds each prompt from left to right
// and renumbers speaker_ids by the same rules. Changes are written through vd::put together with
// the twins. The count returned covers repairs to prompts, so 0 means that no prompt was changed.
const Regex& speaker_ids_re() {
  static const Regex r(R"(\(S(\d+)\)=([^|]+))");
  return r;
}

int64_t mark_number(const std::string& digits) { return py::to_int(textrules::ascii_digits(digits)); }

// The last n code points of s.
std::string_view tail_cp(std::string_view s, size_t n) {
  // Steps back one code point at a time: bytes of the form 10xxxxxx are continuation bytes and are
  // passed over, so the cut never splits a character. For "a中" and n = 1 it moves from 4 to 1 and
  // returns the three bytes of the last character. A shorter text comes back whole.
  size_t at = s.size();
  while (at > 0 && n > 0) {
    --at;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    --n;
  }
  return s.substr(at);
}

// The pointer leads into subs and lives no longer than it; null means that the shot has no subject
// of that number.
const std::string* subject_name(const SubjectMap& subs, int64_t n) {
  for (const auto& [k, name] : subs)
    if (k == n) return &name;
  return nullptr;
}

// fix_dialogue_speaker_marks searches for pieces of this exact form to see whether a pairing is
// already there, so both must change together.
std::string pairing(const std::string& name, int64_t n) {
  return name + " (<Subject " + std::to_string(n) + ">)";
}

// Takes the map by value because it sorts it; the caller's order stays as it was. The caller looks
// for the word "lips" to tell whether such a sentence exists, so the wording must keep it.
std::string closed_lips(SubjectMap subs) {
  std::sort(subs.begin(), subs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> forms;
  for (const auto& [n, name] : subs) forms.push_back(pairing(name, n));
  return " While the voiceover plays, " + utf8::join(forms, "; ") + " keep their lips completely closed.";
}

// The shot's speaker_ids with every entry numbered after the subject map: a narrator
// name takes the narrator number, a subject name its subject number.
std::string renumber_speaker_ids(const std::string& sids, const SubjectMap& subs,
                                 const std::vector<std::pair<std::string, int64_t>>& name_to_sn,
                                 int64_t nar_id, const std::string& shot_id) {
  // Matches are read from the untouched sids while replacements go into current, so a new number
  // is not taken for an old one. With A moving from 1 to 2 and B from 2 to 1, "(S1)=A|(S2)=B"
  // passes through "(S2)=A|(S2)=B" and ends as "(S2)=A|(S1)=B", because the search text includes
  // the name.
  std::string current = sids;
  for (const Match& m : speaker_ids_re().finditer(sids)) {
    const int64_t n = mark_number(m.group(1));
    const std::string name = utf8::strip(m.group(2));
    int64_t to = n;
    // The narrator test comes first, so a narrator name takes nar_id even if a subject has the
    // same name.
    if (is_narrator(Json(name))) {
      to = nar_id;
    } else if (!subs.empty()) {
      auto it = std::find_if(name_to_sn.begin(), name_to_sn.end(), [&](const auto& e) { return e.first == name; });
      if (it != name_to_sn.end()) to = it->second;
    }
    if (to == n) continue;
    const std::string entry = m.group(0);
    const size_t at = current.find(entry);
    if (at == std::string::npos) continue;
    std::string next = current;
    next.replace(at, entry.size(), "(S" + std::to_string(to) + ")=" + name);
    if (next == current) continue;
    current = std::move(next);
    log_line("[stages] " + shot_id + " speaker_ids同步: (S" + std::to_string(n) + ")=" + name + " → (S" +
             std::to_string(to) + ")");
  }
  return current;
}

}  // namespace

int64_t fix_dialogue_speaker_marks(Json& data, Twins* twins) {
  Json* shots = vd::find(data, "shots");
  if (!shots || !truthy(*shots)) return 0;
  vd::iterable(*shots);

  // Taken over all shots, so the narrator has one number throughout and meets no subject of any
  // shot. Subjects 1 and 2 in one shot and 3 in another give 4; no subjects at all give 1.
  int64_t max_sub_all = 0;
  for (const Json& shot : *shots)
    for (const auto& [n, name] : parse_subject_defs(vd::get(shot, "video_prompt")))
      max_sub_all = std::max(max_sub_all, n);
  const int64_t nar_id = max_sub_all + 1;

  int64_t count = 0;
  for (Json& shot : *shots) {
    const Json& vp = vd::get(shot, "video_prompt");
    const Json& div = vd::get(shot, "dialogue_in_video");
    if (!truthy(vp) || !truthy(div)) continue;
    const std::string& prompt = vd::text(vp);
    const SubjectMap subs = parse_subject_defs(vp);
    const std::string sids = vd::text_or_empty(shot, "speaker_ids");
    const std::string shot_id = py::str(vd::get(shot, "shot_id"));
    std::vector<std::pair<std::string, int64_t>> name_to_sn;
    for (const auto& [n, name] : subs) {
      auto it = std::find_if(name_to_sn.begin(), name_to_sn.end(), [&](const auto& e) { return e.first == name; });
      // When two subjects of a shot share a name, the later definition decides the number.
      if (it != name_to_sn.end()) it->second = n;
      else name_to_sn.emplace_back(name, n);
    }

    // Each spoken line is repaired at its own place; the text before it is already final.
    std::string out;
    // The end of the part of prompt already copied to out; everything before it is done.
    size_t pos = 0;
    int64_t changes = 0;
    for (const Match& m : DIALOGUE_MARK_RE.finditer(prompt)) {
      const size_t seg_start = static_cast<size_t>(m.byte_start(0));
      const size_t seg_end = static_cast<size_t>(m.byte_end(0));
      // The second group starts right after the mark, so text from here on is copied unchanged
      // even when the mark is replaced.
      const size_t mark_end = static_cast<size_t>(m.byte_start(2));
      const int64_t number = mark_number(m.group(1));
      const std::string line = utf8::strip(m.group(3));
      const Json speaker = find_speaker_for_line(div, Json(line));
      // pos stays where it is, so this line is copied later with the next repaired line or with
      // the tail.
      if (speaker.is_null()) continue;
      // out has to reach up to the mark before the pairing check, which looks at the end of out.
      out.append(prompt, pos, seg_start - pos);
      pos = seg_start;

      const bool nar = is_narrator(speaker);
      const std::string head = utf8::head(line, 12);
      int64_t target = number;
      bool renumbered = false;
      std::string prefix, lips;
      auto renumber = [&](int64_t to) {
        target = to;
        renumbered = true;
        ++changes;
      };
      if (subs.empty()) {
        // Without subjects there is nothing to pair or to keep silent, so only a narrator's number
        // is corrected.
        if (nar && number != nar_id) {
          log_line("[stages] " + shot_id + " 旁白标记修复(无Subject镜头): (S" + std::to_string(number) + ")→(S" +
                   std::to_string(nar_id) + ") | 台词:" + head);
          renumber(nar_id);
        }
      } else {
        if (nar) {
          // A narrator keeps a number that belongs to no subject of this shot. If it has (S1)
          // while 1 is a subject and nar_id is 4, it becomes (S4).
          if (const std::string* on_screen = subject_name(subs, number)) {
            log_line("[stages] " + shot_id + " 旁白标记修复: (S" + std::to_string(number) + ")撞Subject" +
                     std::to_string(number) + "=" + *on_screen + " → (S" + std::to_string(nar_id) +
                     ")避让编号 | 台词:" + head);
            renumber(nar_id);
          }
        } else if (speaker.is_string()) {
          const std::string& who = speaker.get_ref<const std::string&>();
          auto it = std::find_if(name_to_sn.begin(), name_to_sn.end(), [&](const auto& e) { return e.first == who; });
          if (it != name_to_sn.end() && it->second != 0 && it->second != number) {
            log_line("[stages] " + shot_id + " 角色标记修复: speaker=" + who + " (S" + std::to_string(number) +
                     ")→(S" + std::to_string(it->second) + ") | 台词:" + head);
            renumber(it->second);
          }
        }
        if (!nar) {
          // Looks up target, not number, so the pairing agrees with a mark that was just
          // renumbered.
          if (const std::string* name = subject_name(subs, target)) {
            const std::string_view before = tail_cp(out, 120);
            const std::string pair = pairing(*name, target);
            // The prefix is added only if neither the name with a subject tag nor this subject's
            // tag directly before a mark occurs in the last 120 code points.
            if (before.find(*name + " (<Subject") == std::string_view::npos &&
                before.find("<Subject " + std::to_string(target) + ">) (") == std::string_view::npos) {
              prefix = pair + " ";
              ++changes;
              log_line("[stages] " + shot_id + " 配对前缀修复: " + pair + " (S" + std::to_string(target) +
                       ") says | 台词:" + head);
            }
          }
        } else {
          // Searches the original text after the line, lower-cased, so a capitalised "Lips" counts
          // too.
          const std::string after = utf8::lower(utf8::head(std::string_view(prompt).substr(seg_end), 300));
          if (after.find("lips") == std::string::npos) {
            lips = closed_lips(subs);
            ++changes;
            log_line("[stages] " + shot_id + " 旁白闭嘴声明修复: </d>后紧邻插入(" + std::to_string(subs.size()) +
                     "角色) | 台词:" + head);
          }
        }
      }
      out += prefix;
      if (renumbered) out += "(S" + std::to_string(target) + ")";
      else out.append(prompt, seg_start, mark_end - seg_start);
      out.append(prompt, mark_end, seg_end - mark_end);
      out += lips;
      pos = seg_end;
    }
    if (changes > 0) {
      // Adds what follows the last repaired line; without it the prompt would end there. When
      // nothing changed, out is simply discarded.
      out.append(prompt, pos, std::string::npos);
      count += changes;
      vd::put(twins, shot, "video_prompt", out);
    }
    // Runs even if the prompt needed no repair, and its changes are not part of count.
    if (!sids.empty()) {
      const std::string next = renumber_speaker_ids(sids, subs, name_to_sn, nar_id, shot_id);
      if (next != sids) vd::put(twins, shot, "speaker_ids", next);
    }
  }
  if (count > 0)
    log_line("[stages] 对白说话人标记自动修复完成: 共" + std::to_string(count) + "处（官方配对/避让规则）");
  return count;
}

int64_t auto_fix_video_prompts(Json& data, const Json& /*up*/, Twins* twins) {
  int64_t count = 0;
  Json* shots = vd::find(data, "shots");
  if (shots) vd::iterable(*shots);
  for (size_t i = 0; shots && i < shots->size(); ++i) {
    Json& shot = (*shots)[i];
    const Json& vp = vd::get(shot, "video_prompt", vd::kEmptyText);
    if (!truthy(vp)) continue;
    const std::string& prompt = vd::text(vp);
    std::vector<std::string> missing;
    for (const Json& d : vd::list_at(shot, "dialogue_in_video")) {
      const Json& line = vd::get(d, "line", vd::kEmptyText);
      if (!truthy(line)) continue;
      const std::string& said = vd::text(line);
      // The line must occur word for word. Once appended it is found here, so a second run does
      // not add it again.
      if (prompt.find(said) != std::string::npos) continue;
      missing.push_back(py::str(vd::get(d, "speaker", vd::kEmptyText)) + "说：'" + said + "'");
    }
    if (missing.empty()) continue;
    // Written after the dialogue loop, since the search there still reads the old prompt.
    vd::put(twins, shot, "video_prompt", utf8::rstrip(prompt) + " 对白：" + utf8::join(missing, "；") + "。");
    count += static_cast<int64_t>(missing.size());
  }
  if (count != 0) log_line("[stages] 自动修复视频提示词(拼接缺失台词): " + std::to_string(count) + " 处");
  return count;
}

}  // namespace orvane::stages
