// The node classes the stand-in knows, with realistic input definitions.
#include <mutex>
#include <set>

#include "fake_engine/internal.h"

namespace orvane::fake::detail {
namespace {

// Compact form: cat (category), mod (python module), req / opt / hidden (inputs in
// object_info form), out (types), names (output names, default the types), list
// (output_is_list, default all false), node (output node), exec (what running does),
// display (display name, default the class).
const char* kCompact = R"JSON({
"CheckpointLoaderSimple": {"cat": "loaders", "display": "Load Checkpoint",
  "req": {"ckpt_name": ["@files:checkpoints", {"tooltip": "The name of the checkpoint (model) to load."}]},
  "out": ["MODEL", "CLIP", "VAE"]},
"UNETLoader": {"cat": "advanced/loaders", "display": "Load Diffusion Model",
  "req": {"unet_name": ["@files:diffusion_models"],
          "weight_dtype": [["default", "fp8_e4m3fn", "fp8_e4m3fn_fast", "fp8_e5m2"]]},
  "out": ["MODEL"]},
"CLIPLoader": {"cat": "advanced/loaders", "display": "Load CLIP",
  "req": {"clip_name": ["@files:text_encoders"],
          "type": [["stable_diffusion", "stable_cascade", "sd3", "stable_audio", "mochi", "ltxv", "pixart", "cosmos", "lumina2", "wan", "hidream", "chroma", "ace", "omnigen2", "qwen_image", "hunyuan_image", "flux2",
                   "ovis", "longcat_image", "cogvideox", "lens", "pixeldit", "ideogram4", "boogu", "krea2", "joyimage", "mage", "minimax"]]},
  "opt": {"device": [["default", "cpu"], {"advanced": true}]},
  "out": ["CLIP"]},
"DualCLIPLoader": {"cat": "advanced/loaders", "display": "DualCLIPLoader",
  "req": {"clip_name1": ["@files:text_encoders"], "clip_name2": ["@files:text_encoders"],
          "type": [["sdxl", "sd3", "flux", "hunyuan_video", "hidream", "hunyuan_image", "hunyuan_video_15", "kandinsky5",
                   "kandinsky5_image", "ltxv", "newbie", "ace"]]},
  "opt": {"device": [["default", "cpu"], {"advanced": true}]},
  "out": ["CLIP"]},
"VAELoader": {"cat": "loaders", "display": "Load VAE",
  "req": {"vae_name": ["@files:vae"]}, "out": ["VAE"]},
"LoraLoaderModelOnly": {"cat": "loaders", "display": "LoraLoaderModelOnly",
  "req": {"model": ["MODEL"], "lora_name": ["@files:loras"],
          "strength_model": ["FLOAT", {"default": 1.0, "min": -100.0, "max": 100.0, "step": 0.01}]},
  "out": ["MODEL"]},
"NunchakuQwenImageDiTLoader": {"cat": "Nunchaku", "mod": "custom_nodes.ComfyUI-nunchaku",
  "display": "Nunchaku Qwen-Image DiT Loader",
  "req": {"model_name": ["@files:diffusion_models", {"tooltip": "The Nunchaku Qwen-Image model."}],
          "cpu_offload": [["auto", "enable", "disable"], {"default": "auto"}]},
  "opt": {"num_blocks_on_gpu": ["INT", {"default": 1, "min": 1, "max": 60}],
          "use_pin_memory": [["enable", "disable"], {"default": "disable"}]},
  "out": ["MODEL"]},
"CLIPTextEncode": {"cat": "conditioning", "display": "CLIP Text Encode (Prompt)",
  "req": {"text": ["STRING", {"multiline": true, "dynamicPrompts": true, "tooltip": "The text to be encoded."}],
          "clip": ["CLIP", {"tooltip": "The CLIP model used for encoding the text."}]},
  "out": ["CONDITIONING"]},
"CLIPTextEncodeControlnet": {"cat": "_for_testing/conditioning", "mod": "comfy_extras.nodes_cond",
  "req": {"clip": ["CLIP"], "conditioning": ["CONDITIONING"],
          "text": ["STRING", {"multiline": true, "dynamicPrompts": true}]},
  "out": ["CONDITIONING"]},
"T5TextEncode": {"cat": "ExtraModels/T5", "mod": "custom_nodes.ComfyUI_ExtraModels",
  "req": {"text": ["STRING", {"multiline": true}], "T5": ["T5"]},
  "out": ["CONDITIONING"]},
"ConditioningZeroOut": {"cat": "advanced/conditioning",
  "req": {"conditioning": ["CONDITIONING"]}, "out": ["CONDITIONING"]},
"ReferenceLatent": {"cat": "advanced/conditioning/edit_models", "mod": "comfy_extras.nodes_edit_model",
  "req": {"conditioning": ["CONDITIONING"]}, "opt": {"latent": ["LATENT"]},
  "out": ["CONDITIONING"]},
"EmptyLatentImage": {"cat": "latent", "display": "Empty Latent Image",
  "req": {"width": ["INT", {"default": 512, "min": 16, "max": 16384, "step": 8}],
          "height": ["INT", {"default": 512, "min": 16, "max": 16384, "step": 8}],
          "batch_size": ["INT", {"default": 1, "min": 1, "max": 4096}]},
  "out": ["LATENT"]},
"EmptySD3LatentImage": {"cat": "latent/sd3", "mod": "comfy_extras.nodes_sd3",
  "req": {"width": ["INT", {"default": 1024, "min": 16, "max": 16384, "step": 16}],
          "height": ["INT", {"default": 1024, "min": 16, "max": 16384, "step": 16}],
          "batch_size": ["INT", {"default": 1, "min": 1, "max": 4096}]},
  "out": ["LATENT"]},
"EmptyFlux2LatentImage": {"cat": "latent", "mod": "comfy_extras.nodes_flux",
  "req": {"width": ["INT", {"default": 1024, "min": 16, "max": 16384, "step": 16}],
          "height": ["INT", {"default": 1024, "min": 16, "max": 16384, "step": 16}],
          "batch_size": ["INT", {"default": 1, "min": 1, "max": 4096}]},
  "out": ["LATENT"]},
"EmptyHunyuanLatentVideo": {"cat": "latent/video", "mod": "comfy_extras.nodes_hunyuan",
  "req": {"width": ["INT", {"default": 848, "min": 16, "max": 16384, "step": 16}],
          "height": ["INT", {"default": 480, "min": 16, "max": 16384, "step": 16}],
          "length": ["INT", {"default": 25, "min": 1, "max": 16384, "step": 4}],
          "batch_size": ["INT", {"default": 1, "min": 1, "max": 4096}]},
  "out": ["LATENT"]},
"EmptyMochiLatentVideo": {"cat": "latent/video", "mod": "comfy_extras.nodes_mochi",
  "req": {"width": ["INT", {"default": 848, "min": 16, "max": 16384, "step": 16}],
          "height": ["INT", {"default": 480, "min": 16, "max": 16384, "step": 16}],
          "length": ["INT", {"default": 25, "min": 7, "max": 16384, "step": 6}],
          "batch_size": ["INT", {"default": 1, "min": 1, "max": 4096}]},
  "out": ["LATENT"]},
"EmptyLTXVLatentVideo": {"cat": "latent/video/ltxv", "mod": "comfy_extras.nodes_lt",
  "req": {"width": ["INT", {"default": 768, "min": 64, "max": 16384, "step": 32}],
          "height": ["INT", {"default": 512, "min": 64, "max": 16384, "step": 32}],
          "length": ["INT", {"default": 97, "min": 1, "max": 16384, "step": 8}],
          "batch_size": ["INT", {"default": 1, "min": 1, "max": 4096}]},
  "out": ["LATENT"]},
"LTXVEmptyLatentAudio": {"cat": "latent/audio", "mod": "comfy_extras.nodes_lt_audio",
  "req": {"frames_number": ["INT", {"default": 97, "min": 1, "max": 1000, "step": 1}],
          "frame_rate": ["FLOAT,INT", {"default": 25.0, "min": 1.0, "max": 1000.0, "step": 0.01, "widgetType": "FLOAT"}],
          "batch_size": ["INT", {"default": 1, "min": 1, "max": 4096}],
          "audio_vae": ["VAE"]},
  "out": ["LATENT"], "names": ["Latent"]},
"LTXVConditioning": {"cat": "conditioning/video_models", "mod": "comfy_extras.nodes_lt",
  "req": {"positive": ["CONDITIONING"], "negative": ["CONDITIONING"],
          "frame_rate": ["FLOAT", {"default": 25.0, "min": 0.0, "max": 1000.0, "step": 0.01}]},
  "out": ["CONDITIONING", "CONDITIONING"], "names": ["positive", "negative"]},
"LTXVConcatAVLatent": {"cat": "model/latent/ltxv", "mod": "comfy_extras.nodes_lt", "display": "Concat AV Latent",
  "desc": "Merge a video latent and an audio latent into a joint AV latent (any AV model, e.g. LTXV or MiniMax H3).",
  "req": {"video_latent": ["LATENT"], "audio_latent": ["LATENT"]},
  "out": ["LATENT"], "names": ["latent"], "exec": "concat_av"},
"LTXVSeparateAVLatent": {"cat": "model/latent/ltxv", "mod": "comfy_extras.nodes_lt", "display": "Separate AV Latent",
  "desc": "Split a joint AV latent into its video and audio latents (any AV model, e.g. LTXV or MiniMax H3).",
  "req": {"av_latent": ["LATENT"]},
  "out": ["LATENT", "LATENT"], "names": ["video_latent", "audio_latent"], "exec": "separate_av"},
"VAEDecodeAudio": {"cat": "model/latent", "mod": "comfy_extras.nodes_audio", "display": "VAE Decode Audio",
  "req": {"samples": ["LATENT"], "vae": ["VAE"]},
  "out": ["AUDIO"], "exec": "decode_audio"},
"LTXVImgToVideoInplaceKJ": {"cat": "KJNodes/ltxv", "mod": "custom_nodes.comfyui-kjnodes",
  "req": {"vae": ["VAE"], "latent": ["LATENT"],
          "num_images": ["COMFY_DYNAMICCOMBO_V3", {"options": "@kj_images"}]},
  "out": ["LATENT"], "names": ["latent"]},
"WanImageToVideo": {"cat": "conditioning/video_models", "mod": "comfy_extras.nodes_wan",
  "req": {"positive": ["CONDITIONING"], "negative": ["CONDITIONING"], "vae": ["VAE"],
          "width": ["INT", {"default": 832, "min": 16, "max": 16384, "step": 16}],
          "height": ["INT", {"default": 480, "min": 16, "max": 16384, "step": 16}],
          "length": ["INT", {"default": 81, "min": 1, "max": 16384, "step": 4}],
          "batch_size": ["INT", {"default": 1, "min": 1, "max": 4096}]},
  "opt": {"clip_vision_output": ["CLIP_VISION_OUTPUT"], "start_image": ["IMAGE"]},
  "out": ["CONDITIONING", "CONDITIONING", "LATENT"], "names": ["positive", "negative", "latent"]},
"WanFunControlToVideo": {"cat": "conditioning/video_models", "mod": "comfy_extras.nodes_wan",
  "req": {"positive": ["CONDITIONING"], "negative": ["CONDITIONING"], "vae": ["VAE"],
          "width": ["INT", {"default": 832, "min": 16, "max": 16384, "step": 16}],
          "height": ["INT", {"default": 480, "min": 16, "max": 16384, "step": 16}],
          "length": ["INT", {"default": 81, "min": 1, "max": 16384, "step": 4}],
          "batch_size": ["INT", {"default": 1, "min": 1, "max": 4096}]},
  "opt": {"clip_vision_output": ["CLIP_VISION_OUTPUT"], "start_image": ["IMAGE"], "control_video": ["IMAGE"]},
  "out": ["CONDITIONING", "CONDITIONING", "LATENT"], "names": ["positive", "negative", "latent"]},
"WanAnimateToVideo": {"cat": "conditioning/video_models", "mod": "comfy_extras.nodes_wan",
  "req": {"positive": ["CONDITIONING"], "negative": ["CONDITIONING"], "vae": ["VAE"],
          "width": ["INT", {"default": 832, "min": 16, "max": 16384, "step": 16}],
          "height": ["INT", {"default": 480, "min": 16, "max": 16384, "step": 16}],
          "length": ["INT", {"default": 77, "min": 1, "max": 16384, "step": 4}],
          "batch_size": ["INT", {"default": 1, "min": 1, "max": 4096}],
          "continue_motion_max_frames": ["INT", {"default": 5, "min": 1, "max": 16384, "step": 4}],
          "video_frame_offset": ["INT", {"default": 0, "min": 0, "max": 16384, "step": 1}]},
  "opt": {"clip_vision_output": ["CLIP_VISION_OUTPUT"], "reference_image": ["IMAGE"], "face_video": ["IMAGE"],
          "pose_video": ["IMAGE"], "background_video": ["IMAGE"], "character_mask": ["MASK"], "continue_motion": ["IMAGE"]},
  "out": ["CONDITIONING", "CONDITIONING", "LATENT", "INT", "INT", "INT"],
  "names": ["positive", "negative", "latent", "trim_latent", "trim_image", "video_frame_offset"]},
"WanVideoImageResizeToClosest": {"cat": "WanVideoWrapper", "mod": "custom_nodes.ComfyUI-WanVideoWrapper",
  "req": {"image": ["IMAGE"],
          "generation_width": ["INT", {"default": 832, "min": 64, "max": 8096, "step": 8}],
          "generation_height": ["INT", {"default": 480, "min": 64, "max": 8096, "step": 8}],
          "aspect_ratio_preservation": [["keep_input", "stretch_to_new", "crop_to_new"]]},
  "out": ["IMAGE", "INT", "INT"], "names": ["image", "width", "height"], "exec": "resize"},
"KSampler": {"cat": "sampling",
  "req": {"model": ["MODEL", {"tooltip": "The model used for denoising the input latent."}],
          "seed": ["INT", {"default": 0, "min": 0, "max": 18446744073709551615, "control_after_generate": true}],
          "steps": ["INT", {"default": 20, "min": 1, "max": 10000}],
          "cfg": ["FLOAT", {"default": 8.0, "min": 0.0, "max": 100.0, "step": 0.1, "round": 0.01}],
          "sampler_name": ["@samplers"], "scheduler": ["@schedulers"],
          "positive": ["CONDITIONING"], "negative": ["CONDITIONING"], "latent_image": ["LATENT"],
          "denoise": ["FLOAT", {"default": 1.0, "min": 0.0, "max": 1.0, "step": 0.01}]},
  "out": ["LATENT"], "exec": "sampler"},
"KSamplerAdvanced": {"cat": "sampling", "display": "KSampler (Advanced)",
  "req": {"model": ["MODEL"], "add_noise": [["enable", "disable"]],
          "noise_seed": ["INT", {"default": 0, "min": 0, "max": 18446744073709551615, "control_after_generate": true}],
          "steps": ["INT", {"default": 20, "min": 1, "max": 10000}],
          "cfg": ["FLOAT", {"default": 8.0, "min": 0.0, "max": 100.0, "step": 0.1, "round": 0.01}],
          "sampler_name": ["@samplers"], "scheduler": ["@schedulers"],
          "positive": ["CONDITIONING"], "negative": ["CONDITIONING"], "latent_image": ["LATENT"],
          "start_at_step": ["INT", {"default": 0, "min": 0, "max": 10000}],
          "end_at_step": ["INT", {"default": 10000, "min": 0, "max": 10000}],
          "return_with_leftover_noise": [["disable", "enable"]]},
  "out": ["LATENT"], "exec": "sampler"},
"KSamplerSelect": {"cat": "sampling/custom_sampling/samplers", "mod": "comfy_extras.nodes_custom_sampler",
  "req": {"sampler_name": ["COMBO", {"options": "@samplers", "multiselect": false}]}, "out": ["SAMPLER"]},
"SamplerCustom": {"cat": "sampling/custom_sampling", "mod": "comfy_extras.nodes_custom_sampler",
  "req": {"model": ["MODEL"], "add_noise": ["BOOLEAN", {"default": true}],
          "noise_seed": ["INT", {"default": 0, "min": 0, "max": 18446744073709551615, "control_after_generate": true}],
          "cfg": ["FLOAT", {"default": 8.0, "min": 0.0, "max": 100.0, "step": 0.1, "round": 0.01}],
          "positive": ["CONDITIONING"], "negative": ["CONDITIONING"], "sampler": ["SAMPLER"],
          "sigmas": ["SIGMAS"], "latent_image": ["LATENT"]},
  "out": ["LATENT", "LATENT"], "names": ["output", "denoised_output"], "exec": "sampler"},
"SamplerCustomAdvanced": {"cat": "sampling/custom_sampling", "mod": "comfy_extras.nodes_custom_sampler",
  "req": {"noise": ["NOISE"], "guider": ["GUIDER"], "sampler": ["SAMPLER"], "sigmas": ["SIGMAS"],
          "latent_image": ["LATENT"]},
  "out": ["LATENT", "LATENT"], "names": ["output", "denoised_output"], "exec": "sampler"},
"CFGGuider": {"cat": "sampling/custom_sampling/guiders", "mod": "comfy_extras.nodes_custom_sampler",
  "req": {"model": ["MODEL"], "positive": ["CONDITIONING"], "negative": ["CONDITIONING"],
          "cfg": ["FLOAT", {"default": 8.0, "min": 0.0, "max": 100.0, "step": 0.1, "round": 0.01}]},
  "out": ["GUIDER"]},
"BasicScheduler": {"cat": "sampling/custom_sampling/schedulers", "mod": "comfy_extras.nodes_custom_sampler",
  "req": {"model": ["MODEL"], "scheduler": ["COMBO", {"options": "@schedulers", "multiselect": false}],
          "steps": ["INT", {"default": 20, "min": 1, "max": 10000}],
          "denoise": ["FLOAT", {"default": 1.0, "min": 0.0, "max": 1.0, "step": 0.01}]},
  "out": ["SIGMAS"]},
"RandomNoise": {"cat": "sampling/custom_sampling/noise", "mod": "comfy_extras.nodes_custom_sampler",
  "req": {"noise_seed": ["INT", {"default": 0, "min": 0, "max": 18446744073709551615, "control_after_generate": true}]},
  "out": ["NOISE"]},
"VAEDecode": {"cat": "latent", "display": "VAE Decode",
  "req": {"samples": ["LATENT"], "vae": ["VAE"]}, "out": ["IMAGE"]},
"VAEEncode": {"cat": "latent", "display": "VAE Encode",
  "req": {"pixels": ["IMAGE"], "vae": ["VAE"]}, "out": ["LATENT"]},
"LoadImage": {"cat": "image", "display": "Load Image",
  "req": {"image": ["@input_images", {"image_upload": true}]},
  "out": ["IMAGE", "MASK"], "exec": "load_image"},
"VHS_LoadImage": {"cat": "Video Helper Suite", "mod": "custom_nodes.comfyui-videohelpersuite",
  "display": "Load Image (VHS)",
  "req": {"image": ["@input_images", {"image_upload": true}]},
  "out": ["IMAGE", "MASK"], "exec": "load_image"},
"UpscaleModelLoader": {"cat": "loaders", "mod": "comfy_extras.nodes_upscale_model", "display": "Load Upscale Model",
  "req": {"model_name": ["COMBO", {"options": "@files:upscale_models", "multiselect": false}]}, "out": ["UPSCALE_MODEL"],
  "exec": "upscale_model"},
"ImageUpscaleWithModel": {"cat": "image/upscaling", "mod": "comfy_extras.nodes_upscale_model",
  "display": "Upscale Image (using Model)",
  "req": {"upscale_model": ["UPSCALE_MODEL"], "image": ["IMAGE"]},
  "out": ["IMAGE"], "exec": "scale"},
"ImageScaleBy": {"cat": "image/upscaling", "display": "Upscale Image By",
  "req": {"image": ["IMAGE"], "upscale_method": [["nearest-exact", "bilinear", "area", "bicubic", "lanczos"]],
          "scale_by": ["FLOAT", {"default": 1.0, "min": 0.01, "max": 8.0, "step": 0.01}]},
  "out": ["IMAGE"], "exec": "scale"},
"SD_4XUpscale_Conditioning": {"cat": "conditioning/upscale_diffusion", "mod": "comfy_extras.nodes_sdupscale",
  "req": {"images": ["IMAGE"], "positive": ["CONDITIONING"], "negative": ["CONDITIONING"],
          "scale_ratio": ["FLOAT", {"default": 4.0, "min": 0.0, "max": 10.0, "step": 0.01}],
          "noise_augmentation": ["FLOAT", {"default": 0.0, "min": 0.0, "max": 1.0, "step": 0.001}]},
  "out": ["CONDITIONING", "CONDITIONING", "LATENT"], "names": ["positive", "negative", "latent"], "exec": "scale"},
"VHS_LoadVideo": {"cat": "Video Helper Suite 🎥🅥🅗🅢", "mod": "custom_nodes.comfyui-videohelpersuite",
  "display": "Load Video (Upload) 🎥🅥🅗🅢",
  "req": {"video": ["@input_images"],
          "force_rate": ["FLOAT", {"default": 0, "min": 0, "max": 60, "step": 1, "disable": 0}],
          "custom_width": ["INT", {"default": 0, "min": 0, "max": 8192, "disable": 0}],
          "custom_height": ["INT", {"default": 0, "min": 0, "max": 8192, "disable": 0}],
          "frame_load_cap": ["INT", {"default": 0, "min": 0, "max": 9007199254740991, "step": 1, "disable": 0}],
          "skip_first_frames": ["INT", {"default": 0, "min": 0, "max": 9007199254740991, "step": 1}],
          "select_every_nth": ["INT", {"default": 1, "min": 1, "max": 9007199254740991, "step": 1}]},
  "opt": {"meta_batch": ["VHS_BatchManager"], "vae": ["VAE"],
          "format": [["None", "AnimateDiff", "Mochi", "LTXV", "Hunyuan", "Cosmos", "Wan"], {"default": "AnimateDiff", "formats": {}}]},
  "hidden": {"force_size": "STRING", "unique_id": "UNIQUE_ID"},
  "out": ["IMAGE", "INT", "AUDIO", "VHS_VIDEOINFO"], "names": ["IMAGE", "frame_count", "audio", "video_info"],
  "exec": "load_video"},
"VHS_VideoInfo": {"cat": "Video Helper Suite 🎥🅥🅗🅢", "mod": "custom_nodes.comfyui-videohelpersuite",
  "display": "Video Info 🎥🅥🅗🅢",
  "req": {"video_info": ["VHS_VIDEOINFO"]},
  "out": ["FLOAT", "INT", "FLOAT", "INT", "INT", "FLOAT", "INT", "FLOAT", "INT", "INT"],
  "names": ["source_fps🟨", "source_frame_count🟨", "source_duration🟨", "source_width🟨", "source_height🟨",
            "loaded_fps🟦", "loaded_frame_count🟦", "loaded_duration🟦", "loaded_width🟦", "loaded_height🟦"],
  "exec": "video_info"},
"ImageScale": {"cat": "image/upscaling", "display": "Upscale Image",
  "req": {"image": ["IMAGE"], "upscale_method": [["nearest-exact", "bilinear", "area", "bicubic", "lanczos"]],
          "width": ["INT", {"default": 512, "min": 0, "max": 16384, "step": 1}],
          "height": ["INT", {"default": 512, "min": 0, "max": 16384, "step": 1}],
          "crop": [["disabled", "center"]]},
  "out": ["IMAGE"]},
"SaveImage": {"cat": "image", "display": "Save Image", "node": true,
  "req": {"images": ["IMAGE", {"tooltip": "The images to save."}],
          "filename_prefix": ["STRING", {"default": "ComfyUI", "tooltip": "The prefix for the file to save."}]},
  "hidden": {"prompt": "PROMPT", "extra_pnginfo": "EXTRA_PNGINFO"},
  "out": ["IMAGE"], "names": ["images"], "exec": "save_image"},
"PreviewImage": {"cat": "image", "display": "Preview Image", "node": true,
  "req": {"images": ["IMAGE"]}, "hidden": {"prompt": "PROMPT", "extra_pnginfo": "EXTRA_PNGINFO"},
  "out": ["IMAGE"], "names": ["images"], "exec": "preview_image"},
"SaveImageWebsocket": {"cat": "image", "mod": "custom_nodes.websocket_image_save", "node": true,
  "req": {"images": ["IMAGE"]}, "out": [], "exec": "websocket_image"},
"CreateVideo": {"cat": "image/video", "mod": "comfy_extras.nodes_video",
  "req": {"images": ["IMAGE"], "fps": ["FLOAT", {"default": 30.0, "min": 1.0, "max": 120.0, "step": 1.0}]},
  "opt": {"audio": ["AUDIO"], "bit_depth": ["INT", {"default": 8, "min": 8, "max": 10, "step": 2}]}, "out": ["VIDEO"],
  "exec": "create_video"},
"SaveVideo": {"cat": "image/video", "mod": "comfy_extras.nodes_video", "node": true, "display": "Save Video",
  "req": {"video": ["VIDEO"], "filename_prefix": ["STRING", {"default": "video/ComfyUI"}],
          "format": ["COMBO", {"options": ["auto", "mp4"], "default": "auto", "multiselect": false}],
          "codec": ["COMBO", {"options": ["auto", "h264"], "default": "auto", "multiselect": false}]},
  "hidden": {"prompt": "PROMPT", "extra_pnginfo": "EXTRA_PNGINFO"},
  "out": ["VIDEO"], "names": ["video"], "exec": "save_video"},
"VHS_VideoCombine": {"cat": "Video Helper Suite 🎥🅥🅗🅢", "mod": "custom_nodes.comfyui-videohelpersuite",
  "display": "Video Combine 🎥🅥🅗🅢", "node": true,
  "req": {"images": ["IMAGE"],
          "frame_rate": ["FLOAT", {"default": 8, "min": 1, "step": 1}],
          "loop_count": ["INT", {"default": 0, "min": 0, "max": 100, "step": 1}],
          "filename_prefix": ["STRING", {"default": "AnimateDiff"}],
          "format": [["image/gif", "image/webp", "video/16bit-png", "video/8bit-png", "video/ProRes", "video/av1-webm",
                      "video/ffmpeg-gif", "video/ffv1-mkv", "video/gifski", "video/h264-mp4", "video/h265-mp4",
                      "video/nvenc_av1-mp4", "video/nvenc_h264-mp4", "video/nvenc_hevc-mp4", "video/webm"], {"formats": {}}],
          "pingpong": ["BOOLEAN", {"default": false}],
          "save_output": ["BOOLEAN", {"default": true}]},
  "opt": {"audio": ["AUDIO"], "meta_batch": ["VHS_BatchManager"], "vae": ["VAE"]},
  "hidden": {"prompt": "PROMPT", "extra_pnginfo": "EXTRA_PNGINFO", "unique_id": "UNIQUE_ID"},
  "out": ["VHS_FILENAMES"], "names": ["Filenames"], "exec": "video_combine", "accept_all": true},
"SimpleMath+": {"cat": "essentials/utilities", "mod": "custom_nodes.ComfyUI_essentials", "display": "🔧 Simple Math",
  "opt": {"a": ["*", {"default": 0.0}], "b": ["*", {"default": 0.0}], "c": ["*", {"default": 0.0}]},
  "req": {"value": ["STRING", {"multiline": false, "default": ""}]},
  "out": ["INT", "FLOAT"], "exec": "simple_math"},
"INTConstant": {"cat": "KJNodes/constants", "mod": "custom_nodes.comfyui-kjnodes", "display": "INT Constant",
  "req": {"value": ["INT", {"default": 0, "min": -18446744073709551615, "max": 18446744073709551615}]},
  "out": ["INT"], "names": ["value"], "exec": "int_constant"},
"PrimitiveStringMultiline": {"cat": "utils/primitive", "mod": "comfy_extras.nodes_primitive",
  "display": "String (Multiline)",
  "req": {"value": ["STRING", {"multiline": true}]}, "out": ["STRING"], "exec": "primitive"},
"PrimitiveBoolean": {"cat": "utils/primitive", "mod": "comfy_extras.nodes_primitive", "display": "Boolean",
  "req": {"value": ["BOOLEAN"]}, "out": ["BOOLEAN"], "exec": "primitive"},
"ComfySwitchNode": {"cat": "logic", "mod": "comfy_extras.nodes_logic", "display": "Switch",
  "req": {"switch": ["BOOLEAN"], "on_false": ["COMFY_MATCHTYPE_V3", {"lazy": true}],
          "on_true": ["COMFY_MATCHTYPE_V3", {"lazy": true}]},
  "out": ["COMFY_MATCHTYPE_V3"], "names": ["output"], "exec": "switch"},
"easy int": {"cat": "EasyUse/Logic/Type", "mod": "custom_nodes.comfyui-easy-use", "display": "Int",
  "req": {"value": ["INT", {"default": 0, "min": -999999, "max": 999999}]},
  "out": ["INT"], "names": ["int"], "exec": "int_constant"},
"llama_cpp_model_loader": {"cat": "llama-cpp-vlm", "mod": "custom_nodes.ComfyUI-llama-cpp_vlm",
  "display": "Llama-cpp Model Loader",
  "req": {"model": ["@files:LLM-mmproj"], "mmproj": ["@files:LLM+None=mmproj", {"default": "None"}],
          "chat_handler": [["None", "LLaVA-1.5", "LLaVA-1.6", "Moondream2", "nanoLLaVA", "llama3-Vision-Alpha", "MiniCPM-v2.6",
                            "DeepSeek-OCR", "Gemma3", "Gemma4", "Qwen2.5-VL", "MinerU2.5-Pro", "Qwen3-VL", "Qwen3-VL-Thinking",
                            "Qwen3.5", "Qwen3.5-Thinking", "Qwen3.6", "Qwen3.6-Thinking", "Qwen3.8", "Qwen3.8-Thinking",
                            "GLM-4.6V", "GLM-4.6V-Thinking", "GLM-4.1V-Thinking", "LFM2-VL", "LFM2.5-VL", "Granite-Docling",
                            "MiniCPM-v4.5", "MiniCPM-v4.5-Thinking", "MiniCPM-v4.6", "MiniCPM-v4.6-Thinking",
                            "PaddleOCR-VL-1.5", "Qwen3-ASR", "Step3-VL"], {"default": "None"}],
          "n_ctx": ["INT", {"default": 8192, "min": 1024, "max": 327680, "step": 128, "tooltip": "Context length limit."}],
          "vram_limit": ["INT", {"default": -1, "min": -1, "max": 1024, "step": 1}],
          "image_min_tokens": ["INT", {"default": 0, "min": 0, "max": 4096, "step": 32}],
          "image_max_tokens": ["INT", {"default": 0, "min": 0, "max": 4096, "step": 32}],
          "load_mtp": ["BOOLEAN", {"default": false}]},
  "out": ["LLAMACPPMODEL"], "names": ["llama_model"]},
"llama_cpp_parameters": {"cat": "llama-cpp-vlm", "mod": "custom_nodes.ComfyUI-llama-cpp_vlm",
  "display": "Llama-cpp Parameters",
  "req": {"max_tokens": ["INT", {"default": 1024, "min": 0, "max": 4096, "step": 1}],
          "top_k": ["INT", {"default": 30, "min": 0, "max": 1000, "step": 1}],
          "top_p": ["FLOAT", {"default": 0.9, "min": 0.0, "max": 1.0, "step": 0.01}],
          "min_p": ["FLOAT", {"default": 0.05, "min": 0.0, "max": 1.0, "step": 0.01}],
          "typical_p": ["FLOAT", {"default": 1.0, "min": 0.0, "max": 1.0, "step": 0.01}],
          "temperature": ["FLOAT", {"default": 0.8, "min": 0.0, "max": 2.0, "step": 0.01}],
          "repeat_penalty": ["FLOAT", {"default": 1.0, "min": 0.0, "max": 10.0, "step": 0.01}],
          "frequency_penalty": ["FLOAT", {"default": 0.0, "min": 0.0, "max": 1.0, "step": 0.01}],
          "present_penalty": ["FLOAT", {"default": 0.0, "min": 0.0, "max": 2.0, "step": 0.01}],
          "mirostat_mode": ["INT", {"default": 0, "min": 0, "max": 2, "step": 1}],
          "mirostat_eta": ["FLOAT", {"default": 0.1, "min": 0.0, "max": 1.0, "step": 0.01}],
          "mirostat_tau": ["FLOAT", {"default": 5.0, "min": 0.0, "max": 10.0, "step": 0.01}],
          "state_uid": ["INT", {"default": -1, "min": -1, "max": 999999, "step": 1}]},
  "out": ["LLAMACPPARAMS"], "names": ["parameters"]},
"llama_cpp_instruct_adv": {"cat": "llama-cpp-vlm", "mod": "custom_nodes.ComfyUI-llama-cpp_vlm",
  "display": "Llama-cpp Instruct",
  "req": {"llama_model": ["LLAMACPPMODEL"],
          "preset_prompt": ["@presets", {"default": "Normal - Describe"}],
          "custom_prompt": ["STRING", {"default": "", "multiline": true}],
          "system_prompt": ["STRING", {"multiline": true, "default": ""}],
          "inference_mode": [["one by one", "images", "video"], {"default": "one by one"}],
          "max_frames": ["INT", {"default": 24, "min": 2, "max": 1024, "step": 1}],
          "max_size": ["INT", {"default": 256, "min": 128, "max": 16384, "step": 64}],
          "seed": ["INT", {"default": 0, "min": 0, "max": 18446744073709551615, "step": 1}],
          "force_offload": ["BOOLEAN", {"default": false}],
          "save_states": ["BOOLEAN", {"default": false}]},
  "opt": {"parameters": ["LLAMACPPARAMS"], "images": ["IMAGE"], "queue_handler": ["*"]},
  "hidden": {"unique_id": "UNIQUE_ID"},
  "out": ["STRING", "STRING", "INT"], "names": ["output", "output_list", "state_uid"], "list": [false, true, false],
  "exec": "llm"},
"ShowText|pysssss": {"cat": "utils", "mod": "custom_nodes.ComfyUI-Custom-Scripts", "display": "Show Text 🐍",
  "node": true,
  "req": {"text": ["STRING", {"forceInput": true}]},
  "hidden": {"unique_id": "UNIQUE_ID", "extra_pnginfo": "EXTRA_PNGINFO"},
  "out": ["STRING"], "list": [true], "exec": "show_text"}
})JSON";

