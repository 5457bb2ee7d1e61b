#include "portal/fill.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace pellora::portal {
namespace {

using std::chrono::steady_clock;

// Finished fills survive this long after their end, whatever their number.
constexpr auto k_finished_kept_for = std::chrono::seconds(60);
// At most this many finished fills stay, the most recently finished.
constexpr std::size_t k_finished_kept_count = 16;

} // namespace

FillHandle::FillHandle(Tokens tokens, FillClock clock)
    : m_status(status::Starting{}), m_tokens(std::move(tokens)), m_clock(std::move(clock)) {
    if (!m_clock)
        m_clock = &steady_clock::now;
}

FillStatus FillHandle::fill_status() const {
    const std::lock_guard lock(m_status_mutex);
    return m_status;
}

void FillHandle::set_fill_status(FillStatus status) {
    const bool finished = is_finished(status);
    {
        // The old status is released outside the lock.
        std::unique_lock lock(m_status_mutex);
        std::swap(m_status, status);
    }
    // The status lock is released before the finish time is taken: no two slots are ever held
    // together. A finished status keeps the instant it first became finished.
    const std::lock_guard lock(m_finished_mutex);
    if (!finished)
        m_finished_at.reset();
    else if (!m_finished_at)
        m_finished_at = m_clock();
}

Tokens FillHandle::fill_tokens() const {
    const std::lock_guard lock(m_tokens_mutex);
    return m_tokens;
}

void FillHandle::set_fill_tokens(Tokens tokens) {
    const std::lock_guard lock(m_tokens_mutex);
    std::swap(m_tokens, tokens);
}

std::optional<steady_clock::duration> FillHandle::fill_finished_elapsed() const {
    std::optional<steady_clock::time_point> finished_at;
    {
        const std::lock_guard lock(m_finished_mutex);
        finished_at = m_finished_at;
    }
    if (!finished_at)
        return std::nullopt;
    const auto now = m_clock();
    return now > *finished_at ? now - *finished_at : steady_clock::duration::zero();
}

std::optional<PagePdf> FillHandle::page_pdf() const {
    const std::lock_guard lock(m_pdf_mutex);
    return m_page_pdf;
}

void FillHandle::set_page_pdf(PagePdf pdf) {
    const std::lock_guard lock(m_pdf_mutex);
    m_page_pdf = std::move(pdf);
}

FillGuard::~FillGuard() {
    if (!m_fill)
        return;
    // Two lock sections: the read, then the store. Nothing else writes a fill's status once its
    // task is gone, so the gap between them is harmless.
    if (!is_finished(m_fill->fill_status()))
        m_fill->set_fill_status(status::Cancelled{});
}

void prune_fills(FillMap& fills) {
    // Fills finished for a minute or more go first. A finished fill whose finish time is not yet
    // written has only just finished and stays.
    std::erase_if(fills, [](const auto& item) {
        const auto& fill = *item.second.fill_handle;
        if (!is_finished(fill.fill_status()))
            return false;
        const auto elapsed = fill.fill_finished_elapsed();
        return elapsed &&
               std::chrono::duration_cast<std::chrono::seconds>(*elapsed) >= k_finished_kept_for;
    });

    struct Finished {
        const std::string* handle;
        steady_clock::duration elapsed;
    };
    std::vector<Finished> finished;
    for (const auto& [handle, entry] : fills) {
        const auto& fill = *entry.fill_handle;
        if (is_finished(fill.fill_status()))
            finished.push_back(
                {&handle, fill.fill_finished_elapsed().value_or(steady_clock::duration::zero())});
    }
    if (finished.size() <= k_finished_kept_count)
        return;
    // Longest finished first; those beyond the most recent sixteen go.
    std::stable_sort(finished.begin(), finished.end(),
                     [](const Finished& a, const Finished& b) { return a.elapsed > b.elapsed; });
    std::vector<std::string> doomed;
    for (std::size_t i = 0; i < finished.size() - k_finished_kept_count; ++i)
        doomed.push_back(*finished[i].handle);
    for (const auto& handle : doomed)
        fills.erase(handle);
}

} // namespace pellora::portal
