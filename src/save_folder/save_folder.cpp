#include "save_folder/save_folder.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "async/runtime.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "save_folder/file_util.hpp"

namespace pellora::save {
namespace {

constexpr std::string_view k_settings_file_name = "save-folder.json";

// Reads the settings file's JSON as events, so that a "folder" key given twice can be told
// apart from one given once (a parsed object would silently keep one of them). Nesting deeper
// than our reader of outside JSON allows is refused like any other malformed file.
class StoredFolderReader {
  public:
    using json = nlohmann::json;

    // Meant to be read after the parse. Exactly one "folder" key or exactly one array element is
    // accepted, so {"folder":"/a","folder":"/b"} counts two keys and gives nothing. A single value
    // that is not a string also gives nothing, because value() left m_folder empty.
    std::optional<std::string> result() const {
        if (m_failed || m_depth != 0)
            return std::nullopt;
        if (m_top == Top::Object && m_folder_keys == 1)
            return m_folder;
        if (m_top == Top::Array && m_elements == 1)
            return m_folder;
        return std::nullopt;
    }

    // Scalars other than strings arrive as a null pointer: their content is irrelevant, but they
    // must still be counted and must clear a stored text.
    bool null() { return value(nullptr); }
    bool boolean(bool) { return value(nullptr); }
    bool number_integer(json::number_integer_t) { return value(nullptr); }
    bool number_unsigned(json::number_unsigned_t) { return value(nullptr); }
    bool number_float(json::number_float_t, const json::string_t&) { return value(nullptr); }
    bool string(json::string_t& text) { return value(&text); }
    bool binary(json::binary_t&) { return value(nullptr); }

