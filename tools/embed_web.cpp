// Build-time generator of the embedded web-file table.
//
//   pellora_embed_web --out FILE.cpp --web-dir DIR [--script NAME=PATH ...]
//
// Every regular file under DIR becomes one entry: its URL path ("/" + the path relative to DIR)
// and the file compressed as one brotli stream (quality 11, 22-bit window). Each --script is a
// script the shell injects into the page: its text is embedded as is and its SHA-256 hash joins
// the policy's global script-hash list. The output defines config::embedded_web_files().

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
    std::cerr << "pellora_embed_web: " << message << "\n";
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die("cannot read " + path.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string brotli_compress(const std::string& data) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0)
        size = data.size() + 1024;
    std::string out(size, '\0');
    BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 11);
    BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, 22);
    BrotliEncoderSetParameter(state, BROTLI_PARAM_SIZE_HINT, static_cast<uint32_t>(data.size()));
    std::size_t available_in = data.size();
    auto next_in = reinterpret_cast<const uint8_t*>(data.data());
    std::size_t available_out = out.size();
    auto next_out = reinterpret_cast<uint8_t*>(out.data());
    if (!BrotliEncoderCompressStream(state, BROTLI_OPERATION_FINISH, &available_in, &next_in,
                                     &available_out, &next_out, nullptr) ||
        !BrotliEncoderIsFinished(state))
        die("brotli compression failed");
    BrotliEncoderDestroyInstance(state);
    out.resize(out.size() - available_out);
    return out;
}

std::string sha256_base64(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    unsigned char encoded[64];
    const int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

std::string byte_array(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 5 + 64);
    char cell[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(cell, sizeof cell, "%u,", static_cast<unsigned char>(bytes[i]));
        out += cell;
        if (i % 24 == 23)
            out += '\n';
    }
    return out;
}

// A C++ string literal holding any bytes.
std::string cpp_literal(const std::string& text) {
    std::string out = "\"";
    char cell[8];
    for (unsigned char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n\"\n\"";
        } else if (c >= 0x20 && c < 0x7F && c != '?') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(cell, sizeof cell, "\\%03o", c);
            out += cell;
        }
    }
    return out + "\"";
}

struct Entry {
    std::string url_path;
    std::string compressed;
};

struct Script {
    std::string name;
    std::string source;
    std::string hash;
};

} // namespace

int main(int argc, char** argv) {
    std::string out_path, web_dir;
    std::vector<Script> scripts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--out" && i + 1 < argc) {
            out_path = argv[++i];
        } else if (arg == "--web-dir" && i + 1 < argc) {
            web_dir = argv[++i];
        } else if (arg == "--script" && i + 1 < argc) {
            const std::string pair = argv[++i];
            const auto eq = pair.find('=');
            if (eq == std::string::npos)
                die("--script needs NAME=PATH");
            Script script{pair.substr(0, eq), read_file(pair.substr(eq + 1)), {}};
            script.hash = "'sha256-" + sha256_base64(script.source) + "'";
            scripts.push_back(std::move(script));
        } else {
            die("unknown argument " + arg);
        }
    }
    if (out_path.empty() || web_dir.empty())
        die("usage: pellora_embed_web --out FILE --web-dir DIR [--script NAME=PATH ...]");

    std::vector<Entry> entries;
    if (fs::exists(web_dir)) {
        for (const auto& item : fs::recursive_directory_iterator(web_dir)) {
            if (!item.is_regular_file())
                continue;
            const std::string relative = fs::relative(item.path(), web_dir).generic_string();
            entries.push_back({"/" + relative, brotli_compress(read_file(item.path()))});
        }
    }
    // Sorted by path bytes, so the lookup can bisect.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.url_path < b.url_path; });
    std::sort(scripts.begin(), scripts.end(),
              [](const Script& a, const Script& b) { return a.name < b.name; });

    std::ostringstream cpp;
    cpp << "// Generated by pellora_embed_web. Do not edit.\n"
        << "#include \"config/config.hpp\"\n\n"
        << "namespace pellora::config {\nnamespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
        cpp << "const std::uint8_t k_file_" << i << "[] = {\n"
            << byte_array(entries[i].compressed) << "};\n";
    cpp << "\nconst WebFile k_entries[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
        cpp << "    {" << cpp_literal(entries[i].url_path) << ", {k_file_" << i << ", "
            << entries[i].compressed.size() << "}},\n";
    if (entries.empty())
        cpp << "    {\"\", {}},\n";
    cpp << "};\n\n";

    cpp << "const std::string_view k_global_hashes[] = {\n";
    for (const auto& s : scripts)
        cpp << "    " << cpp_literal(s.hash) << ",\n";
    if (scripts.empty())
        cpp << "    \"\",\n";
    cpp << "};\n\n";

    // The page holds no inline script of its own, so its own list is empty.
    const bool has_index = std::any_of(entries.begin(), entries.end(),
                                       [](const Entry& e) { return e.url_path == "/index.html"; });
    cpp << "const std::pair<std::string_view, std::span<const std::string_view>> k_file_hashes[] = "
           "{\n"
        << (has_index ? "    {\"/index.html\", {}},\n" : "    {\"\", {}},\n") << "};\n\n";

    cpp << "const InjectedScript k_scripts[] = {\n";
    for (const auto& s : scripts)
        cpp << "    {" << cpp_literal(s.name) << ",\n"
            << cpp_literal(s.source) << ",\n"
            << cpp_literal(s.hash) << "},\n";
    if (scripts.empty())
        cpp << "    {\"\", \"\", \"\"},\n";
    cpp << "};\n\n";

    cpp << "const WebFiles k_web_files{\n"
        << "    std::span<const WebFile>(k_entries, " << entries.size() << "),\n"
        << "    std::span<const std::string_view>(k_global_hashes, " << scripts.size() << "),\n"
        << "    std::span<const std::pair<std::string_view, std::span<const "
           "std::string_view>>>(k_file_hashes, "
        << (has_index ? 1 : 0) << "),\n"
        << "    std::span<const InjectedScript>(k_scripts, " << scripts.size() << "),\n"
        << "};\n\n"
        << "} // namespace\n\n"
        << "const WebFiles& embedded_web_files() { return k_web_files; }\n\n"
        << "} // namespace pellora::config\n";

    const std::string text = cpp.str();
    // Leave an unchanged output alone, so dependants are not rebuilt for nothing.
    if (fs::exists(out_path) && read_file(out_path) == text)
        return 0;
    fs::create_directories(fs::path(out_path).parent_path());
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        die("cannot write " + out_path);
    return 0;
}