// ComfyUI's own MiniMax H3 nodes (comfy_extras/nodes_minimax_h3.py, ComfyUI v0.30.0) and the
// core nodes around them that came with it.
const char* kH3ComfyUI = R"JSON({
"EmptyMiniMaxH3LatentAV": {"cat": "model/latent/minimax", "mod": "comfy_extras.nodes_minimax_h3",
  "display": "Empty MiniMax H3 AV Latent",
  "desc": "Joint video+audio latent for MiniMax H3. Duration snaps to the model's 17k+5 frame grid at 24 fps.",
  "req": {"width": ["INT", {"default": 1344, "min": 32, "max": 16384, "step": 32}],
          "height": ["INT", {"default": 768, "min": 32, "max": 16384, "step": 32}],
          "length": ["INT", {"default": 124, "min": 5, "max": 3600, "step": 17, "tooltip": "Frame count at 24 fps, snapped up to the model's 17k+5 grid (124 = ~5s; trained range is ~124-362, longer is untested)"}]},
  "out": ["LATENT"], "exec": "h3_av"},
"MiniMaxH3ImageToVideo": {"cat": "model/conditioning/minimax", "mod": "comfy_extras.nodes_minimax_h3",
  "display": "MiniMax H3 Image to Video",
  "req": {"clip": ["CLIP"], "vae": ["VAE"],
          "prompt": ["STRING", {"multiline": true, "dynamicPrompts": true}],
          "width": ["INT", {"default": 1344, "min": 32, "max": 16384, "step": 32}],
          "height": ["INT", {"default": 768, "min": 32, "max": 16384, "step": 32}],
          "length": ["INT", {"default": 124, "min": 5, "max": 3600, "step": 17, "tooltip": "Frame count at 24 fps, snapped up to the model's 17k+5 grid (124 = ~5s; trained range is ~124-362, longer is untested)"}]},
  "opt": {"first_frame": ["IMAGE"], "last_frame": ["IMAGE"]},
  "out": ["CONDITIONING", "LATENT"], "names": ["positive", "LATENT"], "exec": "h3_av"},
