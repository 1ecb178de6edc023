// What running a node does, by its class's exec kind: constants and arithmetic, sizes
// and frame counts carried with the media values, language-model answers, and the
// image, clip and text files the output nodes write.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>

#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/pyfmt.h"
#include "fake_engine/fake_engine.h"
#include "fake_engine/internal.h"

namespace orvane::fake {

namespace detail {

// A link is a two-element array of node id and output slot, such as ["12", 0]. The slot has to be
// an integer, so ["12", 0.5] counts as a plain value. A literal list of that same shape is taken
// for a link too.
bool is_link(const Json& v) {
  return v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_number_integer();
}

}  // namespace detail

using namespace detail;

namespace {

// A Python-like numeric reading of an input value (linked INT/FLOAT values are records).
std::optional<double> num_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_object()) {
    // Linked numbers arrive as records like {"int": 3} or {"float": 0.5}. Null, lists and other
    // records end as nullopt, which callers turn into a default or ignore.
    if (v.contains("int")) return v["int"].get<double>();
    if (v.contains("float")) return v["float"].get<double>();
  }
  if (v.is_string()) return py::try_float(v);
  return std::nullopt;
}

// Tiny arithmetic for "SimpleMath+": + - * / // % ** and parentheses over a, b, c.
class MathExpr {
 public:
  // Recursive descent over s_ with i_ as the shared cursor. Each level calls the tighter-binding
  // one first: expr, term, power, unary. With a = 3, "a*2+1" reads 3, multiplies by 2 in term,
  // then adds 1 in expr, giving 7.
  MathExpr(std::string s, double a, double b, double c) : s_(std::move(s)), a_(a), b_(b), c_(c) {}
  double eval() {
    double v = expr();
    skip();
    // Text left after a complete expression is an error: "2 3" parses the 2 and stops with the
    // cursor on the 3.
    if (i_ != s_.size()) throw ValueError("bad expression: " + s_);
    return v;
  }

 private:
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Skips spaces, then moves the cursor only on a match, so callers can try one token after
  // another. Near the end of the text the compared piece is shorter than the token and simply
  // doesn't match.
  bool eat(const char* tok) {
    skip();
    size_t n = std::strlen(tok);
    if (s_.compare(i_, n, tok) == 0) {
      i_ += n;
      return true;
    }
    return false;
  }
  double expr() {
    double v = term();
    for (;;) {
      if (eat("+")) v += term();
      else if (eat("-")) v -= term();
      else return v;
    }
  }
  double term() {
    double v = power();
    for (;;) {
      // "//" has to be tried before "/", or floor division would be read as a division followed by
      // a stray slash. A single "*" is unambiguous here because power() has already taken any
      // "**".
      if (eat("//")) v = std::floor(v / power());
      else if (eat("*")) v *= power();
      else if (eat("/")) v /= power();
      else if (eat("%")) v = std::fmod(v, power());
      else return v;
    }
  }
  double power() {
    double v = unary();
    // The right side recurses into power(), which makes the operator right-associative: 2**3**2 is
    // 2**9 = 512, not 8**2 = 64.
    if (eat("**")) return std::pow(v, power());
    return v;
  }
  double unary() {
    if (eat("-")) return -unary();
    if (eat("+")) return unary();
    if (eat("(")) {
      double v = expr();
      if (!eat(")")) throw ValueError("bad expression: " + s_);
      return v;
    }
    skip();
    if (i_ < s_.size() && (s_[i_] == 'a' || s_[i_] == 'b' || s_[i_] == 'c')) {
      char c = s_[i_++];
      return c == 'a' ? a_ : c == 'b' ? b_ : c_;
    }
    size_t start = i_;
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.')) ++i_;
    // Nothing numeric was consumed, so an empty expression, an unknown letter or a dangling
    // operator ends here.
    if (start == i_) throw ValueError("bad expression: " + s_);
    return std::stod(s_.substr(start, i_ - start));
  }
  std::string s_;
  double a_, b_, c_;
  size_t i_ = 0;
};

