// A status that one helper thread writes while the main loop and the console read it: the cell
// behind the tunnel runner's and the port mapper's status. Copies share one cell. The lock is
// held only for the copy or the replacement, so a reader never waits on the writer's work.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace halvard {

template <class Status>
class StatusCell {
public:
    StatusCell() : cell_(std::make_shared<Cell>()) {}
    explicit StatusCell(Status initial) : StatusCell() { cell_->status = std::move(initial); }

    Status get() const {
        std::lock_guard lock(cell_->mutex);
        return cell_->status;
    }
    void set(Status status) const {
        std::lock_guard lock(cell_->mutex);
        cell_->status = std::move(status);
    }

private:
    struct Cell {
        std::mutex mutex;
        Status status;
    };
    std::shared_ptr<Cell> cell_;
};

}  // namespace halvard
