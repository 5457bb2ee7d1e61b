// The end-to-end checks: each one calls the application through window.__PELLORA__ and records
// what came back, the reply or the error text, exactly. The test that runs the executable
// compares the record with what it expects; this page only gathers.
"use strict";

const results = {};
const violations = [];
document.addEventListener("securitypolicyviolation", (event) => {
    violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI });
});

const bridge = () => window.__PELLORA__;

// The refresh token the page saves: white space at both ends and characters beyond ASCII, so
// a change on the way shows. The page records only whether it came back, never the token.
const refreshToken = "  e2e-refresh-7Qm2 grüße 🔑\t";
const sealedFile = ".norvale.app/desktop/pellora-refresh-token.sealed";
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Settles to {ok, value} or {ok: false, error}; never throws.
async function outcome(promise) {
    try {
        const value = await promise;
        if (value instanceof ArrayBuffer) return { ok: true, bytes: Array.from(new Uint8Array(value)) };
        return { ok: true, value: value === undefined ? null : value };
    } catch (reason) {
        return { ok: false, error: typeof reason === "string" ? reason : `${reason && reason.name}: ${reason && reason.message}` };
    }
}

function show(name, result) {
    const item = document.createElement("li");
    item.className = result.ok ? "reply" : "error";
    item.textContent = `${name}: ${JSON.stringify(result)}`;
    document.getElementById("checks").appendChild(item);
}

async function check(name, promise) {
    results[name] = await outcome(promise);
    show(name, results[name]);
}

// Waits until the predicate holds or the time is up.
async function until(predicate, ms) {
    const end = Date.now() + ms;
    while (!predicate() && Date.now() < end) await sleep(20);
    return predicate();
}

