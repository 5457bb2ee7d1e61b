// The synchronous portal commands, run on the main thread: a fill's status (with fresh tokens
// for it), an answer to a waiting fill, the unfinished fills of an application, whether any fill
// is unfinished, and whether the runtime executable is installed. Arguments are read by the
// dispatcher; the registry lock is held only for lookups and copies, never while JSON is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "portal/fill.hpp"

namespace pellora::portal {

inline constexpr std::string_view k_unknown_portal_fill = "unknown portal fill";

// The fill's status object. Given tokens replace the fill's own; a finished status prunes the
// registry after it has been copied. Error: "unknown portal fill" (nothing changes).
Result<nlohmann::ordered_json> portal_status(PortalState& portal, const std::string& handle,
                                             std::optional<Tokens> tokens);

// Queues the answer on the fill's channel, whatever its status. Error: "unknown portal fill",
// also once the fill's task has ended.
Result<> portal_answer(PortalState& portal, const std::string& handle, Answer answer);

// (task id, handle) of every unfinished fill of the application, after a prune.
std::vector<std::pair<std::string, std::string>>
portal_active_for(PortalState& portal, const std::string& application_id);

// Whether any fill is unfinished, after a prune.
bool portal_has_active_fills(PortalState& portal);

// Whether the runtime path names an existing regular file (links followed).
bool portal_available(const PortalServices& services);

} // namespace pellora::portal