// A value counts as media only when it is a record with a positive "w". Everything else becomes
// null, which callers test for to keep what they already have.
Json media_of(const Json& v) {
  if (v.is_object() && v.contains("w") && v["w"].get<int64_t>() > 0) return v;
  return Json();
}

std::string pad5(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%05d", n);
  return buf;
}

std::string random_letters(int n) {
  // Each letter uses two hex digits, so the string has to hold at least 2 * n of them. The pair is
  // reduced modulo 26: "1b" is 27, which gives 'b'.
  std::string hex = random_hex(static_cast<size_t>(n));
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + (std::stoi(hex.substr(2 * i, 2), nullptr, 16) % 26)));
  return out;
}

// "sub/name" -> (folder, stem, subfolder), kept inside the base folder.
std::tuple<fs::path, std::string, std::string> split_prefix(const fs::path& base, const std::string& prefix) {
  fs::path p(prefix);
  // "video/ComfyUI" splits into subfolder "video" and stem "ComfyUI". A prefix ending in a slash
  // has an empty stem and is refused below.
  std::string sub = p.has_parent_path() ? p.parent_path().generic_string() : "";
  std::string stem = p.filename().string();
  auto dir = inside(base, base / sub);
  if (!dir || stem.empty()) throw ValueError("Saving image outside the output folder is not allowed.");
  // Created only after the check above, so a refused prefix leaves no folder behind.
  fs::create_directories(*dir);
  return {*dir, stem, sub};
}

// Finds the highest five-digit counter among files named stem, underscore, digits, tail, and
// returns one more. With "out_00007_.png" present, stem "out" and tail "_.png" give 8. No match,
// or a folder that can't be read, gives 1.
int next_counter(const fs::path& dir, const std::string& stem, const std::string& tail) {
  int best = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    // The exact length is tested first, which keeps the subtraction on the tail from underflowing
    // and stops stem "out" from matching files of a longer stem such as "out_big".
    if (n.size() != stem.size() + 1 + 5 + tail.size() || n.compare(0, stem.size() + 1, stem + "_") != 0) continue;
    if (n.compare(n.size() - tail.size(), tail.size(), tail) != 0) continue;
    std::string digits = n.substr(stem.size() + 1, 5);
    if (std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
      best = std::max(best, std::stoi(digits));
  }
  return best + 1;
}

}  // namespace

