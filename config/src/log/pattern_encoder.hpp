// The pattern encoder: the pattern language.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/encoder.hpp"

namespace zlog {

inline constexpr std::string_view kDefaultPattern = "{d} {l} {t} - {m}{n}";

class PatternEncoder final : public Encoder {
public:
    // Never fails: faults render in place as "{ERROR: <text>}".
    explicit PatternEncoder(std::string_view pattern = kDefaultPattern);
    ~PatternEncoder() override;

    void encode(std::string& out, const Record& record, bool styled) const override;

    const std::string& pattern() const noexcept { return pattern_; }

    struct Chunk;

private:
    std::string pattern_;
    std::vector<Chunk> chunks_;
};

}  // namespace zlog
