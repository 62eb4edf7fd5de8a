// The default kind of filter: threshold.
#pragma once

#include "log/components.hpp"

namespace zlog {

// Rejects a record more verbose than its level; neutral on every other record.
class ThresholdFilter final : public Filter {
public:
    explicit ThresholdFilter(Level level) : level_(level) {}
    FilterResponse filter(const Record& record) const override {
        return record.level > level_ ? FilterResponse::reject : FilterResponse::neutral;
    }

private:
    Level level_;
};

}  // namespace zlog
