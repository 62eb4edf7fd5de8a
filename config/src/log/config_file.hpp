// Loading the logging configuration file and reloading it.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "log/config.hpp"
#include "log/registry.hpp"

namespace zlog {

// Loads the file (load_config), installs the configuration process-wide with its maximum
// level, then starts the reload thread when the file sets `refresh_rate`. The first form
// uses the default registry. Throws std::runtime_error whose what() is the reason when the
// load fails, including when a configuration was installed before.
void configure_from_file(const std::string& path);
void configure_from_file(const std::string& path, const Registry& registry);

// A loaded configuration, not yet installed, with what the reload thread starts from.
struct LoadedConfig {
    std::shared_ptr<Configuration> config;
    std::optional<Duration> refresh_rate;
    std::string text;                                           // the file's text as read
    std::optional<std::filesystem::file_time_type> modified;  // unknown if it could not be had
};

// Checks the format by the file name, reads the whole file as UTF-8 text, notes its
// modification time, parses the text and builds the configuration with `registry`. Throws
// std::runtime_error on what fails the load (format, reading, parsing); problems that do
// not fail it are reported through report_error.
LoadedConfig load_config(const std::string& path, const Registry& registry);

// The format check by the file name's extension: throws std::runtime_error for anything
// but YAML (yaml or yml).
void check_format(const std::filesystem::path& path);

// The reload thread. The destructor stops it and waits for it;
// stopping interrupts the sleep at once.
class ReloadWorker {
public:
    // `install` receives each newly built configuration (default: the process-wide install).
    using Installer = std::function<void(std::shared_ptr<Configuration>)>;

    ReloadWorker(std::string path, Duration rate, std::string text,
                 std::optional<std::filesystem::file_time_type> modified,
                 std::shared_ptr<const Registry> registry, Installer install = {});
    ~ReloadWorker();
    ReloadWorker(const ReloadWorker&) = delete;
    ReloadWorker& operator=(const ReloadWorker&) = delete;

    void stop();
    // True once the thread has ended by itself (a reloaded file without refresh_rate).
    bool finished() const;

private:
    void run(Duration rate, std::string text, std::optional<std::filesystem::file_time_type> modified);

    std::string path_;
    std::shared_ptr<const Registry> registry_;
    Installer install_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool finished_ = false;
    std::thread thread_;
};

// Tests only: stops the reload thread started by configure_from_file, if any, and
// calls reset_for_tests() so that configure_from_file may be called again.
void shutdown_for_tests();

}  // namespace zlog
