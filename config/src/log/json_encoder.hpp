// The JSON encoder: one JSON object per record, then "\n".
#pragma once

#include "log/encoder.hpp"

namespace zlog {

class JsonEncoder final : public Encoder {
public:
    void encode(std::string& out, const Record& record, bool styled) const override;
};

// Appends `s` as a JSON string; invalid UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view s);

}  // namespace zlog
