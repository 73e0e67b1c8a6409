/*
 * Adapts a file descriptor to standard stream buffers for output and input. Output passes through
 * xsputn, which gathers bytes in an optional buffer or hands them to detail::write_all; drain
 * empties that buffer. Destruction writes nothing, so a buffered stream must be flushed before its
 * descriptor is closed. Input arrives a block at a time through underflow.
 */
#include "persistence/codec/fd_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace skelda::core {
namespace detail {

// A regular file or a pipe never answers 0 to a non-empty write; a descriptor that does so
// repeatedly is broken, and the save fails instead of spinning.
constexpr int kMaxZeroWrites = 16;

// The zero count restarts on progress, so 16 zeros with no byte written between them fail, while
// EINTR is retried without limit.
bool write_all(int fd, const char* data, std::size_t n) noexcept {
    std::size_t done = 0;
    int zero_writes = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, data + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            zero_writes = 0;
        } else if (w == 0) {
            if (++zero_writes >= kMaxZeroWrites) return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace detail

FdOutputStreambuf::FdOutputStreambuf(int descriptor, std::size_t buffer_bytes) : fd(descriptor) {
    if (buffer_bytes != 0) {
        buffer_.resize(buffer_bytes);
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }
}

bool FdOutputStreambuf::drain() noexcept {
    const std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
    if (pending == 0) return true;
    const bool ok = detail::write_all(fd, pbase(), pending);
    // Reset after a failure too: part of the bytes may already be written, and sending them again
    // would repeat them.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return ok;
}

std::streamsize FdOutputStreambuf::xsputn(const char* data, std::streamsize n) {
    if (n <= 0) return 0;
    const std::size_t bytes = static_cast<std::size_t>(n);
    if (!buffer_.empty()) {
        if (bytes <= static_cast<std::size_t>(epptr() - pptr())) {
            std::memcpy(pptr(), data, bytes);
            pbump(static_cast<int>(bytes));
            return n;
        }
        // With 4000 bytes pending in a 4096-byte buffer, a 200-byte write exceeds the 96 free: the
        // 4000 go out first to keep the order, then the 200 are buffered. A 5000-byte write would
        // bypass the buffer.
        if (!drain()) return 0;
        if (bytes < buffer_.size()) {
            std::memcpy(pptr(), data, bytes);
            pbump(static_cast<int>(bytes));
            return n;
        }
    }
    return detail::write_all(fd, data, bytes) ? n : 0;
}

FdOutputStreambuf::int_type FdOutputStreambuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return drain() ? traits_type::not_eof(c) : traits_type::eof();
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

int FdOutputStreambuf::sync() { return drain() ? 0 : -1; }

FdInputStreambuf::int_type FdInputStreambuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
        const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
        if (n > 0) {
            setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
            return traits_type::to_int_type(buffer_[0]);
        }
        // Zero is tested first because errno has meaning only after a failure. A read error also
        // ends as eof.
        if (n == 0 || errno != EINTR) return traits_type::eof();
    }
}

FdInputStreambuf::pos_type FdInputStreambuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                     std::ios_base::openmode) {
    const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
    // The kernel's position is past the buffered bytes that are still unread.
    if (whence == SEEK_CUR) off -= egptr() - gptr();
    // After 65536 bytes read and 4 consumed, a relative seek by 0 becomes -65532 and yields 4.
    const off_t at = ::lseek(fd, off, whence);
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    if (at < 0) return pos_type(off_type(-1));
    return pos_type(at);
}

FdInputStreambuf::pos_type FdInputStreambuf::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

}  // namespace skelda::core