"MiniMaxH3ReferenceToVideo": {"cat": "model/conditioning/minimax", "mod": "comfy_extras.nodes_minimax_h3",
  "display": "MiniMax H3 Reference to Video",
  "desc": "<Picture i> / <Video k> / <Audio j> reference conditioning for MiniMax H3. Use the same tags when prompting.",
  "req": {"clip": ["CLIP"], "vae": ["VAE"], "audio_vae": ["VAE"],
          "prompt": ["STRING", {"multiline": true, "dynamicPrompts": true}],
          "width": ["INT", {"default": 1344, "min": 32, "max": 16384, "step": 32}],
          "height": ["INT", {"default": 768, "min": 32, "max": 16384, "step": 32}],
          "length": ["INT", {"default": 124, "min": 5, "max": 3600, "step": 17, "tooltip": "Frame count at 24 fps, (124 = ~5s, trained range is ~124-362)"}],
          "ref_image_size": ["COMBO", {"tooltip": "Reference image sizing. 'match' scales each ref (down only, keeping aspect) to the generation's pixel area; 'max' uses the reference pipeline's 2048px short edge for best identity fidelity. Reference tokens ride through every sampling step, so 'max' can be several times slower.", "multiselect": false, "options": ["match", "max"], "default": "match"}]},
  "opt": {"ref_images": ["COMFY_AUTOGROW_V3", {"template": {"input": {"required": {"ref_image": ["IMAGE", {"tooltip": "Reference image (downscaled to 2048 short edge if larger, never upscaled)"}]}}, "prefix": "ref_image_", "min": 0, "max": 9}}],
          "ref_videos": ["COMFY_AUTOGROW_V3", {"template": {"input": {"required": {"ref_video": ["IMAGE", {"tooltip": "Reference video frames at 24 fps (2-15s)"}]}}, "prefix": "ref_video_", "min": 0, "max": 3}}],
          "ref_video_audios": ["COMFY_AUTOGROW_V3", {"template": {"input": {"required": {"ref_video_audio": ["AUDIO", {"tooltip": "Soundtrack of the same-numbered reference video"}]}}, "prefix": "ref_video_audio_", "min": 0, "max": 3}}],
          "ref_audios": ["COMFY_AUTOGROW_V3", {"template": {"input": {"required": {"ref_audio": ["AUDIO", {"tooltip": "Standalone reference audio"}]}}, "prefix": "ref_audio_", "min": 0, "max": 3}}]},
  "out": ["CONDITIONING", "LATENT"], "names": ["positive", "LATENT"], "exec": "h3_av"},
