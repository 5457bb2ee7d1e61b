// The status view of the stand-in interface: what the desktop application answers to the
// commands the page uses, a small form for relayed API requests, a sample download and a log of
// the application's events. Every failure is shown as text in the view; nothing here throws
// past its own button.

import * as native from "./native.js";

// Builds an element: `props` sets properties (and `class`, `for`, `aria-*`, `data-*` as
// attributes, `on*` functions as listeners); children are nodes or text.
function h(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
        if (value === undefined || value === null) continue;
        if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
        else if (key === "class" || key === "for" || key === "role" || key.startsWith("aria-") || key.startsWith("data-")) {
            if (value !== false) node.setAttribute(key, value === true ? "" : String(value));
        } else node[key] = value;
    }
    for (const child of children.flat()) {
        if (child === null || child === undefined || child === false) continue;
        node.append(child instanceof Node ? child : String(child));
    }
    return node;
}

function messageOf(error) {
    if (error instanceof Error) return error.message;
    return String(error);
}

// Shows a value, or an error plainly, in one output element.
function showValue(target, value) {
    target.classList.remove("error", "pending");
    target.replaceChildren(value instanceof Node ? value : String(value));
}

function showError(target, error) {
    target.classList.remove("pending");
    target.classList.add("error");
    target.replaceChildren(h("span", { class: "error-label" }, "Error: "), messageOf(error));
}

function showPending(target, text = "Asking…") {
    target.classList.remove("error");
    target.classList.add("pending");
    target.replaceChildren(text);
}

// Runs one call for an output element: pending text, then the formatted answer or the error.
async function fill(target, call, format = (value) => value) {
    showPending(target);
    try {
        const value = await call();
        showValue(target, format(value));
        return value;
    } catch (error) {
        showError(target, error);
        return undefined;
    }
}

// Runs a button's action with the button disabled meanwhile, so one click makes one call.
function busyButton(button, action) {
    return async (event) => {
        event?.preventDefault?.();
        if (button.disabled) return;
        button.disabled = true;
        button.setAttribute("aria-busy", "true");
        try {
            await action();
        } finally {
            button.disabled = false;
            button.removeAttribute("aria-busy");
        }
    };
}

function section(id, title, ...content) {
    const heading = h("h2", { id: `${id}-title` }, title);
    return h("section", { class: "card", "aria-labelledby": `${id}-title` }, heading, ...content);
}

// A list of labelled read-outs; returns the list and the output element of each key.
function readouts(rows) {
    const outputs = {};
    const list = h("dl", { class: "readouts" });
    for (const [key, label] of rows) {
        outputs[key] = h("dd", { "aria-live": "polite" }, "—");
        list.append(h("div", { class: "readout" }, h("dt", {}, label), outputs[key]));
    }
    return { list, outputs };
}

const nothing = (text) => h("span", { class: "muted" }, text);

function formatBytes(count) {
    if (count < 1024) return `${count} byte${count === 1 ? "" : "s"}`;
    if (count < 1024 * 1024) return `${(count / 1024).toFixed(1)} KiB (${count} bytes)`;
    return `${(count / (1024 * 1024)).toFixed(1)} MiB (${count} bytes)`;
}

