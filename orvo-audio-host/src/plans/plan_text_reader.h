#pragma once
// Reads a plan text straight into the plan's records, without building a
// JSON value for the whole document first: a plan file of tens of megabytes
// is mostly events, and a value tree for them costs far more than the records
// themselves.
//
// It accepts exactly the texts that plan_json::parse_text accepts and
// PlaybackPlan::deserialize then reads, with the same plan: white space only
// around the value (no byte-order mark, no NUL byte), valid UTF-8, at most
// plan_json::MAX_NESTING_DEPTH levels, no number beyond the double range, the
// last of a repeated key, integers only where written as integers. The plan,
// its tracks, lanes and events in the object form are read in place; the
// positional form and the smaller records (tempo map, instrument, automation)
// are read through a JSON value and the records' own readers. A sampler
// note's envelope and filter are copied into their written form as they are
// read; only keys out of order or escaped send them through a value.
//
// Threads: any; no shared state.
#include <memory>
#include <optional>
#include <string_view>

#include "plans/playback_plan.h"

namespace plan_text_reader {

// The plan's records (not validated), or none when the text is not a plan
// document.
std::optional<playback_plan::PlaybackPlan> read_plan_text(std::string_view text);
// The same for a text held by `owner`: event values spelled in their written
// form are then views into it rather than copies (the plan keeps it alive).
std::optional<playback_plan::PlaybackPlan> read_plan_text(std::string_view text, std::shared_ptr<const void> owner);

}  // namespace plan_text_reader
