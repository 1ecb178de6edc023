/*
 * Holds the wording for each art style in four constant tables that share one set of keys, and
 * answers lookups by key. The tables are filled during static initialisation and not changed
 * afterwards, so lookups need no locking once the program has started. The three getters go
 * through one helper that turns a missing key into empty text, while the display names are read
 * straight from their table. A new style needs a row in all four tables, because a forgotten row
 * raises no error.
 */
#include "stages/prompts/art_styles.h"

#include <initializer_list>
#include <utility>

namespace orvane::stages {

namespace {

// Inserts the rows one by one into a Json object, so every value is stored as a string, which
// lookup() relies on when it reads the value back. A key written twice raises no error: the later
// row replaces the text of the earlier one.
Json table(std::initializer_list<std::pair<const char*, const char*>> rows) {
  Json t = Json::object();
  for (const auto& [k, v] : rows) t[k] = v;
  return t;
}

// Uses find because the table is const and a missing key must not be indexed. An unknown key and
// an empty key both give empty text, so a caller cannot tell a misspelt style from no style at
// all. Keys match exactly: "anime" is found, "Anime" is not. The result is a copy, independent of
// the table.
std::string lookup(const Json& tbl, const std::string& art_style) {
  if (art_style.empty()) return "";
  auto it = tbl.find(art_style);
  return it != tbl.end() ? it->get<std::string>() : std::string();
}

}  // namespace

// Each row is a comma-separated list of fragments with no closing full stop, so it can be joined
// to other prompt text with a comma.
const Json ART_STYLE_PROMPTS = table({
    {"realistic", "photorealistic, realistic photography, natural lighting, 8k uhd, highly detailed"},
    {"cinematic", "cinematic photography, dramatic lighting, film grain, depth of field, movie still quality, 8k uhd"},
    {"anime", "anime style, cel shading, vibrant colors, clean lineart, studio anime quality"},
    {"3d_render", "3D render, octane render, ray tracing, realistic materials, CG quality"},
    {"watercolor", "watercolor painting, soft colors, artistic brush strokes, hand painted texture"},
    {"oil_painting", "oil painting, impasto brushstrokes, canvas texture, classical fine art masterpiece, painterly brushwork, rich pigments"},
    {"chinese_ink", "chinese ink painting, ink wash, watercolor medium, traditional Chinese art, misty atmosphere, brush strokes, negative space"},
    {"illustration", "digital illustration, 2D-animated style, stylized art, clean lines, rich colors, hand-drawn quality, detailed artwork"},
    {"cyberpunk", "cyberpunk, neon-lit futuristic city, high saturation neon colors, deep purple and cyan LED glow, wet reflective streets, sci-fi atmosphere"},
    {"dark_myth_3d", "dark Chinese mythology fantasy in the vein of Black Myth Wukong cutscenes, Guofeng 3D, photorealistic dark fantasy 3D render, deep teal and charcoal palette with crimson and candle-gold accents, volumetric mist, UE5 cinematic rendering quality, 8k uhd"},
    {"xianxia_3d", "xianxia fantasy style, Guofeng 3D, film-grade xianxia texture, luminous spiritual energy, bright ethereal lighting with jade and gold accents, flowing silk and cloud motifs, 4K cinematic quality, highly detailed"},
});

// Unlike the fragments above, each row is a complete sentence that opens with "The target video is
// in a" or "an" and closes with a full stop, so it can stand alone in a prompt. The wording is
// kept separately from ART_STYLE_PROMPTS and differs in places, so a change of look has to be made
// in both tables.
const Json ART_STYLE_H3_DECLARATIONS = table({
    {"realistic", "The target video is in a photorealistic style, realistic photography, natural lighting, 8k uhd, highly detailed."},
    {"cinematic", "The target video is in a cinematic style, dramatic lighting, film grain, depth of field, movie still quality, 8k uhd."},
    {"anime", "The target video is in an anime style, cel shading, vibrant colors, clean lineart, studio anime quality."},
    {"3d_render", "The target video is in a 3D render style, octane render, ray tracing, realistic materials, CG quality."},
    {"watercolor", "The target video is in a watercolor style, soft colors, artistic brush strokes, hand painted texture."},
    {"oil_painting", "The target video is in an oil painting style, impasto brushstrokes, canvas texture, classical fine art masterpiece, painterly brushwork."},
    {"chinese_ink", "The target video is in a Chinese ink painting style, black ink washes, watercolor medium, misty atmosphere, subtle Eastern aesthetics, negative space, highly detailed."},
    {"illustration", "The target video is in a digital illustration style, 2D-animated aesthetic, stylized art, clean lines, rich colors, hand-drawn quality, 8k uhd."},
    {"cyberpunk", "The target video is in a cyberpunk style, neon-lit futuristic atmosphere, high saturation neon colors, deep purple and cyan LED glow, wet reflective streets, sci-fi city mood, cinematic film grain."},
    {"dark_myth_3d", "The target video is in a dark Chinese mythology fantasy style in the vein of Black Myth Wukong cutscenes, Guofeng 3D, photorealistic dark fantasy 3D render aesthetic, deep teal and charcoal palette with faint crimson and candle-gold accents, volumetric ink-wash mist, UE5 cinematic rendering quality, 8k uhd, highly detailed."},
    {"xianxia_3d", "The target video is in a xianxia fantasy style, Guofeng 3D, film-grade xianxia texture, luminous spiritual energy, bright ethereal lighting with jade and gold accents, flowing silk and cloud motifs, 4K cinematic quality, highly detailed."},
});

// The terms are what the picture must not show, written plainly without "no" or "not". Each row
// names looks that compete with its style and also holds "low quality, blurry, deformed". A row
// must not ban what its own prompt asks for: chinese_ink lists oil painting but leaves out
// watercolor, because its prompt contains "watercolor medium". Check both tables when editing
// either.
const Json ART_STYLE_NEGATIVES = table({
    {"realistic", "anime, cartoon, illustration, 3d render, CGI, cel shading, watercolor, oil painting, painting, sketch, drawing, render, video game, low quality, blurry, deformed"},
    {"cinematic", "anime, cartoon, illustration, 3d render, CGI, cel shading, watercolor, oil painting, sketch, drawing, video game, low quality, blurry, deformed, flat lighting"},
    {"anime", "photorealistic, real photo, photograph, 3d render, CGI, watercolor, oil painting, realistic, live action, low quality, blurry, deformed, photorealism"},
    {"3d_render", "photorealistic, real photo, photograph, anime, cel shading, watercolor, oil painting, hand drawn, sketch, illustration, live action, low quality, blurry, deformed"},
    {"watercolor", "photorealistic, real photo, photograph, 3d render, CGI, anime, cel shading, oil painting, sharp edges, digital art, render, low quality, blurry, deformed"},
    {"oil_painting", "photorealistic, real photo, photograph, 3d render, CGI, anime, cel shading, watercolor, digital art, render, flat digital shading, low quality, blurry, deformed"},
    {"chinese_ink", "photorealistic, real photo, photograph, 3d render, CGI, anime, cel shading, oil painting, digital art, render, full color saturation, neon colors, low quality, blurry, deformed"},
    {"illustration", "photorealistic, real photo, photograph, 3d render, CGI, watercolor, oil painting, chinese ink painting, live action, plastic 3D shading, low quality, blurry, deformed"},
    {"cyberpunk", "watercolor, oil painting, chinese ink painting, sketch, hand drawn, low saturation, pastel colors, muted colors, daylight scene, low quality, blurry, deformed"},
    {"dark_myth_3d", "anime, cel shading, watercolor, oil painting, chinese ink painting flat wash, 2D flat style, bright pastel colors, flat lighting, cute chibi style, low quality, blurry, deformed"},
    {"xianxia_3d", "anime, cel shading, watercolor, oil painting, 2D flat style, dark gloomy horror atmosphere, cyberpunk neon, rust and decay textures, low quality, blurry, deformed"},
});


std::string get_art_style_prompt(const std::string& art_style) {
  return lookup(ART_STYLE_PROMPTS, art_style);
}
std::string get_art_style_negative(const std::string& art_style) {
  return lookup(ART_STYLE_NEGATIVES, art_style);
}
std::string get_h3_style_declaration(const std::string& art_style) {
  return lookup(ART_STYLE_H3_DECLARATIONS, art_style);
}
// Has no getter here, so code that reads it must handle an unknown key itself. The names are for
// display; the English key on the left is what the other tables are searched by.
const Json ART_STYLE_CN_NAMES = {
    {"realistic", "写实摄影"},   {"cinematic", "电影感"},   {"anime", "动漫"},
    {"3d_render", "3D渲染"},     {"watercolor", "水彩"},    {"oil_painting", "油画"},
    {"chinese_ink", "中国水墨"}, {"illustration", "插画"},  {"cyberpunk", "赛博朋克"},
    {"dark_myth_3d", "黑神话式暗黑国风3D"},                 {"xianxia_3d", "仙侠国风3D"},
};

}  // namespace orvane::stages
