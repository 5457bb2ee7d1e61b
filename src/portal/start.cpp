#include "portal/start.hpp"

#include <exception>
#include <utility>

#include "async/runtime.hpp"
#include "base/panic.hpp"
#include "base/random.hpp"
#include "save_folder/downloads.hpp"

namespace pellora::portal {
namespace {

bool ends_with_pdf(std::string_view name) {
    if (name.size() < 4)
        return false;
    constexpr std::string_view suffix = ".pdf";
    const auto tail = name.substr(name.size() - 4);
    for (std::size_t i = 0; i < 4; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i])
            return false;
    }
    return true;
}

// The effective save folder at this moment: the chosen one when usable, else Downloads, whose
// lookup failing fails the call even when a folder is chosen.
Result<std::filesystem::path> effective_save_folder(const save::SaveFolderState& folder) {
    auto chosen = save::current_folder(folder);
    auto downloads = PELLORA_TRY(save::default_folder());
    return save::effective_folder(chosen, downloads).folder;
}

} // namespace

Result<std::string> page_pdf_file_name(std::string_view requested) {
    auto name = save::sanitize_file_name(requested);
    // A NUL byte would cut the name short at the file system, past the ".pdf" check.
    if (!name || !ends_with_pdf(*name) || name->find('\0') != std::string::npos)
        return fail(std::string(k_invalid_file_name));
    return std::move(*name);
}

Result<std::string> join_or_register_fill(PortalState& portal, CheckedStart start,
                                          const FillTaskStarter& starter) {
    if (!starter)
        panic("portal_start without a fill task");
    std::string handle;
    std::optional<FillStart> fill_start;
    {
        const std::lock_guard lock(portal.registry.mutex);
        auto& fills = portal.registry.fills;
        prune_fills(fills);
        for (auto& [existing_handle, entry] : fills) {
            if (is_finished(entry.fill_handle->fill_status()))
                continue;
            if (entry.application_id != start.application_id || entry.task_id != start.task_id)
                return fail(std::string(k_portal_active));
            // The running fill keeps its own options; only its tokens are refreshed.
            entry.fill_handle->set_fill_tokens(std::move(start.tokens));
            return existing_handle;
        }

        handle = os_random_hex(8);
        auto fill = std::make_shared<FillHandle>(std::move(start.tokens));
        auto [sender, receiver] = async::unbounded_channel<Answer>();
        fills.insert_or_assign(
            handle, FillEntry{start.application_id, start.task_id, fill, std::move(sender)});
        fill_start.emplace(FillStart{
            .application_id = std::move(start.application_id),
            .task_id = std::move(start.task_id),
            .show_browser = start.show_browser,
            .page_pdf_target = std::move(start.page_pdf_target),
            .create = start.create,
            .services = portal.services,
            .service_client = portal.service_client,
            .purge_slot = portal.purge_slot,
            .fill_handle = std::move(fill),
            .answers = std::move(receiver),
        });
    }
    try {
        starter(std::move(*fill_start));
    } catch (...) {
        // A fill whose task never started must not block every later start.
        const std::lock_guard lock(portal.registry.mutex);
        portal.registry.fills.erase(handle);
        throw;
    }
    return handle;
}

async::Task<Result<std::string>>
portal_start(PortalState& portal, const save::SaveFolderState& folder, std::string application_id,
             std::string task_id, Tokens tokens, StartOptions options, FillTaskStarter starter) {
    std::optional<PagePdfTarget> target;
    if (options.page_pdf) {
        auto name = PELLORA_CO_TRY(page_pdf_file_name(*options.page_pdf));
        // The folder lookup reads files and tests a directory: a blocking job. The job and its
        // handle are named locals (GCC 12 and temporaries across a co_await).
        auto lookup = [&folder] { return effective_save_folder(folder); };
        auto job = async::spawn_blocking(std::move(lookup));
        auto looked_up = co_await job.join();
        if (!looked_up)
            co_return fail(std::move(looked_up).error());
        auto effective = PELLORA_CO_TRY(std::move(*looked_up));
        target.emplace(PagePdfTarget{std::move(effective), std::move(name)});
    }
    co_return join_or_register_fill(portal,
                                    CheckedStart{std::move(application_id), std::move(task_id),
                                                 std::move(tokens), options.show_browser,
                                                 std::move(target), options.create},
                                    starter);
}

} // namespace pellora::portal
