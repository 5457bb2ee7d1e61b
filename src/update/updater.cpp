/*
 * Fetches a release manifest, decides whether it names a newer version, downloads the package,
 * verifies its signature and hands it to install_package. UpdateFacility::prepare makes each
 * Updater from the stored settings and one HTTP client that it creates on first use. An Updater is
 * then used in order: check yields the release that download takes, and download yields the
 * verified bytes for install, which adds no signature check of its own. Requests and body reads go
 * through `within`, which turns a silent server into an error.
 */
#include "update/updater.hpp"

#include "async/race.hpp"
#include "async/runtime.hpp"
#include "base/text.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"

namespace pellora::update {

// Built complete in Updater::create, so an existing Updater has a parsed key and version. check
// and download hold their own shared pointer to it, which keeps it alive across their waits.
struct Updater::State {
    UpdaterSettings settings;
    PublicKey key;
    Version current;
    // The endpoint with its placeholders already replaced.
    std::string manifest_url;
    net::HttpClient client;
};

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains `from` is not
    // expanded again. `from` must not be empty, or the loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string duration_text(std::chrono::milliseconds duration) {
    // 30000 ms reads "30 s", but 1500 ms stays "1500 ms", so nothing is rounded away.
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

// The first branch's result, or a failure when it has not finished within the limit.
template <class T>
async::Task<Result<T>> within(async::Task<Result<T>> task, std::chrono::milliseconds limit,
                              std::string what) {
    // The limit covers this one task. read_body calls here anew for each chunk, so a long download
    // goes on as long as chunks keep arriving in time.
    auto won = co_await async::race(std::move(task), async::sleep_for(limit));
    // Index 1 is the sleep, the second branch of the race.
    if (won.index() == 1)
        co_return fail(what + " stalled: nothing arrived for " + duration_text(limit));
    co_return std::move(std::get<0>(won));
}

async::Task<Result<Bytes>> read_body(net::Response response, std::size_t limit,
                                     std::chrono::milliseconds stall, std::string what) {
    Bytes body;
    while (true) {
        auto chunk = co_await within(response.next_chunk(), stall, what);
        if (!chunk)
            co_return fail(std::move(chunk).error());
        // An empty optional, as opposed to an error, marks the end of the body.
        if (!*chunk)
            co_return body;
        // Tested before the chunk is appended, so the body never exceeds the limit and the
        // subtraction cannot wrap. With a limit of 10 and 8 bytes held, a chunk of 2 is taken and
        // one of 3 refused. The shift in the message turns bytes into whole MiB: 5242880 becomes
        // 5.
        if ((*chunk)->size() > limit - body.size())
            co_return fail(what + " is larger than " + std::to_string(limit >> 20) + " MiB");
        body.insert(body.end(), (*chunk)->begin(), (*chunk)->end());
    }
}

// The manifest's release when its version is newer than the running one.
Result<std::optional<AvailableUpdate>> newer_release(std::string_view text,
                                                     const Version& current) {
    auto manifest = PELLORA_TRY(read_release_manifest(text));
    const auto version = parse_version(manifest.version);
    if (!version)
        return fail("the release manifest's version is not a semantic version: " +
                    manifest.version);
    // An older version counts as no update, and so does one of equal precedence: 1.2.0+b is not
    // offered to a running 1.2.0+a.
    if (compare_versions(*version, current) <= 0)
        return std::optional<AvailableUpdate>();
    return std::optional<AvailableUpdate>(std::move(manifest));
}

bool is_success(int status) {
    return status >= 200 && status < 300;
}

} // namespace

// Chosen by the processor the program was built for, not the machine it runs on: a 32-bit x86
// build on a 64-bit system asks for i686 packages.
std::string_view update_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
#error "no update architecture name for this processor"
#endif
}

Result<UpdaterSettings> settings_from_section(const nlohmann::json& section,
                                              std::string current_version, InstallTarget install) {
    if (!section.is_object())
        return fail(std::string("the updater settings are not an object"));
    const auto endpoints = section.find("endpoints");
    // The order of these tests matters: the iterator is compared with end before it is used, and
    // front() needs an array that is not empty. Only the first endpoint is used, and later entries
    // are ignored.
    if (endpoints == section.end() || !endpoints->is_array() || endpoints->empty() ||
        !endpoints->front().is_string())
        return fail(std::string("the updater settings name no endpoint"));
    const auto pubkey = section.find("pubkey");
    if (pubkey == section.end() || !pubkey->is_string())
        return fail(std::string("the updater settings hold no public key"));
    UpdaterSettings settings;
    // An empty string passes here and is refused by Updater::create.
    settings.endpoint = endpoints->front().get<std::string>();
    settings.pubkey = pubkey->get<std::string>();
    settings.current_version = std::move(current_version);
    settings.install = std::move(install);
    return settings;
}

Result<InstallTarget> running_install_target() {
    std::error_code error;
    // The link leads to the running executable itself, however the program was started. Linux adds
    // " (deleted)" to the link's target once that file has been replaced, so this must be read
    // before an installation.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return fail("cannot tell where the program is installed: " + os_error_text(error.value()));
    return InstallTarget{executable.parent_path(), executable.filename().string()};
}

Result<UpdaterSettings> running_program_settings(const nlohmann::json& section,
                                                 std::string current_version) {
    auto target = PELLORA_TRY(running_install_target());
    return settings_from_section(section, std::move(current_version), std::move(target));
}