async function run() {
    const { invoke, listen } = bridge();

    await check("updates_enabled", invoke("updates_enabled"));
    await check("pending_update", invoke("pending_update"));
    await check("recommended_concurrency", invoke("recommended_concurrency"));
    await check("unknown", invoke("no_such_command"));
    await check("trailing_blank", invoke("updates_enabled "));
    await check("letter_case", invoke("Updates_enabled"));
    await check("missing_letter", invoke("updates_enable"));
    await check("missing_argument", invoke("choose_save_folder", {}));
    await check("raw_where_key_read", invoke("open_saved_file", new Uint8Array([1, 2, 3])));
    await check("wrong_type", invoke("open_saved_file", { path: 7 }));
    await check("save_folder", invoke("save_folder"));
    // The folder record arrives with its members in their declared order.
    results.save_folder_keys = { ok: true, value: Object.keys(results.save_folder.value || {}) };
    await check(
        "save_download",
        invoke("save_download", new TextEncoder().encode("saved by the page\n"), {
            headers: [["x-filename", encodeURIComponent("report é.txt")]],
        }),
    );
    await check("save_download_json", invoke("save_download", { bytes: [1] }));

    // One real relay through api_request to the loopback server the test started: the reply
    // frame is decoded here (4-byte big-endian length, the metadata JSON, then the body).
    const frame = await outcome(
        invoke("api_request", new TextEncoder().encode("page body"), {
            headers: [
                ["x-pellora-service", "accountd"],
                ["x-pellora-method", "POST"],
                ["x-pellora-path", "/echo?from=page"],
                ["x-pellora-headers", JSON.stringify([["content-type", "text/plain"]])],
            ],
        }),
    );
    if (frame.ok && frame.bytes) {
        const bytes = new Uint8Array(frame.bytes);
        const length = new DataView(bytes.buffer).getUint32(0, false);
        const meta = JSON.parse(new TextDecoder().decode(bytes.subarray(4, 4 + length)));
        const body = JSON.parse(new TextDecoder().decode(bytes.subarray(4 + length)));
        results.api_request = { ok: true, value: { meta, body } };
    } else {
        results.api_request = frame;
    }
    show("api_request", results.api_request);
    await check(
        "api_request_bad_path",
        invoke("api_request", new Uint8Array(0), {
            headers: [
                ["x-pellora-service", "accountd"],
                ["x-pellora-method", "GET"],
                ["x-pellora-path", "/../etc"],
            ],
        }),
    );

    const raw = new Uint8Array(256);
    for (let i = 0; i < raw.length; i++) raw[i] = i;
    await check("raw_echo", invoke("e2e:echo", raw.buffer, { headers: { "x-e2e-header": "value 1" } }));
    await check("json_echo", invoke("e2e:echo", { text: "grüße", list: [1, null, true] }));

    const parallel = await Promise.all([
        outcome(invoke("save_folder")),
        outcome(invoke("choose_save_folder", {})),
        outcome(invoke("updates_enabled")),
    ]);
    results.parallel = { ok: true, value: parallel.map((one) => one.ok || one.error) };
    show("parallel", results.parallel);

    await check("window_title", invoke("shell:window|title"));
    await check("window_inner_size", invoke("shell:window|inner_size"));
    await check("window_is_focused", invoke("shell:window|is_focused"));
    await check("dialog_refused", invoke("shell:dialog|open", { title: "x" }));
    await check("updater_refused", invoke("shell:updater|check"));
    await check("unknown_shell_refused", invoke("shell:window|set_title", { title: "x" }));

    // Events: an emit from the page comes back to its listener; after unlisten it does not.
    const pings = [];
    const unlisten = listen("e2e-ping", (payload) => pings.push(payload));
    await sleep(50);
    await invoke("shell:event|emit", { event: "e2e-ping", payload: { n: 1 } });
    await until(() => pings.length >= 1, 3000);
    unlisten();
    await sleep(50);
    await invoke("shell:event|emit", { event: "e2e-ping", payload: { n: 2 } });
    await sleep(300);
    results.emit_listen_unlisten = { ok: true, value: pings };
    show("emit_listen_unlisten", results.emit_listen_unlisten);

    // A focus gain of the window reaches the page as "window-focused" with null.
    const focused = [];
    listen("window-focused", (payload) => focused.push(payload));
    await sleep(50);
    await invoke("e2e:focus");
    await until(() => focused.length >= 1, 5000);
    results.window_focused = { ok: true, value: focused.slice(0, 1) };
    show("window_focused", results.window_focused);

    // The native folder picker, answered as a user would: cancelled, then a folder chosen.
    const cancelled = invoke("choose_save_folder", { title: "Choose the e2e folder" });
    await check("picker_title", invoke("e2e:answer-dialog", { accept: false }));
    await check("picker_cancelled", cancelled);
    const chosen = invoke("choose_save_folder", { title: "Choose again" });
    await check("picker_title_again", invoke("e2e:answer-dialog", { accept: true }));
    await check("picker_chosen", chosen);
    await check("save_folder_after_choice", invoke("save_folder"));

    // The binding reference: the same for the same user id, another for an id that differs in
    // letter case.
    await check("binding_ref", invoke("travik_binding_ref", { userId: "e2e-user" }));
    await check("binding_ref_again", invoke("travik_binding_ref", { userId: "e2e-user" }));
    await check("binding_ref_other_user", invoke("travik_binding_ref", { userId: "E2E-user" }));

    // The subscriptions page goes to the desktop's file opener (a recording stand-in here).
    await check("open_subscription_portal", invoke("open_subscription_portal"));

    // The runtime is looked for beside the executable on every call.
    await check("portal_available_without_runtime", invoke("portal_available"));
    await check("runtime_placed", invoke("e2e:runtime", { present: true }));
    await check("portal_available_with_runtime", invoke("portal_available"));
    await check("runtime_removed", invoke("e2e:runtime", { present: false }));
    await check("portal_available_after_removal", invoke("portal_available"));
    await check("portal_status_unknown", invoke("portal_status", { handle: "no-such-fill" }));
    await check("portal_active_for", invoke("portal_active_for", { applicationId: "e2e-app" }));
    await check("portal_has_active_fills", invoke("portal_has_active_fills"));

    await check("machine_identity", invoke("machine_identity"));
    // The identity arrives with its members in their declared order.
    results.machine_identity_keys = { ok: true, value: Object.keys(results.machine_identity.value || {}) };

    // The sealed refresh token: saved, loaded back, cleared, then gone. The sealed file is kept
    // (copied to the output folder) while it exists, for the test to look into.
    const tokenBack = async (name) => {
        const loaded = await outcome(invoke("refresh_token_load"));
        results[name] = loaded.ok
            ? { ok: true, value: { type: loaded.value === null ? "null" : typeof loaded.value, same: loaded.value === refreshToken } }
            : loaded;
        show(name, results[name]);
    };
    await check("refresh_token_save", invoke("refresh_token_save", { token: refreshToken }));
    await check("sealed_file_mode", invoke("e2e:keep", { path: sealedFile, as: "sealed-token" }));
    await tokenBack("refresh_token_load");
    await check("refresh_token_clear", invoke("refresh_token_clear"));
    await check("sealed_file_after_clear", invoke("e2e:keep", { path: sealedFile, as: "sealed-token-after-clear" }));
    await tokenBack("refresh_token_load_after_clear");

    // The content security policy: the inline script above never ran, and a direct fetch to an
    // outside address (a loopback port nobody serves) is refused before it is sent.
    results.inline_script_ran = { ok: true, value: window.inlineScriptRan === true };
    show("inline_script_ran", results.inline_script_ran);
    await check("outside_fetch", fetch("http://127.0.0.1:9/e2e"));
    await sleep(100);
    results.violations = { ok: true, value: violations.map((v) => v.directive).sort() };
    show("violations", results.violations);

    document.getElementById("status").textContent = "checks done";
    await sleep(100);
    await invoke("e2e:report", results);

    // The close request: the shell tells the page, which destroys the window itself.
    listen("close-requested", async () => {
        await invoke("e2e:note", { note: "close-requested" });
        await invoke("shell:window|destroy");
    });
    await sleep(100);
    await invoke("e2e:close");
}

window.addEventListener("load", () => {
    run().catch((reason) => {
        document.getElementById("status").textContent = `failed: ${reason}`;
        const { invoke } = bridge();
        invoke("e2e:report", { page_failure: { ok: false, error: String(reason) } });
    });
});
