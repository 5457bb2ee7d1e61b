// Client of the desktop application: its commands, its events and a fetch replacement that
// relays requests to the maker's services over the `api_request` command.
//
// Everything goes through the bridge object that the desktop shell injects as
// `window.__PELLORA__` (`invoke(command, payload, options)` and `listen(event, handler)`).
// The bridge is looked up at each call, so this module also loads in an ordinary browser:
// there every command rejects with a NotInDesktopError instead of throwing on a missing object.

const encoder = new TextEncoder();
const decoder = new TextDecoder("utf-8");

// The keys of the four services that `api_request` relays to.
export const SERVICES = Object.freeze(["accountd", "lumero", "cindral", "subscriptions"]);

// The base addresses that the shipped program is built with, one per service key. A build that
// points the application elsewhere passes its own table to `apiFetchUrl`.
export const SERVICE_BASES = Object.freeze({
    accountd: "https://accounts.pellora.app",
    lumero: "https://lumero.pellora.app",
    cindral: "https://cindral.pellora.app",
    subscriptions: "https://pellora.app/subscriptions-api",
});

// Statuses whose answers never carry a body; a Response refuses one for them.
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

export const NOT_IN_DESKTOP_MESSAGE = "Pellora is not running in the desktop application";

// A command or subscription was attempted outside the desktop application.
export class NotInDesktopError extends Error {
    constructor() {
        super(NOT_IN_DESKTOP_MESSAGE);
        this.name = "NotInDesktopError";
    }
}

// A command answered with a failure. `message` is the application's error text, unchanged.
export class CommandError extends Error {
    constructor(command, message) {
        super(message);
        this.name = "CommandError";
        this.command = command;
    }
}

function bridge() {
    const host = typeof window !== "undefined" ? window : globalThis;
    const candidate = host.__PELLORA__;
    if (candidate && typeof candidate.invoke === "function") return candidate;
    return null;
}

// Whether the page runs inside the desktop application's window.
export function inDesktopApp() {
    return bridge() !== null;
}

// The text of whatever the bridge rejected with: the application rejects with plain strings.
function errorText(reason) {
    if (typeof reason === "string") return reason;
    if (reason instanceof Error) return reason.message;
    try {
        const json = JSON.stringify(reason);
        if (json !== undefined) return json;
    } catch {
        // Fall through to the plain conversion.
    }
    return String(reason);
}

// Raw payloads go to the bridge as a Uint8Array or an ArrayBuffer; other views are re-wrapped
// over the same bytes.
function rawPayload(bytes) {
    if (bytes instanceof Uint8Array || bytes instanceof ArrayBuffer) return bytes;
    if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    throw new TypeError("expected bytes (Uint8Array or ArrayBuffer)");
}

// Calls one command. `args` is a plain object of JSON arguments or raw bytes; `options.headers`
// is a list of [name, value] pairs or an object. Resolves with the JSON reply (or an ArrayBuffer
// for a raw reply); rejects with a CommandError carrying the application's error text, or with a
// NotInDesktopError outside the desktop application.
export async function invoke(command, args = {}, options = undefined) {
    const target = bridge();
    if (!target) throw new NotInDesktopError();
    let payload = args;
    if (ArrayBuffer.isView(args) || args instanceof ArrayBuffer) payload = rawPayload(args);
    try {
        return await target.invoke(command, payload, options);
    } catch (reason) {
        throw new CommandError(command, errorText(reason));
    }
}

// Subscribes to an event of the application; the handler receives the event's payload.
// Resolves with a function that ends the subscription. Outside the desktop application no event
// can arrive, so the subscription is a no-op.
export async function listen(event, handler) {
    const target = bridge();
    if (!target || typeof target.listen !== "function") return () => {};
    let unlisten;
    try {
        unlisten = await target.listen(event, handler);
    } catch (reason) {
        throw new Error(errorText(reason));
    }
    return typeof unlisten === "function" ? unlisten : () => {};
}

// ---------------------------------------------------------------------------------------------
// Commands of the application.