"MiniMaxH3SigmaShift": {"cat": "model/patch/minimax", "mod": "comfy_extras.nodes_minimax_h3",
  "display": "MiniMax H3 Sigma Shift", "desc": "Set the video/audio flow shifts.",
  "req": {"model": ["MODEL"],
          "shift_video": ["FLOAT", {"default": 12.0, "min": 0.01, "max": 100.0, "step": 0.01}],
          "shift_audio": ["FLOAT", {"default": 3.0, "min": 0.01, "max": 100.0, "step": 0.01}]},
  "out": ["MODEL"]}
})JSON";

// The H3 nodes as the vendor pack defined them for ComfyUI before v0.30.0 (the interface
// the program's first workflows were written against).
const char* kH3Vendor = R"JSON({
"MiniMaxH3ImageToVideo": {"cat": "MiniMax/H3", "mod": "custom_nodes.ComfyUI-MiniMax-H3",
  "req": {"prompt": ["STRING", {"multiline": true, "default": ""}],
          "width": ["INT", {"default": 1280, "min": 64, "max": 4096, "step": 16}],
          "height": ["INT", {"default": 720, "min": 64, "max": 4096, "step": 16}],
          "length": ["INT", {"default": 121, "min": 1, "max": 1024, "step": 4}]},
  "opt": {"model": ["MODEL"], "vae": ["VAE"], "clip": ["CLIP"], "start_image": ["IMAGE"], "end_image": ["IMAGE"]},
  "out": ["CONDITIONING", "CONDITIONING", "LATENT"], "names": ["positive", "negative", "latent"]},
