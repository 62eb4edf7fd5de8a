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

#include "log/components.hpp"
#include "log/config.hpp"

namespace zlog {

// Load steps 1 to 6 and 8, then installs the configuration process-wide (step 7)
// with the default registry. Throws std::runtime_error whose what() is the reason
// when the load fails, including when a configuration was installed before.
void configure_from_file(const std::string& path);
void configure_from_file(const std::string& path, const Registry& registry);

// What load steps 1 to 6 produce, without installing anything.
struct LoadedConfig {
    std::shared_ptr<Configuration> config;
    std::optional<Duration> refresh_rate;
    std::string text;                                           // step 2
    std::optional<std::filesystem::file_time_type> modified;  // step 3
};

// Steps 1 to 6; throws std::runtime_error on what fails the load. Problems that do not
// fail the load are reported through report_error.
LoadedConfig load_config(const std::string& path, const Registry& registry);

// The format check of step 1: throws std::runtime_error for anything but YAML.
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
