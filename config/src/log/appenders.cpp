/*
 * Writes log records to a console stream, a plain file or a file that a policy may rotate. Each
 * append() encodes into a local string before it locks, then writes and flushes under the lock.
 * The rolling kind hands itself to its policy as a LogFile, and a close() there leaves the writer
 * empty until the next record.
 */
#include "log/appenders.hpp"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "text/os_error.hpp"

namespace zlog {

namespace fs = std::filesystem;

ConsoleAppender::ConsoleAppender(Target target, std::unique_ptr<Encoder> encoder)
    : stream_(target == Target::stdout_ ? stdout : stderr),
      encoder_(std::move(encoder)),
      styled_(::isatty(target == Target::stdout_ ? STDOUT_FILENO : STDERR_FILENO) == 1) {}

void ConsoleAppender::append(const Record& record) {
    std::string rendered;
    encoder_->encode(rendered, record, styled_);
    ::flockfile(stream_);
    std::size_t written = std::fwrite(rendered.data(), 1, rendered.size(), stream_);
    // errno is saved before fflush can overwrite it, and the first failure wins; the throw waits
    // until the stream is unlocked.
    int err = written == rendered.size() ? 0 : errno;
    if (std::fflush(stream_) != 0 && err == 0) err = errno;
    ::funlockfile(stream_);
    if (err != 0) throw std::runtime_error(text::os_error_text(err));
}

FileAppender::FileAppender(fs::path path, bool append, std::unique_ptr<Encoder> encoder)
    : writer_(path, append), encoder_(std::move(encoder)) {}

void FileAppender::append(const Record& record) {
    std::string rendered;
    encoder_->encode(rendered, record, false);
    std::lock_guard lock(mutex_);
    writer_.write(rendered);
    writer_.flush();
}

RollingFileAppender::RollingFileAppender(fs::path path, bool append,
                                         std::unique_ptr<Encoder> encoder,
                                         std::unique_ptr<Policy> policy)
    : path_(std::move(path)), append_(append), encoder_(std::move(encoder)), policy_(std::move(policy)) {
    open();
}

void RollingFileAppender::open() {
    writer_.emplace(path_, append_);
    // With 300 bytes already in an appended file, a 50-byte record brings len_ to 350.
    len_ = append_ ? writer_->initial_size() : 0;
}

void RollingFileAppender::append(const Record& record) {
    std::string rendered;
    encoder_->encode(rendered, record, false);
    std::lock_guard lock(mutex_);
    // Also empty after an open that threw, so each further record tries again.
    if (!writer_) open();
    writer_->write(rendered);
    writer_->flush();
    len_ += rendered.size();
    policy_->process(*this);
}

}  // namespace zlog