Result<Updater> Updater::create(UpdaterSettings settings, net::HttpClient client) {
    if (settings.endpoint.empty())
        return fail(std::string("the updater settings name no endpoint"));
    auto key = PELLORA_TRY(read_public_key_base64(settings.pubkey));
    auto current = parse_version(settings.current_version);
    if (!current)
        return fail("the running version is not a semantic version: " + settings.current_version);
    // An endpoint ending in "{{target}}/{{arch}}" ends in k_update_target and, for example,
    // "x86_64"; one without placeholders is used unchanged.
    auto url = replace_all(settings.endpoint, "{{target}}", k_update_target);
    url = replace_all(std::move(url), "{{arch}}", update_arch());
    // The settings are moved only now, after the key, the version and the URL have been derived
    // from them.
    auto state = std::make_shared<State>(
        State{std::move(settings), key, std::move(*current), std::move(url), std::move(client)});
    return Updater(std::move(state));
}

async::Task<Result<std::optional<AvailableUpdate>>> Updater::check() const {
    const auto state = m_state;
    net::Request request{.url = state->manifest_url};
    auto response = co_await within(state->client.send(std::move(request)),
                                    state->settings.stall_timeout, "the release manifest request");
    if (!response)
        co_return fail(std::move(response).error());
    const int status = response->status();
    // 204 lies within the success range, so it has to be handled first; otherwise its empty body
    // would be read as a manifest.
    if (status == 204)
        co_return std::optional<AvailableUpdate>();
    if (!is_success(status))
        co_return fail("the release manifest request failed with status: " +
                       std::to_string(status));
    auto body = co_await read_body(std::move(*response), k_max_manifest_bytes,
                                   state->settings.stall_timeout, "the release manifest");
    if (!body)
        co_return fail(std::move(body).error());
    co_return newer_release(
        std::string_view(reinterpret_cast<const char*>(body->data()), body->size()),
        state->current);
}

async::Task<Result<Bytes>> Updater::download(const AvailableUpdate& update) const {
    const auto state = m_state;
    // Both are read before the first wait: the caller's record need not outlive it.
    const auto signature = base64_decode(update.signature);
    net::Request request{.url = update.url, .headers = {{"Accept", "application/octet-stream"}}};
    // Refused before the request is sent, so an undecodable signature costs no download.
    if (!signature)
        co_return fail(std::string("the release manifest's signature is not base64"));
    auto response = co_await within(state->client.send(std::move(request)),
                                    state->settings.stall_timeout, "the update download");
    if (!response)
        co_return fail(std::move(response).error());
    if (!is_success(response->status()))
        co_return fail("Download request failed with status: " +
                       std::to_string(response->status()));
    auto package = co_await read_body(std::move(*response), k_max_package_bytes,
                                      state->settings.stall_timeout, "the update package");
    if (!package)
        co_return fail(std::move(package).error());
    // Hashing and checking a large package is work for the blocking pool.
    auto verify = [key = state->key, signature = std::move(*signature),
                   package = std::move(*package)]() mutable -> Result<Bytes> {
        // A failed verification returns from the job here, and the bytes are dropped with it. The
        // buffer that was checked is the one passed on, with no second read in between.
        PELLORA_TRY(verify_minisign(key, signature, package));
        // `package` is a member of the closure, so moving it out takes both the explicit std::move
        // and the `mutable` above; a plain return would copy the whole package.
        return std::move(package);
    };
    auto verifying = async::spawn_blocking(std::move(verify));
    auto verified = co_await verifying.join();
    if (!verified)
        co_return fail(std::move(verified).error());
    co_return std::move(*verified);
}

Result<> Updater::install(std::span<const std::uint8_t> package) const {
    // Blocks the calling thread, so event-loop code has to run it on the blocking pool, as
    // install_update does.
    return install_package(m_state->settings.install, package);
}

std::filesystem::path Updater::executable() const {
    // The path is the same before and after an installation, because the new executable takes the
    // old one's name.
    return m_state->settings.install.directory / m_state->settings.install.executable;
}

const std::string& Updater::manifest_url() const {
    // The reference points into the shared State and must not be used after its last owner is
    // gone.
    return m_state->manifest_url;
}

Result<Updater> UpdateFacility::prepare() {
    // The stored error is copied rather than moved, so later calls can report it too.
    if (!m_settings)
        return fail(m_settings.error());
    // Held while the client is created, so two simultaneous calls do not make two. A failed
    // creation leaves m_client empty, and the next call tries again.
    std::lock_guard lock(m_mutex);
    if (!m_client) {
        // No total limit, which a large package on a slow line would hit: a request fails once
        // the store sends nothing for the stall timeout. Redirects are followed (never from
        // https to http), since a store may keep its packages elsewhere; the signature vouches
        // for them.
        net::ClientSettings client;
        client.connect_timeout = std::chrono::seconds(10);
        client.tcp_keepalive = std::chrono::seconds(30);
        client.max_idle_per_host = 2;
        auto made = net::HttpClient::create(client);
        if (!made)
            return fail(std::move(made).error());
        m_client.emplace(std::move(*made));
    }
    // create takes both by value, so the facility keeps its own settings and client for the next
    // call.
    return Updater::create(*m_settings, *m_client);
}

} // namespace pellora::update
