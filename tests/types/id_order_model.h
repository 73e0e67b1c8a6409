#pragma once
// The members of a full set or sorted set in id order, updated as the value moves ids: an addition
// takes the next id, a removal moves the last id into the freed one. Tests of the member arenas'
// compaction use it to know which ids a step has moved.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace skelda::core::test_support {

class IdOrder {
public:
    void add(const std::string& m) {
        position_[m] = order_.size();
        order_.push_back(m);
    }
    void remove(const std::string& m) {
        const auto it = position_.find(m);
        ASSERT_NE(it, position_.end()) << m;
        const std::uint64_t p = it->second;
        position_.erase(it);
        if (p + 1 != order_.size()) {
            order_[p] = order_.back();
            position_[order_[p]] = p;
        }
        order_.pop_back();
    }
    bool contains(const std::string& m) const { return position_.count(m) != 0; }
    std::uint64_t position(const std::string& m) const { return position_.at(m); }
    const std::vector<std::string>& order() const { return order_; }

private:
    std::vector<std::string> order_;
    std::map<std::string, std::uint64_t> position_;
};

}  // namespace skelda::core::test_support
