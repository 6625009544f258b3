/*
 * Builds the timing view from the first repetition of SCH-11.
 */
#include "hl7/sch/sch.h"

namespace varnel::hl7::sch {

types::tq::UnparsedTQ UnparsedSCH::TimingQuantity() { return types::tq::UnparsedTQ(segment_->At(11).At(1)); }

}  // namespace varnel::hl7::sch
