// Real peers for the self-update tests: the loopback release store (tests/fakes/release_store.py)
// serving a folder, the minisign tool making key pairs and signatures, and gzip-compressed tar
// archives written with libarchive, including the hostile entries no release tool would make.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "net/http_client.hpp"
#include "support/fake_process.hpp"

namespace pellora::testing {

namespace fs = std::filesystem;

inline void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

inline Bytes bytes_of(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A private temporary folder, removed with the object.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/pellora-update-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        m_path = fs::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }

  private:
    fs::path m_path;
};

// Runs a program to its end; its exit status, or a failure to start it.
inline int run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::optional<std::string>& directory = std::nullopt) {
    SpawnOptions options;
    options.program = program;
    options.args = args;
    options.working_directory = directory;
    options.stdin_mode = Stdio::Null;
    options.stdout_mode = Stdio::Null;
    options.on_drop = OnDrop::KillGroup;
    auto child = spawn(options);
    if (!child)
        throw std::runtime_error("cannot start " + program + ": " + child.error());
    const auto status = child->wait();
    return status.success() ? 0 : (status.code >= 0 ? status.code : 128 + status.signal);
}

// A minisign key pair made by the minisign tool, without a password.
class MinisignKey {
  public:
    // A pair made beforehand, in files.
    MinisignKey(fs::path public_file, fs::path secret_file)
        : m_public(std::move(public_file)), m_secret(std::move(secret_file)) {}

    explicit MinisignKey(const fs::path& dir)
        : m_public(dir / "key.pub"), m_secret(dir / "key.sec") {
        fs::create_directories(dir);
        const int status = run_program(
            "minisign", {"-G", "-f", "-W", "-p", m_public.string(), "-s", m_secret.string()});
        if (status != 0)
            throw std::runtime_error("minisign -G failed");
    }

    // The public-key file as builds carry it: the whole file in standard base64.
    std::string public_key_base64() const { return base64_encode(as_bytes(read_bytes(m_public))); }
    std::string public_key_file() const { return read_bytes(m_public); }

    // The signature file minisign writes for the file: prehashed by default, legacy on request.
    std::string sign(const fs::path& file, bool legacy = false,
                     const std::string& trusted_comment = "pellora test release") const {
        const auto signature = fs::path(file.string() + ".minisig");
        std::vector<std::string> args = {"-S",           "-s", m_secret.string(),  "-m",
                                         file.string(),  "-x", signature.string(), "-t",
                                         trusted_comment};
        if (legacy)
            args.push_back("-l");
        if (run_program("minisign", args) != 0)
            throw std::runtime_error("minisign -S failed");
        return read_bytes(signature);
    }

    // Whether the minisign tool itself accepts the signature file for the file.
    bool tool_verifies(const fs::path& file, const fs::path& signature) const {
        return run_program("minisign", {"-V", "-q", "-p", m_public.string(), "-m", file.string(),
                                        "-x", signature.string()}) == 0;
    }

  private:
    fs::path m_public, m_secret;
};

// One entry of a test archive.
struct TarEntry {
    enum class Kind { File, Folder, Symlink, Hardlink, CharDevice, Fifo };
    std::string name;
    std::string content;
    Kind kind = Kind::File;
    unsigned mode = 0755;
    // The target of a link.
    std::string link;
};