// Works in three stages: resolve the declared inputs into `in`, derive one `media` record from
// them, then branch on the exec kind to fill r.outputs in slot order and, for display nodes, r.ui.
// `values` maps a node id to its outputs by slot and is only read here. Errors leave as
// exceptions.
NodeResult FakeEngine::Impl::execute(const RunCtx& ctx, const std::string& nid, const std::string& cls,
                                      const Json& node, std::map<std::string, std::vector<Json>>& values) {
  // Inputs with links replaced by the upstream values. Like the real server, a node sees only
  // the inputs its class declares (a dynamic input's "<name>.<sub>" ones included).
  const Json& info = nodes().at(cls);
  // Copies, because info is shared and const while the autogrow expansion fills in the names in
  // place.
  Json grown_req = jget(jget(info, "input"), "required"), grown_opt = jget(jget(info, "input"), "optional");
  if (!grown_req.is_object()) grown_req = Json::object();
  if (!grown_opt.is_object()) grown_opt = Json::object();
  detail::expand_autogrow(grown_req, grown_opt);
  auto declared = [&](const std::string& k) {
    if (detail::accepts_all_inputs(cls)) return true;
    if (grown_req.contains(k) || grown_opt.contains(k)) return true;
    // Takes the part before the first dot, so "group.x" is looked up as "group". Without a dot
    // find() gives npos and the whole name is used.
    const std::string top = k.substr(0, k.find('.'));
    for (const char* group : {"required", "optional", "hidden"}) {
      const Json& d = jget(jget(info, "input"), group);
      // An autogrow input passes only the names it stands for.
      if (d.contains(top) && !(d[top].is_array() && !d[top].empty() && d[top][0] == "COMFY_AUTOGROW_V3")) return true;
    }
    return false;
  };
  Json in = Json::object();
  if (node.contains("inputs") && node["inputs"].is_object()) {
    for (auto& [k, v] : node["inputs"].items()) {
      if (!declared(k)) continue;
      if (is_link(v)) {
        auto it = values.find(v[0].get<std::string>());
        int64_t slot = v[1].get<int64_t>();
        // An upstream node with no stored values, or a slot past its last output, gives null
        // instead of failing.
        in[k] = it != values.end() && slot < static_cast<int64_t>(it->second.size()) ? it->second[slot] : Json();
      } else if (v.is_object() && v.contains("__value__")) {
        // The wrapper lets a literal through that would otherwise read as a link: {"__value__":
        // ["12", 0]} delivers the list itself.
        in[k] = v["__value__"];
      } else {
        in[k] = v;
      }
    }
  }
  // Size, frames and rate travel with the media values.
  Json media = Json::object();
  // Width 0 means that no media has been seen; plain_outputs, sized and the scale branch test for
  // it. Frames and batch start at 1 because they are multiplied together later.
  media["w"] = 0;
  media["h"] = 0;
  media["frames"] = 1;
  media["batch"] = 1;
  media["fps"] = 0.0;
  // The first input holding media wins and later ones are ignored, so the result depends on the
  // iteration order of `in`.
  for (auto& [k, v] : in.items()) {
    Json m = media_of(v);
    if (!m.is_null()) {
      media = m;
      break;
    }
  }
  // Tries the names in order, and the last one present with a numeric reading wins. An unreadable
  // value leaves the field alone. Integer fields are truncated, so 512.9 becomes 512.
  auto set_num = [&](const char* key, std::initializer_list<const char*> names, bool integer) {
    for (const char* n : names) {
      if (!in.contains(n)) continue;
      if (auto x = num_of(in[n])) {
        if (integer) media[key] = static_cast<int64_t>(*x);
        else media[key] = *x;
      }
    }
  };
  const std::string kind = detail::exec_kind(cls, h3_nodes.load());
  // A sampler's result has the size of its latent, whatever its conditioning carries.
  if (kind == "sampler") {
    Json m = media_of(in.value("latent_image", Json()));
    if (!m.is_null()) media = m;
  }
  // These run after the media record is chosen, so a node's own width, length or rate overrides
  // what came from upstream.
  set_num("w", {"width", "generation_width"}, true);
  set_num("h", {"height", "generation_height"}, true);
  set_num("frames", {"length", "frames", "video_length", "frames_number", "num_frames"}, true);
  set_num("batch", {"batch_size"}, true);
  set_num("fps", {"fps", "frame_rate"}, false);

  NodeResult r;
  // Pushes one value for each declared output: zero or empty records for INT, FLOAT and STRING,
  // the media record for other types, or an empty object when there is no size. It reads `media`
  // at the time of the call, so branches have to finish changing it first.
  auto plain_outputs = [&]() {
    for (auto& t : info["output"]) {
      const std::string ts = t.get<std::string>();
      if (ts == "INT") r.outputs.push_back(Json{{"int", 0}});
      else if (ts == "FLOAT") r.outputs.push_back(Json{{"float", 0.0}});
      else if (ts == "STRING") r.outputs.push_back(Json{{"text", ""}});
      else r.outputs.push_back(media["w"].get<int64_t>() > 0 ? media : Json::object());
    }
  };
  auto text_of = [](const Json& v) -> std::string {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_object() && v.contains("text")) return v["text"].get<std::string>();
    return py::str(v);
  };
  // File writers need real dimensions, so a missing width or height falls back to 512.
  auto sized = [&]() {
    if (media["w"].get<int64_t>() <= 0) media["w"] = 512;
    if (media["h"].get<int64_t>() <= 0) media["h"] = 512;
  };
  // An H3 node's joint audio-video latent: the frame count snapped up to 17k+5 at 24 fps,
  // as the real node makes it.
  auto audio_of = [](const Json& v) {
    return v.is_object() && v.contains("audio_seconds") ? v["audio_seconds"].get<double>() : 0.0;
  };
  if (kind == "h3_av") {
    // With 81 frames the loop stops at 90, since 90 = 17 * 5 + 5. The lower bound of 5 is itself a
    // valid count.
    int64_t frames = std::max<int64_t>(5, media["frames"].get<int64_t>());
    while (frames % 17 != 5) ++frames;
    media["frames"] = frames;
    media["fps"] = 24.0;
    media["av"] = true;
    plain_outputs();
  } else if (kind == "separate_av") {
    // Only a latent marked "av" can be split; the mark is dropped from the video half so that it
    // can't be split again.
    Json av = in.value("av_latent", Json::object());
    if (!av.is_object() || !jbool(av, "av"))
      throw RuntimeError("'Tensor' object has no attribute 'unbind': the latent is not a joint audio-video latent");
    Json video = av;
    video.erase("av");
    Json audio = Json::object();
    audio["audio_latent"] = true;
    // Length follows from the frame count at 24 fps: 90 frames give 3.75 seconds.
    audio["audio_seconds"] = static_cast<double>(av["frames"].get<int64_t>()) / 24.0;
    r.outputs = {video, audio};
  } else if (kind == "concat_av") {
    // Size and frame count come from the video latent alone; the "av" mark is what separate_av and
    // decode_audio look for later.
    Json av = media_of(in.value("video_latent", Json()));
    if (av.is_null()) av = Json::object();
    av["av"] = true;
    r.outputs = {av};
  } else if (kind == "decode_audio") {
    const Json samples = in.value("samples", Json::object());
    // Accepts either half of the split: a separated audio latent already carries its seconds,
    // while a joint latent has them worked out from its frames. With neither, the output is an
    // empty record, which later reads as silence.
    double seconds = audio_of(samples);
    if (seconds <= 0 && jbool(samples, "av"))
      seconds = static_cast<double>(samples["frames"].get<int64_t>()) / 24.0;
    Json audio = Json::object();
    if (seconds > 0) audio["audio_seconds"] = seconds;
    r.outputs = {audio};
  } else if (kind == "create_video") {
    plain_outputs();
    // The soundtrack length rides on the video record, where the save_video branch picks it up.
    if (const double a = audio_of(in.value("audio", Json())); a > 0 && r.outputs[0].is_object())
      r.outputs[0]["audio_seconds"] = a;
  } else if (kind == "int_constant") {
    r.outputs.push_back(Json{{"int", static_cast<int64_t>(num_of(in.value("value", Json(0))).value_or(0))}});
  } else if (kind == "simple_math") {
    double a = num_of(in.value("a", Json(0))).value_or(0), b = num_of(in.value("b", Json(0))).value_or(0),
           c = num_of(in.value("c", Json(0))).value_or(0);
    // The "value" input holds the expression text. The same result goes out twice, rounded in slot
    // 0 and unrounded in slot 1.
    double v = MathExpr(jstr(in, "value"), a, b, c).eval();
    r.outputs.push_back(Json{{"int", py::round_int(v)}});
    r.outputs.push_back(Json{{"float", v}});
  } else if (kind == "resize") {
    plain_outputs();
    // Overwrites slots 1 and 2 that plain_outputs filled, so the class has to declare at least
    // three outputs.
    r.outputs[1] = Json{{"int", media["w"]}};
    r.outputs[2] = Json{{"int", media["h"]}};
  } else if (kind == "upscale_model") {
    // The scale a model file upscales by; the real loader reads it from the file.
    static const std::map<std::string, int> kScales = {{"RealESRGAN_x2plus.pth", 2}, {"RealESRGAN_x4plus.pth", 4},
                                                       {"4x-UltraSharp.pth", 4}};
    // A model name not in the table scales by 4, the same default the scale branch uses when no
    // model record arrives.
    auto it = kScales.find(py::str(in.value("model_name", Json(""))));
    r.outputs.push_back(Json{{"upscale_model", true}, {"scale", it == kScales.end() ? 4 : it->second}});
  } else if (kind == "scale") {
    // Model upscale (the model's own scale), plain resize, upscale conditioning.
    double factor = 1.0;
    // An explicit scale_by or scale_ratio below replaces this factor, and scale_ratio wins if both
    // are given. For example 512x768 with 1.5 becomes 768x1152.
    if (cls == "ImageUpscaleWithModel") factor = num_of(jget(in.value("upscale_model", Json()), "scale")).value_or(4.0);
    for (const char* k : {"scale_by", "scale_ratio"})
      if (in.contains(k))
        if (auto f = num_of(in[k])) factor = *f;
    // Without a known size there is nothing to scale; multiplying would turn width 0 into 1 and
    // make it look like real media.
    if (media["w"].get<int64_t>() > 0) {
      media["w"] = std::max<int64_t>(1, std::llround(media["w"].get<int64_t>() * factor));
      media["h"] = std::max<int64_t>(1, std::llround(media["h"].get<int64_t>() * factor));
    }
    plain_outputs();
  } else if (kind == "load_video") {
    std::string f = py::str(in.value("video", Json("")));
    const detail::VideoInfo v = detail::video_info(input / f);
    media["w"] = v.width > 0 ? v.width : 512;
    media["h"] = v.height > 0 ? v.height : 512;
    int64_t frames = std::max(1, v.frames);
    // A cap of 0 means no limit. A 100-frame file with a cap of 16 loads 16 frames.
    if (auto cap = num_of(in.value("frame_load_cap", Json(0))); cap && *cap > 0)
      frames = std::min<int64_t>(frames, static_cast<int64_t>(*cap));
    media["frames"] = frames;
    media["fps"] = v.fps > 0 ? v.fps : 24.0;
    // Zero keeps the file's own size; a positive value replaces that one dimension without
    // adjusting the other.
    if (auto w = num_of(in.value("custom_width", Json(0))); w && *w > 0) media["w"] = static_cast<int64_t>(*w);
    if (auto h = num_of(in.value("custom_height", Json(0))); h && *h > 0) media["h"] = static_cast<int64_t>(*h);
    plain_outputs();
    // Slots 1 and 3 are replaced after the plain fill, so the class needs at least four outputs.
    r.outputs[1] = Json{{"int", frames}};
    Json info = Json::object();
    // "source" keeps what the probe reported, zeros included, while "loaded" holds the values
    // after fallbacks, cap and custom size.
    info["source"] = {{"fps", v.fps}, {"frames", v.frames}, {"w", v.width}, {"h", v.height}};
    info["loaded"] = {{"fps", media["fps"]}, {"frames", frames}, {"w", media["w"]}, {"h", media["h"]}};
    r.outputs[3] = Json{{"video_info", info}};
  } else if (kind == "video_info") {
    const Json& vi = in.value("video_info", Json::object());
    for (const char* part : {"source", "loaded"}) {
      // Emits five outputs for the source, then five for the loaded clip: fps, frames, duration,
      // width, height. Missing data reads as zeros, and the duration is 0 when fps is 0, which
      // avoids a division by zero.
      const Json d = vi.contains("video_info") ? vi["video_info"].value(part, Json::object()) : Json::object();
      const double fps = d.value("fps", 0.0);
      const int64_t frames = d.value("frames", int64_t{0});
      r.outputs.push_back(Json{{"float", fps}});
      r.outputs.push_back(Json{{"int", frames}});
      r.outputs.push_back(Json{{"float", fps > 0 ? static_cast<double>(frames) / fps : 0.0}});
      r.outputs.push_back(Json{{"int", d.value("w", int64_t{0})}});
      r.outputs.push_back(Json{{"int", d.value("h", int64_t{0})}});
    }
  } else if (kind == "primitive") {
    const Json v = in.value("value", Json());
    // A bare string is wrapped as a text record, the form text_of reads; other values, including
    // linked records, pass unchanged.
    r.outputs.push_back(v.is_string() ? Json{{"text", v}} : v);
  } else if (kind == "switch") {
    const Json& sw = in.value("switch", Json(false));
    const bool on = sw.is_boolean() ? sw.get<bool>() : truthy(sw);
    // Only the chosen side is forwarded, and a side that isn't connected gives null.
    r.outputs.push_back(in.value(on ? "on_true" : "on_false", Json()));
  } else if (kind == "load_image") {
    std::string f = py::str(in.value("image", Json("")));
    for (const char* ann : {" [input]", " [output]", " [temp]"}) {
      std::string a = ann;
      // Strips the folder note from the end, so "cat.png [input]" is looked up as "cat.png".
      if (f.size() > a.size() && f.compare(f.size() - a.size(), a.size(), a) == 0) f.resize(f.size() - a.size());
    }
    auto [w, h] = detail::image_size(input / f);
    media["w"] = w > 0 ? w : 512;
    media["h"] = h > 0 ? h : 512;
    media["frames"] = 1;
    plain_outputs();
  } else if (kind == "llm") {
    // The prompts are resolved text, but the last field is the node's raw inputs, with links still
    // in place.
    LlmCall call{ctx.prompt_id, nid, text_of(in.value("custom_prompt", Json(""))),
                 text_of(in.value("system_prompt", Json(""))), node.value("inputs", Json::object())};
    std::string answer;
    std::function<std::string(const LlmCall&)> responder;
    {
      // The call log, rules and queue are shared, so they are read and changed under one lock. The
      // responder is copied out and called after the lock is released, so a slow one doesn't hold
      // up other users of mu.
      std::lock_guard lk(mu);
      llm_calls.push_back(call);
      responder = llm_responder;
      LlmRule* rule = nullptr;
      for (auto& r : llm_rules) {
        // times counts the remaining uses: 0 is spent, and a negative number never runs out
        // because only positive counts are decremented.
        if (r.times == 0) continue;
        bool all = true;
        // Each fragment may be found in either prompt. A rule with no fragments matches every
        // call, so its place in the list matters: the first match wins.
        for (const auto& c : r.contains)
          all = all && (call.custom_prompt.find(c) != std::string::npos || call.system_prompt.find(c) != std::string::npos);
        if (all) {
          rule = &r;
          break;
        }
      }
      // Order of precedence: responder, matching rule, queued answer, then the standing
      // llm_answer. A rule matched while a responder is set isn't used up.
      if (!responder && rule) {
        answer = rule->answer;
        if (rule->times > 0) --rule->times;
      } else if (!responder) {
        if (!llm_queue.empty()) {
          answer = llm_queue.front();
          llm_queue.pop_front();
        } else {
          answer = llm_answer;
        }
      }
    }
    if (responder) answer = responder(call);
    r.outputs.push_back(Json{{"text", answer}});
  } else if (kind == "show_text") {
    std::string t = text_of(in.value("text", Json("")));
    r.ui = Json::object();
    r.ui["text"] = Json::array({t});
    r.outputs.push_back(Json{{"text", t}});
  } else if (kind == "save_image" || kind == "preview_image") {
    sized();
    const bool save = kind == "save_image";
    // Previews get a random prefix, which keeps their names apart from those of other runs in the
    // temp folder.
    std::string prefix = save ? jstr(in, "filename_prefix", "ComfyUI") : "ComfyUI_temp_" + random_letters(5);
    fs::path base = save ? output : temp;
    auto [dir, stem, subfolder] = split_prefix(base, prefix);
    int counter = next_counter(dir, stem, "_.png");
    // One file for each frame of each batch item: batch 2 with 9 frames writes 18. The clamp keeps
    // at least one and at most 256.
    int count = static_cast<int>(std::clamp<int64_t>(media["batch"].get<int64_t>() * std::max<int64_t>(1, media["frames"].get<int64_t>()), 1, 256));
    Json images = Json::array();
    for (int i = 0; i < count; ++i) {
      std::string name = stem + "_" + pad5(counter + i) + "_.png";
      // The last argument is derived from prompt and node ids plus the index, so it differs from
      // image to image within a node.
      detail::write_png(dir / name, static_cast<int>(media["w"].get<int64_t>()), static_cast<int>(media["h"].get<int64_t>()),
                        std::hash<std::string>{}(ctx.prompt_id + nid) + i);
      Json e = Json::object();
      e["filename"] = name;
      e["subfolder"] = subfolder;
      e["type"] = save ? "output" : "temp";
      images.push_back(e);
    }
    r.ui = Json::object();
    r.ui["images"] = images;
    plain_outputs();
  } else if (kind == "websocket_image") {
    // The length of 8 is needed because the header contains NUL bytes; without it the string would
    // end at the first one and be empty.
    if (!ctx.silent) send_binary(ctx.client, false, std::string("\0\0\0\1\0\0\0\2", 8) + preview);
  } else if (kind == "video_combine" || kind == "save_video") {
    sized();
    const bool vhs = kind == "video_combine";
    double fps = media["fps"].get<double>() > 0 ? media["fps"].get<double>() : 24.0;
    // Only video_combine can send its clip to temp, through a false save_output. When that input
    // is absent the clip is kept.
    const bool keep = !vhs || !in.contains("save_output") || truthy(in["save_output"]);
    std::string format = vhs ? jstr(in, "format", "video/h264-mp4") : "video/h264-mp4";
    std::string ext = format == "image/gif" ? ".gif" : ".mp4";
    std::string prefix = jstr(in, "filename_prefix", vhs ? "AnimateDiff" : "video/ComfyUI");
    fs::path base = keep ? output : temp;
    auto [dir, stem, subfolder] = split_prefix(base, prefix);
    // The two kinds name files differently: "clip_00001.mp4" for video_combine, "clip_00001_.mp4"
    // for save_video. The counter search and the name have to share this tail, or numbering would
    // restart over existing files.
    const std::string tail = vhs ? ext : "_" + ext;
    int counter = next_counter(dir, stem, tail);
    std::string name = stem + "_" + pad5(counter) + tail;
    int frames = static_cast<int>(std::clamp<int64_t>(media["frames"].get<int64_t>() * media["batch"].get<int64_t>(), 1, 2000));
    // The clip has sound when a decoded soundtrack reached it.
    const double sound = vhs ? audio_of(in.value("audio", Json())) : audio_of(in.value("video", Json()));
    detail::write_clip(dir / name, static_cast<int>(media["w"].get<int64_t>()), static_cast<int>(media["h"].get<int64_t>()),
                       frames, fps, ext == ".gif" ? 0.0 : sound);
    Json e = Json::object();
    e["filename"] = name;
    e["subfolder"] = subfolder;
    e["type"] = keep ? "output" : "temp";
    r.ui = Json::object();
    // Each kind reports its clip under its own ui key: "gifs" with format and rate for
    // video_combine, even for an mp4, and "images" with an "animated" flag for save_video.
    if (vhs) {
      e["format"] = format;
      e["frame_rate"] = fps;
      e["workflow"] = stem + "_" + pad5(counter) + ".png";
      e["fullpath"] = (dir / name).string();
      r.ui["gifs"] = Json::array({e});
    } else {
      r.ui["images"] = Json::array({e});
      r.ui["animated"] = Json::array({true});
    }
    plain_outputs();
  } else {
    // Other kinds do no work of their own: they pass the media record on, with any size, length or
    // rate set by their inputs.
    plain_outputs();
  }
  return r;
}

}  // namespace orvane::fake
