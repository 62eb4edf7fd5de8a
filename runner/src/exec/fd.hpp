// Ownership of one file descriptor.
#pragma once

namespace zembo_compiler {

// Closes its descriptor when it goes; -1 means none.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release() noexcept;
    // Closes the descriptor now (errors are ignored: there is nothing left to do with it).
    void reset() noexcept;

private:
    int fd_ = -1;
};

}  // namespace zembo_compiler
