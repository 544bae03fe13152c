#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <vector>

namespace morv::upload {

// The rows of the row store a run goes through, in the order it goes (store indexes), held as
// runs of indexes that follow one another: the rows to post are nearly always every row in
// file order, with at most a few left out, so a run of ten million rows takes a few bytes
// instead of eighty megabytes.
class RowOrder {
 public:
  RowOrder() = default;
  // The rows `indexes` names, in that order.
  RowOrder(std::initializer_list<std::size_t> indexes) {
    for (std::size_t index : indexes) push_back(index);
  }

  void push_back(std::size_t index) {
    if (!runs_.empty() && runs_.back().first + (size_ - runs_.back().position) == index) {
      ++size_;
      return;
    }
    runs_.push_back({index, size_});
    ++size_;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The store index at `position` (< size()).
  std::size_t operator[](std::size_t position) const {
    const auto run =
        std::upper_bound(runs_.begin(), runs_.end(), position,
                         [](std::size_t at, const Run& r) { return at < r.position; }) -
        1;
    return run->first + (position - run->position);
  }

  // The indexes front to back, for range-for.
  class Iterator {
   public:
    Iterator(const RowOrder& order, std::size_t position) : order_(&order), position_(position) {}
    std::size_t operator*() const {
      const Run& run = order_->runs_[run_];
      return run.first + (position_ - run.position);
    }
    Iterator& operator++() {
      ++position_;
      if (run_ + 1 < order_->runs_.size() && order_->runs_[run_ + 1].position == position_) ++run_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return position_ != other.position_; }

   private:
    const RowOrder* order_;
    std::size_t position_;
    std::size_t run_ = 0;
  };
  Iterator begin() const { return Iterator(*this, 0); }
  Iterator end() const { return Iterator(*this, size_); }

 private:
  struct Run {
    std::size_t first;     // its first store index
    std::size_t position;  // the place of that index in the order
  };
  std::vector<Run> runs_;
  std::size_t size_ = 0;
};

}  // namespace morv::upload
