// The final clean-up of a clip's engine prompt.
#include "production/payload_builder.h"

namespace orvane::production {

// Empty until the final prompt pass is built.
void PayloadBuilder::final_prompt_pass(BuildContext&) {}

}  // namespace orvane::production
