target_sources(zembo_config PRIVATE
    src/log/log.cpp
    src/log/console_backend.cpp
)
