/*
 * Picks a free name for the page PDF and judges the PDF a runtime reports, in both cases without
 * opening a file.
 */
#include "portal/flow/page_pdf.hpp"

#include <sys/stat.h>

#include "save_folder/downloads.hpp"

namespace pellora::portal {

std::optional<std::filesystem::path> choose_page_pdf_path(const PagePdfTarget& target) {
    auto names = save::unique_file_names(target.folder, target.file_name);
    while (auto candidate = names.next()) {
        struct stat st {};
        // The answer holds for this moment; nothing reserves the name.
        if (::lstat(candidate->c_str(), &st) != 0)
            return std::move(*candidate);
    }
    return std::nullopt;
}

bool page_pdf_acceptable(const PagePdf& pdf) {
    // The length test also keeps size() - 4 from wrapping below zero.
    if (pdf.pages == 0 || pdf.path.size() < 4)
        return false;
    std::string tail = pdf.path.substr(pdf.path.size() - 4);
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return tail == ".pdf";
}

} // namespace pellora::portal
