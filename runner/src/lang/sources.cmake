target_sources(zembo_compiler PRIVATE
    src/lang/json_record.cpp
    src/lang/run.cpp
    src/lang/run_tpl.cpp
    src/lang/script.cpp
)