export const saveFolder = () => invoke("save_folder");
export const chooseSaveFolder = (title) => invoke("choose_save_folder", { title: String(title) });
export const openSavedFile = (path) => invoke("open_saved_file", { path: String(path) });
export const revealInFolder = (path) => invoke("reveal_in_folder", { path: String(path) });
export const checkForUpdate = () => invoke("check_for_update");
export const installUpdate = () => invoke("install_update");
export const pendingUpdate = () => invoke("pending_update");
export const updatesEnabled = () => invoke("updates_enabled");
export const openSubscriptionPortal = () => invoke("open_subscription_portal");
export const machineIdentity = () => invoke("machine_identity");
export const refreshTokenSave = (token) => invoke("refresh_token_save", { token: String(token) });
export const refreshTokenLoad = () => invoke("refresh_token_load");
export const refreshTokenClear = () => invoke("refresh_token_clear");
export const travikBindingRef = (userId) => invoke("travik_binding_ref", { userId: String(userId) });
export const portalAvailable = () => invoke("portal_available");
export const portalHasActiveFills = () => invoke("portal_has_active_fills");
export const portalActiveFor = (applicationId) =>
    invoke("portal_active_for", { applicationId: String(applicationId) });
export const portalAnswer = (handle, answer) => invoke("portal_answer", { handle: String(handle), answer });

// Starts a portal fill. `tokens` is { lumero, travik }; `options` is
// { show_browser, page_pdf, create }. Resolves with the fill handle.
export const portalStart = (applicationId, taskId, tokens, options) =>
    invoke("portal_start", { applicationId: String(applicationId), taskId: String(taskId), tokens, options });

// Reads a fill's status; fresh tokens are passed along only when given.
export function portalStatus(handle, tokens = undefined) {
    const args = { handle: String(handle) };
    if (tokens !== undefined && tokens !== null) args.tokens = tokens;
    return invoke("portal_status", args);
}

// The number of tasks the interface should run at once. A failing call counts as 3, as does a
// reply that is not a positive whole number; `onError` (optional) hears about the failure.
export async function recommendedConcurrency({ onError } = {}) {
    try {
        const value = await invoke("recommended_concurrency");
        if (Number.isInteger(value) && value > 0) return value;
        onError?.(new CommandError("recommended_concurrency", `unexpected reply ${errorText(value)}`));
    } catch (error) {
        onError?.(error);
    }
    return 3;
}

// The bytes of a body given as text, bytes or a Blob.
async function bodyBytes(body) {
    if (body === undefined || body === null) return new Uint8Array(0);
    if (typeof body === "string") return encoder.encode(body);
    if (ArrayBuffer.isView(body) || body instanceof ArrayBuffer) return rawPayload(body);
    if (typeof Blob !== "undefined" && body instanceof Blob) return new Uint8Array(await body.arrayBuffer());
    throw new TypeError("expected the file as text, bytes or a Blob");
}

// Saves a file into the save folder. The name travels percent-encoded in `x-filename`.
// Resolves with the full path of the written file.
export async function saveDownload(bytes, fileName) {
    const payload = await bodyBytes(bytes);
    return invoke("save_download", payload, { headers: [["x-filename", encodeURIComponent(String(fileName))]] });
}

// Sends one raw `api_request`: `control` holds the service key, the method, the path (not yet
// encoded) and the request headers as [name, value] pairs. Resolves with the raw reply frame.
export function apiRequest({ service, method = "GET", path, headers = [] }, body = new Uint8Array(0)) {
    return invoke("api_request", rawPayload(body), { headers: controlHeaders(service, method, path, headers) });
}

// ---------------------------------------------------------------------------------------------
// The fetch replacement.

// The control headers of `api_request`. Path and forwarded headers are percent-encoded as URI
// components; the forwarded headers are a JSON array of [name, value] pairs.
export function controlHeaders(service, method, path, headers) {
    return [
        ["x-pellora-service", service],
        ["x-pellora-method", method],
        ["x-pellora-path", encodeURIComponent(path)],
        ["x-pellora-headers", encodeURIComponent(JSON.stringify(headers))],
    ];
}