// A gzip-compressed tar archive (pax) of the entries, in their order.
inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
    std::vector<char> buffer(1u << 22);
    std::size_t used = 0;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    if (archive_write_open_memory(writer, buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error("cannot open an archive in memory");
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_perm(entry, item.mode);
        switch (item.kind) {
        case TarEntry::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
            break;
        case TarEntry::Kind::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case TarEntry::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.link.c_str());
            break;
        case TarEntry::Kind::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.link.c_str());
            break;
        case TarEntry::Kind::CharDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        case TarEntry::Kind::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        archive_write_header(writer, entry);
        if (item.kind == TarEntry::Kind::File && !item.content.empty())
            archive_write_data(writer, item.content.data(), item.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return std::string(buffer.data(), used);
}

// A GET whose whole answer body is returned as text (status and body).
inline std::pair<int, std::string> http_get(const std::string& url) {
    static const auto client = net::HttpClient::create({}).value();
    return async::block_on([&]() -> async::Task<std::pair<int, std::string>> {
        // Named first: GCC 12 destroys a temporary inside a co_await expression twice.
        net::Request request{.url = url};
        auto response = co_await client.send(std::move(request));
        if (!response)
            co_return std::pair<int, std::string>(-1, response.error());
        std::string body;
        while (true) {
            auto chunk = co_await response->next_chunk();
            if (!chunk || !*chunk)
                break;
            body.append((*chunk)->begin(), (*chunk)->end());
        }
        co_return std::pair<int, std::string>(response->status(), body);
    }());
}

// The loopback release store, serving the files of its own folder, on a free port or the one
// given. It ends with the object.
class ReleaseStore {
  public:
    explicit ReleaseStore(int port = 0)
        : m_process("the release store", "release_store.py", arguments(m_root.path(), port)) {}

    const fs::path& root() const { return m_root.path(); }
    std::string url(const std::string& path) const { return m_process.origin() + path; }

    // Serves the bytes at the path, with status 200 or the given one.
    void put(const std::string& path, const std::string& bytes) const {
        write_bytes(file(path), bytes);
        std::error_code ignored;
        fs::remove(file(path + ".status"), ignored);
    }
    void answer_status(const std::string& path, int status) const {
        write_bytes(file(path + ".status"), std::to_string(status));
    }
    void remove(const std::string& path) const {
        std::error_code ignored;
        fs::remove(file(path), ignored);
        fs::remove(file(path + ".status"), ignored);
    }
    // Requests for the path wait until open() is called.
    void hold(const std::string& path) const { write_bytes(file(path + ".hold"), ""); }
    void open(const std::string& path) const { fs::remove(file(path + ".hold")); }

    int hits(const std::string& path) const {
        return std::stoi(http_get(url("/_store/hits?path=" + path)).second);
    }
    // Waits (10 s at most) until n requests for the path have arrived.
    bool wait_for_hits(const std::string& path, int n) const {
        return http_get(url("/_store/wait?path=" + path + "&n=" + std::to_string(n))).first == 200;
    }
    // The last request's headers for the path.
    nlohmann::json headers(const std::string& path) const {
        return nlohmann::json::parse(http_get(url("/_store/headers?path=" + path)).second);
    }

  private:
    fs::path file(const std::string& path) const { return m_root.path() / path.substr(1); }

    static std::vector<std::string> arguments(const fs::path& root, int port) {
        std::vector<std::string> args = {root.string()};
        if (port != 0)
            args.push_back(std::to_string(port));
        return args;
    }

    TempDir m_root; // made before the store starts in it
    FakeProcess m_process;
};

// Where the tests' release store keeps the manifest, as the endpoint names it on this machine.
inline const std::string k_manifest_path = "/linux/x86_64/latest.json";

inline std::string package_path(const std::string& version) {
    return "/releases/pellora-" + version + ".tar.gz";
}

// Serves a release: the package, signed by the key with the minisign tool, and a manifest that
// names its version, address and signature.
inline void publish(const ReleaseStore& store, const MinisignKey& key, const std::string& version,
                    const std::string& package, bool legacy = false) {
    const auto path = package_path(version);
    store.put(path, package);
    const auto signature = key.sign(store.root() / path.substr(1), legacy);
    const nlohmann::json manifest = {{"version", version},
                                     {"url", store.url(path)},
                                     {"signature", base64_encode(as_bytes(signature))},
                                     {"notes", "Fixes."},
                                     {"pub_date", "2026-01-02T03:04:05Z"}};
    store.put(k_manifest_path, manifest.dump());
}

} // namespace pellora::testing
