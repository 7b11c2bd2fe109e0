#pragma once

// Memory shared by every client of one server: what their partial requests
// hold and their answers, so that many large requests at once cannot take
// the stand-in down. Thread-safe.

#include <atomic>
#include <cstddef>

namespace tarvo {
namespace sim {

class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t total) : total(total) {}

    // False, and nothing taken, when fewer than n bytes are left.
    bool take(std::size_t n);
    // Taken whatever is left: for memory already in use.
    void force(std::size_t n) { used += n; }
    void give(std::size_t n) { used -= n; }
    std::size_t available() const;
    std::size_t inUse() const { return used; }

private:
    const std::size_t total;
    std::atomic<std::size_t> used{0};
};

// The share of a budget that one owner holds, set to what it needs now and
// given back when it goes.
class Charge {
public:
    explicit Charge(MemoryBudget& b) : budget(b) {}
    ~Charge() { budget.give(held); }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // False, and unchanged, when the budget cannot give the growth.
    bool set(std::size_t n);
    // For memory already in use: set even past the budget.
    void force(std::size_t n);
    std::size_t amount() const { return held; }
    std::size_t available() const { return budget.available(); }

private:
    MemoryBudget& budget;
    std::size_t held = 0;
};

} // namespace sim
} // namespace tarvo