    bool start_object(std::size_t) {
        if (!enter())
            return false;
        // At depth 0 this is the top-level value. Deeper down, the object is itself a value of its
        // parent and is reported as one without text, so {"folder":{}} yields no folder. That has
        // to happen before the depth grows, or value() would look at the wrong level.
        if (m_depth == 0)
            m_top = Top::Object;
        else
            value(nullptr);
        ++m_depth;
        return true;
    }
    bool end_object() {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) {
        if (!enter())
            return false;
        // The same order as for objects: in [["/a"]] the inner array counts as the one element,
        // without text, and "/a" at depth 2 is ignored.
        if (m_depth == 0)
            m_top = Top::Array;
        else
            value(nullptr);
        ++m_depth;
        return true;
    }
    bool end_array() {
        --m_depth;
        return true;
    }
    bool key(json::string_t& name) {
        // Keys of nested objects are ignored, so {"x":{"folder":"/a"}} does not count. The flag
        // stays set until the next key at this level, which is how value() knows what it belongs
        // to.
        if (m_depth == 1) {
            m_at_folder_key = name == "folder";
            if (m_at_folder_key)
                ++m_folder_keys;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        m_failed = true;
        // Returning false from a handler makes sax_parse stop and return false.
        return false;
    }

  private:
    enum class Top { None, Scalar, Object, Array };

    // Ends the parse at an array or object that would be nested too deep.
    bool enter() {
        // Checked before the depth is raised, so k_max_json_depth is the deepest nesting that can
        // be reached.
        if (static_cast<std::size_t>(m_depth) < k_max_json_depth)
            return true;
        m_failed = true;
        return false;
    }

    // A value at the current depth; only values directly inside the top-level value matter.
    bool value(const std::string* text) {
        if (m_depth == 0) {
            m_top = Top::Scalar;
            return true;
        }
        if (m_depth != 1)
            return true;
        if (m_top == Top::Array) {
            // Each element overwrites m_folder, which does no harm because result() refuses any
            // count other than one.
            ++m_elements;
            m_folder = text ? std::optional<std::string>(*text) : std::nullopt;
        } else if (m_at_folder_key) {
            m_folder = text ? std::optional<std::string>(*text) : std::nullopt;
        }
        return true;
    }

    Top m_top = Top::None;
    // The number of arrays and objects currently open; 0 means outside the top-level value.
    int m_depth = 0;
    bool m_failed = false;
    bool m_at_folder_key = false;
    int m_folder_keys = 0;
    int m_elements = 0;
    std::optional<std::string> m_folder;
};

std::optional<std::filesystem::path> read_settings_file(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    const auto bytes = read_to_end(fd.get());
    if (!bytes)
        return std::nullopt;
    return parse_stored_folder(*bytes);
}

// Writes the whole file next to its final name and renames it into place, so that a write that
// fails half-way leaves the previous settings intact.
Result<> write_settings_file(const std::filesystem::path& file, std::string_view bytes) {
    // A temporary file left behind by an earlier run that ended half-way (possibly under the
    // same process id) must not block saving, so a taken name moves on to the next one.
    constexpr int k_attempts = 64;
    // Shared by all calls in the process, so concurrent saves draw different numbers; the process
    // id keeps other running processes apart.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temp;
    int raw = -1;
    int open_error = 0;
    for (int attempt = 0; attempt < k_attempts && raw < 0; ++attempt) {
        // The temporary file sits in the same directory as the final one, because rename cannot
        // cross file systems.
        temp = file.parent_path() /
               ("." + file.filename().string() + ".tmp." + std::to_string(::getpid()) + "." +
                std::to_string(counter.fetch_add(1)));
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Saved at once, since later calls may change errno before the error is reported.
        open_error = errno;
        // A taken name or an interrupted call uses up one attempt and goes on with a new number;
        // any other error ends the loop at once.
        if (raw < 0 && open_error != EEXIST && open_error != EINTR)
            break;
    }
    if (raw < 0)
        return fail(os_error_text(open_error));
    UniqueFd fd(raw);
    auto written = write_all(fd.get(), as_bytes(bytes));
    if (written) {
        // Closing comes before the rename so that an error reported only by close still keeps the
        // old settings file in place.
        if (::close(fd.release()) != 0)
            written = fail(last_os_error());
    }
    if (written && ::rename(temp.c_str(), file.c_str()) != 0)
        written = fail(last_os_error());
    // Reached with a failure from the write, the close or the rename; in each case the temporary
    // file still has its own name and is removed.
    if (!written)
        ::unlink(temp.c_str());
    return written;
}

// A selection the picker hands back: a local path, or a file URL of a local file.
Result<std::filesystem::path> selection_to_local_path(const std::filesystem::path& selection) {
    const std::string& text = selection.native();
    if (text.starts_with("file://")) {
        std::string_view rest = std::string_view(text).substr(7);
        if (rest.starts_with("localhost/"))
            rest.remove_prefix(9);
        if (!rest.starts_with('/'))
            return fail("URL is not a valid path");
        return std::filesystem::path(percent_decode(rest));
    }
    const auto colon = text.find(':');
    const auto slash = text.find('/');
    if (colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash) &&
        text.compare(colon, 3, "://") == 0)
        return fail("URL is not a valid path");
    return selection;
}

} // namespace

// The initializers depend on the member order: m_settings_file is declared before m_chosen, so the
// path is ready when the file is read.
SaveFolderState::SaveFolderState(const std::filesystem::path& config_dir)
    : m_settings_file(config_dir / k_settings_file_name),
      m_chosen(read_settings_file(m_settings_file)) {}

std::optional<std::filesystem::path> parse_stored_folder(std::string_view bytes) {
    // The reader skips a byte-order mark on its own; the settings file never has one.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    StoredFolderReader reader;
    if (!nlohmann::json::sax_parse(bytes, &reader))
        return std::nullopt;
    auto folder = reader.result();
    if (!folder)
        return std::nullopt;
    return std::filesystem::path(*folder);
}

// Returns a copy because a reference would outlive the lock and could be read while
// persist_save_folder replaces the value.
std::optional<std::filesystem::path> current_folder(const SaveFolderState& state) {
    std::lock_guard lock(state.m_mutex);
    return state.m_chosen;
}

Result<std::filesystem::path> default_folder() {
    return paths::download_dir();
}

EffectiveFolder effective_folder(const std::optional<std::filesystem::path>& chosen,
                                 const std::filesystem::path& downloads) {
    if (!chosen)
        return {downloads, std::nullopt};
    // A path with a NUL byte cannot be examined: the system call would see only the part
    // before it, which may well be a directory.
    const bool examinable = chosen->native().find('\0') == std::string::npos;
    std::error_code ec;
    // The error code overload turns failures, such as a folder that may not be searched, into
    // false instead of an exception, so they lead to the fallback.
    if (examinable && std::filesystem::is_directory(*chosen, ec))
        return {*chosen, std::nullopt};
    // The stored choice is left untouched, so the folder is used again once it reappears.
    return {downloads, *chosen};
}

std::string display_path(const std::filesystem::path& path,
                         const std::optional<std::filesystem::path>& home) {
    if (home) {
        // The rest is empty when the path is the home directory itself, which leaves a plain "~".
        // With home "/home/ann", "/home/ann/Out" gives "~/Out" and "/home/annex" stays whole.
        if (auto rest = components_below(path, *home)) {
            std::string text = "~";
            for (const auto& name : *rest) {
                text += '/';
                text += name;
            }
            return utf8_lossy(text);
        }
    }
    return utf8_lossy(path.native());
}

nlohmann::ordered_json folder_info(const EffectiveFolder& effective) {
    auto home_lookup = paths::home_dir();
    std::optional<std::filesystem::path> home;
    // A failed home lookup is not an error here; the paths are then shown in full.
    if (home_lookup)
        home = std::move(*home_lookup);
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    info["path"] = utf8_lossy(effective.folder.native());
    info["display"] = display_path(effective.folder, home);
    info["missing"] = effective.missing
                          ? nlohmann::ordered_json(display_path(*effective.missing, home))
                          : nlohmann::ordered_json(nullptr);
    return info;
}

Result<> persist_save_folder(SaveFolderState& state, std::filesystem::path folder) {
    const auto& file = state.m_settings_file;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec)
        return fail(os_error_text(ec.value()));
    // Must come before dump(), which by default throws on strings that are not valid UTF-8.
    if (!is_valid_utf8(folder.native()))
        return fail("path contains invalid UTF-8 characters");
    nlohmann::json stored = nlohmann::json::object();
    stored["folder"] = folder.native();
    // The file is written before the memory copy changes, so a failure leaves the previous choice
    // in force in both places. The lock is taken afterwards, so readers do not wait for the disk.
    PELLORA_TRY(write_settings_file(file, stored.dump()));
    std::lock_guard lock(state.m_mutex);
    state.m_chosen = std::move(folder);
    return {};
}

