/*
 * Answers questions about running portal fills and passes answers to them, through a registry that
 * maps each handle to its entry. The four functions that use the registry hold its mutex while
 * they touch the map, and three of them also prune it, so a status query can change the map. An
 * unknown handle is an error.
 */
#include "portal/commands.hpp"

#include <mutex>
#include <sys/stat.h>

namespace pellora::portal {

Result<nlohmann::ordered_json> portal_status(PortalState& portal, const std::string& handle,
                                             std::optional<Tokens> tokens) {
    FillStatus status;
    std::optional<PagePdf> page_pdf;
    {
        const std::lock_guard lock(portal.registry.mutex);
        auto& fills = portal.registry.fills;
        const auto found = fills.find(handle);
        if (found == fills.end())
            return fail(std::string(k_unknown_portal_fill));
        // The handle is kept alive by this reference if the prune below removes the entry.
        const auto fill = found->second.fill_handle;
        if (tokens)
            fill->set_fill_tokens(std::move(*tokens));
        // Status and PDF are copied before the prune, so the call that first sees a finished fill
        // still returns its result.
        status = fill->fill_status();
        page_pdf = fill->page_pdf();
        if (is_finished(status))
            prune_fills(fills);
    }
    // Works on local copies only, so the registry is already unlocked here.
    return write_fill_status(status, page_pdf);
}

Result<> portal_answer(PortalState& portal, const std::string& handle, Answer answer) {
    const std::lock_guard lock(portal.registry.mutex);
    auto& fills = portal.registry.fills;
    const auto found = fills.find(handle);
    // Sending never waits; it fails once the fill's task has let go of the receiving end.
    if (found == fills.end() || !found->second.answer_sender.send(std::move(answer)))
        return fail(std::string(k_unknown_portal_fill));
    return {};
}

std::vector<std::pair<std::string, std::string>>
portal_active_for(PortalState& portal, const std::string& application_id) {
    std::vector<std::pair<std::string, std::string>> active;
    const std::lock_guard lock(portal.registry.mutex);
    auto& fills = portal.registry.fills;
    prune_fills(fills);
    for (const auto& [handle, entry] : fills) {
        // Checked even after the prune, so a finished fill still in the map is not listed.
        if (entry.application_id == application_id &&
            !is_finished(entry.fill_handle->fill_status()))
            active.emplace_back(entry.task_id, handle);
    }
    return active;
}

bool portal_has_active_fills(PortalState& portal) {
    const std::lock_guard lock(portal.registry.mutex);
    auto& fills = portal.registry.fills;
    prune_fills(fills);
    for (const auto& [handle, entry] : fills) {
        if (!is_finished(entry.fill_handle->fill_status()))
            return true;
    }
    return false;
}

bool portal_available(const PortalServices& services) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts; a directory or missing path
    // does not.
    return ::stat(services.runtime_path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace pellora::portal