"MiniMaxH3ReferenceToVideo": {"cat": "MiniMax/H3", "mod": "custom_nodes.ComfyUI-MiniMax-H3",
  "req": {"prompt": ["STRING", {"multiline": true, "default": ""}],
          "width": ["INT", {"default": 1280, "min": 64, "max": 4096, "step": 16}],
          "height": ["INT", {"default": 720, "min": 64, "max": 4096, "step": 16}],
          "length": ["INT", {"default": 121, "min": 1, "max": 1024, "step": 4}]},
  "opt": {"model": ["MODEL"], "vae": ["VAE"], "clip": ["CLIP"], "reference_image_1": ["IMAGE"],
          "reference_image_2": ["IMAGE"], "reference_image_3": ["IMAGE"], "reference_image_4": ["IMAGE"],
          "reference_image_5": ["IMAGE"], "reference_image_6": ["IMAGE"], "reference_image_7": ["IMAGE"],
          "reference_image_8": ["IMAGE"], "reference_image_9": ["IMAGE"]},
  "out": ["CONDITIONING", "CONDITIONING", "LATENT"], "names": ["positive", "negative", "latent"]}
})JSON";

// The language-model nodes as the llama-cpp pack defined them in November 2025 (the last
// revision with these input names); its parameters node is today's with the older name and
// default of the presence penalty and without state_uid.
const char* kLlamaPack2025 = R"JSON({
"llama_cpp_model_loader": {"cat": "llama-cpp-vllm", "mod": "custom_nodes.ComfyUI-llama-cpp_vllm",
  "display": "Llama-cpp Model Loader",
  "req": {"model": ["@files:LLM"], "mmproj_model": ["@files:LLM+None", {"default": "None"}],
          "model_type": [["None", "Qwen3-VL", "Qwen2.5-VL", "LLaVA-1.5", "LLaVA-1.6", "Moondream2", "nanoLLaVA",
                          "llama3-Vision-Alpha", "MiniCPM-v2.6", "MiniCPM-v4"], {"default": "None"}],
          "think_mode": ["BOOLEAN", {"default": false}],
          "n_ctx": ["INT", {"default": 8192, "min": 512, "max": 327680, "step": 128}],
          "n_gpu_layers": ["INT", {"default": -1, "min": -1, "max": 4096, "step": 1}],
          "keep_model_loaded": ["BOOLEAN", {"default": true}]},
  "out": ["LLAMACPPMODEL"], "names": ["llamamodel"]},
