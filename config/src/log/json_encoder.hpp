// The JSON encoder: one JSON object per record, then "\n".
#pragma once

#include "log/encoder.hpp"

namespace zlog {

class JsonEncoder final : public Encoder {
public:
    void encode(std::string& out, const Record& record, bool styled) const override;
};

}  // namespace zlog
