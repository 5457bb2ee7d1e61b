#include "portal/services/context.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "base/panic.hpp"
#include "base/random.hpp"

namespace pellora::portal {

FillContext make_fill_context(FillStart start) {
    // The keys of the released-login hash are fresh for every fill, so a hash never means
    // anything outside the fill that made it.
    std::array<std::uint8_t, 16> key_bytes{};
    if (auto filled = fill_os_random(key_bytes); !filled)
        panic("OS random source: " + filled.error());

    FillContext context{
        .page_pdf_target = std::move(start.page_pdf_target),
        .show_browser = start.show_browser,
        .call_context = CallContext{std::move(start.application_id), std::move(start.task_id),
                                    std::move(start.services), std::move(start.service_client)},
        .fill_handle = std::move(start.fill_handle),
        .answers = std::move(start.answers),
        .create_mode = start.create,
    };
    std::memcpy(&context.hash_keys[0], key_bytes.data(), 8);
    std::memcpy(&context.hash_keys[1], key_bytes.data() + 8, 8);
    secure_zero(key_bytes.data(), key_bytes.size());
    return context;
}

FillStatus failed_status(FailureReason reason, const FillContext& context) {
    FillFailure failure;
    failure.reason = reason;
    failure.stage = context.stage;
    failure.support_ref = context.support_ref;
    failure.create = context.create;
    return status::Failed{std::move(failure)};
}

} // namespace pellora::portal