"llama_cpp_instruct_adv": {"cat": "llama-cpp-vllm", "mod": "custom_nodes.ComfyUI-llama-cpp_vllm",
  "display": "Llama-cpp Instruct (Advanced)",
  "req": {"llmamodel": ["LLAMACPPMODEL"], "parameters": ["LLAMACPPARAMS"],
          "preset_prompt": ["@presets2025", {"default": "Normal - Describe"}],
          "custom_prompt": ["STRING", {"default": "", "multiline": true}],
          "system_prompt": ["STRING", {"multiline": true, "default": ""}],
          "video_input": ["BOOLEAN", {"default": false}],
          "max_frames": ["INT", {"default": 24, "min": 2, "max": 1024, "step": 1}],
          "video_size": [[128, 256, 512, 768, 1024], {"default": 256}],
          "seed": ["INT", {"default": 0, "min": 0, "max": 18446744073709551615, "step": 1}]},
  "opt": {"images": ["IMAGE"]},
  "out": ["STRING"], "names": ["output"], "exec": "llm"}
})JSON";

// Choices substituted for "@presets" in the preset_prompt input of llama_cpp_instruct_adv.
// Position matters here: build() makes the 2025 list by erasing index 0, so "Empty - Nothing" has
// to stay first or that list loses a different entry. "Normal - Describe" is the declared default
// in both packs, so it has to stay in the list as well, or the default would name a choice that is
// not offered.
const char* kPresets = R"JSON(["Empty - Nothing", "Normal - Describe", "Prompt Style - Tags", "Prompt Style - Simple",
 "Prompt Style - Detailed", "Prompt Style - Extreme Detailed", "Prompt Style - Cinematic", "Creative - Detailed Analysis",
 "Creative - Summarize Video", "Creative - Short Story", "Creative - Refine & Expand Prompt", "Vision - *Bounding Box"])JSON";

// Choices substituted for "@samplers". One table serves both notations in the node definitions:
// KSampler and KSamplerAdvanced name it in place of the input type, while KSamplerSelect names it
// under "options" of a COMBO. An edit here therefore changes what all three nodes offer, in every
// variant of the catalogue.
const char* kSamplers = R"JSON(["euler", "euler_cfg_pp", "euler_ancestral", "euler_ancestral_cfg_pp", "heun",
 "heunpp2", "exp_heun_2_x0", "exp_heun_2_x0_sde", "dpm_2", "dpm_2_ancestral", "lms", "dpm_fast", "dpm_adaptive",
 "dpmpp_2s_ancestral", "dpmpp_2s_ancestral_cfg_pp", "dpmpp_sde", "dpmpp_sde_gpu", "dpmpp_2m", "dpmpp_2m_cfg_pp",
 "dpmpp_2m_sde", "dpmpp_2m_sde_gpu", "dpmpp_2m_sde_heun", "dpmpp_2m_sde_heun_gpu", "dpmpp_3m_sde", "dpmpp_3m_sde_gpu",
 "ddpm", "lcm", "ipndm", "ipndm_v", "deis", "res_multistep", "res_multistep_cfg_pp", "res_multistep_ancestral",
 "res_multistep_ancestral_cfg_pp", "gradient_estimation", "gradient_estimation_cfg_pp", "er_sde", "seeds_2", "seeds_3",
 "sa_solver", "sa_solver_pece", "ddim", "uni_pc", "uni_pc_bh2"])JSON";
// Choices substituted for "@schedulers", used in place of the type by KSampler and
// KSamplerAdvanced and as COMBO "options" by BasicScheduler. Like the other lists it is parsed
// again on each run of build(), so the text has to be valid JSON by itself.
const char* kSchedulers = R"JSON(["simple", "sgm_uniform", "karras", "exponential", "ddim_uniform", "beta",
 "normal", "linear_quadratic", "kl_optimal"])JSON";

// The result of one build(): three lookups filled in the same pass over the compact entries and
// keyed by the same class names. Every class in info also has an entry in kinds, even if that
// entry is an empty string, whereas accept_all holds only the classes that ask for it. built()
// keeps the finished objects as constants, so nothing changes in them after construction.
struct Built {
  // Class name to its full definition, with the keys input, input_order, output, output_is_list,
  // output_name, name, display_name, description, python_module, category and output_node.
  // catalogue() hands out this object itself.
  Json info = Json::object();
  // Class name to its "exec" string, for example "KSampler" to "sampler". It is kept apart from
  // info so that this private detail does not show up in the definitions that catalogue() returns.
  // A class without "exec", such as VAEDecode, maps to an empty string.
  Json kinds = Json::object();
  // Filled from the "accept_all" flag of the compact entries, which only VHS_VideoCombine sets.
  // The flag is not copied into info, so accepts_all_inputs() is the way to ask for it.
  std::set<std::string> accept_all;  // classes that take inputs they do not declare
};