function timeText(date = new Date()) {
    return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

// ---------------------------------------------------------------------------------------------

function eventLog() {
    const list = h("ol", { class: "log", "aria-live": "polite", "aria-relevant": "additions" });
    const empty = h("p", { class: "muted" }, "No events received yet.");
    const add = (name, detail = "", kind = "event") => {
        empty.remove();
        const time = new Date();
        const entry = h(
            "li",
            { class: `log-entry ${kind}` },
            h("time", { dateTime: time.toISOString() }, timeText(time)),
            h("span", {}, h("span", { class: "log-name" }, name), detail ? h("span", { class: "log-detail" }, ` ${detail}`) : null),
        );
        list.prepend(entry);
        // Keep the log to a readable length.
        while (list.children.length > 100) list.lastElementChild.remove();
    };
    const clear = h("button", { type: "button", class: "secondary", onclick: () => { list.replaceChildren(); list.before(empty); } }, "Clear log");
    const view = section("events", "Events", h("div", { class: "log-box" }, empty, list), h("div", { class: "actions" }, clear));
    return { view, add };
}

function updatesView(log) {
    const { list, outputs } = readouts([
        ["enabled", "Self-update enabled"],
        ["pending", "Downloaded update"],
    ]);
    const refresh = () =>
        Promise.all([
            fill(outputs.enabled, native.updatesEnabled, (value) => (value === true ? "Yes" : value === false ? "No" : JSON.stringify(value))),
            fill(outputs.pending, native.pendingUpdate, (value) => (value === null ? nothing("None") : `Version ${value}`)),
        ]);
    const onReady = (version) => {
        log.add("update-ready", `version ${version}`);
        showValue(outputs.pending, `Version ${version}`);
    };
    const onError = (error) => log.add("update-ready", `could not ask for a downloaded update: ${messageOf(error)}`, "error");
    return { view: section("updates", "Updates", list), refresh, onReady, onError };
}

function concurrencyView() {
    const { list, outputs } = readouts([["concurrency", "Recommended concurrency"]]);
    const refresh = async () => {
        showPending(outputs.concurrency);
        let failure = null;
        const value = await native.recommendedConcurrency({ onError: (error) => (failure = error) });
        if (failure)
            showValue(outputs.concurrency, h("span", {}, `${value} `, h("span", { class: "error" }, `(default used; error: ${messageOf(failure)})`)));
        else showValue(outputs.concurrency, String(value));
    };
    return { view: section("concurrency", "Concurrency", list), refresh };
}

function saveFolderView() {
    const { list, outputs } = readouts([
        ["display", "Folder"],
        ["path", "Full path"],
        ["missing", "Chosen folder missing"],
    ]);
    const status = h("p", { class: "status", role: "status" });
    const show = (info) => {
        if (!info || typeof info !== "object") {
            showValue(outputs.display, JSON.stringify(info));
            return;
        }
        showValue(outputs.display, info.display ?? info.path ?? "");
        showValue(outputs.path, h("code", {}, String(info.path ?? "")));
        showValue(outputs.missing, info.missing ? info.missing : nothing("No"));
    };
    const refresh = async () => {
        showPending(outputs.display);
        outputs.path.replaceChildren("—");
        outputs.missing.replaceChildren("—");
        try {
            show(await native.saveFolder());
        } catch (error) {
            showError(outputs.display, error);
        }
    };
    const choose = h("button", { type: "button" }, "Choose folder…");
    choose.addEventListener(
        "click",
        busyButton(choose, async () => {
            showPending(status, "Waiting for the folder picker…");
            try {
                const info = await native.chooseSaveFolder("Choose a save folder");
                if (info === null) showValue(status, "No folder chosen; the save folder is unchanged.");
                else {
                    show(info);
                    showValue(status, "Save folder changed.");
                }
            } catch (error) {
                showError(status, error);
            }
        }),
    );
    return { view: section("save-folder", "Save folder", list, h("div", { class: "actions" }, choose), status), refresh };
}

function apiView() {
    const service = h("select", { id: "api-service", name: "service" }, native.SERVICES.map((key) => h("option", { value: key }, key)));
    const method = h("select", { id: "api-method", name: "method" }, ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"].map((m) => h("option", { value: m }, m)));
    const path = h("input", { id: "api-path", name: "path", type: "text", value: "/", spellcheck: false, autocomplete: "off", required: true, "aria-describedby": "api-path-hint" });
    const send = h("button", { type: "submit" }, "Send request");
    const result = h("div", { class: "api-result", "aria-live": "polite" });

    const form = h(
        "form",
        { class: "api-form" },
        h("div", { class: "field" }, h("label", { for: "api-service" }, "Service"), service),
        h("div", { class: "field" }, h("label", { for: "api-method" }, "Method"), method),
        h(
            "div",
            { class: "field wide" },
            h("label", { for: "api-path" }, "Path"),
            path,
            h("p", { id: "api-path-hint", class: "hint" }, "Path and query below the service's address, for example /v1/health."),
        ),
        h("div", { class: "actions" }, send),
    );
    form.addEventListener(
        "submit",
        busyButton(send, async () => {
            showPending(result, "Sending…");
            try {
                const response = await native.apiFetch(service.value, path.value, { method: method.value });
                const body = await response.arrayBuffer();
                const rows = [...response.headers].map(([name, value]) => h("tr", {}, h("th", { scope: "row" }, name), h("td", {}, value)));
                showValue(
                    result,
                    h(
                        "div",
                        {},
                        h(
                            "dl",
                            { class: "readouts" },
                            h("div", { class: "readout" }, h("dt", {}, "Status"), h("dd", { class: response.ok ? "ok" : "warn" }, String(response.status))),
                            h("div", { class: "readout" }, h("dt", {}, "Body size"), h("dd", {}, formatBytes(body.byteLength))),
                        ),
                        rows.length
                            ? h("table", { class: "headers" }, h("caption", {}, "Response headers"), h("thead", {}, h("tr", {}, h("th", { scope: "col" }, "Name"), h("th", { scope: "col" }, "Value"))), h("tbody", {}, rows))
                            : nothing("The answer carried no headers."),
                    ),
                );
            } catch (error) {
                showError(result, error);
            }
        }),
    );
    return { view: section("api", "API request", form, result) };
}

function downloadView() {
    const save = h("button", { type: "button" }, "Save sample file");
    const open = h("button", { type: "button", class: "secondary", disabled: true }, "Open file");
    const reveal = h("button", { type: "button", class: "secondary", disabled: true }, "Show in folder");
    const status = h("p", { class: "status", role: "status" });
    let savedPath = null;

    save.addEventListener(
        "click",
        busyButton(save, async () => {
            showPending(status, "Saving…");
            const text = `Pellora sample download\nCreated ${new Date().toISOString()}\n`;
            try {
                savedPath = await native.saveDownload(new TextEncoder().encode(text), "pellora-sample.txt");
                showValue(status, h("span", {}, "Saved as ", h("code", {}, String(savedPath))));
                open.disabled = false;
                reveal.disabled = false;
            } catch (error) {
                showError(status, error);
            }
        }),
    );
    const act = (button, call, done) =>
        button.addEventListener(
            "click",
            busyButton(button, async () => {
                if (!savedPath) return;
                try {
                    await call(savedPath);
                    showValue(status, done);
                } catch (error) {
                    showError(status, error);
                }
            }),
        );
    // Both stay disabled until a file has been saved; after that busyButton only toggles them
    // around each call.
    act(open, native.openSavedFile, "Opened the file with the desktop's default application.");
    act(reveal, native.revealInFolder, "Opened the folder that holds the file.");

    return {
        view: section(
            "download",
            "Download",
            h("p", {}, "Saves a small generated text file into the save folder, then opens it or shows its folder."),
            h("div", { class: "actions" }, save, open, reveal),
            status,
        ),
    };
}

// ---------------------------------------------------------------------------------------------

async function start() {
    const root = document.getElementById("root");
    if (!root) return;
    const desktop = native.inDesktopApp();

    const log = eventLog();
    const updates = updatesView(log);
    const concurrency = concurrencyView();
    const folder = saveFolderView();
    const api = apiView();
    const download = downloadView();

    const header = h(
        "header",
        { class: "masthead" },
        h("img", { src: "/favicon.svg", alt: "", width: 40, height: 40 }),
        h("div", {}, h("h1", {}, "Pellora"), h("p", { class: "subtitle" }, "Desktop status")),
        h(
            "p",
            { class: `badge ${desktop ? "ok" : "warn"}`, role: "status" },
            desktop ? "Running in the desktop application" : native.NOT_IN_DESKTOP_MESSAGE,
        ),
    );
    const main = h("main", { class: "grid" }, updates.view, concurrency.view, folder.view, api.view, download.view, log.view);
    root.replaceChildren(header, main);

    const subscribe = async (name, setup) => {
        try {
            await setup();
        } catch (error) {
            log.add(name, `subscription failed: ${messageOf(error)}`, "error");
        }
    };
    reportCloseFailure = (error) => log.add("close-requested", `could not close the window: ${messageOf(error)}`, "error");
    await subscribe("window-focused", () => native.onWindowFocused(() => log.add("window-focused")));

    await Promise.all([updates.refresh(), concurrency.refresh(), folder.refresh()]);
    // Subscribing also asks for an update that was staged before the page loaded.
    await subscribe("update-ready", () =>
        native.onUpdateReady(updates.onReady, { onError: updates.onError }),
    );
}

// The window closes only when the page destroys it, so the close request is handled before
// anything is drawn: a fault in the view must never leave a window that cannot be closed.
let reportCloseFailure = (error) => console.error("could not close the window:", messageOf(error));
native
    .handleCloseRequests({ onError: (error) => reportCloseFailure(error) })
    .catch((error) => console.error("could not subscribe to close requests:", messageOf(error)));

start().catch((error) => {
    // A fault in drawing the view itself: show it rather than leave an empty window.
    const root = document.getElementById("root") ?? document.body;
    root.replaceChildren(h("p", { class: "error", role: "alert" }, `The status view failed: ${messageOf(error)}`));
});
