// The routes of the setup wizard's group, in their fixed order.
#include <system_error>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "setup/setup_wizard.h"

namespace orvane::setup {

namespace sfs = std::filesystem;
using web::json_reply;
using web::Reply;
using web::Request;
using namespace wizard_detail;

namespace {

Json or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }

Reply refusal(int status, const std::string& message) {
  return json_reply(Json{{"ok", false}, {"message", message}}, status);
}

}  // namespace

web::RouteGroup SetupWizard::routes() {
  web::RouteGroup g("setup_wizard", SETUP_WIZARD_PREFIX);
  // Turns a member function into a handler that holds `this`, so the wizard must outlive the
  // router that takes the group.
  auto bind = [this](Reply (SetupWizard::*fn)(Request&)) {
    return [this, fn](Request& r) { return (this->*fn)(r); };
  };
  g.get("/status", "status", bind(&SetupWizard::status));
  g.post("/detect", "detect", bind(&SetupWizard::detect));
  g.post("/validate", "validate", bind(&SetupWizard::validate));
  g.post("/save", "save", bind(&SetupWizard::save));
  g.get("/check_environment", "check_environment", bind(&SetupWizard::check_environment));
  g.get("/check_full_environment", "check_full_environment", bind(&SetupWizard::check_full_environment));
  g.post("/complete", "complete", bind(&SetupWizard::complete));
  g.post("/skip", "skip", bind(&SetupWizard::skip));
  g.post("/reset", "reset", bind(&SetupWizard::reset));
  g.post("/use_bundle_dir", "use_bundle_dir", bind(&SetupWizard::use_bundle_dir));
  g.post("/use_bundle_file", "use_bundle_file", bind(&SetupWizard::use_bundle_file));
  return g;
}

void SetupWizard::register_to_app(web::Router& router) {
  router.mount(routes());
  log_line(std::string("[setup_wizard] 路由组已注册: ") + SETUP_WIZARD_PREFIX);
}

// Sends only the name of the settings file, not its folder, and the settings after
// without_secrets(). `recovery_note` is present only when the settings have a damage note.
Reply SetupWizard::status(Request&) {
  const sfs::path& file = settings_.get_settings_file_path();
  std::error_code ec;
  Json reply = Json::object();
  reply["ok"] = true;
  reply["first_run_completed"] = settings_.is_first_run_completed();
  reply["settings"] = without_secrets(settings_.get_all());
  reply["settings_file"] = path_str(file.filename());
  reply["settings_file_exists"] = sfs::exists(file, ec);
  if (auto note = settings_.damage_note()) reply["recovery_note"] = *note;
  return json_reply(reply);
}

// `ok` is true even when nothing was found; the caller has to look for a null `comfyui_root`. A
// launcher found without a root is left out of the message but still sent in its field.
Reply SetupWizard::detect(Request&) {
  const std::optional<std::string> root = discovery_.detect_comfyui_root();
  const std::optional<std::string> launcher = discovery_.detect_huishi_launcher();
  std::string message;
  if (root) {
    message = "已检测到 ComfyUI: " + *root;
    if (launcher) message += "，绘世启动器: " + *launcher;
  } else {
    message = "未检测到 ComfyUI，请手动指定路径";
  }
  return json_reply(Json{{"ok", true}, {"comfyui_root", or_null(root)}, {"huishi_launcher", or_null(launcher)},
                         {"message", message}});
}

// Checks the two paths and stores nothing. Paths it corrected go back in the reply, so that the
// page can send them on to save().
Reply SetupWizard::validate(Request& req) {
  const Json body = wizard_body(req);
  std::string root = wizard_text(body, "comfyui_root");
  std::string launcher = wizard_text(body, "huishi_launcher");
  Json r = Json::object();
  r["ok"] = false;
  r["comfyui_root"] = root;
  r["huishi_launcher"] = launcher;
  // Set up front, so the reply has each flag even when an empty or absent root skips the checks
  // below.
  for (const char* flag : {"comfyui_root_valid", "huishi_launcher_valid", "main_py_exists", "custom_nodes_exists",
                           "workflows_dir_exists", "models_dir_exists", "auto_corrected"}) {
    r[flag] = false;
  }
  std::string correction;
  Json errors = Json::array();

  if (root.empty()) {
    errors.push_back("ComfyUI 路径不能为空");
  } else if (!exists(root)) {
    errors.push_back("路径不存在: " + root);
  } else {
    // For example, "/d/pack" without a main.py but with "/d/pack/ComfyUI/main.py" goes on as
    // "/d/pack/ComfyUI", and the checks that follow look there.
    if (!exists(join(root, "main.py"))) {
      if (auto found = find_comfyui_root(root)) {
        log_line("[setup_wizard] 自动修正ComfyUI路径：" + root + " → " + *found);
        root = *found;
        r["comfyui_root"] = root;
        r["auto_corrected"] = true;
        correction = "✅ 已自动定位到ComfyUI根目录（检测到路径嵌套）";
      }
    }
    // Tells only that the path exists; whether it is a ComfyUI root is told by `main_py_exists`,
    // and a missing main.py adds an error. The three folder flags after it add none, so `ok` can
    // be true while one of them is false.
    r["comfyui_root_valid"] = true;
    const bool main_py = exists(join(root, "main.py"));
    r["main_py_exists"] = main_py;
    if (!main_py) errors.push_back("main.py 不存在，路径可能不是 ComfyUI 根目录（已自动查找2层子目录未找到）");
    r["custom_nodes_exists"] = exists(join(root, "custom_nodes"));
    r["workflows_dir_exists"] = exists(join(join(join(root, "user"), "default"), "workflows"));
    r["models_dir_exists"] = exists(join(root, "models"));
    // Searches below the root as corrected above. A launcher that was given and exists is kept,
    // even if it then fails the check further down.
    if (launcher.empty() || !exists(launcher)) {
      if (auto found = find_huishi_launcher(root)) {
        launcher = *found;
        r["huishi_launcher"] = launcher;
        r["auto_corrected"] = true;
        correction = correction.empty() ? "✅ 已自动找到绘世启动器" : correction + "；已自动找到绘世启动器";
        log_line("[setup_wizard] 自动找到绘世启动器：" + launcher);
      }
    }
  }
  // The launcher is optional: an empty one is no error, but one that was given or found must pass.
  if (!launcher.empty()) {
    if (discovery_.is_valid_huishi_launcher(launcher)) {
      r["huishi_launcher_valid"] = true;
    } else {
      errors.push_back("绘世启动器路径无效: " + launcher);
    }
  }
  r["auto_correction_message"] = correction;
  // Has to be read before `errors` is moved into the reply.
  r["ok"] = errors.empty();
  r["errors"] = std::move(errors);
  return json_reply(r);
}