// The KJ image-to-video node's image count: options "1".."20", each with its images'
// optional image and index and required strength.
Json kj_image_options() {
  // One element per selectable count, in rising order. The finished array replaces the
  // "@kj_images" string under "options" of num_images in LTXVImgToVideoInplaceKJ.
  Json options = Json::array();
  // Both bounds are inclusive and start at 1, because the count itself becomes the option's key.
  // Each option spells out all of its inputs instead of building on the one before, so the twenty
  // options hold 1 + 2 + ... + 20 = 210 image, index and strength triples.
  for (int n = 1; n <= 20; ++n) {
    // Fresh objects for every count. Declared outside the loop they would still give the right
    // names, since the counts rise, but each option would then depend on the ones built before it.
    Json req = Json::object(), opt = Json::object();
    // For n = 3 this gives image_1 to image_3 and index_1 to index_3 in opt, and strength_1 to
    // strength_3 in req. The suffixes start at 1, so there is no image_0.
    for (int i = 1; i <= n; ++i) {
      const std::string k = std::to_string(i);
      // Json::array makes the one-element list an array beyond doubt. An input definition has to
      // be an array with the type at position 0, and a bare braced string could be taken as just
      // the string.
      opt["image_" + k] = Json::array({"IMAGE"});
      // The inner braces hold pairs that each begin with a string, so they become an object of
      // settings, while the outer Json::array keeps type and settings as an array of two. The
      // result reads ["INT", {"default": 0, "min": -9999, "max": 9999}], the same form as the
      // definitions written out in the tables.
      opt["index_" + k] = Json::array({"INT", {{"default", 0}, {"min", -9999}, {"max", 9999}}});
      // Strength goes to req although the image it belongs to goes to opt, so an option can have a
      // required strength for an image that was not connected.
      req["strength_" + k] = Json::array({"FLOAT", {{"default", 1.0}, {"min", 0.0}, {"max", 1.0}, {"step", 0.01}}});
    }
    // Appends one object, not two elements: every inner pair starts with a string, so the braces
    // form {"key": "3", "inputs": {"required": {...}, "optional": {...}}} for n = 3. The key is
    // written as a string, so a selected count has to be compared with "3" and not with the number
    // 3. Both groups are present for every count, because n is at least 1.
    options.push_back({{"key", std::to_string(n)}, {"inputs", {{"required", req}, {"optional", opt}}}});
  }
  return options;
}

// Returns a copy of one input group in which references to shared lists are replaced by the lists
// themselves. A reference is a string that is a key of lists, and it is looked for in just two
// places: the type position and the "options" setting. Everything else passes through unchanged,
// including strings such as "@files:vae" or "@input_images", which are not keys of lists and so
// still stand in the finished catalogue. Deeper levels, such as the templates of the
// COMFY_AUTOGROW_V3 inputs, are not searched.
Json expand_inputs(const Json& group, const Json& lists) {
  Json out = Json::object();
  for (auto& [name, input_def] : group.items()) {
    // Works on a copy, since group is constant and belongs to the compact entry. The name stays
    // the same; only the definition can change.
    Json s = input_def;
    // Handles the short form, where the list stands in for the type: ["@samplers"] becomes
    // [["euler", "euler_cfg_pp", ...]]. Settings at position 1 are kept, so ["@presets",
    // {"default": "Normal - Describe"}] keeps its default. The checks go from the outside in,
    // because a type may already be a literal list, such as the numbers of video_size, and
    // get<std::string>() on that would fail. contains() has to come before the lookup, as a
    // constant object cannot be indexed by a missing key.
    if (s.is_array() && !s.empty() && s[0].is_string() && lists.contains(s[0].get<std::string>()))
      s[0] = lists[s[0].get<std::string>()];
    // Handles the COMBO form, where the type stays and only the setting changes: ["COMBO",
    // {"options": "@schedulers", "multiselect": false}] keeps "COMBO" and "multiselect" and gets
    // the array as "options". The is_string() test lets literal options through, such as ["auto",
    // "mp4"] of SaveVideo. It does not depend on the step above, so a definition could use both
    // places. An inserted list is not searched again for further references.
    if (s.is_array() && s.size() > 1 && s[1].is_object() && s[1].contains("options") && s[1]["options"].is_string() &&
        lists.contains(s[1]["options"].get<std::string>()))
      s[1]["options"] = lists[s[1]["options"].get<std::string>()];
    // Inputs without a reference are stored too, so the result has exactly the names of the group,
    // added in the order in which the group is iterated.
    out[name] = s;
  }
  return out;
}

