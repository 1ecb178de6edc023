// Pieces the asset route handlers share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "production/routes/asset_routes.h"
#include "web/router.h"

namespace orvane {
class ImageOps;
}

namespace orvane::production::asset_detail_routes {

namespace fs = std::filesystem;

// A stored path ("\" read as a separator) resolved with links followed, when it lies inside
// the library's asset folder; nothing otherwise.
std::optional<fs::path> inside_assets(const AssetRouteServices& s, const std::string& stored);
// The same, only inside the asset folder of the project `pid` (a valid id).
std::optional<fs::path> inside_project_assets(const AssetRouteServices& s, const std::string& pid,
                                              const std::string& stored);

// A file reply: inline for image (but SVG), video and audio types, else an attachment;
// always with "X-Content-Type-Options: nosniff".
web::Reply media_file_reply(const fs::path& path, const std::string& download_name = "",
                            bool force_attachment = false);

// prefix + the client name's last component, made a plain name; an extension that is not
// "." and 1-10 ASCII letters or digits is not kept (its dots become "_").
std::string temp_name(const std::string& prefix, const std::string& client_name);
// A fresh 8-hex-digit part of a temporary file name.
std::string random_part();

// A text field of a body: the default when missing or null; TypeError for a non-text value.
std::string text_field(const Json& body, const char* key, const std::string& def = "");

// Whether the asset is a main three-view sheet: a character image with an owner, no view.
bool is_main_sheet(const std::string& kind, const std::string& owner_ref, const std::string& view = "");
// The module file of the services' image operations.
fs::path image_module_of(const AssetRouteServices& s);
// Whether the file decodes as an image (by its head alone without the image module).
bool decodes_as_image(const fs::path& file, const ImageOps& images);
// Whether assets of the kind are images the pipeline sends on (character, scene, storyboard).
bool is_image_kind(const std::string& kind);
// The checks of a replacement image on a stored file: its first bytes are an image's (PNG,
// JPEG, WebP, GIF, BMP) and it decodes (without the image module: its head declares a sane
// size). A refusal naming `what` ("新的场景图") when not.
std::optional<web::Reply> refuse_non_image(const fs::path& file, const std::string& what, const ImageOps& images);
// Both checks, without a reply.
bool readable_image(const fs::path& file, const ImageOps& images);

struct SheetResult {
  Json asset;     // the stored record
  int views = 0;  // view assets cut from it
};
// Stores a new main sheet of the owner: the old view crops deleted (a failure logged), the
// sheet stored as a confirmed record, the confirmation that cuts its views (a failure
// logged). `tag` prefixes the log lines ("[replace_three_view]").
SheetResult store_main_sheet(const AssetRouteServices& s, const std::string& pid, const fs::path& file,
                             const std::string& owner_ref, const std::string& tag, const std::string& notes,
                             const std::string& log_tag);
// The message of a replaced or stored sheet: "…，3视角已重新切分" only with all three views.
std::string sheet_message(const std::string& owner_ref, int views);

// Owner recognition of a stored manual file; the owner is stored on the project's entry
// from OWNER_CONFIDENCE_MIN on. Returns the recognition and whether the owner was stored.
std::pair<Json, std::optional<std::string>> recognize(const AssetRouteServices& s, const std::string& pid,
                                                      const std::string& asset_id, const fs::path& file);

web::Reply list_assets(const AssetRouteServices& s, web::Request& req);
web::Reply get_asset_detail(const AssetRouteServices& s, web::Request& req);
web::Reply download_asset(const AssetRouteServices& s, web::Request& req);
web::Reply asset_file(const AssetRouteServices& s, web::Request& req);

web::Reply upload_asset(const AssetRouteServices& s, web::Request& req);
web::Reply update_asset(const AssetRouteServices& s, web::Request& req);
web::Reply delete_asset(const AssetRouteServices& s, web::Request& req);
web::Reply recognize_asset(const AssetRouteServices& s, web::Request& req);
web::Reply add_text_asset(const AssetRouteServices& s, web::Request& req);

web::Reply replace_three_view_asset(const AssetRouteServices& s, web::Request& req);
web::Reply replace_scene_asset(const AssetRouteServices& s, web::Request& req);
web::Reply import_asset_from_url(const AssetRouteServices& s, web::Request& req);

}  // namespace orvane::production::asset_detail_routes