// The request headers of a fetch `init.headers` (a Headers object, a list of pairs or a plain
// object) as [name, value] pairs with lower-case names, in the order given; repeated names stay
// repeated.
export function headerPairs(headers) {
    if (headers === undefined || headers === null) return [];
    let entries;
    if (typeof Headers !== "undefined" && headers instanceof Headers) entries = [...headers.entries()];
    else if (Array.isArray(headers) || typeof headers[Symbol.iterator] === "function") entries = [...headers];
    else if (typeof headers === "object") entries = Object.entries(headers);
    else throw new TypeError("headers must be a Headers object, a list of pairs or an object");
    return entries.map((entry) => {
        const pair = [...entry];
        if (pair.length !== 2) throw new TypeError("each header must be a [name, value] pair");
        return [String(pair[0]).toLowerCase(), String(pair[1])];
    });
}

// The path sent for a request: "/" for the base address itself, and a '/' in front of a query
// that follows the base address directly.
export function normalisePath(path) {
    const text = String(path ?? "");
    if (text === "") return "/";
    if (text.startsWith("?")) return "/" + text;
    return text;
}

// Splits a full address into the service key whose base address begins it and the rest of the
// address as path and query. The base must end at a boundary ('/', '?' or the end), so that
// "https://accounts.example" does not claim "https://accounts.example.org". A fragment is
// dropped, as fetch never sends one. Throws a TypeError for an address under none of the bases.
export function splitServiceUrl(url, bases = SERVICE_BASES) {
    let text = String(url instanceof URL ? url.href : url);
    const hash = text.indexOf("#");
    if (hash >= 0) text = text.slice(0, hash);
    let best = null;
    for (const [service, base] of Object.entries(bases)) {
        if (!text.startsWith(base)) continue;
        const rest = text.slice(base.length);
        if (rest !== "" && rest[0] !== "/" && rest[0] !== "?") continue;
        // The longest matching base wins, should one base lie below another.
        if (!best || base.length > best.base.length) best = { service, base, path: normalisePath(rest) };
    }
    if (!best) throw new TypeError(`address is not under a Pellora service: ${text}`);
    return { service: best.service, path: best.path };
}

// Reads a reply frame: a 4-byte big-endian length M, M bytes of JSON {status, headers}, then the
// body. Throws a TypeError for a frame that does not hold together.
export function decodeFrame(frame) {
    let bytes;
    if (frame instanceof ArrayBuffer) bytes = new Uint8Array(frame);
    else if (ArrayBuffer.isView(frame)) bytes = new Uint8Array(frame.buffer, frame.byteOffset, frame.byteLength);
    else throw new TypeError("malformed response frame: expected bytes");
    if (bytes.byteLength < 4) throw new TypeError("malformed response frame: shorter than its length field");
    const length = new DataView(bytes.buffer, bytes.byteOffset, 4).getUint32(0, false);
    if (length > bytes.byteLength - 4) throw new TypeError("malformed response frame: metadata runs past the end");
    let meta;
    try {
        meta = JSON.parse(decoder.decode(bytes.subarray(4, 4 + length)));
    } catch {
        throw new TypeError("malformed response frame: metadata is not JSON");
    }
    const status = meta?.status;
    if (!Number.isInteger(status) || status < 100 || status > 999)
        throw new TypeError("malformed response frame: bad status");
    const headers = meta.headers;
    const pairsOk =
        Array.isArray(headers) &&
        headers.every((p) => Array.isArray(p) && p.length === 2 && typeof p[0] === "string" && typeof p[1] === "string");
    if (!pairsOk) throw new TypeError("malformed response frame: bad headers");
    return { status, headers, body: bytes.subarray(4 + length) };
}