// Builds one variant of the catalogue in three stages: overlay the compact tables for the chosen
// H3 nodes and language-model pack, prepare the shared lists, then expand every compact entry into
// its full form. All changes to compact have to come before the last stage, since nothing looks at
// compact after it. The work is done from the table texts each time, so the variants share no data
// and an edit for one cannot reach another.
Built build(LlamaPack pack, H3Nodes h3) {
  Built b;
  // A mutable working copy, as the steps below add, replace and edit entries in it before they are
  // expanded.
  Json compact = parse_json(kCompact);
  // Exactly one of the two H3 tables is used. They are not equal in size: the vendor table defines
  // two classes, so with H3Nodes::Vendor the catalogue has no EmptyMiniMaxH3LatentAV and no
  // MiniMaxH3SigmaShift. The parsed object gets a name because items() only refers to it, and a
  // temporary could be gone before the loop below has finished.
  const Json h3_nodes = parse_json(h3 == H3Nodes::Vendor ? kH3Vendor : kH3ComfyUI);
  // kCompact has no H3 classes, so these entries are added and replace nothing. A class added to
  // both tables by mistake would silently take the H3 definition, because the assignment
  // overwrites the whole entry.
  for (auto& [cls, c] : h3_nodes.items()) compact[cls] = c;
  // Only the vendor variant is reduced, so a workflow that selects "minimax" finds the type on
  // offer with H3Nodes::ComfyUI and not with H3Nodes::Vendor. The type list is the element at
  // position 0 of the definition and is edited in place through a reference into compact, which is
  // why nothing may be added to compact while that reference is in use.
  if (h3 == H3Nodes::Vendor) {
    // Before v0.30.0 the text encoder loader had no "minimax" type.
    Json& types = compact["CLIPLoader"]["req"]["type"][0];
    // Compares whole strings, so no other type is affected by a partial match. After an erase the
    // next element moves into the freed position, and i-- followed by the loop's ++i looks at that
    // position again. For an erase at index 0, i wraps round to the largest size_t and ++i brings
    // it back to 0, which is well defined for an unsigned type. The size is read anew on each
    // round, so the loop ends correctly after the list gets shorter.
    for (size_t i = 0; i < types.size(); ++i)
      if (types[i] == "minimax") types.erase(i--);
  }
  // Replaces two of the three language-model nodes outright and derives the third, the parameters
  // node, from the current definition. This does not interfere with the H3 step above, since the
  // two touch different classes, so every pairing of pack and H3 nodes is possible.
  if (pack == LlamaPack::November2025) {
    // Named for the same reason as the H3 table: the loop over items() needs the object to outlive
    // it.
    const Json older = parse_json(kLlamaPack2025);
    // Both classes already exist in compact and are replaced as a whole, not merged key by key.
    // What the older entry leaves out is therefore gone: llama_cpp_instruct_adv loses its "hidden"
    // and "list" keys and has one output instead of three, so its output_is_list later becomes
    // [false].
    for (auto& [cls, c] : older.items()) compact[cls] = c;
    // Taken after the loop above, as adding entries to compact could move the stored values and
    // leave the reference dangling. Up to the last use of params only keys inside this one entry
    // are changed.
    Json& params = compact["llama_cpp_parameters"];
    params["cat"] = "llama-cpp-vllm";
    params["mod"] = "custom_nodes.ComfyUI-llama-cpp_vllm";
    // The inputs are collected in a new object and not renamed in place, because the loop reads
    // params["req"] while it runs. Rebuilding also puts the renamed input at the point where the
    // old one was met, instead of adding it after all the others.
    Json req = Json::object();
    for (auto& [name, input_def] : params["req"].items()) {
      // Renames present_penalty to presence_penalty and raises its default from 0.0 to 1.0. The
      // copy comes first so that type, min 0.0, max 2.0 and step 0.01 carry over; index 1 is the
      // settings object of the definition, and only its "default" is overwritten. The new default
      // lies within the range that was carried over.
      if (name == "present_penalty") {
        req["presence_penalty"] = input_def;
        req["presence_penalty"][1]["default"] = 1.0;
      } else if (name != "state_uid") {
        // Reached by every input except present_penalty and state_uid. The current node has 13
        // inputs, so the older one ends up with 12: one renamed, one dropped and eleven unchanged.
        // An input added to the current node also appears in the older one unless it is excluded
        // here.
        req[name] = input_def;
      }
    }
    // Assigned only once the loop is over, since replacing the object during the loop would pull
    // it out from under the iteration.
    params["req"] = req;
  }
  // The keys are the exact strings that the tables use as references, with the leading "@". A key
  // that is missing or spelled differently here raises no error: expand_inputs() leaves the string
  // as it is and the node then shows the reference in place of its choices.
  Json lists = Json::object();
  lists["@samplers"] = parse_json(kSamplers);
  lists["@schedulers"] = parse_json(kSchedulers);
  lists["@presets"] = parse_json(kPresets);
  // A copy, so that the erase below leaves "@presets" complete. Both lists are registered in every
  // variant, and which one is used depends only on the reference in the chosen
  // llama_cpp_instruct_adv entry.
  Json presets2025 = lists["@presets"];
  presets2025.erase(0);  // "Empty - Nothing" came later
  lists["@presets2025"] = presets2025;
  // The only list made by code instead of parsed from a table. Its elements are objects with a key
  // and inputs, not plain strings, but expand_inputs() inserts it in the same way, as it does not
  // look at what a list contains.
  lists["@kj_images"] = kj_image_options();
  // Expands each compact entry, filling in the defaults. For KSamplerSelect: input becomes
  // {"required": {"sampler_name": ["COMBO", {...}]}}, input_order {"required": ["sampler_name"]},
  // output and output_name ["SAMPLER"], output_is_list [false], display_name "KSamplerSelect" and
  // description an empty string. Its kind is empty too, because the entry has no "exec".
  for (auto& [cls, c] : compact.items()) {
    Json d = Json::object();
    // input and order are built side by side and have to keep the same groups: each key put into
    // input gets an array of names under the same key in order.
    Json input = Json::object();
    Json order = Json::object();
    // The fixed sequence puts required before optional whatever the order in the table.
    // SimpleMath+, for instance, writes "opt" ahead of "req" and still comes out with required
    // first.
    for (const char* group : {"req", "opt"}) {
      // An absent group leaves no key at all, so a node without optional inputs has no "optional"
      // in its definition and not an empty one. Required is treated differently further down.
      if (!c.contains(group)) continue;
      // Compares as std::string because == on two const char* would compare addresses and not the
      // text.
      const char* key = std::string(group) == "req" ? "required" : "optional";
      // Shared lists are put in here and not in the tables, so each node gets its own copy of the
      // choices.
      input[key] = expand_inputs(c[group], lists);
      // The names are taken from the compact group, which has the same names as its expanded form,
      // since expand_inputs() neither drops nor renames inputs.
      Json names = Json::array();
      for (auto& [n, _] : c[group].items()) names.push_back(n);
      order[key] = names;
    }
    // An entry without "req" still gets an empty required object and an empty array of names, so
    // code that reads a definition can go to "required" without first asking whether it exists.
    // Both objects are rebuilt, because a key added afterwards could end up behind "optional".
    if (!input.contains("required")) {
      // Required first, as the server lists them.
      Json re = Json::object();
      re["required"] = Json::object();
      for (auto& [k, v] : input.items()) re[k] = v;
      input = re;
      Json ro = Json::object();
      ro["required"] = Json::array();
      for (auto& [k, v] : order.items()) ro[k] = v;
      order = ro;
    }
    // Hidden inputs are copied as they stand: their definitions are plain strings such as
    // "UNIQUE_ID" and not arrays, so there is nothing for expand_inputs() to replace. They are
    // added last and, like "optional", only when the entry has them. Their names also go into
    // order, so that input and order list the same groups.
    if (c.contains("hidden")) {
      input["hidden"] = c["hidden"];
      Json names = Json::array();
      for (auto& [n, _] : c["hidden"].items()) names.push_back(n);
      order["hidden"] = names;
    }
    d["input"] = input;
    d["input_order"] = order;
    // Kept in a variable because the flags and the default names below are derived from it.
    // SaveImageWebsocket declares an empty list, which gives empty output, output_is_list and
    // output_name arrays.
    Json outs = c.value("out", Json::array());
    d["output"] = outs;
    Json is_list = Json::array();
    // The loop runs over the outputs and not over "list", so the flags always match the outputs in
    // number. Missing flags become false and surplus ones are ignored. llama_cpp_instruct_adv
    // gives [false, true, false], while LoadImage, with two outputs and no "list", gives [false,
    // false]. Json(false) gives both branches of the conditional the same type.
    for (size_t i = 0; i < outs.size(); ++i)
      is_list.push_back(c.contains("list") && i < c["list"].size() ? c["list"][i] : Json(false));
    d["output_is_list"] = is_list;
    // Without "names" the types serve as names, so VAEDecode has an output called "IMAGE". When
    // "names" is given it is taken whole and its length is not compared with the outputs, so a
    // table entry has to list one name per output.
    d["output_name"] = c.value("names", outs);
    d["name"] = cls;
    // The class name stands in for a missing title, as with KSampler or CFGGuider. The key
    // d["name"] is always the class name, also for nodes with a title.
    d["display_name"] = c.value("display", cls);
    d["description"] = c.value("desc", "");
    // "nodes" is the module of ComfyUI's built-in nodes, so core entries such as
    // CheckpointLoaderSimple leave "mod" out. The remaining entries name a comfy_extras or
    // custom_nodes module.
    d["python_module"] = c.value("mod", "nodes");
    d["category"] = c.value("cat", "");
    // Comes from the compact key "node", which is a flag and not a name. It is independent of
    // "out": SaveImage is an output node and still has an output.
    d["output_node"] = c.value("node", false);
    b.info[cls] = d;
    b.kinds[cls] = c.value("exec", "");
    // Recorded only when the flag is set, so that a lookup in the set answers the question by
    // itself.
    if (c.value("accept_all", false)) b.accept_all.insert(cls);
  }
  return b;
}

// Returns the finished catalogue for a pair of choices. The first call, whatever it asks for,
// builds all four variants; later calls only pick one. The language initialises each static once,
// even if several threads make the first call together, and the others wait until it is done. If
// build() throws, that static stays uninitialised and the next call tries again. The objects live
// until the program ends, which is what lets catalogue() return a reference.
const Built& built(LlamaPack pack, H3Nodes h3) {
  static const Built current = build(LlamaPack::Current, H3Nodes::ComfyUI);
  static const Built november = build(LlamaPack::November2025, H3Nodes::ComfyUI);
  static const Built current_vendor = build(LlamaPack::Current, H3Nodes::Vendor);
  static const Built november_vendor = build(LlamaPack::November2025, H3Nodes::Vendor);
  // Two choices with two values each give the four cases. A further value of either enum would be
  // treated as ComfyUI or Current here until it gets its own static and its own branch, and
  // build() would need the matching step.
  if (h3 == H3Nodes::Vendor) return pack == LlamaPack::November2025 ? november_vendor : current_vendor;
  return pack == LlamaPack::November2025 ? november : current;
}

}  // namespace

// The reference points into the shared constant for this pair and stays valid until the program
// ends. Repeated calls with the same arguments give the same object, so a caller that wants to
// change a definition has to make its own copy.
const Json& catalogue(LlamaPack pack, H3Nodes h3) { return built(pack, h3).info; }

// The H3 choice matters, because MiniMaxH3ImageToVideo is "h3_av" in the ComfyUI table and has no
// kind in the vendor one. The pack is fixed to Current, which works because both packs have the
// same language-model classes with equal kinds: "llm" for the instruct node and none for the other
// two. A pack entry with a different "exec" would need the pack as a parameter here.
std::string exec_kind(const std::string& class_type, H3Nodes h3) {
  const Json& k = built(LlamaPack::Current, h3).kinds;
  // Uses find() because the object is constant and class_type may be a name the catalogue does not
  // have, for which plain indexing is not allowed.
  auto it = k.find(class_type);
  // An unknown class and a known class without "exec" both give an empty string, so the result
  // cannot be used to find out whether a class exists; that takes a lookup in catalogue(). The
  // string is returned as a copy.
  return it == k.end() ? std::string() : it->get<std::string>();
}

// One variant is enough to answer for all, as the flag appears only on VHS_VideoCombine, which
// neither the H3 tables nor the older pack replaces. If one of those tables were to set the flag,
// the pack and H3 choice would have to be passed in. An unknown class gives false.
bool accepts_all_inputs(const std::string& class_type) {
  return built(LlamaPack::Current, H3Nodes::ComfyUI).accept_all.count(class_type) > 0;
}

}  // namespace orvane::fake::detail