std::optional<std::filesystem::path> pick_folder(const FolderPickerAt& picker,
                                                 const std::string& title,
                                                 const std::filesystem::path& start_directory) {
    return picker(title, start_directory);
}

Result<nlohmann::ordered_json> save_folder(const SaveFolderState& state) {
    auto chosen = current_folder(state);
    auto downloads = PELLORA_TRY(default_folder());
    return folder_info(effective_folder(chosen, downloads));
}

async::Task<Result<nlohmann::ordered_json>>
choose_save_folder(SaveFolderState& state, std::string title, FolderPickerAt picker) {
    auto chosen = current_folder(state);
    auto downloads = default_folder();
    if (!downloads)
        co_return fail(std::move(downloads).error());
    // The picker opens at the folder in use now, which is Downloads when the chosen one is
    // missing.
    auto start = effective_folder(chosen, *downloads).folder;

    // The job and its handle are named locals: GCC 12 mishandles temporaries that live across
    // a co_await inside a coroutine.
    auto job = [picker = std::move(picker), title = std::move(title), start = std::move(start)] {
        return pick_folder(picker, title, start);
    };
    auto handle = async::spawn_blocking(std::move(job));
    auto picked = co_await handle.join();
    if (!picked)
        co_return fail(std::move(picked).error());
    // A closed picker is a success with a null reply, and nothing is stored.
    if (!*picked)
        co_return nlohmann::ordered_json(nullptr);

    auto local = selection_to_local_path(**picked);
    if (!local)
        co_return fail(std::move(local).error());
    if (local->native().find('\0') != std::string::npos)
        co_return fail(std::string(k_nul_in_path));
    std::error_code ec;
    // Resolving links and requiring the path to exist means the settings file holds an absolute
    // path that does not depend on the working directory.
    auto canonical = std::filesystem::canonical(*local, ec);
    if (ec)
        co_return fail(os_error_text(ec.value()));
    if (!std::filesystem::is_directory(canonical, ec))
        co_return fail("the chosen path is not a folder");

    // The folder is passed as a copy, because the reply below still needs it.
    if (auto stored = persist_save_folder(state, canonical); !stored)
        co_return fail(std::move(stored).error());
    auto downloads_after = default_folder();
    if (!downloads_after)
        co_return fail(std::move(downloads_after).error());
    co_return folder_info(effective_folder(canonical, *downloads_after));
}

async::Task<Result<nlohmann::ordered_json>>
choose_save_folder(SaveFolderState& state, std::string title, FolderPicker picker) {
    // Adapts a picker that takes only a title by dropping the start directory. The wrapper's type,
    // FolderPickerAt, selects the other overload in the call below, so this does not call itself.
    FolderPickerAt with_start = [picker = std::move(picker)](const std::string& t,
                                                             const std::filesystem::path&) {
        return picker(t);
    };
    co_return co_await choose_save_folder(state, std::move(title), std::move(with_start));
}

} // namespace pellora::save
