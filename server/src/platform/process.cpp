// The portable half of child processes: ownership moves, the end-of-life rule, waiting for a
// child whose status is not known yet, the wake-up's moves, and the Windows command-line quoting
// (kept here so that it can be checked on any system).
#include "platform/process.hpp"

namespace halvard::process {

Wakeup& Wakeup::operator=(Wakeup&& o) noexcept {
    if (this != &o) {
        Wakeup old(std::exchange(handle_, invalid));
        handle_ = std::exchange(o.handle_, invalid);
    }
    return *this;
}

void Wakeup::raise_at(const void* wakeup) noexcept {
    static_cast<const Wakeup*>(wakeup)->raise();
}

void Child::take_from(Child& o) noexcept {
    id_ = std::exchange(o.id_, 0);
    process_ = std::exchange(o.process_, -1);
    job_ = std::exchange(o.job_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
}

Child::Child(Child&& o) noexcept {
    take_from(o);
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        Child old;
        old.take_from(*this);  // ends and releases what this one held
        take_from(o);
    }
    return *this;
}

Child::~Child() {
    if (valid() && !status_) {
        // An owner that lets go of a running child takes it down with it; no orphans.
        (void)terminate();
        (void)wait();
    }
    release();
}

Result<ExitStatus> Child::wait() {
    if (status_) {
        return *status_;
    }
    if (!valid()) {
        return no_child();
    }
    auto reaped = await_exit();
    if (!reaped) {
        return reaped.error();
    }
    status_ = *reaped;
    return *status_;
}

template <class Await>
Result<std::optional<ExitStatus>> Child::wait_with(Await await) {
    if (status_) {
        return std::optional<ExitStatus>(*status_);
    }
    if (!valid()) {
        return no_child();
    }
    auto reaped = await();
    if (reaped && *reaped) {
        status_ = **reaped;
    }
    return reaped;
}

Result<std::optional<ExitStatus>> Child::wait_for(Millis wait) {
    return wait_with([&] { return await_exit_within(wait); });
}

Result<std::optional<ExitStatus>> Child::wait_or_wake(const Wakeup& wake) {
    return wait_with([&] { return await_exit_or_wake(wake); });
}

std::u16string join_command_line(const std::vector<std::u16string>& args) {
    std::u16string line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::u16string& a = args[i];
        if (i > 0) {
            line += u' ';
        }
        if (i == 0) {
            // The program name is read without escapes: quotes around it are enough, and a
            // path cannot hold a quote.
            line += u'"';
            line += a;
            line += u'"';
            continue;
        }
        const bool plain = !a.empty() && a.find_first_of(u" \t\n\v\"") == std::u16string::npos;
        if (plain) {
            line += a;
            continue;
        }
        line += u'"';
        std::size_t backslashes = 0;
        for (char16_t c : a) {
            if (c == u'\\') {
                ++backslashes;
                continue;
            }
            if (c == u'"') {
                // Backslashes before a quote are doubled, and the quote itself escaped.
                line.append(2 * backslashes + 1, u'\\');
            } else {
                line.append(backslashes, u'\\');
            }
            backslashes = 0;
            line += c;
        }
        // Before the closing quote, backslashes would escape it: double them.
        line.append(2 * backslashes, u'\\');
        line += u'"';
    }
    return line;
}

}  // namespace halvard::process
