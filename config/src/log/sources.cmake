# The logging facility: facade, record rendering and the logging
# configuration file with its components and reload thread.
target_sources(zembo_config PRIVATE
    src/log/log.cpp
    src/log/console_backend.cpp
    src/log/text.cpp
    src/log/time_format.cpp
    src/log/pattern_encoder.cpp
    src/log/json_encoder.cpp
    src/log/grammar.cpp
    src/log/yaml_value.cpp
    src/log/appenders.cpp
    src/log/config.cpp
    src/log/config_file.cpp
)
