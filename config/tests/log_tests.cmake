# logging facility tests (configuration file and record rendering)
zembo_test(log_tests
    SOURCES
        log_pattern_test.cpp
        log_grammar_test.cpp
        log_config_test.cpp
        log_file_test.cpp
    LIBS zembo_config
    TIMEOUT 60
    LABELS log)
