// zembo_container_line TEMPLATE_FILE NAME: prints, one argument a line, the `docker run`
// command line the service starts a container named NAME with for a run of the template,
// under the run settings (RUN_*) of the environment. The benchmarks' direct runs start
// their containers with it, so that they compare against exactly the service's line.
#include <fmt/format.h>

#include <exception>
#include <string>
#include <variant>

#include "exec/container_command.hpp"
#include "exec/settings.hpp"
#include "lang/run_tpl.hpp"
#include "text/os_error.hpp"
#include "text/read_file.hpp"

int main(int argc, char** argv) {
    namespace zc = zembo_compiler;
    if (argc != 3) {
        fmt::print(stderr, "usage: zembo_container_line TEMPLATE_FILE NAME\n");
        return 2;
    }
    auto file = text::read_file(argv[1]);
    if (auto* error = std::get_if<std::error_code>(&file)) {
        fmt::print(stderr, "{}: {}\n", argv[1], text::os_error_text(error->value()));
        return 1;
    }
    auto tpl = zc::read_run_tpl(std::get<std::string>(file));
    if (auto* error = std::get_if<std::string>(&tpl)) {
        fmt::print(stderr, "{}: {}\n", argv[1], *error);
        return 1;
    }
    try {
        const zc::ExecSettings settings = zc::exec_settings_from_env();
        const zc::RunTpl& run = std::get<zc::RunTpl>(tpl);
        const zc::ContainerShape shape =
            zc::container_shape(run.image, run.memory, run.cpuset, settings);
        for (const std::string& arg : zc::docker_run_command(shape, argv[2])) {
            fmt::print("{}\n", arg);
        }
    } catch (const std::exception& e) {  // a bad RUN_* value, named in the message
        fmt::print(stderr, "{}\n", e.what());
        return 1;
    }
    return 0;
}
