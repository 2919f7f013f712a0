#pragma once
// The plan document written back as compact JSON, in declaration order,
// through the one JSON text writer.
// Threads: pure, any thread.
#include <cstddef>
#include <string>

#include "plans/playback_plan.h"

namespace plan_writer {

std::string write_plan(const playback_plan::PlaybackPlan& plan);

// The length of the written plan, without keeping the text.
std::size_t written_length(const playback_plan::PlaybackPlan& plan);

}  // namespace plan_writer
