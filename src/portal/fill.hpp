// The portal's shared state: the fill registry, each fill's handle with its four slots, the
// guard that marks an abandoned fill cancelled, the start-up purge slot, and PortalState.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "async/runtime.hpp"
#include "async/sync.hpp"
#include "net/http_client.hpp"
#include "portal/status.hpp"
#include "travik/portal_services.hpp"

namespace pellora::portal {

using travik::PortalServices;

// Where a fill's page PDF goes: the effective save folder at the start and the sanitized name.
struct PagePdfTarget {
    std::filesystem::path folder;
    std::string file_name;
};

// The monotonic clock a fill's finish time is read from; tests hand in one that they move.
using FillClock = std::function<std::chrono::steady_clock::time_point()>;

// One fill's published state. Each slot has its own lock; no two are held together.
class FillHandle {
  public:
    explicit FillHandle(Tokens tokens, FillClock clock = &std::chrono::steady_clock::now);

    FillStatus fill_status() const;
    // Replaces the status, then applies the finish-time rule.
    void set_fill_status(FillStatus status);
    Tokens fill_tokens() const;
    void set_fill_tokens(Tokens tokens);
    // Empty while unfinished; else the time since the status first became finished.
    std::optional<std::chrono::steady_clock::duration> fill_finished_elapsed() const;
    std::optional<PagePdf> page_pdf() const;
    void set_page_pdf(PagePdf pdf);

  private:
    mutable std::mutex m_status_mutex;
    FillStatus m_status;
    mutable std::mutex m_tokens_mutex;
    Tokens m_tokens;
    mutable std::mutex m_finished_mutex;
    std::optional<std::chrono::steady_clock::time_point> m_finished_at;
    mutable std::mutex m_pdf_mutex;
    std::optional<PagePdf> m_page_pdf;
    FillClock m_clock;
};

// Marks the fill "cancelled" when released while its status is still unfinished.
class FillGuard {
  public:
    explicit FillGuard(std::shared_ptr<FillHandle> fill) : m_fill(std::move(fill)) {}
    FillGuard(const FillGuard&) = delete;
    FillGuard& operator=(const FillGuard&) = delete;
    ~FillGuard();

  private:
    std::shared_ptr<FillHandle> m_fill;
};

struct FillEntry {
    std::string application_id;
    std::string task_id;
    std::shared_ptr<FillHandle> fill_handle;
    async::Sender<Answer> answer_sender;
};

using FillMap = std::unordered_map<std::string, FillEntry>;

struct FillRegistry {
    std::mutex mutex;
    FillMap fills;
};

// Removes fills finished for at least 60 s, then keeps at most the 16 most recently finished.
// The caller holds the registry lock.
void prune_fills(FillMap& fills);

// The start-up purge job, taken by the first fill task that looks.
struct StartupPurgeSlot {
    async::AsyncMutex mutex;
    std::optional<async::JoinHandle<void>> job;
};

// Everything a new fill task is handed.
struct FillStart {
    std::string application_id;
    std::string task_id;
    bool show_browser = false;
    std::optional<PagePdfTarget> page_pdf_target;
    CreateMode create = CreateMode::ask;
    std::shared_ptr<const PortalServices> services;
    net::HttpClient service_client;
    std::shared_ptr<StartupPurgeSlot> purge_slot;
    std::shared_ptr<FillHandle> fill_handle;
    async::Receiver<Answer> answers;
};

// Starts the fill task of a new fill on the worker pool; the caller keeps no handle of it.
using FillTaskStarter = std::function<void(FillStart)>;

struct PortalState {
    std::shared_ptr<const PortalServices> services;
    net::HttpClient service_client;
    std::shared_ptr<StartupPurgeSlot> purge_slot;
    FillRegistry registry;
};

} // namespace pellora::portal
