// The page PDF of a fill: where the runtime is asked to save it, and which reported PDF is kept.
#pragma once

#include <filesystem>
#include <optional>

#include "portal/fill.hpp"

namespace pellora::portal {

// The first of the target's candidate names (the name, then its numbered variants) under which
// the file system holds no entry; a dangling link counts as an entry, a lookup that fails as
// none. None when every candidate is taken. Blocking; nothing is created.
std::optional<std::filesystem::path> choose_page_pdf_path(const PagePdfTarget& target);

// A reported page PDF worth keeping: pages not 0 and a path ending in ".pdf", any letter case.
bool page_pdf_acceptable(const PagePdf& pdf);

} // namespace pellora::portal
