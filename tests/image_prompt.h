// A small text-to-image prompt in the engine's API form (checkpoint "4", texts "6" and "7",
// latent "5", sampler "3", decode "8", save "9"), which the stand-in runs as the real nodes do.
#pragma once

#include <string>

#include "base/json.h"

namespace orvane::testing_support {

inline Json image_prompt(const std::string& text = "x", const std::string& prefix = "ComfyUI", int seed = 1) {
  Json wf = Json::parse(R"({
    "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "v1-5-pruned-emaonly.safetensors"}},
    "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "", "clip": ["4", 1]}},
    "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "blurry", "clip": ["4", 1]}},
    "5": {"class_type": "EmptyLatentImage", "inputs": {"width": 64, "height": 48, "batch_size": 1}},
    "3": {"class_type": "KSampler", "inputs": {"seed": 1, "steps": 4, "cfg": 7.0, "sampler_name": "euler",
          "scheduler": "normal", "denoise": 1.0, "model": ["4", 0], "positive": ["6", 0], "negative": ["7", 0],
          "latent_image": ["5", 0]}},
    "8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["4", 2]}},
    "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "", "images": ["8", 0]}}})");
  wf["6"]["inputs"]["text"] = text;
  wf["9"]["inputs"]["filename_prefix"] = prefix;
  wf["3"]["inputs"]["seed"] = seed;
  return wf;
}

}  // namespace orvane::testing_support
