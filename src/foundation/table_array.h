#pragma once
// The arrays of a hash table (control bytes, slot values): one block of n elements, each made
// with the same fill, never resized.
//
// A large one (kMappedBytes or more) is a mapping of its own. The server locks every mapping it
// makes, so the kernel faults in all of a mapping's pages when it is made: a table of 10^7 slots
// would cost tens of milliseconds inside the one insertion that grows it. A large array can
// therefore also be made ahead of need, a step at a time (TableArrayPreparation): the mapping is
// reserved inaccessible, and each step opens and fills the next pages. Small arrays come from
// the heap.
//
// Giving a locked mapping back costs about as much as making it (tens of megabytes take several
// milliseconds), so a mapping that is freed (a drained table, a dropped preparation) is not
// unmapped where it is freed: it is retired (retire_mapping, page_block_reserve.h), and the server
// loop gives it back a bounded piece per turn, between requests.
//
// A table swept at its own capacity over and over (insert/erase churn at a steady size) wants
// the same sizes every time, so an array that its owner expects to be asked for again is filed
// in the page-block reserve instead (release_for_reuse), and a mapping is taken from there before
// a fresh one is made: a fresh locked mapping faults in every page, a kept one none. The reserve
// keeps only what fits its bound, so this holds at most that bound beyond the stored data.
//
// Invariants: size() <= capacity() elements at data() (null when nothing is held); bytes() is
// capacity() * sizeof(T) whatever the page rounding of a mapping, so memory reports do not depend
// on where the array lives; clear() keeps what is held, as a cleared vector does.
// Failure: making throws std::bad_alloc and holds nothing; a preparation step never throws (a
// step that fails leaves the preparation unfinished, and the table is then made at once).

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "foundation/page_block_reserve.h"

namespace skelda::core {

namespace detail {
inline constexpr std::uint64_t kTableArrayMappedBytes = 1u << 20;

inline std::uint64_t table_page_bytes() noexcept {
    static const std::uint64_t page = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<std::uint64_t>(p) : std::uint64_t{4096};
    }();
    return page;
}
inline std::uint64_t table_mapping_bytes(std::uint64_t bytes) noexcept {
    const std::uint64_t page = table_page_bytes();
    return (bytes + page - 1) / page * page;
}

}  // namespace detail

template <class T>
class TableArrayPreparation;

template <class T>
class TableArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    static_assert(sizeof(T) == 1 || std::is_class_v<T>, "fills are bytes or all-zero values");

public:
    using value_type = T;

    // Tag of the constructor that leaves the elements' bytes unspecified.
    struct Unfilled {};

    TableArray() = default;
    // n elements, each of whose bytes is `fill` (an all-zero value for fill 0).
    explicit TableArray(std::uint64_t n, std::uint8_t fill = 0) { make(n, fill); }
    // n elements whose bytes are unspecified, for owners that write every element before they
    // read it: a kept mapping is taken as it is, without a fill.
    TableArray(std::uint64_t n, Unfilled) { (void)make_uninitialised(n); }
    TableArray(const TableArray& other) {
        (void)make_uninitialised(other.n_);
        if (n_ == 0) return;
        // What the original gave back reads as zero here.
        const std::uint64_t gone = other.released_ < bytes() ? other.released_ : bytes();
        if (gone != 0) std::memset(static_cast<void*>(p_), 0, gone);
        std::memcpy(reinterpret_cast<char*>(p_) + gone, reinterpret_cast<const char*>(other.p_) + gone, bytes() - gone);
    }
    TableArray(TableArray&& other) noexcept { swap(other); }
    TableArray& operator=(TableArray other) noexcept {
        swap(other);
        return *this;
    }
    ~TableArray() { release(); }

    void swap(TableArray& other) noexcept {
        std::swap(p_, other.p_);
        std::swap(n_, other.n_);
        std::swap(held_, other.held_);
        std::swap(mapped_, other.mapped_);
        std::swap(released_, other.released_);
    }

    T* data() noexcept { return p_; }
    const T* data() const noexcept { return p_; }
    std::uint64_t size() const noexcept { return n_; }
    std::uint64_t capacity() const noexcept { return held_; }
    bool empty() const noexcept { return n_ == 0; }
    std::uint64_t bytes() const noexcept { return held_ * sizeof(T); }
    void clear() noexcept { n_ = 0; }

    // Gives the whole pages below byte `bytes` of a mapped array back to the system, so that a
    // table drained front to back is freed as it drains rather than in one unmapping of tens of
    // megabytes at its end. The elements there must never be read again (a copy reads them as
    // zero); a heap array keeps them.
    void release_prefix(std::uint64_t bytes) noexcept {
        if (mapped_ == 0) return;
        const std::uint64_t page = detail::table_page_bytes();
        std::uint64_t upto = bytes / page * page;
        if (upto > mapped_) upto = mapped_;
        if (upto <= released_) return;
        if (::munmap(reinterpret_cast<char*>(p_) + released_, upto - released_) == 0) released_ = upto;
    }
    // Frees the array like the destructor, but files a whole mapping in the page-block reserve
    // for the next array of its size (one with a prefix already given back is retired as usual).
    void release_for_reuse() noexcept {
        if (mapped_ != 0 && released_ == 0) {
            detail::return_page_block(reinterpret_cast<char*>(p_), mapped_);
            p_ = nullptr;
            n_ = held_ = 0;
            mapped_ = 0;
            return;
        }
        release();
    }
    // Bytes of the mapping (whole pages), or 0 for a heap array.
    std::uint64_t mapped_bytes() const noexcept { return mapped_; }
    T& operator[](std::uint64_t i) noexcept { return p_[i]; }
    const T& operator[](std::uint64_t i) const noexcept { return p_[i]; }
    T* begin() noexcept { return p_; }
    T* end() noexcept { return p_ + n_; }
    const T* begin() const noexcept { return p_; }
    const T* end() const noexcept { return p_ + n_; }
    // Element bytes compared (the element types have no padding).
    friend bool operator==(const TableArray& a, const TableArray& b) noexcept {
        return a.n_ == b.n_ && (a.n_ == 0 || std::memcmp(a.p_, b.p_, a.n_ * sizeof(T)) == 0);
    }

