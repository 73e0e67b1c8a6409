#pragma once
// Streams over a file descriptor for snapshots; neither closes the descriptor (its owner does).
//
// FdOutputStreambuf keeps no buffer: every write of the stream reaches write(2) at once. A write
// that makes no progress is retried a bounded number of times and then fails the stream, so a
// descriptor that keeps answering 0 cannot hold a save forever.
// FdInputStreambuf reads through a 64 KiB buffer and can seek (a load rewinds after sniffing).

#include <array>
#include <cstddef>
#include <streambuf>
#include <vector>

namespace skelda::core {

class FdOutputStreambuf : public std::streambuf {
public:
    // buffer_bytes 0: every write goes straight to write(2). Otherwise writes gather in a buffer
    // of that size and leave on overflow and on sync (flush), one system call per buffer.
    explicit FdOutputStreambuf(int descriptor, std::size_t buffer_bytes = 0);
    int fd;

protected:
    std::streamsize xsputn(const char* data, std::streamsize n) override;
    int_type overflow(int_type c) override;
    int sync() override;

private:
    bool drain() noexcept;
    std::vector<char> buffer_;
};

class FdInputStreambuf : public std::streambuf {
public:
    explicit FdInputStreambuf(int descriptor) : fd(descriptor) {}
    int fd;

protected:
    int_type underflow() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    std::array<char, 65536> buffer_{};
};

namespace detail {
// Writes all n bytes; false on an error or after repeated writes that made no progress.
bool write_all(int fd, const char* data, std::size_t n) noexcept;
}  // namespace detail

}  // namespace skelda::core
