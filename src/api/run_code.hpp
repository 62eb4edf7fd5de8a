// The run endpoint: size limits, template lookup, the regex form of `file`,
// the run itself, and the envelope of every outcome.
#pragma once

#include "api/code_info.hpp"
#include "metrics/metrics.hpp"
#include "res/res.hpp"

namespace zembo_code::api {

inline constexpr std::size_t kCodeLimit = 409600;
inline constexpr std::size_t kInputLimit = 20480;

// Blocks for the whole container run; templates are read from ./lang/ anew
// for every request.
res::Res run_code(CodeInfo info);

// Which outcome an envelope of run_code stands for (told by its code and
// fixed message texts).
metrics::Outcome outcome_of(const res::Res& envelope);

}  // namespace zembo_code::api
