// The backend in force before the logging configuration file is loaded:
// "{d} {l} {t} - {m}{n}" on stdout for every record up to info.
#pragma once

#include "log/log.hpp"

namespace zlog {

class ConsoleBackend final : public Backend {
public:
    void log(const Record& record) noexcept override;
};

}  // namespace zlog