private:
    friend class TableArrayPreparation<T>;

    void make(std::uint64_t n, std::uint8_t fill) {
        const bool zero = make_uninitialised(n);
        if (n_ != 0 && (fill != 0 || !zero)) std::memset(static_cast<void*>(p_), fill, bytes());
    }
    // True when the bytes are known to be zero (a fresh mapping).
    bool make_uninitialised(std::uint64_t n) {
        if (n == 0) return false;
        if (n > ~std::uint64_t{0} / sizeof(T)) throw std::bad_alloc();
        const std::uint64_t bytes = n * sizeof(T);
        void* p = nullptr;
        std::uint64_t mapped = 0;
        bool zero = false;
        if (bytes >= detail::kTableArrayMappedBytes) {
            mapped = detail::table_mapping_bytes(bytes);
            p = detail::take_reserved_page_block(mapped);
            if (p == nullptr) {
                p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (p == MAP_FAILED) throw std::bad_alloc();
                zero = true;
            }
        } else {
            p = std::malloc(bytes);
            if (p == nullptr) throw std::bad_alloc();
        }
        p_ = static_cast<T*>(p);
        n_ = held_ = n;
        mapped_ = mapped;
        return zero;
    }
    void release() noexcept {
        if (p_ == nullptr) return;
        if (mapped_ != 0) {
            if (released_ < mapped_)
                detail::retire_mapping(reinterpret_cast<char*>(p_) + released_, mapped_ - released_);
        } else {
            std::free(static_cast<void*>(p_));
        }
        p_ = nullptr;
        n_ = held_ = 0;
        mapped_ = released_ = 0;
    }

    T* p_ = nullptr;
    std::uint64_t n_ = 0;
    std::uint64_t held_ = 0;
    std::uint64_t mapped_ = 0;  // bytes of the mapping; 0 for a heap block
    std::uint64_t released_ = 0;  // bytes at its start already unmapped
};

// A large TableArray made a step at a time: start() reserves the mapping inaccessible (no page is
// faulted in), each step() opens, faults in and fills the next pages, and take() hands the array
// over once every page is ready. A copy starts with no preparation (it is the original's work).
template <class T>
class TableArrayPreparation {
public:
    TableArrayPreparation() = default;
    TableArrayPreparation(const TableArrayPreparation&) noexcept {}
    TableArrayPreparation& operator=(const TableArrayPreparation&) noexcept {
        drop();
        return *this;
    }
    ~TableArrayPreparation() { drop(); }

    bool active() const noexcept { return p_ != nullptr; }
    bool ready() const noexcept { return p_ != nullptr && ready_ == mapped_; }
    std::uint64_t size() const noexcept { return n_; }
    // Bytes still to ready.
    std::uint64_t left() const noexcept { return mapped_ - ready_; }

    // Reserves n elements' worth; false (holding nothing) when the mapping cannot be made.
    bool start(std::uint64_t n, std::uint8_t fill) noexcept {
        drop();
        if (n == 0 || n > ~std::uint64_t{0} / sizeof(T)) return false;
        const std::uint64_t mapped = detail::table_mapping_bytes(n * sizeof(T));
        void* p = ::mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return false;
        p_ = static_cast<char*>(p);
        n_ = n;
        mapped_ = mapped;
        ready_ = 0;
        fill_ = fill;
        return true;
    }

    // Readies up to `bytes` more (whole pages, at least one); false when the pages cannot be
    // opened (the preparation then stays where it was).
    bool step(std::uint64_t bytes) noexcept {
        if (p_ == nullptr) return false;
        const std::uint64_t page = detail::table_page_bytes();
        std::uint64_t n = (bytes + page - 1) / page * page;
        if (n == 0) n = page;
        if (n > mapped_ - ready_) n = mapped_ - ready_;
        if (n == 0) return true;
        char* at = p_ + ready_;
        // Opening a locked mapping faults its pages in; an unlocked one faults them in below.
        if (::mprotect(at, n, PROT_READ | PROT_WRITE) != 0) return false;
        if (fill_ != 0) {
            std::memset(at, fill_, n);
        } else {
            for (std::uint64_t off = 0; off < n; off += page) at[off] = 0;
        }
        ready_ += n;
        return true;
    }

    // The finished array; call only when ready().
    TableArray<T> take() noexcept {
        TableArray<T> out;
        out.p_ = reinterpret_cast<T*>(p_);
        out.n_ = out.held_ = n_;
        out.mapped_ = mapped_;
        p_ = nullptr;
        n_ = mapped_ = ready_ = 0;
        return out;
    }

    void drop() noexcept {
        if (p_ != nullptr) detail::retire_mapping(p_, mapped_);
        p_ = nullptr;
        n_ = mapped_ = ready_ = 0;
    }

private:
    char* p_ = nullptr;
    std::uint64_t n_ = 0;
    std::uint64_t mapped_ = 0;
    std::uint64_t ready_ = 0;
    std::uint8_t fill_ = 0;
};

}  // namespace skelda::core