// Corrects the root again by itself, as nothing obliges the page to call validate() first. Unlike
// there, the launcher is searched for only when the root was corrected; otherwise it is stored as
// it came, even when empty.
Reply SetupWizard::save(Request& req) {
  const Json body = wizard_body(req);
  std::string root = wizard_text(body, "comfyui_root");
  std::string launcher = wizard_text(body, "huishi_launcher");
  if (root.empty()) return refusal(400, "ComfyUI 路径不能为空");
  if (!exists(join(root, "main.py"))) {
    if (auto found = find_comfyui_root(root)) {
      log_line("[setup_wizard] 保存配置时自动修正路径：" + root + " → " + *found);
      root = *found;
      if (launcher.empty() || !exists(launcher)) {
        if (auto found_launcher = find_huishi_launcher(root)) {
          launcher = *found_launcher;
          log_line("[setup_wizard] 保存配置时自动找到启动器：" + launcher);
        }
      }
    }
  }
  // Stands before the update, so a refused root leaves the stored settings as they were.
  if (!discovery_.is_valid_comfyui_root(root)) {
    return refusal(400, "ComfyUI 路径无效（main.py 不存在，已自动查找2层子目录未找到）: " + root);
  }
  try {
    settings_.update(Json{{"comfyui_root", root}, {"huishi_launcher", launcher}});
  } catch (const std::exception& e) {
    return refusal(500, std::string("配置保存失败: ") + e.what());
  }
  // Reached only when the update went through. A failure in here is logged and does not change the
  // reply, because the paths are already stored.
  apply_settings();
  return json_reply(Json{{"ok", true}, {"message", "配置已保存"},
                         {"settings_file", path_str(settings_.get_settings_file_path())}});
}

// `ok` says that the check ran; the verdict is `all_ok`, which needs all five flags.
Reply SetupWizard::check_environment(Request&) {
  Json env = discovery_.check_comfyui_environment();
  bool all_ok = true;
  for (const char* flag :
       {"comfyui_root_valid", "main_py_exists", "custom_nodes_exists", "workflows_dir_exists", "models_dir_exists"}) {
    all_ok = all_ok && jbool(env, flag);
  }
  return json_reply(Json{{"ok", true}, {"environment", std::move(env)}, {"all_ok", all_ok}});
}

// Passes no root, so the checker reads the stored one. On failure `result` is sent as null, which
// keeps the key in the reply either way.
Reply SetupWizard::check_full_environment(Request&) {
  try {
    Json result = checker_.check_environment();
    return json_reply(Json{{"ok", true}, {"result", std::move(result)}});
  } catch (const std::exception& e) {
    return json_reply(Json{{"ok", false}, {"error", std::string(e.what())}, {"result", nullptr}}, 500);
  }
}

// The callback may be unset. Its exception stops here because the callers have already changed the
// settings and still have to answer with success.
void SetupWizard::apply_settings() {
  if (!options_.apply_settings) return;
  try {
    options_.apply_settings();
  } catch (const std::exception& e) {
    log_line(std::string("[setup_wizard] 新配置未能立即生效（重启软件后生效）: ") + e.what());
  }
}

// Marks the first run as done without looking at the root again; a root that is not set does not
// stop it.
Reply SetupWizard::complete(Request&) {
  try {
    settings_.mark_first_run_completed();
  } catch (const std::exception& e) {
    return refusal(500, std::string("首次配置状态保存失败: ") + e.what());
  }
  apply_settings();
  return json_reply(Json{{"ok", true}, {"message", "首次配置已完成"}});
}

// Makes the same settings call as complete(), so status() reports `first_run_completed` alike
// after both; only the message differs.
Reply SetupWizard::skip(Request&) {
  try {
    settings_.mark_first_run_completed();
  } catch (const std::exception& e) {
    return refusal(500, std::string("首次配置状态保存失败: ") + e.what());
  }
  apply_settings();
  return json_reply(Json{{"ok", true}, {"message", "已跳过配置，后续可在主界面重新配置"}});
}

// A failed reset answers 500 and returns before apply_settings(), so the running program is not
// told to take settings whose reset failed.
Reply SetupWizard::reset(Request&) {
  try {
    settings_.reset_checked();
  } catch (const std::exception& e) {
    return refusal(500, std::string("配置重置失败: ") + e.what());
  }
  apply_settings();
  return json_reply(Json{{"ok", true}, {"message", "配置已重置，下次启动将重新进行首次配置"}});
}

}  // namespace orvane::setup
