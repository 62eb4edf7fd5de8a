/*
 * Loads a logging configuration file, installs the result for the process and, when the file asks
 * for it, keeps a thread that reloads it. Loading checks the extension, reads, parses and builds,
 * and installation follows only when all of that succeeded. The thread starts from the loaded text
 * and modification time and compares the file with them on each round. Its mutex guards the stop
 * and finished flags; the other reload state is local to the thread's loop.
 */
#include "log/config_file.hpp"

#include <pthread.h>

#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "text/os_error.hpp"
#include "text/read_file.hpp"
#include "text/utf8.hpp"

namespace zlog {

namespace fs = std::filesystem;

// The comparison is case-sensitive: `log.yml` passes, `log.YML` is unsupported. A file named just
// `.yaml` has no extension by the filesystem library's rules and fails the first test, as does
// `log.` with its bare dot.
void check_format(const fs::path& path) {
    if (!path.has_extension() || path.extension() == ".") {
        throw std::runtime_error("unable to determine the file format");
    }
    std::string ext = path.extension().string().substr(1);
    if (ext == "yaml" || ext == "yml") return;
    if (ext == "json") throw std::runtime_error("the `json_format` feature is required for JSON support");
    if (ext == "toml") throw std::runtime_error("the `toml_format` feature is required for TOML support");
    throw std::runtime_error(fmt::format("unsupported file format `{}`", ext));
}

namespace {

// The whole file as UTF-8 text; throws std::runtime_error with the reason.
std::string read_text(const std::string& path) {
    auto file = text::read_file(path);
    if (auto* error = std::get_if<std::error_code>(&file)) {
        throw std::runtime_error(text::os_error_text(error->value()));
    }
    std::string& bytes = std::get<std::string>(file);
    if (!text::is_valid_utf8(bytes)) throw std::runtime_error("stream did not contain valid UTF-8");
    // bytes is a reference into the local variant, so without std::move the text would be copied.
    return std::move(bytes);
}

std::optional<fs::file_time_type> modified_time(const std::string& path, std::error_code& ec) {
    fs::file_time_type t = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return t;
}

struct ProcessReload {
    std::mutex mutex;
    std::unique_ptr<ReloadWorker> worker;
};

ProcessReload& process_reload() {
    // Built on first use and destroyed at normal process exit, which stops and joins a worker
    // still held here.
    static ProcessReload reload;
    return reload;
}

}  // namespace

LoadedConfig load_config(const std::string& path, const Registry& registry) {
    check_format(path);
    LoadedConfig loaded;
    loaded.text = read_text(path);
    std::error_code ec;
    // A failure here does not fail the load; the reload thread then goes by the text alone.
    loaded.modified = modified_time(path, ec);
    RawConfig raw = parse_config(loaded.text);
    loaded.refresh_rate = raw.refresh_rate;
    loaded.config = build_config(raw, registry);
    return loaded;
}

void configure_from_file(const std::string& path) {
    static const Registry defaults = Registry::with_defaults();
    configure_from_file(path, defaults);
}

void configure_from_file(const std::string& path, const Registry& registry) {
    LoadedConfig loaded = load_config(path, registry);
    Level max = loaded.config->max_level();
    if (!install_first(loaded.config, max)) {
        throw std::runtime_error("attempted to set a logger after the logging system was already initialized");
    }
    if (loaded.refresh_rate) {
        ProcessReload& reload = process_reload();
        std::lock_guard lock(reload.mutex);
        // The worker gets its own copy of the registry, so the caller's may go away after this
        // call.
        reload.worker = std::make_unique<ReloadWorker>(path, *loaded.refresh_rate, std::move(loaded.text),
                                                       loaded.modified,
                                                       std::make_shared<Registry>(registry));
    }
}

void shutdown_for_tests() {
    std::unique_ptr<ReloadWorker> worker;
    {
        ProcessReload& reload = process_reload();
        std::lock_guard lock(reload.mutex);
        // The worker is taken out under the lock but joined after it is released. Joining comes
        // before reset_for_tests(), so the old thread cannot install anything after the reset.
        worker = std::move(reload.worker);
    }
    worker.reset();
    reset_for_tests();
}

// ---------------------------------------------------------------- reload thread

ReloadWorker::ReloadWorker(std::string path, Duration rate, std::string text,
                           std::optional<fs::file_time_type> modified,
                           std::shared_ptr<const Registry> registry, Installer install)
    : path_(std::move(path)), registry_(std::move(registry)), install_(std::move(install)) {
    if (!install_) {
        install_ = [](std::shared_ptr<Configuration> config) {
            Level max = config->max_level();
            zlog::install(std::move(config), max);
        };
    }
    // Started last, when the members that the thread uses are set.
    thread_ = std::thread([this, rate, text = std::move(text), modified]() mutable {
        ::pthread_setname_np(::pthread_self(), "zlog-reload");
        set_thread_name("zlog-reload");
        run(rate, std::move(text), modified);
    });
}

ReloadWorker::~ReloadWorker() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void ReloadWorker::stop() {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the change cannot slip in between the worker's test of the flag and
    // its wait.
    stop_ = true;
    wake_.notify_all();
}

bool ReloadWorker::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void ReloadWorker::run(Duration rate, std::string text, std::optional<fs::file_time_type> modified) {
    for (;;) {
        {
            // 1. Sleep for the refresh rate (or until stopped).
            std::unique_lock lock(mutex_);
            // The cap of 100 years, about 3.2e18 ns, keeps the sum within a signed 64-bit count,
            // which ends near 9.2e18.
            auto deadline = std::chrono::steady_clock::now() +
                            std::min(rate.to_chrono(), std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 100)));
            wake_.wait_until(lock, deadline, [this] { return stop_; });
            if (stop_) return;
        }
        try {
            // 2. Modification time.
            if (modified) {
                std::error_code ec;
                std::optional<fs::file_time_type> now = modified_time(path_, ec);
                if (!now) {
                    report_error(text::os_error_text(ec.value()));
                    continue;
                }
                if (*now == *modified) continue;
                // The time is taken before the text is read, so a write in between shows up as a
                // new time on the next round.
                modified = now;
            }
            // 3. Read.
            std::string current;
            try {
                current = read_text(path_);
            } catch (const std::exception& e) {
                report_error(e.what());
                continue;
            }
            // 4. Same text: nothing to do.
            if (current == text) continue;
            // Stored before parsing, so a faulty text is reported once and not again on each round
            // while it stays the same.
            text = current;
            // 5. Parse; the configuration in force stays on failure.
            RawConfig raw;
            try {
                raw = parse_config(text);
            } catch (const std::exception& e) {
                report_error(e.what());
                continue;
            }
            // 6. Build and install as a whole.
            std::shared_ptr<Configuration> config = build_config(raw, *registry_);
            {
                // Building can take a while; a stop requested meanwhile discards the new
                // configuration. The lock is released before install_ runs, so stop() does not
                // have to wait for it.
                std::lock_guard lock(mutex_);
                if (stop_) return;
            }
            install_(std::move(config));
            // 7. No refresh_rate: the thread ends.
            if (!raw.refresh_rate) {
                std::lock_guard lock(mutex_);
                finished_ = true;
                return;
            }
            // The new rate applies from the next sleep; after a failed reload the old one stays in
            // force.
            rate = *raw.refresh_rate;
        } catch (const std::exception& e) {
            report_error(e.what());
        }
    }
}

}  // namespace zlog
