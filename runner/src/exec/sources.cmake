target_sources(zembo_compiler PRIVATE
    src/exec/collect.cpp
    src/exec/container_command.cpp
    src/exec/debug_quote.cpp
    src/exec/detached.cpp
    src/exec/exec.cpp
    src/exec/fd.cpp
    src/exec/os_error.cpp
    src/exec/output.cpp
    src/exec/pipe.cpp
    src/exec/process.cpp
    src/exec/run_timer.cpp
    src/exec/settings.cpp
    src/exec/utf8.cpp
    src/exec/uuid.cpp
    src/exec/warm_pool.cpp
)
