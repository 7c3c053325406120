// A first-in first-out queue over a vector whose room is kept: once it has
// grown to what a device queues at most, queueing costs no heap allocation.
// The items taken stay at the vector's front until they are many.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace vx::usb {

template <class T>
class Fifo {
public:
    using iterator = typename std::vector<T>::iterator;

    bool empty() const { return head_ == items_.size(); }
    size_t size() const { return items_.size() - head_; }
    T& front() { return items_[head_]; }
    T& back() { return items_.back(); }
    iterator begin() { return items_.begin() + static_cast<long>(head_); }
    iterator end() { return items_.end(); }
    std::reverse_iterator<iterator> rbegin() { return std::reverse_iterator<iterator>(end()); }
    std::reverse_iterator<iterator> rend() { return std::reverse_iterator<iterator>(begin()); }
    void push_back(T v) {
        if (head_ > 32 && head_ * 2 > items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<long>(head_));
            head_ = 0;
        }
        items_.push_back(std::move(v));
    }
    void pop_front() {
        items_[head_] = T();
        if (++head_ == items_.size()) clear();
    }
    // [first, last) of the queued items.
    void erase(iterator first, iterator last) {
        items_.erase(first, last);
        if (head_ == items_.size()) clear();
    }
    void clear() {
        items_.clear();
        head_ = 0;
    }

private:
    std::vector<T> items_;
    size_t head_ = 0;
};

}  // namespace vx::usb
