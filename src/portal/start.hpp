// Starting a fill: the page-PDF name is checked and placed in the effective save folder, then,
// under one hold of the registry lock, the command joins the unfinished fill of the same
// application and task, refuses while another fill is unfinished, or registers a new fill and
// starts its task. At most one fill is unfinished at any time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "async/asio.hpp"
#include "base/result.hpp"
#include "portal/fill.hpp"
#include "save_folder/save_folder.hpp"

namespace pellora::portal {

inline constexpr std::string_view k_invalid_file_name = "invalid file name";
inline constexpr std::string_view k_portal_active = "portal_active";

// The name a page PDF is kept under: the requested name reduced to its last component and
// trimmed (its letter case kept), ending in ".pdf" in any ASCII case, without a NUL byte.
// Error: "invalid file name".
Result<std::string> page_pdf_file_name(std::string_view requested);

// The fill's start options with the page-PDF target resolved.
struct CheckedStart {
    std::string application_id;
    std::string task_id;
    Tokens tokens;
    bool show_browser = false;
    std::optional<PagePdfTarget> page_pdf_target;
    CreateMode create = CreateMode::ask;
};

// The registry step: prune, then join, refuse ("portal_active") or register a new fill under a
// fresh 16-hex handle and hand it to the starter once the lock is released. A starter that
// throws leaves nothing of the new fill in the registry. Returns the fill's handle.
Result<std::string> join_or_register_fill(PortalState& portal, CheckedStart start,
                                          const FillTaskStarter& starter);

// The command body. Errors: "invalid file name", the default save folder's error text (only
// when a page PDF is asked for), "portal_active".
async::Task<Result<std::string>>
portal_start(PortalState& portal, const save::SaveFolderState& folder, std::string application_id,
             std::string task_id, Tokens tokens, StartOptions options, FillTaskStarter starter);

} // namespace pellora::portal