// A Response for a decoded frame. Statuses outside 200 to 599 cannot be given to the Response
// constructor, so the object is built with a stand-in and its status read-outs are set after.
export function frameResponse({ status, headers, body }) {
    const list = new Headers();
    for (const [name, value] of headers) list.append(name, value);
    const content = NULL_BODY_STATUSES.has(status) ? null : body;
    if (status >= 200 && status <= 599) return new Response(content, { status, headers: list });
    const response = new Response(null, { status: 200, headers: list });
    Object.defineProperty(response, "status", { value: status, enumerable: true });
    Object.defineProperty(response, "ok", { value: false, enumerable: true });
    return response;
}

function abortError(signal) {
    if (signal.reason !== undefined) return signal.reason;
    return new DOMException("The operation was aborted.", "AbortError");
}

// fetch(), relayed to one of the maker's services: `service` is a service key, `path` the path
// and query below its base address, `init` as for fetch (method, headers, body, signal).
// Resolves with a Response; every failure of the relay rejects with a TypeError carrying the
// application's message, as fetch does for a network error.
export async function apiFetch(service, path, init = {}) {
    init ??= {};
    const signal = init.signal ?? null;
    if (signal?.aborted) throw abortError(signal);
    if (!SERVICES.includes(service)) throw new TypeError("unknown service");
    const method = String(init.method ?? "GET").toUpperCase();
    const pairs = headerPairs(init.headers);
    let body = new Uint8Array(0);
    if (init.body !== undefined && init.body !== null) {
        if (method === "GET" || method === "HEAD")
            throw new TypeError("a GET or HEAD request cannot have a body");
        // A Response serialises every body kind fetch accepts and tells its content type.
        const carrier = new Response(init.body);
        body = new Uint8Array(await carrier.arrayBuffer());
        const type = carrier.headers.get("content-type");
        if (type && !pairs.some(([name]) => name === "content-type")) pairs.push(["content-type", type]);
    }
    let control;
    try {
        control = controlHeaders(service, method, normalisePath(path), pairs);
    } catch (error) {
        // encodeURIComponent refuses text with unpaired surrogates.
        throw new TypeError(`invalid request: ${errorText(error)}`);
    }
    const call = invoke("api_request", body, { headers: control });
    let frame;
    try {
        if (signal) {
            let onAbort;
            const aborted = new Promise((_, reject) => {
                onAbort = () => reject(abortError(signal));
                signal.addEventListener("abort", onAbort, { once: true });
            });
            try {
                frame = await Promise.race([call, aborted]);
            } finally {
                signal.removeEventListener("abort", onAbort);
            }
        } else {
            frame = await call;
        }
    } catch (error) {
        if (signal?.aborted) throw abortError(signal);
        const failure = new TypeError(errorText(error));
        failure.cause = error;
        throw failure;
    }
    return frameResponse(decodeFrame(frame));
}

// fetch() for a full address under one of the service bases.
export function apiFetchUrl(url, init = {}, bases = SERVICE_BASES) {
    try {
        const { service, path } = splitServiceUrl(url, bases);
        return apiFetch(service, path, init);
    } catch (error) {
        return Promise.reject(error);
    }
}

// ---------------------------------------------------------------------------------------------
// Events.

// Hears "update-ready" with the version of the downloaded update. After subscribing it also asks
// `pending_update` once, so an update staged before the page loaded is reported too; the same
// version is reported only once. `onError` (optional) hears a failing `pending_update`.
export async function onUpdateReady(handler, { onError } = {}) {
    let reported = null;
    const report = (version) => {
        if (typeof version !== "string" || version === reported) return;
        reported = version;
        handler(version);
    };
    const unlisten = await listen("update-ready", report);
    if (inDesktopApp()) {
        try {
            report(await pendingUpdate());
        } catch (error) {
            onError?.(error);
        }
    }
    return unlisten;
}

// Hears every focus gain of the window.
export const onWindowFocused = (handler) => listen("window-focused", () => handler());

// Closes the window when the user asks to: the shell only announces the request, and the page
// destroys its window itself. `onError` (optional) hears a failure to destroy it.
export function handleCloseRequests({ onError } = {}) {
    return listen("close-requested", async () => {
        try {
            await invoke("shell:window|destroy");
        } catch (error) {
            onError?.(error);
        }
    });
}
