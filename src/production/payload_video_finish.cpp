// The finishing steps of a clip build after its engine is recorded: feature injection and
// the later prompt steps, the reference fallback and order, the first frame or picture
// map, and the recorded generation parameters.
#include "production/payload_builder.h"

namespace orvane::production {

void PayloadBuilder::video_finishing(BuildContext& ctx) {
  inject_character_features(ctx);
  // The style and duration segments, timeline markers, enhancer and translation follow
  // here once they are built.
}

// Each of these is empty until its step is built.
void PayloadBuilder::reference_fallback(BuildContext&) {}
void PayloadBuilder::character_reference_order(BuildContext&) {}
void PayloadBuilder::picture_reference_map(BuildContext&) {}
void PayloadBuilder::first_frame(BuildContext&) {}
void PayloadBuilder::record_video_params(BuildContext&) {}

}  // namespace orvane::production
